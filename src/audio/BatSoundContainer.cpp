#include "audio/BatSoundContainer.h"

#include <sndfile.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <numbers>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "audio/FDSoundFileSpecs.h"
#include "audio/MemoryBudget.h"
#include "audio/MemoryReserve.h"
#include "audio/ReadOnlyFile.h"

namespace noctivox {

namespace {

/// Bytes read from a raw or scanned file at a time: large enough for full disk speed, small
/// enough that the read buffer never counts beside the float buffer. A multiple of 4, so a
/// block always holds whole mono and stereo frames.
constexpr std::size_t kDirectBlockBytes = std::size_t{1} << 20;

/// Frames per libsndfile read.
constexpr sf_count_t kPacketsPerRead = 4096;

/// v × 2⁻¹⁵. Exact in 32 bits (a 16-bit value has at most 16 significant bits), so it equals the
/// 64-bit product rounded to 32 bits.
inline float fullScale16(std::int32_t value) {
    return static_cast<float>(value) * 0x1p-15f;
}

inline std::int32_t littleEndian16(const std::byte* p) {
    return static_cast<std::int16_t>(std::to_integer<std::uint16_t>(p[0]) |
                                     std::to_integer<std::uint16_t>(p[1]) << 8);
}

/// Sample buffers of at least this many bytes (a few seconds at 500 kHz) outlive their
/// container, one per thread, for the next recording loaded on that thread. The allocator
/// hands large buffers back to the kernel when they are freed, so a new one is faulted in page
/// by page (about 0.1 s per 100 MB), which costs more than reading and converting the samples;
/// and with several threads loading at once, those faults and the allocator's growing and
/// shrinking of its heaps hold up one another in the kernel. Smaller buffers are reused by the
/// allocator itself.
constexpr std::size_t kKeptBufferBytes = std::size_t{4} << 20;

/// The buffer kept for this thread, with its capacity and the samples of the recording that
/// left it (a mono reader overwrites them in place). It holds memory as large as the largest
/// recording freed on the thread until the next load takes it or the thread ends.
std::vector<float>& keptBufferOfThread() {
    thread_local std::vector<float> buffer;
    return buffer;
}

std::vector<float>& keptBuffer() {
    return threadLocalOnReserve<keptBufferOfThread>();
}

/// Walks 16-bit samples held as integers and gives each as a full-scale float. Handing a pair of
/// these to std::vector::insert converts straight into the buffer's reserved memory, without
/// first filling it with zeros.
template <typename Sample>
class FullScale16Iterator {
  public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = float;
    using difference_type = std::ptrdiff_t;
    using pointer = const float*;
    using reference = float;

    explicit FullScale16Iterator(const Sample* at) : at_(at) {}

    float operator*() const { return fullScale16(static_cast<std::int32_t>(*at_)); }
    float operator[](difference_type n) const { return *(*this + n); }
    FullScale16Iterator& operator++() {
        ++at_;
        return *this;
    }
    FullScale16Iterator operator++(int) {
        FullScale16Iterator old = *this;
        ++at_;
        return old;
    }
    FullScale16Iterator& operator--() {
        --at_;
        return *this;
    }
    FullScale16Iterator operator--(int) {
        FullScale16Iterator old = *this;
        --at_;
        return old;
    }
    FullScale16Iterator& operator+=(difference_type n) {
        at_ += n;
        return *this;
    }
    FullScale16Iterator& operator-=(difference_type n) {
        at_ -= n;
        return *this;
    }
    friend FullScale16Iterator operator+(FullScale16Iterator it, difference_type n) {
        return it += n;
    }
    friend FullScale16Iterator operator+(difference_type n, FullScale16Iterator it) {
        return it += n;
    }
    friend FullScale16Iterator operator-(FullScale16Iterator it, difference_type n) {
        return it -= n;
    }
    friend difference_type operator-(const FullScale16Iterator& a, const FullScale16Iterator& b) {
        return a.at_ - b.at_;
    }
    friend bool operator==(const FullScale16Iterator& a, const FullScale16Iterator& b) {
        return a.at_ == b.at_;
    }
    friend auto operator<=>(const FullScale16Iterator& a, const FullScale16Iterator& b) {
        return a.at_ <=> b.at_;
    }

  private:
    const Sample* at_;
};

/// Converts `count` 16-bit samples to full-scale floats at `out` (the values of fullScale16),
/// storing past the caches where SSE2 is there: a recording's buffer is far larger than they
/// are, and ordinary stores would first read each of its cache lines from memory only to
/// overwrite it. The caller ends a run of these with storesDone().
void convertPastCaches(const std::int16_t* in, float* out, std::int64_t count) {
    std::int64_t k = 0;
#if defined(__SSE2__)
    while (k < count && (reinterpret_cast<std::uintptr_t>(out + k) & 15U) != 0) {
        out[k] = fullScale16(in[k]);
        ++k;
    }
    const __m128 scale = _mm_set1_ps(0x1p-15f);
    for (; k + 8 <= count; k += 8) {
        const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k));
        // Each word doubled into a 32-bit lane, then shifted down with its sign.
        const __m128i low = _mm_srai_epi32(_mm_unpacklo_epi16(words, words), 16);
        const __m128i high = _mm_srai_epi32(_mm_unpackhi_epi16(words, words), 16);
        _mm_stream_ps(out + k, _mm_mul_ps(_mm_cvtepi32_ps(low), scale));
        _mm_stream_ps(out + k + 4, _mm_mul_ps(_mm_cvtepi32_ps(high), scale));
    }
#endif
    for (; k < count; ++k) out[k] = fullScale16(in[k]);
}

/// Appends to `peaks` the largest of every kPeakChunk samples of words[0 … count − 1] (the
/// last chunk may be shorter), as full-scale floats: the conversion is exact and keeps the order,
/// so the largest float is that of the largest word.
void appendChunkPeaks(const std::int16_t* words, std::int64_t count, std::vector<float>& peaks) {
    constexpr std::int64_t chunk = BatSoundContainer::kPeakChunk;
    std::int64_t k = 0;
#if defined(__SSE2__)
    for (; k + chunk <= count; k += chunk) {
        __m128i top = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + k));
        for (std::int64_t j = 8; j < chunk; j += 8) {
            top = _mm_max_epi16(top,
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + k + j)));
        }
        top = _mm_max_epi16(top, _mm_shuffle_epi32(top, _MM_SHUFFLE(1, 0, 3, 2)));
        top = _mm_max_epi16(top, _mm_shuffle_epi32(top, _MM_SHUFFLE(2, 3, 0, 1)));
        top = _mm_max_epi16(top, _mm_shufflelo_epi16(top, _MM_SHUFFLE(2, 3, 0, 1)));
        peaks.push_back(fullScale16(static_cast<std::int16_t>(_mm_extract_epi16(top, 0))));
    }
#endif
    for (; k < count; k += chunk) {
        const std::int64_t end = std::min(k + chunk, count);
        std::int16_t top = words[k];
        for (std::int64_t j = k + 1; j < end; ++j) top = std::max(top, words[j]);
        peaks.push_back(fullScale16(top));
    }
}

/// Orders the stores of convertPastCaches before any that follow.
void storesDone() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

/// Closes a libsndfile handle on every way out.
struct SndFileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};

}  // namespace

BatSoundContainer::FilterSettings BatSoundContainer::FilterSettings::read(
    const SettingsStore& settings) {
    FilterSettings values;
    values.lowpass = settings.boolValue(kFilterLowpass);
    values.lowpassType = settings.integerValue(kFilterLowpassType);
    values.lowpassCutoffKHz = settings.doubleValue(kFilterLowpassCutoff);
    values.lowpassQ = settings.doubleValue(kFilterLowpassQ);
    values.hipass = settings.boolValue(kFilterHipass);
    values.hipassCutoffKHz = settings.doubleValue(kFilterHipassCutoff);
    values.hipassQ = settings.doubleValue(kFilterHipassQ);
    return values;
}

BatSoundContainer::BatSoundContainer(const std::filesystem::path& location,
                                     const SettingsStore& settings, FilterAlert* alert)
    : filters_(FilterSettings::read(settings)),
      alert_(alert != nullptr ? alert : &diagnosticFilterAlert()) {
    header_ = FDSoundFileSpecs::readHeader(location);
    if (!header_)
        throw AudioError::FileFormat;

    // Every way out from here, success or refusal, ends with the configured filters, so a
    // misconfigured filter is reported for refused recordings too. A refused container holds no
    // samples, so on those ways the filters only raise their alerts.
    std::optional<AudioError> failure;
    try {
        load(location);
    } catch (AudioError error) {
        failure = error;
    } catch (const std::bad_alloc&) {
        failure = AudioError::FileFormat;
    } catch (const std::length_error&) {
        failure = AudioError::FileFormat;
    }
    if (failure) {
        std::vector<float>().swap(soundData_);
        chunkPeaks_.clear();
        sampleCount_ = 0;
        channelCount_ = 0;
    }
    applyConfiguredFilters();
    if (failure)
        throw *failure;
}

BatSoundContainer::~BatSoundContainer() {
    if (soundData_.capacity() * sizeof(float) < kKeptBufferBytes)
        return;
    try {
        std::vector<float>& kept = keptBuffer();
        if (soundData_.capacity() > kept.capacity())
            kept = std::move(soundData_);
    } catch (const std::bad_alloc&) {
        // A thread without memory even to note its buffer: the samples are simply let go.
    }
}

void BatSoundContainer::load(const std::filesystem::path& location) {
    switch (header_->fileType) {
        case FileTypes::fledra_raw:
            readDirect16(location, 0, 1, header_->sampleCount);
            return;
        case FileTypes::batsound_wave:
            readDirect16(location, header_->soundStartSample, header_->channelCount,
                         header_->sampleCount);
            return;
        case FileTypes::windows_wave:
            readThroughLibsndfile(location);
            return;
        case FileTypes::unknown:
            break;
    }
    throw AudioError::FileFormat;
}

void BatSoundContainer::allocate(std::int64_t channels, std::int64_t frames, bool inPlace) {
    if (channels <= 0 || frames < 0 ||
        frames > std::numeric_limits<std::int64_t>::max() / channels) {
        throw AudioError::FileFormat;
    }
    const std::int64_t total = channels * frames;
    if (static_cast<std::uint64_t>(total) > soundData_.max_size())
        throw AudioError::FileFormat;
    // A large recording takes the buffer kept from an earlier one, which is already in memory;
    // one too small is let go before the new one is asked for. Small recordings leave it alone
    // rather than hold far more memory than they need.
    if (static_cast<std::uint64_t>(total) * sizeof(float) >= kKeptBufferBytes) {
        std::vector<float>& kept = keptBuffer();
        if (kept.capacity() >= static_cast<std::size_t>(total)) {
            soundData_.swap(kept);
            // Shrinking writes nothing: a mono reader then overwrites every sample in place.
            if (inPlace && soundData_.size() >= static_cast<std::size_t>(total)) {
                soundData_.resize(static_cast<std::size_t>(total));
            } else {
                soundData_.clear();
            }
        } else {
            std::vector<float>().swap(kept);
        }
    }
    const bool fresh = soundData_.capacity() < static_cast<std::size_t>(total);
    // The buffer is filled front to back: one larger than the memory that is there would get the
    // application killed part way through instead of the recording refused.
    if (fresh && !fitsInMemory(static_cast<std::uint64_t>(total) * sizeof(float)))
        throw AudioError::FileFormat;
    // Reserving does not touch the memory yet; mono readers fill it front to back as they go,
    // which spares a separate pass of zeroing a buffer of several hundred megabytes.
    soundData_.reserve(static_cast<std::size_t>(total));
    if (fresh)
        adviseLargePages(soundData_.data(), soundData_.capacity() * sizeof(float));
    if (channels > 1)
        soundData_.resize(static_cast<std::size_t>(total));
    else
        chunkPeaks_.reserve(static_cast<std::size_t>((frames + kPeakChunk - 1) / kPeakChunk));
    sampleCount_ = frames;
    channelCount_ = channels;
}

void BatSoundContainer::readDirect16(const std::filesystem::path& location, std::int64_t startByte,
                                     std::int64_t channels, std::int64_t frames) {
    ReadOnlyFile file(location);
    if (!file.isOpen())
        throw AudioError::FileFormat;
    allocate(channels, frames, channels == 1);
    // A mono recording in a buffer it reuses is converted into place; otherwise the samples are
    // appended to reserved memory (a fresh buffer) or spread over the channels.
    const bool inPlace = channels == 1 && !soundData_.empty();

    const std::size_t frameBytes = 2 * static_cast<std::size_t>(channels);
    // Read into 16-bit words so that mono samples convert with plain integer loads.
    std::vector<std::int16_t> words(kDirectBlockBytes / 2);
    std::byte* const block = reinterpret_cast<std::byte*>(words.data());
    std::int64_t offset = startByte;
    std::int64_t stored = 0;
    while (stored < frames) {
        const auto wantFrames = std::min<std::int64_t>(
            static_cast<std::int64_t>(kDirectBlockBytes / frameBytes), frames - stored);
        const std::size_t wantBytes = static_cast<std::size_t>(wantFrames) * frameBytes;
        const std::optional<std::size_t> got = file.readAt(offset, block, wantBytes);
        if (!got)
            throw AudioError::FileFormat;
        // Only whole frames are converted; the conversion never reads past the bytes read.
        const auto gotFrames = static_cast<std::int64_t>(*got / frameBytes);
        if (channels == 1) {
            if constexpr (std::endian::native != std::endian::little) {
                for (std::int64_t k = 0; k < gotFrames; ++k) {
                    words[k] = static_cast<std::int16_t>(littleEndian16(block + 2 * k));
                }
            }
            if (inPlace) {
                convertPastCaches(words.data(), soundData_.data() + stored, gotFrames);
            } else {
                const FullScale16Iterator<std::int16_t> first(words.data());
                soundData_.insert(soundData_.end(), first, first + gotFrames);
            }
            notePeaks(words.data(), stored, gotFrames);
        } else {
            for (std::int64_t c = 0; c < channels; ++c) {
                float* out = soundData_.data() + c * frames + stored;
                const std::byte* in = block + 2 * c;
                for (std::int64_t k = 0; k < gotFrames; ++k) {
                    out[k] = fullScale16(littleEndian16(in + k * 2 * channels));
                }
            }
        }
        stored += gotFrames;
        offset += static_cast<std::int64_t>(*got);
        if (*got < wantBytes)
            break;  // end of file: what was not there stays 0
    }
    if (inPlace) {
        storesDone();
        // The file shrank since its header was read: the old recording's samples must not
        // show through.
        std::fill(soundData_.begin() + stored, soundData_.end(), 0.0f);
    }
    if (stored < frames)
        chunkPeaks_.clear();
    soundData_.resize(static_cast<std::size_t>(channels * frames));
}

void BatSoundContainer::notePeaks(const std::int16_t* words, std::int64_t first,
                                  std::int64_t count) {
    // Blocks arrive in whole chunks but for the last; anything else ends the peaks.
    if (static_cast<std::int64_t>(chunkPeaks_.size()) * kPeakChunk != first) {
        chunkPeaks_.clear();
        return;
    }
    appendChunkPeaks(words, count, chunkPeaks_);
}

void BatSoundContainer::readThroughLibsndfile(const std::filesystem::path& location) {
    const std::optional<AudioStreamBasicDescription>& description = header_->audioFormatDescription;
    if (!description)
        throw AudioError::FileFormat;
    const auto channels = static_cast<std::int64_t>(description->channelsPerFrame);
    const std::int64_t frames = header_->sampleCount;
    const std::uint32_t bits = description->bitsPerChannel;
    // libsndfile's short reads give exactly what these depths need: 16-bit values unchanged,
    // 24-bit values shifted down by 8 (the top 16 bits), and 8-bit values centred and shifted up
    // by 8, so that × 2⁻¹⁵ is (byte − 128) × 2⁻⁷ and silence is 0. Float and 32-bit files must
    // not go through it (a short read truncates them), so they are refused.
    if (bits != 8 && bits != 16 && bits != 24)
        throw AudioError::FileFormat;
    allocate(channels, frames);

    requireMemoryReserve();  // see FDSoundFileSpecs::readHeader
    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    std::unique_ptr<SNDFILE, SndFileCloser> file(sf_open(location.c_str(), SFM_READ, &info));
    if (!file || info.channels != channels) {
        // The file changed since the probe opened it: no samples, but no refusal either.
        soundData_.resize(static_cast<std::size_t>(channels * frames));
        return;
    }

    std::vector<short> block(static_cast<std::size_t>(kPacketsPerRead * channels));
    std::int64_t stored = 0;
    while (stored < frames) {
        const sf_count_t want = std::min<std::int64_t>(kPacketsPerRead, frames - stored);
        const sf_count_t got = sf_readf_short(file.get(), block.data(), want);
        // A failed read ends loading; the samples not yet read stay 0. Every frame read is
        // stored, including a last one that arrives alone.
        if (got <= 0)
            break;
        if (channels == 1) {
            const FullScale16Iterator<short> first(block.data());
            soundData_.insert(soundData_.end(), first, first + got);
            notePeaks(block.data(), stored, got);
        } else {
            for (std::int64_t c = 0; c < channels; ++c) {
                float* out = soundData_.data() + c * frames + stored;
                for (sf_count_t k = 0; k < got; ++k) out[k] = fullScale16(block[k * channels + c]);
            }
        }
        stored += got;
    }
    if (stored < frames)
        chunkPeaks_.clear();
    soundData_.resize(static_cast<std::size_t>(channels * frames));
}

bool BatSoundContainer::rejectFilter(double cutoffKHz, std::optional<double> q) {
    const double sampleRate = static_cast<double>(header_ ? header_->samplerate : 0);
    if (cutoffKHz * 1000.0 >= 0.5 * sampleRate) {
        alert_->show(kFilterTooHighMessage, kFilterTooHighInformative);
        return true;
    }
    // A corner of 0 silences the recording and a quality factor of 0 (the value when it is not
    // set) makes the coefficients infinite; written as negations so that NaN is caught as well.
    if (!(cutoffKHz > 0.0) || (q && !(*q > 0.0))) {
        alert_->show(kFilterIncompleteMessage, kFilterIncompleteInformative);
        return true;
    }
    return false;
}

void BatSoundContainer::applyConfiguredFilters() {
    if (filters_.lowpass) {
        applyLowPass();
    } else if (filters_.hipass) {
        applyHighPass();
    }
}

void BatSoundContainer::applyLowPass() {
    if (filters_.lowpassType == 1) {
        applyButterworthLowPass();
    } else if (!rejectFilter(filters_.lowpassCutoffKHz, filters_.lowpassQ)) {
        // The low-pass of the audio equaliser cookbook.
        const double fs = static_cast<double>(header_->samplerate);
        const double omega = filters_.lowpassCutoffKHz * 1000.0 / fs * 6.283185307179586;
        const double s = std::sin(omega);
        const double c = std::cos(omega);
        const double alpha = s / (2.0 * filters_.lowpassQ);
        const double a0 = 1.0 + alpha;
        applyBiquad(0.5 * (1.0 - c) / a0, (1.0 - c) / a0, 0.5 * (1.0 - c) / a0, -2.0 * c / a0,
                    (1.0 - alpha) / a0);
    }
    if (filters_.hipass)
        applyHighPass();
}

void BatSoundContainer::applyHighPass() {
    if (rejectFilter(filters_.hipassCutoffKHz, filters_.hipassQ))
        return;
    const double fs = static_cast<double>(header_->samplerate);
    const double omega = filters_.hipassCutoffKHz * 1000.0 / fs * 6.283185307179586;
    const double s = std::sin(omega);
    const double c = std::cos(omega);
    const double alpha = s / (2.0 * filters_.hipassQ);
    const double a0 = 1.0 + alpha;
    applyBiquad(0.5 * (1.0 + c) / a0, -(1.0 + c) / a0, 0.5 * (1.0 + c) / a0, -2.0 * c / a0,
                (1.0 - alpha) / a0);
}

void BatSoundContainer::applyButterworthLowPass() {
    // The same corner check as the second-order filters: at or above half the rate the tangent
    // below turns negative or infinite and the output would be garbage.
    if (rejectFilter(filters_.lowpassCutoffKHz, std::nullopt))
        return;
    const double fs = static_cast<double>(header_->samplerate);
    const double k = std::tan(filters_.lowpassCutoffKHz * 1000.0 * std::numbers::pi / fs);
    const double kk = k * k;

    // sin θ of the pole angles 7.5°, 22.5°, … 82.5°.
    static constexpr double kSinTheta[6] = {0.13052619222005157, 0.3826834323650898,
                                            0.6087614290087207,  0.7933533402912352,
                                            0.9238795325112867,  0.9914448613738104};
    double gain[6];
    double f1[6];
    double f2[6];
    for (int section = 0; section < 6; ++section) {
        const double c = 2.0 * k * kSinTheta[section];
        const double d = kk + c + 1.0;
        gain[section] = kk / d;
        f1[section] = 2.0 * (1.0 - kk) / d;
        f2[section] = -(kk - c + 1.0) / d;
    }

    chunkPeaks_.clear();
    for (std::int64_t channel = 0; channel < channelCount_; ++channel) {
        float* samples = soundData_.data() + channel * sampleCount_;
        double w1[6] = {};
        double w2[6] = {};
        for (std::int64_t i = 0; i < sampleCount_; ++i) {
            double x = samples[i];
            for (int section = 0; section < 6; ++section) {
                const double w = x + f1[section] * w1[section] + f2[section] * w2[section];
                x = gain[section] * (w + 2.0 * w1[section] + w2[section]);
                w2[section] = w1[section];
                w1[section] = w;
            }
            samples[i] = static_cast<float>(x);
        }
    }
}

void BatSoundContainer::applyBiquad(double b0, double b1, double b2, double a1, double a2) {
    chunkPeaks_.clear();
    // Each channel is its own signal: its history starts at 0, never with the end of the
    // channel before it.
    for (std::int64_t channel = 0; channel < channelCount_; ++channel) {
        float* samples = soundData_.data() + channel * sampleCount_;
        double x1 = 0.0;
        double x2 = 0.0;
        double y1 = 0.0;
        double y2 = 0.0;
        for (std::int64_t i = 0; i < sampleCount_; ++i) {
            const double x = samples[i];
            double y = b2 * x2 + (b1 * x1 + b0 * x) - a1 * y1 - a2 * y2;
            if (std::fabs(y) < denormal)
                y = 0.0;
            samples[i] = static_cast<float>(y);
            x2 = x1;
            x1 = x;
            y2 = y1;
            y1 = y;
        }
    }
}

}  // namespace noctivox
