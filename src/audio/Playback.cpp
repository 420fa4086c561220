#include "audio/Playback.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>

namespace noctivox {

namespace {

/// Samples handed to the resampler at a time: the heterodyne's mixed signal never exists
/// whole, only this much of it.
constexpr std::size_t kChunk = 65536;
/// The fade at either end: a range cut in the middle of a loud call would start with a click.
constexpr double kFadeMs = 5.0;

double slowdown(ListeningMode mode) {
    return mode == ListeningMode::TimeExpansion ? kListeningSlowdown : 1.0;
}

/// The range of `request` in real-time samples from the recording's start, before cutting it
/// to what a source holds.
SampleRange realSampleRange(double realRateHz, const ListeningRequest& request, bool* shortened) {
    const double perMs = realRateHz / 1000.0;
    const double startMs = std::max(0.0, request.startMs);
    double endMs = std::max(startMs, request.endMs);
    const double longestMs = kMaxListeningSeconds * 1000.0 / slowdown(request.mode);
    if (endMs - startMs > longestMs) {
        endMs = startMs + longestMs;
        if (shortened != nullptr)
            *shortened = true;
    }
    const auto first = static_cast<std::int64_t>(std::floor(startMs * perMs));
    const auto last = static_cast<std::int64_t>(std::ceil(endMs * perMs));
    return {first, std::max<std::int64_t>(0, last - first)};
}

/// One second-order section (a0 = 1) with its state, run in double so that a long low-pass
/// at a low cutoff keeps its poles where they belong.
struct Biquad {
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    double z1 = 0.0, z2 = 0.0;

    static Biquad lowPass(double cutoffHz, double rateHz, double q) {
        const double w = 2.0 * std::numbers::pi * cutoffHz / rateHz;
        const double alpha = std::sin(w) / (2.0 * q);
        const double cosw = std::cos(w);
        const double a0 = 1.0 + alpha;
        Biquad f;
        f.b0 = (1.0 - cosw) / 2.0 / a0;
        f.b1 = (1.0 - cosw) / a0;
        f.b2 = f.b0;
        f.a1 = -2.0 * cosw / a0;
        f.a2 = (1.0 - alpha) / a0;
        return f;
    }
    double step(double x) {
        const double y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
};

/// Feeds `count` samples at `in` (null: the end of the input, drained) through `resampler`,
/// appending what comes out. False on a resampler error.
bool resample(soxr_t resampler, const float* in, std::size_t count, std::vector<float>& out) {
    constexpr std::size_t kRoom = 16384;
    std::size_t consumed = 0;
    for (;;) {
        const std::size_t old = out.size();
        out.resize(old + kRoom);
        std::size_t used = 0;
        std::size_t made = 0;
        const soxr_error_t error = soxr_process(resampler, in != nullptr ? in + consumed : nullptr,
                                                in != nullptr ? count - consumed : 0, &used,
                                                out.data() + old, kRoom, &made);
        out.resize(old + made);
        if (error != nullptr)
            return false;
        consumed += used;
        // Input: done once all of it is in and the output had room to spare. Draining: done
        // when nothing more comes.
        if (in != nullptr ? consumed >= count && made < kRoom : made == 0)
            return true;
    }
}

void fadeAndNormalise(std::vector<float>& samples, double rateHz) {
    const std::size_t fade =
        std::min(samples.size() / 10, static_cast<std::size_t>(kFadeMs * rateHz / 1000.0));
    for (std::size_t i = 0; i < fade; ++i) {
        const double gain = 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(i) /
                                                 static_cast<double>(fade));
        samples[i] = static_cast<float>(samples[i] * gain);
        samples[samples.size() - 1 - i] =
            static_cast<float>(samples[samples.size() - 1 - i] * gain);
    }
    float peak = 0.0f;
    for (const float v : samples) peak = std::max(peak, std::abs(v));
    // Below this the range is digital silence (or the resampler's rounding of it): scaling it
    // up would only make its noise loud.
    constexpr float kSilence = 1e-9f;
    if (peak < kSilence) {
        std::fill(samples.begin(), samples.end(), 0.0f);
        return;
    }
    const float gain = kListeningPeak / peak;
    for (float& v : samples) v = std::clamp(v * gain, -kListeningPeak, kListeningPeak);
}

}  // namespace

SampleRange listeningSampleRange(double fileRateHz, std::int64_t timeExpansion,
                                 const ListeningRequest& request) {
    const ListeningSource source{{}, fileRateHz, timeExpansion, 0.0};
    // One file sample stands for one real-time sample: the time expansion only changed the
    // rate written in the header.
    return realSampleRange(source.realRateHz(), request, nullptr);
}

ListeningBuffer listeningBuffer(const ListeningSource& source, const ListeningRequest& request,
                                double deviceRateHz) {
    ListeningBuffer buffer;
    buffer.deviceRateHz = deviceRateHz;
    const double realRate = source.realRateHz();
    if (realRate <= 0.0 || deviceRateHz <= 0.0)
        return buffer;
    const SampleRange wanted = realSampleRange(realRate, request, &buffer.shortened);
    const auto offset =
        static_cast<std::int64_t>(std::llround(source.offsetMs * realRate / 1000.0));
    const auto held = static_cast<std::int64_t>(source.samples.size());
    const std::int64_t first = std::clamp<std::int64_t>(wanted.first - offset, 0, held);
    const std::int64_t last =
        std::clamp<std::int64_t>(wanted.first + wanted.count - offset, first, held);
    buffer.startMs = static_cast<double>(first + offset) * 1000.0 / realRate;
    buffer.endMs = static_cast<double>(last + offset) * 1000.0 / realRate;
    if (last <= first)
        return buffer;
    const std::span<const float> part = source.samples.subspan(
        static_cast<std::size_t>(first), static_cast<std::size_t>(last - first));

    // Slowed tenfold, the real samples are simply played at a tenth of their rate.
    const double inputRate = realRate / slowdown(request.mode);
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t error = nullptr;
    soxr_t resampler = soxr_create(inputRate, deviceRateHz, 1, &error, &io, &quality, nullptr);
    if (error != nullptr || resampler == nullptr)
        return buffer;
    buffer.samples.reserve(static_cast<std::size_t>(
        static_cast<double>(part.size()) * deviceRateHz / inputRate + 1024.0));
    bool ok = true;
    if (request.mode == ListeningMode::TimeExpansion) {
        ok = resample(resampler, part.data(), part.size(), buffer.samples);
    } else {
        // Mixing gives the difference and the sum of the call's and the oscillator's
        // frequencies; the low-pass keeps the difference only. A fourth-order Butterworth:
        // two sections with the Q of its pole pairs. It stays below the real-time Nyquist
        // frequency for recordings of a low rate.
        const double cutoffHz = std::min(kHeterodyneBandKHz * 1000.0, 0.45 * realRate);
        Biquad lowPass[2] = {Biquad::lowPass(cutoffHz, realRate, 0.54119610),
                             Biquad::lowPass(cutoffHz, realRate, 1.30656296)};
        const double step = 2.0 * std::numbers::pi * request.heterodyneKHz * 1000.0 / realRate;
        std::vector<float> mixed(std::min(kChunk, part.size()));
        for (std::size_t from = 0; from < part.size() && ok; from += kChunk) {
            const std::size_t n = std::min(kChunk, part.size() - from);
            for (std::size_t i = 0; i < n; ++i) {
                // The oscillator's phase from the range's start, computed afresh for every
                // sample: summing the steps would drift over a minute of samples.
                const double phase = step * static_cast<double>(from + i);
                const double x = static_cast<double>(part[from + i]) * std::cos(phase);
                mixed[i] = static_cast<float>(lowPass[1].step(lowPass[0].step(x)));
            }
            ok = resample(resampler, mixed.data(), n, buffer.samples);
        }
    }
    ok = ok && resample(resampler, nullptr, 0, buffer.samples);
    soxr_delete(resampler);
    if (!ok) {
        buffer.samples.clear();
        return buffer;
    }
    fadeAndNormalise(buffer.samples, deviceRateHz);
    return buffer;
}

namespace {

/// 16-bit little-endian samples from byte `startByte` on, `channels` interleaved: how the
/// recorder's raw files and the WAV files libsndfile refuses are read.
std::optional<std::vector<float>> readDirect16(const std::filesystem::path& location,
                                               std::int64_t startByte, std::int64_t channels,
                                               SampleRange range) {
    std::ifstream in(location, std::ios::binary);
    if (!in || channels <= 0)
        return std::nullopt;
    in.seekg(startByte + std::max<std::int64_t>(0, range.first) * channels * 2);
    std::vector<float> samples;
    std::vector<char> bytes(static_cast<std::size_t>(65536 * channels * 2));
    std::int64_t left = std::max<std::int64_t>(0, range.count);
    while (left > 0 && in) {
        const std::int64_t frames = std::min<std::int64_t>(left, 65536);
        in.read(bytes.data(), static_cast<std::streamsize>(frames * channels * 2));
        const std::int64_t got = static_cast<std::int64_t>(in.gcount()) / (channels * 2);
        for (std::int64_t i = 0; i < got; ++i) {
            const auto at = static_cast<std::size_t>(i * channels * 2);
            const auto word = static_cast<std::int16_t>(
                static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at])) |
                static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at + 1]) << 8));
            samples.push_back(static_cast<float>(word) / 32768.0f);
        }
        left -= frames;
    }
    return samples;
}

std::optional<std::vector<float>> readThroughLibsndfile(const std::filesystem::path& location,
                                                        SampleRange range) {
    SF_INFO info{};
    SNDFILE* file = sf_open(location.c_str(), SFM_READ, &info);
    if (file == nullptr)
        return std::nullopt;
    std::vector<float> samples;
    const std::int64_t channels = std::max(1, info.channels);
    const std::int64_t first = std::clamp<std::int64_t>(range.first, 0, info.frames);
    const std::int64_t count = std::clamp<std::int64_t>(range.count, 0, info.frames - first);
    if (count > 0 && sf_seek(file, first, SEEK_SET) < 0) {
        sf_close(file);
        return std::nullopt;
    }
    samples.reserve(static_cast<std::size_t>(count));
    std::vector<float> frames(
        static_cast<std::size_t>(std::min<std::int64_t>(count, 65536) * channels));
    std::int64_t left = count;
    while (left > 0) {
        const sf_count_t want = std::min<std::int64_t>(left, 65536);
        const sf_count_t got = sf_readf_float(file, frames.data(), want);
        if (got <= 0)
            break;
        for (sf_count_t i = 0; i < got; ++i)
            samples.push_back(frames[static_cast<std::size_t>(i * channels)]);
        left -= got;
    }
    sf_close(file);
    return samples;
}

}  // namespace

std::optional<std::vector<float>> readChannelSamples(const std::filesystem::path& location,
                                                     const audioHeader& header, SampleRange range) {
    switch (header.fileType) {
        case FileTypes::fledra_raw:
            return readDirect16(location, 0, 1, range);
        case FileTypes::batsound_wave:
            return readDirect16(location, header.soundStartSample, header.channelCount, range);
        case FileTypes::windows_wave:
            return readThroughLibsndfile(location, range);
        case FileTypes::unknown:
            break;
    }
    return std::nullopt;
}

}  // namespace noctivox
