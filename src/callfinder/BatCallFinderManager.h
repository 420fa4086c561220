#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/BatSoundContainer.h"
#include "audio/FilterAlert.h"
#include "callfinder/BandSearch.h"
#include "callfinder/CallFinderDelegate.h"
#include "callfinder/CallFinderSensitivity.h"
#include "callfinder/CallSearchResult.h"
#include "measurements/CallMeasurements.h"
#include "settings/SettingsStore.h"

namespace noctivox {

struct CallFinderParameters;

/// Runs one call search on one recording: loads it (with the configured pre-detection filters),
/// sets up a `BatCallFinder` for its effective rate, picks the channel and hands back the calls.
///
/// Serves one search at a time and keeps the loaded container afterwards. Synchronous and not
/// thread-safe: use one driver per thread.
class BatCallFinderManager : public CallFinderDelegate {
  public:
    /// `settings` must outlive the driver. `alert` (nullptr: the diagnostic-line alert) is told
    /// about skipped filters.
    explicit BatCallFinderManager(const SettingsStore& settings, FilterAlert* alert = nullptr);

    /// Searches the recording at `location` with the parameters of the settings
    /// (callFinderParameters) at `level`; `smooth` is the finder's regularity limit (samples).
    /// The derived level ("Auto") searches the whole channel at a level derived from its noise
    /// floor with autoThreshold (CallFinderSensitivity.h), and again each band of
    /// searchBandsFor the rate, band-passed, at a level derived from the band's own noise; the
    /// calls of all searches are merged (mergeBandCalls, BandSearch.h).
    CallSearchResult findCalls(const std::filesystem::path& location, DetectionLevel level,
                               double smooth);

    /// The recording searched last, kept after the search; null before or after a failed load.
    const std::shared_ptr<BatSoundContainer>& mySoundContainer() const { return mySoundContainer_; }
    /// The location given to the last search.
    const std::optional<std::filesystem::path>& fileURL() const { return fileURL_; }

    /// The container's samples; empty before a recording is loaded.
    std::span<const float> soundData() const override;
    std::span<const float> chunkPeaks() const override;

  private:
    // The samples of the channel a search covers: `count` samples from `start`, cut to what the
    // container holds.
    std::span<const float> searchedChannel(std::int64_t start, std::int64_t count) const;
    // The band searches of "Auto" after the whole channel's (`wholeChannel`, found with
    // `parameters`, whose rate and spacing the bands share), merged with it; the reports go
    // to `result`.
    std::vector<CallMeasurements> searchInBands(std::vector<CallMeasurements> wholeChannel,
                                                const CallFinderParameters& parameters,
                                                std::int64_t start, std::int64_t count,
                                                CallSearchResult& result);

    const SettingsStore& settings_;
    FilterAlert* alert_;
    std::shared_ptr<BatSoundContainer> mySoundContainer_;
    std::optional<std::filesystem::path> fileURL_;
};

}  // namespace noctivox
