/*
 * Keeps for each call just its classifier features and what the stages write back. A row made from
 * a map owns its features, while a row of a store holds a pointer and an index and has
 * StoredRowFeatures fetch the values on request; IdentificationRow::features hides the difference.
 * The store must therefore outlive the StoredRowFeatures, and that the rows. DiscriminationColumn
 * copies the stage results out so that they can remain when the rows go.
 */
#include "identification/IdentificationRow.h"

#include "identification/FileResults.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

namespace noctivox {

// Without a usable feature vector features_ stays null, and features() later gives nothing. Copies
// of the row share the one array, which is constant once stored.
IdentificationRow::IdentificationRow(const ParameterRow& row) {
    if (const std::optional<FeatureVector> values = featureVector(row)) {
        auto features = std::make_shared<Features>();
        // Widened from 32 bits when read: narrowing them back is exact.
        for (std::size_t i = 0; i < values->size(); ++i)
            (*features)[i] = static_cast<float>((*values)[i]);
        features_ = std::move(features);
    }
    if (const auto found = row.find(kDiscrProbKey); found != row.end()) {
        discrProb_ = found->second;
        hasDiscrProb_ = true;
    }
}

// Reads only "DiscrProb" now and leaves the features in the store. The address of `source` is
// kept, so that object must stay where it is.
IdentificationRow::IdentificationRow(const StoredRowFeatures& source, std::size_t index)
    : source_(&source), index_(index) {
    if (const std::optional<float> value = source.rows().find(index, kDiscrProbKey)) {
        discrProb_ = *value;
        hasDiscrProb_ = true;
    }
}

// The interned text lives until the process ends, so `label` may refer to a temporary and the row
// can be copied freely.
void IdentificationRow::setDiscrimination(std::string_view label, float probability) {
    discrSpecies_ = internedLabel(label);
    discrProb_ = probability;
    hasDiscrProb_ = true;
}

// The separate flag tells a recorded probability of 0 from none at all.
std::optional<float> IdentificationRow::discrProb() const {
    if (!hasDiscrProb_)
        return std::nullopt;
    return discrProb_;
}

// Gives a copy. For a row of a store the values are gathered anew on each call, so a caller that
// needs them repeatedly should keep the result.
std::optional<IdentificationRow::Features> IdentificationRow::features() const {
    if (features_)
        return *features_;
    if (source_ != nullptr)
        return source_->features(index_);
    return std::nullopt;
}

// Works out the feature positions once per key set, so that reading a row needs no text
// comparison.
StoredRowFeatures::StoredRowFeatures(const ParameterRowStore& rows) : rows_(rows) {
    const auto names = classifierFeatureNames();
    positions_.reserve(rows.keySets().size());
    for (const std::vector<std::string>& keys : rows.keySets()) {
        std::vector<std::uint16_t> at;
        at.reserve(names.size());
        for (const std::string_view name : names) {
            // The binary search relies on the keys of a set being in ascending order.
            const auto found = std::lower_bound(
                keys.begin(), keys.end(), name,
                [](const std::string& key, std::string_view wanted) { return key < wanted; });
            // A position that does not fit into 16 bits is treated like a missing key rather than
            // cut short.
            if (found == keys.end() || *found != name ||
                found - keys.begin() > std::numeric_limits<std::uint16_t>::max()) {
                // One missing feature empties the whole list, so a list is either complete or
                // empty and features() need only test for empty.
                at.clear();
                break;
            }
            at.push_back(static_cast<std::uint16_t>(found - keys.begin()));
        }
        // Added for incomplete sets as well, because positions_ is indexed by key set number.
        positions_.push_back(std::move(at));
    }
}

// Picks the values in classifier order: with keys a, b, d and features d, a the positions are 2,
// 0, so features[0] is values[2]. `index` is not checked here.
std::optional<IdentificationRow::Features> StoredRowFeatures::features(std::size_t index) const {
    const std::vector<std::uint16_t>& at = positions_[rows_.keySetOf(index)];
    if (at.empty())
        return std::nullopt;  // a feature is missing
    const std::span<const float> values = rows_.values(index);
    IdentificationRow::Features features{};
    bool anyFinite = false;
    for (std::size_t i = 0; i < at.size(); ++i) {
        features[i] = values[at[i]];
        // One finite value is enough to keep the row; its other values pass through even when they
        // are not finite.
        anyFinite = anyFinite || std::isfinite(features[i]);
    }
    // As featureVector: a row of missing values only tells a classifier nothing.
    if (!anyFinite)
        return std::nullopt;
    return features;
}

std::vector<IdentificationRow> identificationRows(const std::vector<ParameterRow>& rows) {
    std::vector<IdentificationRow> converted;
    converted.reserve(rows.size());
    for (const ParameterRow& row : rows) converted.emplace_back(row);
    return converted;
}

// The source sits on the heap, so the pointers the rows hold to it stay valid when the shared
// pointer is moved into the result.
PreparedRows identificationRows(const ParameterRowStore& rows) {
    auto source = std::make_shared<const StoredRowFeatures>(rows);
    std::vector<IdentificationRow> converted;
    converted.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) converted.emplace_back(*source, i);
    return PreparedRows(std::move(converted), std::move(source));
}

std::optional<std::string> discrSpecies(const IdentificationRow& row) {
    if (const std::string* label = row.discrSpecies())
        return *label;
    return std::nullopt;
}

std::optional<float> discrProb(const IdentificationRow& row) {
    return row.discrProb();
}

// The view refers to the process's copy of the label and so outlasts the column. `index` must be
// below size().
std::optional<std::string_view> DiscriminationColumn::species(std::size_t index) const {
    if (const std::string* label = species_[index])
        return std::string_view(*label);
    return std::nullopt;
}

std::optional<float> DiscriminationColumn::probability(std::size_t index) const {
    if (!hasProbability_[index])
        return std::nullopt;
    return probabilities_[index];
}

// The three vectors grow together, so one index means the same call in each. A missing probability
// is stored as 0 with its flag false.
void DiscriminationColumn::push_back(const IdentificationRow& row) {
    species_.push_back(row.discrSpecies());
    const std::optional<float> probability = row.discrProb();
    probabilities_.push_back(probability.value_or(0.0f));
    hasProbability_.push_back(probability.has_value());
}

void DiscriminationColumn::reserve(std::size_t calls) {
    species_.reserve(calls);
    probabilities_.reserve(calls);
    hasProbability_.reserve(calls);
}

// Widening from float to double is exact, so the values equal those the row holds.
std::optional<FeatureVector> featureVector(const IdentificationRow& row) {
    const std::optional<IdentificationRow::Features> features = row.features();
    if (!features)
        return std::nullopt;
    FeatureVector values{};
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>((*features)[i]);
    return values;
}

}  // namespace noctivox
