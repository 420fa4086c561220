#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "identification/ClassifierModel.h"
#include "identification/FileResults.h"
#include "identification/IdentificationRow.h"
#include "measurements/ParameterRow.h"
#include "settings/SettingsStore.h"

namespace noctivox {

namespace detail {
struct PipelineContext;
}  // namespace detail

/// What the classic and the 2024 pipelines share: the rows they classify, the result tree they
/// build, the thresholds of the settings and the models folder. Each generation adds its own
/// stages.
class IdentificationPipeline {
  public:
    /// The parameter rows; the stages write "DiscrSpecies" and "DiscrProb" into them.
    std::vector<IdentificationRow> noctivox2Data;
    /// The genus/group level of the result tree, with the finer levels as children.
    FileResults overallResults;
    /// Label → probability below which a call's label is not accepted.
    ThresholdMap probabilityThresholds;
    /// Label → aggregate probability a summary row must exceed.
    ThresholdMap probabilityThresholdsFinal;

    /// Why models of the last run could not be loaded, one line per failed load.
    const std::vector<std::string>& modelErrors() const { return modelErrors_; }
    const std::filesystem::path& modelsDirectory() const { return modelsDirectory_; }

  protected:
    /// A pipeline over `rows` (one per call, in call order) with the thresholds of `settings`,
    /// loading its models from `modelsDirectory` (see findModelsDirectory).
    IdentificationPipeline(const std::vector<ParameterRow>& rows, const SettingsStore& settings,
                           std::filesystem::path modelsDirectory);

    /// What a stage works with; the rows' features only while a run has read them.
    detail::PipelineContext stageContext();
    /// Starts a run from an empty tree and reads the rows' features once for all stages.
    void beginRun();
    /// Ends a run: forgets the features and gives the recording's summary rows.
    std::vector<ResultItem> endRun(bool withSpecies);

  private:
    std::filesystem::path modelsDirectory_;
    std::vector<std::string> modelErrors_;
    // The rows' classifier features, read once per run (the stages only add other keys).
    std::vector<std::optional<FeatureVector>> features_;
    bool featuresRead_ = false;
};

}  // namespace noctivox
