#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "identification/FileResults.h"
#include "identification/IdentificationPipeline.h"
#include "measurements/ParameterRow.h"
#include "settings/SettingsStore.h"

namespace noctivox {

/// Classifies all calls of one recording with the 2024 models: the genus/group model over
/// every call, then the species models over the calls of "Nyctaloid" (split into "Nyctalus" and
/// "Eptesicus" first), "Myotis" and "Pipistrellus", gathered in `overallResults`.
///
/// Meant for one `classify`; the caller reads `overallResults` and `noctivox2Data` afterwards.
/// The object owns everything it writes and reads the settings only at construction, so
/// `classify` may run on a worker thread as long as nobody touches the object meanwhile.
class CoreMLIdentifier2024 : public IdentificationPipeline {
  public:
    /// A pipeline over `rows` (one per call, in call order) with the thresholds of `settings`,
    /// loading its models from `modelsDirectory` (see findModelsDirectory).
    CoreMLIdentifier2024(const std::vector<ParameterRow>& rows, const SettingsStore& settings,
                         std::filesystem::path modelsDirectory);

    /// Runs every stage and gives the recording's summary rows (empty when the genus model
    /// cannot be loaded). `withSpecies` adds the species level (the recording view always asks
    /// for it). Starts from an empty tree each time.
    std::vector<ResultItem> classify(bool withSpecies);

    /// The genus/group stage: every call into `overallResults`, below-threshold calls as
    /// "Spec". False when the model could not be loaded.
    bool classifyGenera();

    /// A species stage with `Model` (one of this generation's models) over the calls at
    /// `positions`: the nodes of the finer level, or nothing when the model could not be
    /// loaded.
    template <typename Model>
    std::optional<std::vector<FileResultItemPtr>> classifySpecies(const std::set<int>& positions);
};

}  // namespace noctivox
