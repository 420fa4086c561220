#pragma once

#include <QWidget>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "audio/Playback.h"

class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QThreadPool;
class QTimer;
class QToolButton;

namespace noctivox {

class AudioOutput;

/// The listening controls beneath the spectrogram: what to play (the selected call, the
/// visible range or the whole recording), how (slowed tenfold or heterodyned at a chosen
/// frequency), and a play button that Space presses. The buffer is made on a worker thread;
/// the newest press wins. Without an audio device every control is disabled and says why in
/// its tooltip.
class ListeningBar : public QWidget {
    Q_OBJECT

  public:
    enum class Scope { SelectedCall, VisibleRange, Recording };

    /// The recording played from, as loaded.
    struct Recording {
        std::filesystem::path location;
        /// The first channel, or null when the recording is too long to keep: the range is
        /// then read from the file.
        std::shared_ptr<const std::vector<float>> samples;
        double fileRateHz = 0.0;
        std::int64_t timeExpansion = 1;
        /// In real time.
        double durationMs = 0.0;
        /// What the probe read, for reading a part of the file.
        audioHeader header;
    };

    /// `output` must outlive the bar; the buffers are made in `pool` (null: the global pool).
    ListeningBar(AudioOutput& output, QThreadPool* pool = nullptr, QWidget* parent = nullptr);
    /// Stops what this bar plays.
    ~ListeningBar() override;

    /// Absent: nothing to play (not loaded yet, or no samples).
    void setRecording(std::optional<Recording> recording);
    /// The selected call's start and end in real-time ms; absent for none. When another call
    /// is picked and its peak frequency `peakKHz` (real-time kHz) is known, the heterodyne is
    /// tuned to it in whole kHz, as a bat worker tunes a detector; the user may turn it to
    /// another frequency afterwards, which holds until the next call is picked.
    void setSelectedCall(std::optional<std::pair<double, double>> rangeMs,
                         std::optional<double> peakKHz = std::nullopt);
    /// The spectrogram's visible time range in real-time ms.
    void setVisibleRange(double startMs, double endMs);

    /// What the play button would play now; absent when it cannot play.
    std::optional<ListeningRequest> request() const;
    /// Plays the request, or stops when something plays or is being made (the play button,
    /// Space).
    void toggle();
    bool isPlaying() const;

    /// Margin played on either side of a selected call, in real-time ms: a call slowed tenfold
    /// is still only tens of ms long.
    static constexpr double kCallMarginMs = 20.0;

    QToolButton* playButton() const { return play_; }
    QComboBox* scopeChoice() const { return scope_; }
    QComboBox* modeChoice() const { return mode_; }
    QDoubleSpinBox* heterodyneFrequency() const { return heterodyne_; }
    QLabel* statusLabel() const { return status_; }

  signals:
    /// A buffer was handed to the output (for tests: its length in seconds).
    void started(double seconds);
    /// Where the sound this bar plays has come to, in the recording's real-time ms, a few
    /// dozen times a second while it plays; absent once it stops.
    void playPositionChanged(std::optional<double> ms);

  private:
    void updateControls();
    void showBuffer(const ListeningBuffer& buffer, bool readFailed);
    void followPlayPosition();
    /// "120 to 340 ms, slowed tenfold": a range and how it is heard.
    QString describe(double startMs, double endMs) const;
    /// What a press would play, for the line while nothing plays; empty when nothing can.
    QString idleText() const;

    AudioOutput& output_;
    QThreadPool* pool_;
    std::optional<Recording> recording_;
    std::optional<std::pair<double, double>> callMs_;
    double visibleStartMs_ = 0.0;
    double visibleEndMs_ = 0.0;
    /// Counts presses: a buffer made for an older one is dropped.
    int run_ = 0;
    bool preparing_ = false;
    /// The output plays a buffer of this bar's.
    bool ownsPlayback_ = false;
    /// The status line shows why there is no device.
    bool unavailableShown_ = false;
    /// Nothing of this bar's plays or is being made, and no message of a press stands: the
    /// status line says what a press would play.
    bool idle_ = true;
    /// The real-time range and the seconds of sound of the buffer playing.
    double playStartMs_ = 0.0;
    double playEndMs_ = 0.0;
    double playSeconds_ = 0.0;
    bool positionShown_ = false;
    QTimer* positionTimer_ = nullptr;

    QToolButton* play_ = nullptr;
    QComboBox* scope_ = nullptr;
    QComboBox* mode_ = nullptr;
    QDoubleSpinBox* heterodyne_ = nullptr;
    QLabel* status_ = nullptr;
};

}  // namespace noctivox
