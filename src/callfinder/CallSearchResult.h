#pragma once

#include <optional>
#include <string>
#include <vector>

#include "callfinder/BandSearch.h"
#include "measurements/CallMeasurements.h"

namespace noctivox {

/// What one call search found.
struct CallSearchResult {
    /// The calls, numbered from 1 in time order; empty when none was found or the recording
    /// could not be loaded.
    std::vector<CallMeasurements> calls;
    /// The detection level (full scale) the whole channel was searched at: the fixed one asked
    /// for, or the one derived from the channel. Absent when the recording could not be loaded.
    std::optional<double> level;
    /// The searches of an "Auto" run: the whole channel first, then each band, with the level
    /// each used and the calls each contributed. Empty after a search at a fixed level.
    std::vector<BandSearchReport> bands;
    /// True when the recording could not be loaded.
    bool loadFailed = false;
    /// The diagnostic lines of the search, in order, for the caller to pass on: "Error finding
    /// calls <error>" when the recording could not be loaded. (Skipped filters are told to the
    /// driver's FilterAlert as they happen.)
    std::vector<std::string> diagnostics;
};

}  // namespace noctivox
