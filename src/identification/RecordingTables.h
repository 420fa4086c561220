#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "identification/FileResults.h"

namespace noctivox {

/// The label a table row shows for a call that a level did not record.
inline constexpr std::string_view kNoResultLabel = "---";

/// The three per-call tables of a finished pipeline. Every list has one row per call, in call
/// order, so that row n of each list belongs to call n; every row has a fresh id and count 1.
struct RecordingTables {
    /// Genus/group of every call.
    std::vector<ResultItem> genus;
    /// The level below (species or sub-group), "---" with probability 0 where there is none.
    std::vector<ResultItem> species;
    /// The level below that, "---" with probability 0 where there is none.
    std::vector<ResultItem> speciesOnly;
};

/// The tables of `results` for a recording of `callCount` calls (its parameter rows). A call the
/// genus stage skipped (its prediction failed) shows "---" with probability 0 in all three.
/// Where two nodes of one level hold the same call, the later node's entry is shown.
RecordingTables recordingTables(const FileResults& results, std::size_t callCount);

/// A summary probability with at most two fraction digits and no trailing zeros (0.5 → "0.5",
/// 1.0 → "1", 0.736 → "0.74"), with `decimalSeparator` (the locale's, UTF-8) between the
/// integer and the fraction.
std::string formatSummaryProbability(double probability, std::string_view decimalSeparator = ".");

/// The one-line summary of a recording from its classic summary rows, e.g.
/// "Myotis 0.95 (12); Nyctalus 0.8 (3)": after the first row, rows below 0.8 are left out.
/// Empty when there are no rows.
std::string summaryLine(std::span<const ResultItem> summaryRows,
                        std::string_view decimalSeparator = ".");

}  // namespace noctivox
