/*
 * Carries a recording's rows through one identification run. beginRun empties the result tree and
 * the load errors and reads the features; stageContext then hands the stages the rows, per-call
 * thresholds and error list; endRun drops the features and condenses the tree into summary rows
 * with the final thresholds.
 */
#include "identification/IdentificationPipeline.h"

#include "identification/PipelineStages.h"

namespace noctivox {

IdentificationPipeline::IdentificationPipeline(const std::vector<ParameterRow>& rows,
                                               const SettingsStore& settings,
                                               std::filesystem::path modelsDirectory)
    : noctivox2Data(identificationRows(rows)),
      probabilityThresholds(detail::readThresholds(settings, false)),
      probabilityThresholdsFinal(detail::readThresholds(settings, true)),
      modelsDirectory_(std::move(modelsDirectory)) {}

detail::PipelineContext IdentificationPipeline::stageContext() {
    // Outside a run features_ is empty and would not match the rows index by index, so the pointer
    // is null then.
    return detail::PipelineContext{noctivox2Data, probabilityThresholds, modelsDirectory_,
                                   modelErrors_, featuresRead_ ? &features_ : nullptr};
}

void IdentificationPipeline::beginRun() {
    // A second run must not add its calls to the first run's tree.
    overallResults = FileResults{};
    modelErrors_.clear();
    features_ = detail::rowFeatures(noctivox2Data);
    featuresRead_ = true;
}

std::vector<ResultItem> IdentificationPipeline::endRun(bool withSpecies) {
    featuresRead_ = false;
    features_.clear();
    return overallResults.summaryRows(probabilityThresholdsFinal, withSpecies);
}

}  // namespace noctivox
