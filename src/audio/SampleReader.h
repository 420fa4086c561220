#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "audio/AudioHeader.h"

namespace noctivox {

/// Reads stretches of a recording's first channel straight from its file, for views of a part
/// of a recording too long to keep in memory. The samples are those the loader gives for the
/// same positions (full-scale floats, before any filter). Not thread-safe: one reader per
/// thread.
class SampleReader {
  public:
    /// A reader of the recording at `location` with the header the probe read; nothing when the
    /// file cannot be opened or is of a kind the loader refuses.
    static std::optional<SampleReader> open(const std::filesystem::path& location,
                                            const audioHeader& header);

    SampleReader(SampleReader&&) noexcept;
    SampleReader& operator=(SampleReader&&) noexcept;
    ~SampleReader();

    /// Samples `first` … `first + out.size() − 1` of the first channel into `out`; positions
    /// before the start or past the end of the recording (or of the file) read as 0. False on a
    /// read error (`out` then holds zeros where nothing was read).
    bool read(std::int64_t first, std::span<float> out);

    std::int64_t sampleCount() const { return sampleCount_; }

  private:
    struct Source;
    SampleReader() = default;

    std::unique_ptr<Source> source_;
    std::int64_t sampleCount_ = 0;
};

}  // namespace noctivox
