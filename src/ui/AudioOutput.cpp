/*
 * Plays one mono float buffer at a time through the system's default audio output. Choosing a
 * device settles the format and leaves a reason text that is empty on success; that text decides
 * whether a rate is reported and whether a play request does anything. Playing encodes the samples
 * into a byte buffer that a newly made sink reads, and the sink's state changes report the
 * buffer's end. When the outputs change, playback stops before the device is chosen again, and
 * listeners are told last.
 */
#include "ui/AudioOutput.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QBuffer>
#include <QMediaDevices>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

namespace noctivox {

namespace {

/// The default output of Qt Multimedia, in the first format it takes of: mono float, mono
/// 16-bit, then its own channel count (every channel the same).
class SystemAudioOutput : public AudioOutput {
  public:
    explicit SystemAudioOutput(QObject* parent) : AudioOutput(parent) {
        chooseDevice();
        // The sink and the encoded bytes belong to the old device and format, so they go first.
        // The signal comes last so that a listener asking for the rate already gets the new one.
        connect(&devices_, &QMediaDevices::audioOutputsChanged, this, [this] {
            stop();
            chooseDevice();
            emit availabilityChanged();
        });
    }
    ~SystemAudioOutput() override {
        if (sink_)
            sink_->stop();
    }

    std::optional<double> deviceRateHz() const override {
        if (!reason_.isEmpty())
            return std::nullopt;
        // chooseDevice alters only channel count and sample type, so this is the device's
        // preferred rate.
        return static_cast<double>(format_.sampleRate());
    }
    QString unavailableReason() const override { return reason_; }

    void play(std::vector<float> samples) override {
        if (!reason_.isEmpty())
            return;
        // The old sink must be gone before its buffer is closed and refilled; QBuffer refuses new
        // data while it is open.
        stopSink();
        buffer_.close();
        buffer_.setData(encode(samples));
        buffer_.open(QIODevice::ReadOnly);
        sink_ = std::make_unique<QAudioSink>(device_, format_);
        connect(sink_.get(), &QAudioSink::stateChanged, this, [this](QAudio::State state) {
            // Idle: the buffer has been played to its end.
            if (state == QAudio::IdleState || state == QAudio::StoppedState) {
                // A stopped state may follow an idle one; the flag lets the end be reported once.
                if (playing_) {
                    playing_ = false;
                    emit playingChanged(false);
                }
            }
        });
        sink_->start(&buffer_);
        if (sink_->error() != QAudio::NoError)
            return;
        playing_ = true;
        emit playingChanged(true);
    }

    void stop() override {
        stopSink();
        if (playing_) {
            playing_ = false;
            emit playingChanged(false);
        }
    }

    bool isPlaying() const override { return playing_; }

    std::optional<double> playedSeconds() const override {
        if (!playing_ || !sink_)
            return std::nullopt;
        // What was handed to the device, less what it still holds: what has been heard.
        const qint64 handed = sink_->processedUSecs();
        // With 19200 bytes of buffer and 4800 free, 14400 are waiting: 75 ms of mono float at
        // 48000 Hz. If 1 s was handed over, 0.925 s has been heard.
        const qint64 held = format_.durationForBytes(
            std::max<qsizetype>(0, sink_->bufferSize() - sink_->bytesFree()));
        return static_cast<double>(std::max<qint64>(0, handed - held)) / 1e6;
    }

  private:
    void stopSink() {
        if (!sink_)
            return;
        // The sink's own state change must not report a stop the caller reports itself.
        sink_->disconnect(this);
        sink_->stop();
        sink_.reset();
    }

    void chooseDevice() {
        device_ = QMediaDevices::defaultAudioOutput();
        reason_.clear();
        if (device_.isNull()) {
            reason_ = tr("No audio output device was found.");
            return;
        }
        const QAudioFormat preferred = device_.preferredFormat();
        // For a stereo device the order is mono float, mono 16-bit, stereo float, stereo 16-bit.
        for (const int channels : {1, preferred.channelCount()}) {
            for (const QAudioFormat::SampleFormat sampleFormat :
                 {QAudioFormat::Float, QAudioFormat::Int16}) {
                QAudioFormat format = preferred;
                format.setChannelCount(std::max(1, channels));
                format.setSampleFormat(sampleFormat);
                if (format.sampleRate() > 0 && device_.isFormatSupported(format)) {
                    format_ = format;
                    return;
                }
            }
        }
        reason_ = tr("The audio output %1 plays neither floating-point nor 16-bit samples.")
                      .arg(device_.description());
    }

    QByteArray encode(const std::vector<float>& samples) const {
        const int channels = format_.channelCount();
        const bool isFloat = format_.sampleFormat() == QAudioFormat::Float;
        const qsizetype width = isFloat ? 4 : 2;
        // Three samples for a stereo 16-bit device take 3 × 2 × 2 = 12 bytes; the loop below fills
        // every one.
        QByteArray bytes(static_cast<qsizetype>(samples.size()) * channels * width,
                         Qt::Uninitialized);
        char* out = bytes.data();
        for (const float sample : samples) {
            const float v = std::clamp(sample, -1.0f, 1.0f);
            for (int c = 0; c < channels; ++c) {
                if (isFloat) {
                    std::memcpy(out, &v, 4);
                } else {
                    // Scaling by 32767 keeps both ends in range: 1.0 gives 32767 and -1.0 gives
                    // -32767.
                    const auto word = static_cast<std::int16_t>(std::lround(v * 32767.0f));
                    std::memcpy(out, &word, 2);
                }
                out += width;
            }
        }
        return bytes;
    }

    QMediaDevices devices_;
    QAudioDevice device_;
    QAudioFormat format_;
    QString reason_;
    QBuffer buffer_;
    // Declared after the buffer it reads from, so it is destroyed before it.
    std::unique_ptr<QAudioSink> sink_;
    bool playing_ = false;
};

}  // namespace

AudioOutput* makeSystemAudioOutput(QObject* parent) {
    return new SystemAudioOutput(parent);
}

}  // namespace noctivox
