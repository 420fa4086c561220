#include "identification/PipelineStages.h"

#include <algorithm>

#include <fmt/format.h>

#include "settings/Diagnostics.h"
#include "settings/SettingsKeys.h"

namespace noctivox::detail {

double callThresholdFor(const ThresholdMap& callThresholds, std::string_view label) {
    auto found = callThresholds.find(label);
    return found != callThresholds.end() ? found->second : keys::kDefaultCallThreshold;
}

ThresholdMap readThresholds(const SettingsStore& settings, bool final) {
    ThresholdMap thresholds;
    for (const keys::ThresholdKeys& entry : keys::kThresholdKeys) {
        // An unset key reads as 0: with no settings every tabled label is accepted.
        thresholds.emplace(std::string(entry.label),
                           settings.doubleValue(final ? entry.finalKey : entry.callKey));
    }
    return thresholds;
}

void attachExceptSpec(FileResultItem& parent, const std::vector<FileResultItemPtr>& children) {
    for (const FileResultItemPtr& child : children) {
        if (child->result != kSpecLabel)
            parent.children.push_back(child);
    }
}

namespace {

/// The model of `stage`; when the set has none, writes the diagnostic line and keeps the
/// reason.
const ClassifierModel* stageModel(PipelineContext& context, const HierarchyStage& stage) {
    const ClassifierModel* model = context.models.model(stage.model);
    if (model == nullptr) {
        diagnosticLine("Can't initialize classifier");
        context.modelErrors.push_back(
            fmt::format("{}: {}", stage.model, context.models.problem(stage.model)));
    }
    return model;
}

/// How many rows one batch call predicts: the inputs and outputs of a batch are a few kilobytes
/// per row, which for a recording of a hundred thousand calls made hundreds of megabytes when
/// all rows went at once.
constexpr std::size_t kPredictionBatch = 1024;

/// Predicts the rows at `positions` (ascending), a batch call per kPredictionBatch of them, and
/// hands every successful prediction, in position order, to `record(position, label,
/// probability)`. A row without all features, or whose prediction fails, is skipped.
template <typename Record>
void predictRows(const ClassifierModel& model, const PipelineContext& context,
                 const std::vector<int>& positions, Record record) {
    std::vector<FeatureVector> inputs;
    std::vector<int> inputPositions;
    auto predictBatch = [&] {
        const std::vector<std::optional<ModelPrediction>> outputs = model.predict(inputs);
        for (std::size_t k = 0; k < outputs.size(); ++k) {
            if (!outputs[k])
                continue;
            const std::string& label = outputs[k]->label();
            const std::optional<double> probability = outputs[k]->probability(label);
            if (!probability)
                continue;
            record(inputPositions[k], label, *probability);
        }
        inputs.clear();
        inputPositions.clear();
    };
    inputs.reserve(std::min(positions.size(), kPredictionBatch));
    inputPositions.reserve(inputs.capacity());
    for (int position : positions) {
        if (position < 0 || static_cast<std::size_t>(position) >= context.rows.size())
            continue;
        const std::optional<FeatureVector> values = featureVector(context.rows[position]);
        if (!values)
            continue;
        inputs.push_back(*values);
        inputPositions.push_back(position);
        if (inputs.size() == kPredictionBatch)
            predictBatch();
    }
    if (!inputs.empty())
        predictBatch();
}

void writeDiscrimination(IdentificationRow& row, const std::string& label, double probability) {
    row.setDiscrimination(label, static_cast<float>(probability));
}

}  // namespace

bool genusStage(PipelineContext& context, const HierarchyStage& stage, FileResults& overall) {
    const ClassifierModel* model = stageModel(context, stage);
    if (model == nullptr)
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

std::optional<std::vector<FileResultItemPtr>> speciesStage(PipelineContext& context,
                                                           const HierarchyStage& stage,
                                                           const std::vector<int>& positions) {
    const ClassifierModel* model = stageModel(context, stage);
    if (model == nullptr)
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

}  // namespace noctivox::detail
