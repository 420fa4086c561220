#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "audio/AudioHeader.h"

namespace noctivox {

/// The lowest and highest stored rates (Hz) the chunk scan accepts: below one sample per
/// millisecond nothing can be measured, and no recorder samples faster than 10 MHz.
inline constexpr std::uint32_t kScannedMinimumRate = 1000;
inline constexpr std::uint32_t kScannedMaximumRate = 10000000;

/// The header probe: decides what kind of recording a file is and reads its header numbers.
class FDSoundFileSpecs {
  public:
    /// The header of the recording at `location`, or nothing when the file cannot be understood.
    /// Files with the extension "raw" (any case) are headerless 16-bit mono at 500 kHz; other
    /// files go to libsndfile, and those it refuses (or opens with no frames although sound
    /// bytes follow the data chunk header, or with a rate outside kScannedMinimumRate …
    /// kScannedMaximumRate) to the chunk scan. The time expansion of a file
    /// libsndfile opens is the "TE" of its GUANO metadata when that holds a valid one, else the
    /// rate rule (timeExpansionForRate). Never throws; prints "ERROR" as a
    /// diagnostic line when libsndfile opens a file but cannot describe it.
    static std::optional<audioHeader> readHeader(const std::filesystem::path& location);

    /// The byte-wise chunk scan of a WAV file libsndfile refused, over its whole content: the
    /// first "fmt " tag, its channel count (1 or 2), rate (kScannedMinimumRate …
    /// kScannedMaximumRate) and bits per sample (16), then the first "data" tag after it. Yields
    /// nothing when any of these is missing or out of range. The sound ends at the data chunk's
    /// declared end, or at the end of the file when the declared size is 0 or runs past it.
    static std::optional<audioHeader> scanChunks(std::span<const std::byte> bytes);
};

}  // namespace noctivox
