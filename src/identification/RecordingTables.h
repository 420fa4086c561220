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

/// One per-call table of a finished pipeline: a label and a probability for every call, in call
/// order. Held as a reference to the label's one copy (internedLabel) and the probability, a
/// sixteenth of what a row of its own takes (a recording may have a hundred thousand calls).
class ResultTable {
  public:
    /// What the table shows for one call.
    struct Cell {
        const std::string& result;
        double probability;
    };

    ResultTable() = default;
    /// A table of `calls` calls, each "---" with probability 0.
    explicit ResultTable(std::size_t calls);

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    /// Call `index`'s label ("---" where the level did not record it) and probability.
    Cell operator[](std::size_t index) const;

    /// Appends a call under `label` (interned; `kNoResultLabel` for a call not recorded).
    void push_back(std::string_view label, double probability);
    void reserve(std::size_t calls) { entries_.reserve(calls); }
    /// Puts call `index` (within the table) under `label`, which internedLabel gave.
    void set(std::size_t index, const std::string* label, double probability);

    /// The table as rows of their own, each with a fresh id and count 1 (for the window).
    std::vector<ResultItem> items() const;

  private:
    struct Entry {
        const std::string* label;
        double probability;
    };
    std::vector<Entry> entries_;
};

/// The three per-call tables of a finished pipeline. Every table has one row per call, in call
/// order, so that row n of each belongs to call n.
struct RecordingTables {
    /// Genus/group of every call.
    ResultTable genus;
    /// The level below (species or sub-group), "---" with probability 0 where there is none.
    ResultTable species;
    /// The level below that, "---" with probability 0 where there is none.
    ResultTable speciesOnly;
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
