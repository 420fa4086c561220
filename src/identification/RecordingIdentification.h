#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "identification/FileResults.h"
#include "identification/IdentificationPipeline.h"
#include "identification/IdentificationRow.h"
#include "identification/ModelEvaluation.h"
#include "identification/ModelSet.h"
#include "identification/RecordingTables.h"
#include "measurements/ParameterRow.h"
#include "measurements/ParameterRowStore.h"
#include "settings/SettingsStore.h"

namespace noctivox {

/// Where a recording's parameter rows came from.
enum class RowSource { ParameterFile, CallFile, CallFinder };

/// "parameter file", "call file" or "call finder".
std::string_view toString(RowSource source);

/// What one model generation made of a recording's parameter rows.
struct GenerationIdentification {
    /// The summary rows, best first (empty when there were no rows or no genus/group model).
    std::vector<ResultItem> summary;
    /// One row per call in each table; a call no level recorded shows "---" with probability 0,
    /// so a generation without its genus/group model gives rows of "---" (empty when there were
    /// no rows).
    RecordingTables tables;
    /// The "DiscrSpecies" and "DiscrProb" the stages wrote into every row, in call order.
    DiscriminationColumn discrimination;
    /// Why models could not be loaded, one line per failed load.
    std::vector<std::string> modelErrors;
    /// True when the genus/group model could not be loaded: the generation classified nothing.
    bool genusModelFailed = false;
};

/// What both generations made of a recording's parameter rows.
struct RecordingIdentification {
    /// The number of parameter rows (calls) classified.
    std::size_t callCount = 0;
    GenerationIdentification classic;
    GenerationIdentification modern;
};

/// One generation's pipeline over a recording's rows, made now and run later: the settings
/// (thresholds) are read by the constructor, on the calling thread, so that `run` may go to a
/// worker thread while the caller's store stays on its own; the pipeline holds the model set
/// until it goes. Rows without a single call need no models: `run` then gives an empty
/// identification.
class GenerationIdentifier {
  public:
    /// `generation` picks the pipeline: CoreMLIdentifier or CoreMLIdentifier2024.
    GenerationIdentifier(ModelGeneration generation, const std::vector<ParameterRow>& rows,
                         const SettingsStore& settings, std::shared_ptr<const ModelSet> models);
    /// The same over rows held compactly.
    GenerationIdentifier(ModelGeneration generation, const ParameterRowStore& rows,
                         const SettingsStore& settings, std::shared_ptr<const ModelSet> models);
    ~GenerationIdentifier();
    GenerationIdentifier(GenerationIdentifier&&) noexcept;
    GenerationIdentifier& operator=(GenerationIdentifier&&) noexcept;

    /// Classifies every call (with the species level) and collects what the generation shows.
    /// Meant to be called once; touches nothing but this object.
    GenerationIdentification run();

  private:
    GenerationIdentifier(ModelGeneration generation, PreparedRows rows,
                         const SettingsStore& settings, std::shared_ptr<const ModelSet> models);

    struct Pipeline;
    std::unique_ptr<Pipeline> pipeline_;
    std::size_t callCount_ = 0;
};

/// The main job on a recording's parameter rows (one per call, in call order, from whichever
/// source): the classic generation, then the 2024 one, each with the thresholds of `settings`
/// and the models of `models` (not null). No rows, no classification: both generations stay
/// empty. The classic pipeline is let go before the 2024 one copies the rows, so at most one
/// copy is held at a time. Only reads `settings`.
RecordingIdentification identifyRecording(const std::vector<ParameterRow>& rows,
                                          const SettingsStore& settings,
                                          const std::shared_ptr<const ModelSet>& models);
/// identifyRecording over rows held compactly.
RecordingIdentification identifyStoredRows(const ParameterRowStore& rows,
                                           const SettingsStore& settings,
                                           const std::shared_ptr<const ModelSet>& models);

}  // namespace noctivox
