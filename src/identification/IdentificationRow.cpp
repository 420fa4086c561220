/*
 * Implements the pipeline's row as an array sorted by key, and the typed reads on top of it.
 * Lookup, insertion and removal share one binary search, so the entries must stay in key order
 * with each key at most once. The free functions copy whole recordings into such rows and read
 * results and features back, treating a value of the wrong type like an absent one.
 */
#include "identification/IdentificationRow.h"

#include <algorithm>

namespace noctivox {

namespace {

// Compares an entry with a bare string_view, so a search builds no temporary string.
struct KeyLess {
    bool operator()(const IdentificationRow::Entry& entry, std::string_view key) const {
        return std::string_view(entry.first) < key;
    }
};

}  // namespace

IdentificationRow::IdentificationRow(const ParameterRow& row) {
    // The source map is in key order already. Room for the two results a classifier adds
    // ("DiscrSpecies", "DiscrProb"), so that adding them does not move the whole row.
    entries_.reserve(row.size() + 2);
    for (const auto& [key, value] : row) entries_.emplace_back(key, value);
}

const RowValue* IdentificationRow::find(std::string_view key) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key, KeyLess{});
    // lower_bound gives the first entry not less than the key, which may be a larger key, hence
    // the equality test.
    if (it == entries_.end() || it->first != key)
        return nullptr;
    return &it->second;
}

void IdentificationRow::set(std::string_view key, RowValue value) {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key, KeyLess{});
    if (it != entries_.end() && it->first == key) {
        it->second = std::move(value);
    } else {
        // Inserting at the lower bound keeps the order. It shifts the later entries, so pointers
        // from find and iterators do not outlive it.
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

std::optional<std::string> discrSpecies(const IdentificationRow& row) {
    const RowValue* value = row.find(kDiscrSpeciesKey);
    if (value == nullptr)
        return std::nullopt;
    // get_if gives null when the variant holds a float, so a number under this key reads as no
    // label.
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
    return featureVectorOf(row, [](const RowValue& value) -> std::optional<float> {
        if (const float* number = std::get_if<float>(&value))
            return *number;
        return std::nullopt;
    });
}

}  // namespace noctivox
