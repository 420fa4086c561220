#pragma once

#include <QObject>
#include <QString>
#include <optional>
#include <vector>

namespace noctivox {

/// Where the window's listening goes: one audio device playing one mono buffer at a time.
/// Used on the user interface thread only. The system's default output is the real one
/// (makeSystemAudioOutput); tests hand in their own.
class AudioOutput : public QObject {
    Q_OBJECT

  public:
    using QObject::QObject;

    /// Samples per second the device plays; absent when there is no device to play on.
    virtual std::optional<double> deviceRateHz() const = 0;
    /// Why nothing can be played, for the disabled controls' tooltip; empty with a device.
    virtual QString unavailableReason() const = 0;
    /// Plays `samples` (mono, at deviceRateHz(), full scale ±1), replacing what plays.
    virtual void play(std::vector<float> samples) = 0;
    /// Stops playing; nothing happens when nothing plays.
    virtual void stop() = 0;
    virtual bool isPlaying() const = 0;
    /// How far into the buffer playing has come, in seconds of sound heard; absent when
    /// nothing plays or the device does not say.
    virtual std::optional<double> playedSeconds() const { return std::nullopt; }

  signals:
    /// Playing started, or stopped (asked to or at the buffer's end).
    void playingChanged(bool playing);
    /// A device came or went: deviceRateHz() and unavailableReason() may have changed.
    void availabilityChanged();
};

/// The system's default audio output (Qt Multimedia), followed as devices come and go.
AudioOutput* makeSystemAudioOutput(QObject* parent);

}  // namespace noctivox
