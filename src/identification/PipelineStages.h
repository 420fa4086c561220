#pragma once

// The classification stages both pipeline generations are built from. Internal to the
// identification library: each pipeline keeps its own rows, tree and thresholds and hands them
// in here.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "identification/ClassifierModels.h"
#include "identification/FileResults.h"
#include "identification/IdentificationRow.h"
#include "settings/Diagnostics.h"
#include "settings/SettingsStore.h"

namespace noctivox::detail {

/// The features of every row, read once for all stages of a run (nothing for a row that lacks
/// one).
using RowFeatures = std::vector<std::optional<FeatureVector>>;

RowFeatures rowFeatures(const std::vector<IdentificationRow>& rows);

/// What a stage reads and writes of its pipeline.
struct PipelineContext {
    std::vector<IdentificationRow>& rows;
    const ThresholdMap& callThresholds;
    const std::filesystem::path& modelsDirectory;
    std::vector<std::string>& modelErrors;
    /// The rows' features when the run has read them already; read from the rows otherwise.
    const RowFeatures* features = nullptr;
};

/// The call-level threshold of `label`: its stored value or the built-in 0.8.
double callThresholdFor(const ThresholdMap& callThresholds, std::string_view label);

/// The 29 tabled labels with their call-level (or, with `final`, summary) thresholds from the
/// settings; an unset key reads as 0.
ThresholdMap readThresholds(const SettingsStore& settings, bool final);

/// Appends `children` to `parent`'s children, leaving out those labelled "Spec".
void attachExceptSpec(FileResultItem& parent, const std::vector<FileResultItemPtr>& children);

/// Loads `Model` for one stage; on failure writes the diagnostic line and keeps the reason.
template <typename Model>
std::optional<Classifier<Model>> loadStageModel(PipelineContext& context) {
    std::string reason;
    std::optional<Classifier<Model>> model =
        Classifier<Model>::load(context.modelsDirectory, &reason);
    if (!model) {
        diagnosticLine("Can't initialize classifier");
        context.modelErrors.push_back(fmt::format("{}: {}", Model::kName, reason));
    }
    return model;
}

/// Predicts the rows at `positions` (ascending) with one batch call and hands every successful
/// prediction, in position order, to `record(position, label, probability)`. A row without all
/// features, or whose prediction fails, is skipped.
template <typename Model, typename Record>
void predictRows(const Classifier<Model>& model, const PipelineContext& context,
                 const std::vector<int>& positions, Record record) {
    std::vector<ModelInput<Model>> inputs;
    std::vector<int> inputPositions;
    inputs.reserve(positions.size());
    inputPositions.reserve(positions.size());
    for (int position : positions) {
        if (position < 0 || static_cast<std::size_t>(position) >= context.rows.size())
            continue;
        std::optional<FeatureVector> read;
        const std::optional<FeatureVector>* values = nullptr;
        if (context.features != nullptr && context.features->size() == context.rows.size()) {
            values = &(*context.features)[position];
        } else {
            read = featureVector(context.rows[position]);
            values = &read;
        }
        if (!*values)
            continue;
        inputs.emplace_back(**values);
        inputPositions.push_back(position);
    }
    const auto outputs = model.predictions(inputs);
    for (std::size_t k = 0; k < outputs.size(); ++k) {
        if (!outputs[k])
            continue;
        const std::string& label = outputs[k]->label();
        const std::optional<double> probability = outputs[k]->probability(label);
        if (!probability)
            continue;
        record(inputPositions[k], label, *probability);
    }
}

inline void writeDiscrimination(IdentificationRow& row, const std::string& label,
                                double probability) {
    row.set(kDiscrSpeciesKey, RowValue(label));
    row.set(kDiscrProbKey, RowValue(static_cast<float>(probability)));
}

/// The genus/group stage over every row: calls below their threshold go under "Spec".
/// False when the model could not be loaded (nothing is recorded then).
template <typename Model>
bool genusStage(PipelineContext& context, FileResults& overall) {
    const std::optional<Classifier<Model>> model = loadStageModel<Model>(context);
    if (!model)
        return false;
    std::vector<int> positions(context.rows.size());
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<int>(i);
    predictRows(*model, context, positions,
                [&](int position, const std::string& label, double probability) {
                    const std::string recorded =
                        overall.addResult(label, position, true, probability,
                                          callThresholdFor(context.callThresholds, label));
                    writeDiscrimination(context.rows[position], recorded, probability);
                });
    return true;
}

/// A finer stage over the calls at `positions`: calls below their threshold are not recorded
/// here and keep the coarser stage's "DiscrSpecies". Nothing when the model could not be loaded.
template <typename Model>
std::optional<std::vector<FileResultItemPtr>> speciesStage(PipelineContext& context,
                                                           const std::set<int>& positions) {
    const std::optional<Classifier<Model>> model = loadStageModel<Model>(context);
    if (!model)
        return std::nullopt;
    FileResults level;
    predictRows(*model, context, std::vector<int>(positions.begin(), positions.end()),
                [&](int position, const std::string& label, double probability) {
                    const std::string recorded =
                        level.addResult(label, position, false, probability,
                                        callThresholdFor(context.callThresholds, label));
                    if (!recorded.empty()) {
                        writeDiscrimination(context.rows[position], recorded, probability);
                    }
                });
    return std::move(level.itemResults);
}

/// The stages of one model, by its type: `genus` runs it over every call, `species` over some.
struct StageRunners {
    bool (*genus)(PipelineContext& context, FileResults& overall);
    std::optional<std::vector<FileResultItemPtr>> (*species)(PipelineContext& context,
                                                             const std::set<int>& positions);
};

/// The stages of the model named `model` (one of ClassifierModels.h); nullptr for another name.
const StageRunners* stageRunners(std::string_view model);

}  // namespace noctivox::detail
