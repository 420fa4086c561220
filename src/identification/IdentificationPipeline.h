#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "identification/ClassifierModel.h"
#include "identification/FileResults.h"
#include "identification/IdentificationRow.h"
#include "identification/ModelHierarchy.h"
#include "identification/ModelSet.h"
#include "measurements/ParameterRow.h"
#include "settings/SettingsStore.h"

namespace noctivox {

namespace detail {
struct PipelineContext;
}  // namespace detail

/// Classifies all calls of one recording with the models of one generation, as its hierarchy
/// (hierarchyStages) lays them out: the genus/group model over every call, then each label's
/// model over the calls given that label, level after level, gathered in `overallResults`. The
/// generations differ only in that table; CoreMLIdentifier and CoreMLIdentifier2024 name them.
///
/// Meant for one `classify`; the caller reads `overallResults` and `noctivox2Data` afterwards.
/// The object owns everything it writes and reads the settings only at construction, so
/// `classify` may run on a worker thread as long as nobody touches the object meanwhile.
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
    /// The models the stages run.
    const std::shared_ptr<const ModelSet>& models() const { return models_; }
    ModelGeneration generation() const { return generation_; }

    /// Runs every stage and gives the recording's summary rows (empty when the genus model
    /// cannot be loaded). `withSpecies` adds the finer levels (the recording view always asks
    /// for them). Starts from an empty tree each time.
    std::vector<ResultItem> classify(bool withSpecies);

  protected:
    /// A pipeline of `generation` over `rows` (one per call, in call order) with the
    /// thresholds of `settings` and the models of `models` (not null), which it holds until
    /// it goes.
    IdentificationPipeline(ModelGeneration generation, const std::vector<ParameterRow>& rows,
                           const SettingsStore& settings, std::shared_ptr<const ModelSet> models);
    /// The same over rows already in the pipeline's form (see identificationRows).
    IdentificationPipeline(ModelGeneration generation, PreparedRows rows,
                           const SettingsStore& settings, std::shared_ptr<const ModelSet> models);

  private:
    /// What a stage works with.
    detail::PipelineContext stageContext();
    /// Starts a run from an empty tree.
    void beginRun();
    /// Ends a run: gives the recording's summary rows.
    std::vector<ResultItem> endRun(bool withSpecies);
    /// Classifies the calls of `node`, which `coarser` gave its label, with the stage that
    /// label leads to, and so on down the hierarchy.
    void refine(detail::PipelineContext& context, const HierarchyStage& coarser,
                FileResultItem& node);

    ModelGeneration generation_;
    std::shared_ptr<const ModelSet> models_;
    std::vector<std::string> modelErrors_;
    // What the rows read their features from, when not their own.
    std::shared_ptr<const StoredRowFeatures> featureSource_;
};

}  // namespace noctivox
