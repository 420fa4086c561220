#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "identification/IdentificationPipeline.h"
#include "measurements/ParameterRow.h"
#include "settings/SettingsStore.h"

namespace noctivox {

/// The pipeline of one generation, named by the aliases below.
template <ModelGeneration Generation>
class GenerationPipeline : public IdentificationPipeline {
  public:
    /// A pipeline over `rows` (one per call, in call order) with the thresholds of `settings`
    /// and the models of `models` (ModelSet::load; not null).
    GenerationPipeline(const std::vector<ParameterRow>& rows, const SettingsStore& settings,
                       std::shared_ptr<const ModelSet> models)
        : IdentificationPipeline(Generation, rows, settings, std::move(models)) {}
    /// The same over rows already in the pipeline's form (see identificationRows).
    GenerationPipeline(PreparedRows rows, const SettingsStore& settings,
                       std::shared_ptr<const ModelSet> models)
        : IdentificationPipeline(Generation, std::move(rows), settings, std::move(models)) {}
};

/// The pipeline of the classic models: "Nyctaloid" calls go to NyctaloidmitMi (its "Nycmi" to
/// Nycmi), "Myotis" to Myotis (its "medium" to MyotisMedium), "Pipistrellus" to Pipistrellus.
using CoreMLIdentifier = GenerationPipeline<ModelGeneration::Classic>;

/// The pipeline of the 2024 models: as the classic one, but "Nyctaloid" calls are first split
/// into "Nyctalus" and "Eptesicus" by a group-output model, each with its own species model.
using CoreMLIdentifier2024 = GenerationPipeline<ModelGeneration::Generation2024>;

}  // namespace noctivox
