#include "audio/FDSoundFileSpecs.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

#include "audio/GuanoMetadata.h"
#include "audio/MemoryReserve.h"
#include "audio/ReadOnlyFile.h"
#include "settings/Diagnostics.h"

namespace noctivox {

namespace {

constexpr std::int64_t kRawSampleRate = 500000;

bool hasRawExtension(const std::filesystem::path& location) {
    std::string extension = location.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".raw";
}

std::optional<audioHeader> readRawHeader(const std::filesystem::path& location) {
    std::error_code error;
    // file_size fails for directories and devices as well as for missing files.
    const std::uintmax_t size = std::filesystem::file_size(location, error);
    if (error)
        return std::nullopt;
    audioHeader header;
    header.samplerate = kRawSampleRate;
    header.channelCount = 1;
    header.sampleCount = static_cast<std::int64_t>(size / 2);
    header.soundStartSample = 0;
    header.sampleFormat = sampleType::Sample16bitLE;
    header.fileType = FileTypes::fledra_raw;
    header.timeExpansion = 1;  // the recorder writes real-time 500 kHz; never time-expanded
    return header;
}

/// Bits per sample of a libsndfile subtype the loader may read, or of one it refuses by depth;
/// 0 for encodings that have no fixed sample width (compressed ones).
std::uint32_t bitsOfSubtype(int subtype) {
    switch (subtype) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
            return 8;
        case SF_FORMAT_PCM_16:
            return 16;
        case SF_FORMAT_PCM_24:
            return 24;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT:
            return 32;
        case SF_FORMAT_DOUBLE:
            return 64;
        default:
            return 0;
    }
}

AudioStreamBasicDescription describe(const SF_INFO& info) {
    const int subtype = info.format & SF_FORMAT_SUBMASK;
    AudioStreamBasicDescription description;
    description.sampleRate = static_cast<double>(info.samplerate);
    description.bitsPerChannel = bitsOfSubtype(subtype);
    description.channelsPerFrame = static_cast<std::uint32_t>(info.channels);
    description.framesPerPacket = 1;
    if (description.bitsPerChannel != 0) {
        description.formatID = kAudioFormatLinearPCM;
        description.formatFlags = kAudioFormatFlagIsPacked;
        if (subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE) {
            description.formatFlags |= kAudioFormatFlagIsFloat;
        } else if (subtype != SF_FORMAT_PCM_U8) {
            description.formatFlags |= kAudioFormatFlagIsSignedInteger;
        }
        if ((info.format & SF_FORMAT_ENDMASK) == SF_ENDIAN_BIG) {
            description.formatFlags |= kAudioFormatFlagIsBigEndian;
        }
        description.bytesPerFrame = description.bitsPerChannel / 8 * description.channelsPerFrame;
        description.bytesPerPacket = description.bytesPerFrame;
    }
    return description;
}

bool tagAt(std::span<const std::byte> bytes, std::int64_t p, const char* tag) {
    return std::memcmp(bytes.data() + p, tag, 4) == 0;
}

/// Position of the first "fmt " (positions 0 … length − 5 are examined), or −1.
std::int64_t findFmtTag(std::span<const std::byte> bytes) {
    const auto length = static_cast<std::int64_t>(bytes.size());
    for (std::int64_t p = 0; p <= length - 5; ++p) {
        if (tagAt(bytes, p, "fmt "))
            return p;
    }
    return -1;
}

/// Position of the first "data" after the rate field of the fmt chunk at `fmt` (the first
/// position examined is fmt + 13), or −1.
std::int64_t findDataTag(std::span<const std::byte> bytes, std::int64_t fmt) {
    const auto length = static_cast<std::int64_t>(bytes.size());
    for (std::int64_t q = fmt + 12; q < length - 4;) {
        ++q;
        if (tagAt(bytes, q, "data"))
            return q;
    }
    return -1;
}

/// True when the content has a "fmt " tag followed by a "data" tag with at least one byte after
/// the data chunk's size field: there is sound in the file whatever its header claims. (Also
/// when the scan itself would refuse the file, say for 24-bit samples: such a file is then
/// refused rather than shown as an empty recording.)
bool soundBytesFollowDataHeader(std::span<const std::byte> bytes) {
    const std::int64_t fmt = findFmtTag(bytes);
    if (fmt < 0)
        return false;
    const std::int64_t data = findDataTag(bytes, fmt);
    return data >= 0 && data + 8 < static_cast<std::int64_t>(bytes.size());
}

}  // namespace

std::optional<audioHeader> FDSoundFileSpecs::scanChunks(std::span<const std::byte> bytes) {
    const auto length = static_cast<std::int64_t>(bytes.size());
    const auto byteAt = [&](std::int64_t p) { return std::to_integer<std::uint32_t>(bytes[p]); };

    const std::int64_t fmt = findFmtTag(bytes);
    if (fmt < 0)
        return std::nullopt;
    // The chunk must hold the channel count (P + 10), the rate (P + 12) and the bits per sample
    // (P + 22) inside the file.
    if (fmt + 24 > length)
        return std::nullopt;

    const std::uint32_t channels = byteAt(fmt + 10) | byteAt(fmt + 11) << 8;
    if (channels != 1 && channels != 2)
        return std::nullopt;
    const std::uint32_t rate =
        byteAt(fmt + 12) | byteAt(fmt + 13) << 8 | byteAt(fmt + 14) << 16 | byteAt(fmt + 15) << 24;
    // A damaged rate field would otherwise reach the call finder, which finds nothing below one
    // sample per millisecond and nothing sensible at a rate no recorder has.
    if (rate < kScannedMinimumRate || rate > kScannedMaximumRate)
        return std::nullopt;
    // The direct reader converts 16-bit samples only; anything else would be read as noise.
    const std::uint32_t bitsPerSample = byteAt(fmt + 22) | byteAt(fmt + 23) << 8;
    if (bitsPerSample != 16)
        return std::nullopt;

    const std::int64_t data = findDataTag(bytes, fmt);
    // Without a data chunk there is no sound to read.
    if (data < 0)
        return std::nullopt;

    audioHeader header;
    header.samplerate = static_cast<std::int64_t>(rate);
    header.timeExpansion = timeExpansionForRate(header.samplerate);
    header.channelCount = channels;
    header.soundStartSample = data + 8;
    // A data tag in the last 8 bytes leaves no sound, never a negative count. Two channels are
    // counted in frames of 4 bytes, like every other kind counts samples per channel.
    std::int64_t soundBytes = std::max<std::int64_t>(0, length - header.soundStartSample);
    // The sound ends where its chunk says, so that chunks after it (a LIST of text) are not read
    // as samples. A size of 0, or one beyond the file, is what a recorder that stopped abruptly
    // leaves: then the sound runs to the end of the file.
    if (header.soundStartSample <= length) {
        const std::int64_t declared = byteAt(data + 4) | byteAt(data + 5) << 8 |
                                      byteAt(data + 6) << 16 | byteAt(data + 7) << 24;
        if (declared > 0 && declared < soundBytes)
            soundBytes = declared;
    }
    header.sampleCount = soundBytes / (2 * header.channelCount);
    header.sampleFormat = sampleType::Sample16bitLE;
    header.fileType = FileTypes::batsound_wave;
    return header;
}

std::optional<audioHeader> FDSoundFileSpecs::readHeader(const std::filesystem::path& location) {
    if (hasRawExtension(location))
        return readRawHeader(location);

    std::error_code error;
    // libsndfile would block on a pipe and reads a directory as an empty file: only plain files
    // can be recordings.
    if (!std::filesystem::is_regular_file(location, error))
        return std::nullopt;

    // libsndfile does not check every allocation it makes while opening a file: without room
    // for them the recording is refused (std::bad_alloc) instead of crashing the reader.
    requireMemoryReserve();
    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    SNDFILE* file = sf_open(location.c_str(), SFM_READ, &info);
    // libsndfile opens a file of any positive rate; one no recorder writes is a damaged header,
    // left to the chunk scan, which refuses it, rather than read as a recording of 1 Hz.
    if (file != nullptr && info.samplerate > 0 &&
        (static_cast<std::uint32_t>(info.samplerate) < kScannedMinimumRate ||
         static_cast<std::uint32_t>(info.samplerate) > kScannedMaximumRate)) {
        sf_close(file);
        file = nullptr;
    }
    if (file != nullptr) {
        audioHeader header;
        if (info.samplerate > 0 && info.channels > 0) {
            header.samplerate = info.samplerate;
            header.channelCount = info.channels;
            header.timeExpansion = timeExpansionForRate(header.samplerate);
            header.audioFormatDescription = describe(info);
        } else {
            diagnosticLine("ERROR");
            header.samplerate = kRawSampleRate;
            header.channelCount = 1;
            header.timeExpansion = 1;
        }
        // libsndfile counts frames from the real data length, in 64 bits; SF_COUNT_MAX means the
        // length is unknown.
        if (info.frames >= 0 && info.frames != SF_COUNT_MAX) {
            header.sampleCount = info.frames;
        } else {
            diagnosticLine("ERROR");
            header.sampleCount = 0;
        }
        sf_close(file);
        // A recorder that says how much it slowed the sound down knows better than the rate
        // rule: a real-time recording at 96 kHz marked "TE: 1" is not tenfold expanded.
        if (info.samplerate > 0 && info.channels > 0) {
            const GuanoReading guano = readGuano(location);
            if (guano.metadata) {
                if (const std::optional<std::int64_t> factor = guano.metadata->timeExpansion())
                    header.timeExpansion = *factor;
            }
        }
        header.soundStartSample = 0;
        header.sampleFormat = sampleType::Sample16bitLE;
        header.fileType = FileTypes::windows_wave;
        if (header.sampleCount != 0)
            return header;

        // Recorders that stop abruptly leave a data chunk size of 0, which libsndfile takes
        // literally. When sound bytes follow the data chunk header the file is treated as one
        // libsndfile refused, so the chunk scan reads its samples instead of losing them.
        const std::optional<std::vector<std::byte>> bytes = readWholeFile(location);
        if (!bytes || !soundBytesFollowDataHeader(*bytes))
            return header;
        return scanChunks(*bytes);
    }

    const std::optional<std::vector<std::byte>> bytes = readWholeFile(location);
    if (!bytes || bytes->empty())
        return std::nullopt;
    return scanChunks(*bytes);
}

}  // namespace noctivox
