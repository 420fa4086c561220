#include "identification/PipelineStages.h"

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

RowFeatures rowFeatures(const std::vector<IdentificationRow>& rows) {
    RowFeatures features;
    features.reserve(rows.size());
    for (const IdentificationRow& row : rows) features.push_back(featureVector(row));
    return features;
}

void attachExceptSpec(FileResultItem& parent, const std::vector<FileResultItemPtr>& children) {
    for (const FileResultItemPtr& child : children) {
        if (child->result != kSpecLabel)
            parent.children.push_back(child);
    }
}

const StageRunners* stageRunners(std::string_view model) {
    struct Named {
        std::string_view name;
        StageRunners runners;
    };
    static constexpr Named kRunners[] = {
#define NOCTIVOX_MODEL_RUNNERS(Name, Outputs) \
    {models::Name::kName, {&genusStage<models::Name>, &speciesStage<models::Name>}},
        NOCTIVOX_CLASSIFIER_MODELS(NOCTIVOX_MODEL_RUNNERS)
#undef NOCTIVOX_MODEL_RUNNERS
    };
    for (const Named& entry : kRunners) {
        if (entry.name == model)
            return &entry.runners;
    }
    return nullptr;
}

}  // namespace noctivox::detail
