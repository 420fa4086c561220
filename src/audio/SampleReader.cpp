/*
 * Gives float samples for a range of positions by one of two routes, which `open` picks from the
 * header's file type and `read` then follows. Raw and scanned files are read as plain bytes at a
 * computed offset; wave files go through libsndfile. Both routes pass through 16-bit integers and
 * `fullScale16`, and both keep only the first value of each interleaved frame. `read` reuses the
 * file handle and buffers held in `Source`, so calls on one reader must not overlap.
 */
#include "audio/SampleReader.h"

#include <sndfile.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "audio/ReadOnlyFile.h"

namespace noctivox {

namespace {

struct SndFileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};

/// v × 2⁻¹⁵, as the loader converts (see BatSoundContainer).
inline float fullScale16(std::int32_t value) {
    // A 16-bit value fits a float exactly and the factor is a power of two, so nothing is rounded:
    // -32768 gives -1.0, 16384 gives 0.5.
    return static_cast<float>(value) * 0x1p-15f;
}

}  // namespace

// After a successful `open` exactly one of `file` and `sound` is set; `read` chooses its route by
// testing `file`.
struct SampleReader::Source {
    // Raw and scanned files: 16-bit little-endian frames from `startByte`.
    std::unique_ptr<ReadOnlyFile> file;
    std::int64_t startByte = 0;
    // Files libsndfile opens: read through it, as the loader does, for the same conversions.
    std::unique_ptr<SNDFILE, SndFileCloser> sound;
    std::int64_t channels = 1;
    std::vector<std::byte> bytes;
    std::vector<short> shorts;
};

// Defaulted here rather than in the header, because destroying the `unique_ptr` needs `Source` to
// be a complete type.
SampleReader::SampleReader(SampleReader&&) noexcept = default;
SampleReader& SampleReader::operator=(SampleReader&&) noexcept = default;
SampleReader::~SampleReader() = default;

std::optional<SampleReader> SampleReader::open(const std::filesystem::path& location,
                                               const audioHeader& header) {
    SampleReader reader;
    reader.source_ = std::make_unique<Source>();
    // Never negative, so that the bounds `read` passes to `std::clamp` stay in order.
    reader.sampleCount_ = std::max<std::int64_t>(0, header.sampleCount);
    Source& source = *reader.source_;
    switch (header.fileType) {
        case FileTypes::fledra_raw:
        case FileTypes::batsound_wave:
            source.file = std::make_unique<ReadOnlyFile>(location);
            if (!source.file->isOpen())
                return std::nullopt;
            source.startByte =
                header.fileType == FileTypes::batsound_wave ? header.soundStartSample : 0;
            source.channels =
                header.fileType == FileTypes::batsound_wave ? std::max<std::int64_t>(1, header.channelCount) : 1;
            return reader;
        case FileTypes::windows_wave: {
            const auto& description = header.audioFormatDescription;
            // The loader reads only these depths (see BatSoundContainer).
            if (!description || (description->bitsPerChannel != 8 &&
                                 description->bitsPerChannel != 16 &&
                                 description->bitsPerChannel != 24))
                return std::nullopt;
            SF_INFO info;
            // libsndfile expects `format` to be zero when a file is opened for reading.
            std::memset(&info, 0, sizeof info);
            source.sound.reset(sf_open(location.c_str(), SFM_READ, &info));
            if (!source.sound || info.channels < 1)
                return std::nullopt;
            // libsndfile's own count, not the header's: `sf_readf_short` writes this many values
            // per frame, and the buffer size and stride must match it.
            source.channels = info.channels;
            return reader;
        }
        case FileTypes::unknown:
            break;
    }
    return std::nullopt;
}

bool SampleReader::read(std::int64_t first, std::span<float> out) {
    // Zeros go in first, so every early return and short read leaves the untouched positions
    // silent.
    std::fill(out.begin(), out.end(), 0.0f);
    const auto wanted = static_cast<std::int64_t>(out.size());
    // Only what lies inside the recording is read.
    const std::int64_t from = std::clamp<std::int64_t>(first, 0, sampleCount_);
    const std::int64_t to = std::clamp<std::int64_t>(first + wanted, 0, sampleCount_);
    if (to <= from)
        return true;
    // With `first` -100, 300 samples wanted and a recording of 150, `from` is 0 and `to` 150: the
    // samples land in out[100] to out[249].
    float* target = out.data() + (from - first);
    const std::int64_t count = to - from;
    Source& source = *source_;
    const std::int64_t channels = source.channels;
    if (source.file) {
        const std::size_t frameBytes = 2 * static_cast<std::size_t>(channels);
        source.bytes.resize(static_cast<std::size_t>(count) * frameBytes);
        const std::optional<std::size_t> got = source.file->readAt(
            source.startByte + from * static_cast<std::int64_t>(frameBytes), source.bytes.data(),
            source.bytes.size());
        if (!got)
            return false;
        // An incomplete last frame is dropped: 10 bytes of 4-byte frames give 2.
        const std::size_t frames = *got / frameBytes;
        for (std::size_t k = 0; k < frames; ++k) {
            const std::byte* p = source.bytes.data() + k * frameBytes;
            // Low byte first, whatever the machine's byte order; bytes 0x00 0x80 make 0x8000,
            // which the cast turns into -32768.
            const auto value = static_cast<std::int16_t>(std::to_integer<std::uint16_t>(p[0]) |
                                                         std::to_integer<std::uint16_t>(p[1]) << 8);
            target[k] = fullScale16(value);
        }
        return true;
    }
    // Positions count frames, not single values, so `from` needs no channel factor here.
    if (sf_seek(source.sound.get(), from, SEEK_SET) < 0)
        return false;
    source.shorts.resize(static_cast<std::size_t>(count * channels));
    const sf_count_t got = sf_readf_short(source.sound.get(), source.shorts.data(), count);
    if (got < 0)
        return false;
    for (sf_count_t k = 0; k < got; ++k)
        target[k] = fullScale16(source.shorts[static_cast<std::size_t>(k * channels)]);
    return true;
}

}  // namespace noctivox
