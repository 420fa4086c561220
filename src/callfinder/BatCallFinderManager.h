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
#include "measurements/CallMeasurements.h"
#include "settings/SettingsStore.h"

namespace noctivox {

class BatCallFinder;

/// Runs one call search on one recording: loads it (with the configured pre-detection filters),
/// sets up a `BatCallFinder` for its effective rate, picks the channel and hands back the calls.
///
/// Held by std::shared_ptr; serves one search and keeps the loaded container afterwards.
/// Synchronous and not thread-safe: use one driver per thread.
class BatCallFinderManager : public CallFinderDelegate {
  public:
    /// `settings` must outlive the driver. `alert` (nullptr: the diagnostic-line alert) is told
    /// about skipped filters.
    explicit BatCallFinderManager(const SettingsStore& settings, FilterAlert* alert = nullptr);

    /// Searches the recording at `location`. `threshold` replaces the finder's detection level
    /// (full scale) when given. kDerivedThreshold (the "Auto" sensitivity) searches the whole
    /// channel at a level derived from its noise floor with autoThreshold
    /// (CallFinderSensitivity.h), and again each band of searchBandsFor the rate, band-passed,
    /// at a level derived from the band's own noise; the calls of all searches are merged
    /// (mergeBandCalls, BandSearch.h). `smooth` is the finder's regularity limit (samples).
    /// Returns the calls (at least one), or nothing when the recording cannot be loaded
    /// (then `errorOccurred()` is true and "Error finding calls <error>" was written as a
    /// diagnostic line) or when no call was found.
    std::optional<std::vector<CallMeasurements>> findCalls(const std::filesystem::path& location,
                                                           std::optional<double> threshold,
                                                           double smooth);

    /// The detection level (full scale) the last search handed to the finder: the given
    /// threshold, the derived one, or the finder's own when none was given. Absent before a
    /// search and after one whose recording failed to load.
    std::optional<double> searchThreshold() const { return searchThreshold_; }

    /// The searches of the last "Auto" run: the whole channel first, then each band, with the
    /// level each used and the calls each contributed. Empty after a search at a given level.
    const std::vector<BandSearchReport>& searchBands() const { return searchBands_; }

    /// True once a recording failed to load; never reset.
    bool errorOccurred() const { return errorOccurred_; }
    /// The recording searched last, kept after the search; null before or after a failed load.
    const std::shared_ptr<BatSoundContainer>& mySoundContainer() const { return mySoundContainer_; }
    /// The location given to the last search.
    const std::optional<std::filesystem::path>& fileURL() const { return fileURL_; }

    /// Not used by the search; absent unless a caller sets it.
    std::optional<std::vector<std::int64_t>> callBlocks;

    /// The container's samples; empty before a recording is loaded.
    std::span<const float> soundData() const override;
    std::span<const float> chunkPeaks() const override;

  private:
    // The samples of the channel a search covers: `count` samples from `start`, cut to what the
    // container holds.
    std::span<const float> searchedChannel(std::int64_t start, std::int64_t count) const;
    // The band searches of "Auto" after the whole channel's (`wholeChannel`, found by
    // `wholeChannelFinder`, whose rate and spacing the bands share), merged with it.
    std::vector<CallMeasurements> searchInBands(std::vector<CallMeasurements> wholeChannel,
                                                const BatCallFinder& wholeChannelFinder,
                                                std::int64_t start, std::int64_t count,
                                                double smooth);

    const SettingsStore& settings_;
    FilterAlert* alert_;
    std::shared_ptr<BatSoundContainer> mySoundContainer_;
    std::optional<std::filesystem::path> fileURL_;
    bool errorOccurred_ = false;
    std::optional<double> searchThreshold_;
    std::vector<BandSearchReport> searchBands_;
};

}  // namespace noctivox
