#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "identification/ClassifierModel.h"
#include "measurements/ParameterRow.h"

namespace noctivox {

/// A value of a pipeline's row: a 32-bit parameter value or a text the pipeline wrote.
using RowValue = std::variant<float, std::string>;

/// A parameter row as a pipeline holds it, a map from text to any value: its parameters plus
/// what the pipeline writes back ("DiscrSpecies", a text, and "DiscrProb", a 32-bit float).
///
/// Kept as one sorted array rather than a tree: every pipeline copies all rows of a recording,
/// and the copy is then a single allocation per row.
class IdentificationRow {
  public:
    using Entry = std::pair<std::string, RowValue>;
    using const_iterator = std::vector<Entry>::const_iterator;

    IdentificationRow() = default;
    /// A copy of a parameter row.
    explicit IdentificationRow(const ParameterRow& row);

    /// The value under `key`, or nullptr.
    const RowValue* find(std::string_view key) const;
    /// Stores `value` under `key`, replacing what was there.
    void set(std::string_view key, RowValue value);
    /// Removes the value under `key` (no effect when absent).
    void erase(std::string_view key);

    std::size_t size() const { return entries_.size(); }
    /// The entries in key order.
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }

  private:
    std::vector<Entry> entries_;
};

/// The label a pipeline recorded for the call (written by every stage that records it).
inline constexpr std::string_view kDiscrSpeciesKey = "DiscrSpecies";
/// The model's probability for that label, as a 32-bit float.
inline constexpr std::string_view kDiscrProbKey = "DiscrProb";

/// The pipeline's copy of parameter rows.
std::vector<IdentificationRow> identificationRows(const std::vector<ParameterRow>& rows);

/// The row's "DiscrSpecies", or nothing when no stage wrote one.
std::optional<std::string> discrSpecies(const IdentificationRow& row);
/// The row's "DiscrProb", or nothing when no stage wrote one.
std::optional<float> discrProb(const IdentificationRow& row);

/// The classifier features of a row; nothing when one is missing or is not a number.
std::optional<FeatureVector> featureVector(const IdentificationRow& row);

}  // namespace noctivox
