#include "identification/IdentificationRow.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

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
        auto features = std::make_shared<Features>();
        // Widened from 32 bits when read: narrowing them back is exact.
        for (std::size_t i = 0; i < values->size(); ++i)
            (*features)[i] = static_cast<float>((*values)[i]);
        features_ = std::move(features);
    }
    // Room for the two results a classifier adds, in key order as the row holds them.
    entries_.reserve(2);
    for (const std::string_view key : {kDiscrProbKey, kDiscrSpeciesKey}) {
        const auto found = row.find(key);
        if (found != row.end())
            entries_.emplace_back(std::string(key), found->second);
    }
}

IdentificationRow::IdentificationRow(const StoredRowFeatures& source, std::size_t index)
    : source_(&source), index_(index) {
    entries_.reserve(2);
    for (const std::string_view key : {kDiscrProbKey, kDiscrSpeciesKey}) {
        if (const std::optional<float> value = source.rows().find(index, key))
            entries_.emplace_back(std::string(key), *value);
    }
}

std::optional<IdentificationRow::Features> IdentificationRow::features() const {
    if (features_)
        return *features_;
    if (source_ != nullptr)
        return source_->features(index_);
    return std::nullopt;
}

StoredRowFeatures::StoredRowFeatures(const ParameterRowStore& rows) : rows_(rows) {
    const auto names = classifierFeatureNames();
    positions_.reserve(rows.keySets().size());
    for (const std::vector<std::string>& keys : rows.keySets()) {
        std::vector<std::uint16_t> at;
        at.reserve(names.size());
        for (const std::string_view name : names) {
            const auto found = std::lower_bound(
                keys.begin(), keys.end(), name,
                [](const std::string& key, std::string_view wanted) { return key < wanted; });
            if (found == keys.end() || *found != name ||
                found - keys.begin() > std::numeric_limits<std::uint16_t>::max()) {
                at.clear();
                break;
            }
            at.push_back(static_cast<std::uint16_t>(found - keys.begin()));
        }
        positions_.push_back(std::move(at));
    }
}

std::optional<IdentificationRow::Features> StoredRowFeatures::features(std::size_t index) const {
    const std::vector<std::uint16_t>& at = positions_[rows_.keySetOf(index)];
    if (at.empty())
        return std::nullopt;  // a feature is missing
    const std::span<const float> values = rows_.values(index);
    IdentificationRow::Features features{};
    bool anyFinite = false;
    for (std::size_t i = 0; i < at.size(); ++i) {
        features[i] = values[at[i]];
        anyFinite = anyFinite || std::isfinite(features[i]);
    }
    // As featureVector: a row of missing values only tells a classifier nothing.
    if (!anyFinite)
        return std::nullopt;
    return features;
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

PreparedRows identificationRows(const ParameterRowStore& rows) {
    auto source = std::make_shared<const StoredRowFeatures>(rows);
    std::vector<IdentificationRow> converted;
    converted.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) converted.emplace_back(*source, i);
    return PreparedRows(std::move(converted), std::move(source));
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
    const std::optional<IdentificationRow::Features> features = row.features();
    if (!features)
        return std::nullopt;
    FeatureVector values{};
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>((*features)[i]);
    return values;
}

}  // namespace noctivox
