#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "identification/ClassifierModel.h"
#include "measurements/ParameterRow.h"

namespace noctivox {

/// A value of a pipeline's row: a 32-bit parameter value or a text the pipeline wrote.
using RowValue = std::variant<float, std::string>;

/// A parameter row as a pipeline holds it: its parameters plus what the pipeline writes back
/// ("DiscrSpecies", a text, and "DiscrProb", a 32-bit float).
using IdentificationRow = std::map<std::string, RowValue, std::less<>>;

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
