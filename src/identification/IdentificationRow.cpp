#include "identification/IdentificationRow.h"

namespace noctivox {

std::vector<IdentificationRow> identificationRows(const std::vector<ParameterRow>& rows) {
    std::vector<IdentificationRow> converted;
    converted.reserve(rows.size());
    for (const ParameterRow& row : rows) {
        IdentificationRow& copy = converted.emplace_back();
        // The source is already in key order: appending at the end is constant time.
        for (const auto& [key, value] : row) copy.emplace_hint(copy.end(), key, value);
    }
    return converted;
}

std::optional<std::string> discrSpecies(const IdentificationRow& row) {
    auto found = row.find(kDiscrSpeciesKey);
    if (found == row.end()) return std::nullopt;
    if (const std::string* text = std::get_if<std::string>(&found->second)) return *text;
    return std::nullopt;
}

std::optional<float> discrProb(const IdentificationRow& row) {
    auto found = row.find(kDiscrProbKey);
    if (found == row.end()) return std::nullopt;
    if (const float* value = std::get_if<float>(&found->second)) return *value;
    return std::nullopt;
}

std::optional<FeatureVector> featureVector(const IdentificationRow& row) {
    return featureVectorOf(row, [](const RowValue& value) -> std::optional<float> {
        if (const float* number = std::get_if<float>(&value)) return *number;
        return std::nullopt;
    });
}

}  // namespace noctivox
