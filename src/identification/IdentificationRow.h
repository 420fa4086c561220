#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "identification/ClassifierModel.h"
#include "measurements/ParameterRow.h"
#include "measurements/ParameterRowStore.h"

namespace noctivox {

/// A value of a pipeline's row: a 32-bit parameter value or a text the pipeline wrote.
using RowValue = std::variant<float, std::string>;

/// A parameter row as a pipeline holds it: the row's classifier features, read once when the
/// row is made, and a map from text to any value for what the pipeline writes back
/// ("DiscrSpecies", a text, and "DiscrProb", a 32-bit float), starting with the row's own values
/// of those two keys.
///
/// The row's other parameters are not kept: the stages read only the features, and a pipeline
/// holds a copy of every row of a recording, so that a copy of the whole row (a hundred and more
/// keys as texts) took many times the memory of its features.
class IdentificationRow {
  public:
    using Entry = std::pair<std::string, RowValue>;
    using const_iterator = std::vector<Entry>::const_iterator;

    IdentificationRow() = default;
    /// The features of a parameter row (see featureVector), with its "DiscrSpecies" and
    /// "DiscrProb" if it has them.
    explicit IdentificationRow(const ParameterRow& row);

    /// The value under `key` of those written, or nullptr.
    const RowValue* find(std::string_view key) const;
    /// Stores `value` under `key`, replacing what was there.
    void set(std::string_view key, RowValue value);
    /// Removes the value under `key` (no effect when absent).
    void erase(std::string_view key);

    /// The written entries in key order.
    std::size_t size() const { return entries_.size(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }

    /// The features the row was made with, as their 32-bit values; nothing when the row
    /// lacked one or none was finite.
    using Features = std::array<float, kClassifierFeatureCount>;
    const std::optional<Features>& features() const { return features_; }

  private:
    std::optional<Features> features_;
    std::vector<Entry> entries_;
};

/// The label a pipeline recorded for the call (written by every stage that records it).
inline constexpr std::string_view kDiscrSpeciesKey = "DiscrSpecies";
/// The model's probability for that label, as a 32-bit float.
inline constexpr std::string_view kDiscrProbKey = "DiscrProb";

/// The pipeline's copy of parameter rows.
std::vector<IdentificationRow> identificationRows(const std::vector<ParameterRow>& rows);
std::vector<IdentificationRow> identificationRows(const ParameterRowStore& rows);

/// The row's "DiscrSpecies", or nothing when no stage wrote one.
std::optional<std::string> discrSpecies(const IdentificationRow& row);
/// The row's "DiscrProb", or nothing when no stage wrote one.
std::optional<float> discrProb(const IdentificationRow& row);

/// The classifier features of a row (those it was made with, widened to double).
std::optional<FeatureVector> featureVector(const IdentificationRow& row);

}  // namespace noctivox
