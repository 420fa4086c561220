#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace noctivox {

/// The kinds of recording file the reader tells apart. The text form of each case is its name.
enum class FileTypes {
    fledra_raw,     ///< headerless recorder file (extension "raw"): 16-bit LE mono at 500 kHz
    windows_wave,   ///< WAV (or other) file opened by libsndfile
    batsound_wave,  ///< WAV file libsndfile refused, understood by the byte-wise chunk scan
    unknown,        ///< anything else; the loader refuses it
};

/// "fledra_raw", "windows_wave", "batsound_wave" or "unknown".
std::string_view toString(FileTypes type);
/// The kind whose text is exactly `text`; nothing for any other text.
std::optional<FileTypes> fileTypesFromString(std::string_view text);

/// Sample encodings. The header probe always records Sample16bitLE; the loader picks the real
/// conversion from the file kind and the stream description, never from this field.
enum class sampleType {
    Sample8bit,
    Sample16bitLE,
    Sample16bitBE,
    Sample24bitFloat,
    Sample32bitFloat
};

/// The case name ("Sample16bitLE", ...).
std::string_view toString(sampleType type);

/// The one error of the recording reader. Every refusal is FileFormat; the other cases exist for
/// callers that tell failures apart.
enum class AudioError { TooManyChannels, FileFormat, SecurityScopeExhausted, OtherError };

/// The case name ("FileFormat", ...), as the call finding driver prints it.
std::string_view toString(AudioError error);

/// Stream format record of the audio file reader, filled from libsndfile's SF_INFO and subtype.
/// Only linear PCM is described in full; other encodings report 0 bits per channel (and are
/// refused by the loader).
struct AudioStreamBasicDescription {
    double sampleRate = 0.0;        ///< frames per second as stored in the file
    std::uint32_t formatID = 0;     ///< kAudioFormatLinearPCM for integer and float PCM, else 0
    std::uint32_t formatFlags = 0;  ///< kAudioFormatFlag... bits
    std::uint32_t bytesPerPacket = 0;
    std::uint32_t framesPerPacket = 0;
    std::uint32_t bytesPerFrame = 0;
    std::uint32_t channelsPerFrame = 0;
    std::uint32_t bitsPerChannel = 0;  ///< 8, 16, 24, 32 or 64; 0 for compressed encodings
    std::uint32_t reserved = 0;

    bool operator==(const AudioStreamBasicDescription&) const = default;
};

/// Four-character code 'lpcm'.
inline constexpr std::uint32_t kAudioFormatLinearPCM = 0x6C70636D;
inline constexpr std::uint32_t kAudioFormatFlagIsFloat = 1U << 0;
inline constexpr std::uint32_t kAudioFormatFlagIsBigEndian = 1U << 1;
inline constexpr std::uint32_t kAudioFormatFlagIsSignedInteger = 1U << 2;
inline constexpr std::uint32_t kAudioFormatFlagIsPacked = 1U << 3;

/// Rates below this are taken as time-expanded tenfold (ultrasound slowed into the audible range).
inline constexpr std::int64_t kRealTimeMinimumRate = 192000;
/// The slow-down factor of a time-expanded recording.
inline constexpr std::int64_t kTimeExpansionFactor = 10;

/// The header record of a recording: what the loader and the call finder need to know before the
/// first sample is read. A plain value.
struct audioHeader {
    /// Samples per second as stored in the file (before time expansion). Assign through
    /// setSamplerate to keep the time-expansion rule.
    std::int64_t samplerate = 0;
    /// Interleaved channels in the file.
    std::int64_t channelCount = 0;
    /// Samples per channel (frames).
    std::int64_t sampleCount = 0;
    /// Byte position of the first sample found by the chunk scan; 0 for the other kinds. May lie
    /// past the end of the file when the "data" tag sits in its last bytes.
    std::int64_t soundStartSample = 0;
    sampleType sampleFormat = sampleType::Sample16bitLE;
    FileTypes fileType = FileTypes::unknown;
    /// What libsndfile reported; absent for raw and scanned files.
    std::optional<AudioStreamBasicDescription> audioFormatDescription;
    /// 10 when the recording was slowed down tenfold, else 1. The effective rate downstream is
    /// samplerate × timeExpansion.
    std::int64_t timeExpansion = 1;

    /// Sets `samplerate`; a rate below 192000 Hz also sets `timeExpansion` to 10, a higher rate
    /// leaves it as it is.
    void setSamplerate(std::int64_t rate);

    bool operator==(const audioHeader&) const = default;
};

/// 10 for a rate below 192000 Hz, else 1: the rule the probe applies to a freshly read rate.
std::int64_t timeExpansionForRate(std::int64_t rate);

}  // namespace noctivox
