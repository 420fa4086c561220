#pragma once

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "audio/BatSoundContainer.h"
#include "callfinder/CallFinderDelegate.h"

namespace noctivox::test {

/// The largest of every BatSoundContainer::kPeakChunk samples, as a container keeps them.
inline std::vector<float> chunkPeaksOf(std::span<const float> samples) {
    constexpr std::size_t chunk = BatSoundContainer::kPeakChunk;
    std::vector<float> peaks;
    for (std::size_t first = 0; first < samples.size(); first += chunk) {
        const auto part = samples.subspan(first, std::min(chunk, samples.size() - first));
        peaks.push_back(*std::max_element(part.begin(), part.end()));
    }
    return peaks;
}

/// A delegate over samples held by the test; with `withPeaks`, it also offers their chunk
/// peaks (taken afresh at every request, so the test may change the samples meanwhile).
class VectorDelegate : public CallFinderDelegate {
  public:
    explicit VectorDelegate(std::vector<float> samples, bool withPeaks = false)
        : samples_(std::move(samples)), withPeaks_(withPeaks) {}
    std::span<const float> soundData() const override { return samples_; }
    std::span<const float> chunkPeaks() const override {
        if (!withPeaks_)
            return {};
        peaks_ = chunkPeaksOf(samples_);
        return peaks_;
    }
    std::vector<float>& samples() { return samples_; }

  private:
    std::vector<float> samples_;
    bool withPeaks_;
    mutable std::vector<float> peaks_;
};

/// A sine of `frequencyHz` starting at phase 0 at sample `first`, for `length` samples.
inline void addTone(std::vector<float>& samples, double rateHz, double frequencyHz,
                    double amplitude, std::int64_t first, std::int64_t length) {
    for (std::int64_t i = 0; i < length && first + i < static_cast<std::int64_t>(samples.size());
         ++i) {
        samples[first + i] += static_cast<float>(
            amplitude * std::sin(2.0 * std::numbers::pi * frequencyHz * i / rateHz));
    }
}

/// A linear frequency sweep from `startHz` to `endHz` over `durationMs` (real time), starting
/// at sample `first`, with 0.2 ms raised-cosine edges.
inline void addSweep(std::vector<float>& samples, double rateHz, double startHz, double endHz,
                     double durationMs, double amplitude, std::int64_t first) {
    const auto length = static_cast<std::int64_t>(durationMs * rateHz / 1000.0);
    const auto edge = static_cast<std::int64_t>(0.2 * rateHz / 1000.0);
    const double duration = static_cast<double>(length) / rateHz;
    for (std::int64_t i = 0; i < length && first + i < static_cast<std::int64_t>(samples.size());
         ++i) {
        const double t = static_cast<double>(i) / rateHz;
        const double phase =
            2.0 * std::numbers::pi * (startHz * t + 0.5 * (endHz - startHz) / duration * t * t);
        double envelope = 1.0;
        if (i < edge) {
            envelope = 0.5 - 0.5 * std::cos(std::numbers::pi * i / edge);
        } else if (length - 1 - i < edge) {
            envelope = 0.5 - 0.5 * std::cos(std::numbers::pi * (length - 1 - i) / edge);
        }
        samples[first + i] += static_cast<float>(amplitude * envelope * std::sin(phase));
    }
}

/// Reproducible Gaussian noise (own generator, so the figures do not depend on the library).
inline void addNoise(std::vector<float>& samples, double sigma, std::uint64_t seed) {
    std::uint64_t state = seed * 2862933555777941757ULL + 3037000493ULL;
    auto uniform = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return (static_cast<double>(state >> 11) + 0.5) * 0x1p-53;
    };
    for (float& sample : samples) {
        const double u1 = uniform();
        const double u2 = uniform();
        sample += static_cast<float>(sigma * std::sqrt(-2.0 * std::log(u1)) *
                                     std::cos(2.0 * std::numbers::pi * u2));
    }
}

/// One call of a train: its true start (ms, real time), duration and frequencies.
struct TrueCall {
    double startMs;
    double durationMs;
    double startKHz;
    double endKHz;
};

/// `count` sweeps every `intervalMs`, the first at `firstMs`.
inline std::vector<TrueCall> callTrain(int count, double firstMs, double intervalMs,
                                       double durationMs, double startKHz, double endKHz) {
    std::vector<TrueCall> calls;
    for (int i = 0; i < count; ++i) {
        calls.push_back({firstMs + i * intervalMs, durationMs, startKHz, endKHz});
    }
    return calls;
}

/// `lengthMs` of light noise holding `calls` at amplitude 0.3, sampled at `rateHz` (real time).
inline std::vector<float> renderCalls(double rateHz, double lengthMs,
                                      const std::vector<TrueCall>& calls, double noiseSigma,
                                      std::uint64_t seed = 1) {
    std::vector<float> samples(static_cast<std::size_t>(lengthMs * rateHz / 1000.0), 0.0f);
    for (const TrueCall& call : calls) {
        addSweep(samples, rateHz, call.startKHz * 1000.0, call.endKHz * 1000.0, call.durationMs,
                 0.3, static_cast<std::int64_t>(call.startMs * rateHz / 1000.0));
    }
    if (noiseSigma > 0) {
        addNoise(samples, noiseSigma, seed);
    }
    return samples;
}

inline std::int16_t toPcm16(float value) {
    const double scaled = std::round(static_cast<double>(value) * 32768.0);
    return static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
}

/// A 16-bit PCM WAV file with one vector per channel (all of equal length).
inline void writeWav16(const std::filesystem::path& path, std::uint32_t rateHz,
                       const std::vector<std::vector<float>>& channels) {
    const auto channelCount = static_cast<std::uint16_t>(channels.size());
    const auto frames = static_cast<std::uint32_t>(channels.front().size());
    const std::uint32_t dataBytes = frames * channelCount * 2;
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    auto u16 = [&](std::uint16_t v) {
        out.put(static_cast<char>(v & 0xFF));
        out.put(static_cast<char>(v >> 8));
    };
    out.write("RIFF", 4);
    u32(36 + dataBytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(channelCount);
    u32(rateHz);
    u32(rateHz * channelCount * 2);
    u16(static_cast<std::uint16_t>(channelCount * 2));
    u16(16);
    out.write("data", 4);
    u32(dataBytes);
    for (std::uint32_t i = 0; i < frames; ++i) {
        for (const auto& channel : channels) {
            u16(static_cast<std::uint16_t>(toPcm16(channel[i])));
        }
    }
}

/// A recorder raw file: 16-bit little-endian mono (read as 500 kHz).
inline void writeRaw(const std::filesystem::path& path, const std::vector<float>& samples) {
    std::ofstream out(path, std::ios::binary);
    for (float sample : samples) {
        const auto v = static_cast<std::uint16_t>(toPcm16(sample));
        out.put(static_cast<char>(v & 0xFF));
        out.put(static_cast<char>(v >> 8));
    }
}

/// Samples as a 16-bit recording would deliver them (v ÷ 32768).
inline std::vector<float> quantised(const std::vector<float>& samples) {
    std::vector<float> out;
    out.reserve(samples.size());
    for (float sample : samples) {
        out.push_back(static_cast<float>(toPcm16(sample) * 0x1p-15));
    }
    return out;
}

/// A fresh temporary folder, removed when the object goes.
class TemporaryFolder {
  public:
    TemporaryFolder() {
        static int counter = 0;
        path_ =
            std::filesystem::temp_directory_path() /
            ("noctivox-callfinder-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(path_);
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace noctivox::test
