#include "identification/IdentificationRow.h"

#include <algorithm>

namespace noctivox {

namespace {

struct KeyLess {
    bool operator()(const IdentificationRow::Entry& entry, std::string_view key) const {
        return std::string_view(entry.first) < key;
    }
};

}  // namespace

IdentificationRow::IdentificationRow(const ParameterRow& row) {
    if (const std::optional<FeatureVector> values = featureVector(row)) {
        features_.emplace();
        // Widened from 32 bits when read: narrowing them back is exact.
        for (std::size_t i = 0; i < values->size(); ++i)
            (*features_)[i] = static_cast<float>((*values)[i]);
    }
    // Room for the two results a classifier adds, in key order as the row holds them.
    entries_.reserve(2);
    for (const std::string_view key : {kDiscrProbKey, kDiscrSpeciesKey}) {
        const auto found = row.find(key);
        if (found != row.end())
            entries_.emplace_back(std::string(key), found->second);
    }
}

const RowValue* IdentificationRow::find(std::string_view key) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key, KeyLess{});
    if (it == entries_.end() || it->first != key)
        return nullptr;
    return &it->second;
}

void IdentificationRow::set(std::string_view key, RowValue value) {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key, KeyLess{});
    if (it != entries_.end() && it->first == key) {
        it->second = std::move(value);
    } else {
        entries_.emplace(it, std::string(key), std::move(value));
    }
}

void IdentificationRow::erase(std::string_view key) {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key, KeyLess{});
    if (it != entries_.end() && it->first == key)
        entries_.erase(it);
}

std::vector<IdentificationRow> identificationRows(const std::vector<ParameterRow>& rows) {
    std::vector<IdentificationRow> converted;
    converted.reserve(rows.size());
    for (const ParameterRow& row : rows) converted.emplace_back(row);
    return converted;
}

std::vector<IdentificationRow> identificationRows(const ParameterRowStore& rows) {
    std::vector<IdentificationRow> converted;
    converted.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) converted.emplace_back(rows.row(i));
    return converted;
}

std::optional<std::string> discrSpecies(const IdentificationRow& row) {
    const RowValue* value = row.find(kDiscrSpeciesKey);
    if (value == nullptr)
        return std::nullopt;
    if (const std::string* text = std::get_if<std::string>(value))
        return *text;
    return std::nullopt;
}

std::optional<float> discrProb(const IdentificationRow& row) {
    const RowValue* value = row.find(kDiscrProbKey);
    if (value == nullptr)
        return std::nullopt;
    if (const float* number = std::get_if<float>(value))
        return *number;
    return std::nullopt;
}

std::optional<FeatureVector> featureVector(const IdentificationRow& row) {
    if (!row.features())
        return std::nullopt;
    FeatureVector values{};
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<double>((*row.features())[i]);
    return values;
}

}  // namespace noctivox
