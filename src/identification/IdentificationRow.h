#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "identification/ClassifierModel.h"
#include "measurements/ParameterRow.h"
#include "measurements/ParameterRowStore.h"

namespace noctivox {

class StoredRowFeatures;

/// A parameter row as a pipeline holds it: the row's classifier features, and what the stages
/// write back ("DiscrSpecies", a label, and "DiscrProb", a 32-bit float), starting with the row's
/// own "DiscrProb" (a row's own "DiscrSpecies" is a number, not a label, so it gives none).
///
/// The row's other parameters are not kept: the stages read only the features, and a pipeline
/// holds a copy of every row of a recording, so that a copy of the whole row (a hundred and more
/// keys as texts) took many times the memory of its features. A row made from a map keeps its
/// features, read once; a row of a ParameterRowStore reads them from the store when asked, so
/// that a recording's rows are not held twice. The label is the process's one copy of it
/// (internedLabel), not a text of each row's own.
class IdentificationRow {
  public:
    IdentificationRow() = default;
    /// The features of a parameter row (see featureVector), with its "DiscrProb" if it has one.
    explicit IdentificationRow(const ParameterRow& row);
    /// Row `index` of `source`'s store, whose features are read from there: `source` must
    /// outlive the row (a pipeline holds it, see PreparedRows).
    IdentificationRow(const StoredRowFeatures& source, std::size_t index);

    /// Stores the label a stage recorded for the call and the model's probability for it,
    /// replacing what was there.
    void setDiscrimination(std::string_view label, float probability);
    /// The recorded label (the process's copy), or null when no stage recorded one.
    const std::string* discrSpecies() const { return discrSpecies_; }
    /// The recorded probability, or the row's own "DiscrProb"; nothing when neither is there.
    std::optional<float> discrProb() const;

    /// The features as their 32-bit values; nothing when the row lacks one or none is finite.
    using Features = std::array<float, kClassifierFeatureCount>;
    std::optional<Features> features() const;

  private:
    // Of a row made from a map; null when there were none, or for a row of a store.
    std::shared_ptr<const Features> features_;
    const StoredRowFeatures* source_ = nullptr;
    std::size_t index_ = 0;
    const std::string* discrSpecies_ = nullptr;
    float discrProb_ = 0.0f;
    bool hasDiscrProb_ = false;
};

/// What the stages wrote into a recording's rows ("DiscrSpecies" and "DiscrProb"), one entry
/// per call in call order, kept after the rows go: a label reference and a float per call.
class DiscriminationColumn {
  public:
    std::size_t size() const { return probabilities_.size(); }
    bool empty() const { return probabilities_.empty(); }
    /// Call `index`'s "DiscrSpecies", or nothing when no stage wrote one.
    std::optional<std::string_view> species(std::size_t index) const;
    /// Call `index`'s "DiscrProb", or nothing when the row had none.
    std::optional<float> probability(std::size_t index) const;

    /// Appends what `row` holds.
    void push_back(const IdentificationRow& row);
    void reserve(std::size_t calls);

  private:
    std::vector<const std::string*> species_;
    std::vector<float> probabilities_;
    std::vector<bool> hasProbability_;
};

/// The classifier features of the rows of a ParameterRowStore, read from the store: where each
/// feature stands among the keys of each of the store's key sets, found once. The store must
/// outlive it.
class StoredRowFeatures {
  public:
    explicit StoredRowFeatures(const ParameterRowStore& rows);

    const ParameterRowStore& rows() const { return rows_; }
    /// Row `index`'s features, as featureVector reads them from the row as a map.
    std::optional<IdentificationRow::Features> features(std::size_t index) const;

  private:
    const ParameterRowStore& rows_;
    // Per key set, each feature's position among its keys; empty for a set that lacks one.
    std::vector<std::vector<std::uint16_t>> positions_;
};

/// Rows in a pipeline's form, with what they read their features from (nothing for rows made
/// from maps), which the pipeline keeps for as long as it holds the rows.
struct PreparedRows {
    explicit PreparedRows(std::vector<IdentificationRow> prepared,
                          std::shared_ptr<const StoredRowFeatures> from = nullptr)
        : rows(std::move(prepared)), source(std::move(from)) {}
    std::vector<IdentificationRow> rows;
    std::shared_ptr<const StoredRowFeatures> source;
};

/// The label a pipeline recorded for the call (written by every stage that records it).
inline constexpr std::string_view kDiscrSpeciesKey = "DiscrSpecies";
/// The model's probability for that label, as a 32-bit float.
inline constexpr std::string_view kDiscrProbKey = "DiscrProb";

/// The pipeline's copy of parameter rows.
std::vector<IdentificationRow> identificationRows(const std::vector<ParameterRow>& rows);
/// The pipeline's rows of a store, reading their features from it (the store must outlive them).
PreparedRows identificationRows(const ParameterRowStore& rows);

/// The row's "DiscrSpecies", or nothing when no stage wrote one.
std::optional<std::string> discrSpecies(const IdentificationRow& row);
/// The row's "DiscrProb", or nothing when no stage wrote one.
std::optional<float> discrProb(const IdentificationRow& row);

/// The classifier features of a row, widened to double.
std::optional<FeatureVector> featureVector(const IdentificationRow& row);

}  // namespace noctivox
