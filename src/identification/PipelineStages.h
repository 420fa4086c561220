#pragma once

// The classification stages both pipeline generations are built from. Internal to the
// identification library: each pipeline keeps its own rows, tree and thresholds and hands them
// in here.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "identification/ClassifierModel.h"
#include "identification/FileResults.h"
#include "identification/IdentificationRow.h"
#include "identification/ModelHierarchy.h"
#include "identification/ModelSet.h"
#include "settings/SettingsStore.h"

namespace noctivox::detail {

/// What a stage reads and writes of its pipeline.
struct PipelineContext {
    std::vector<IdentificationRow>& rows;
    const ThresholdMap& callThresholds;
    const ModelSet& models;
    std::vector<std::string>& modelErrors;
};

/// The call-level threshold of `label`: its stored value or the built-in 0.8.
double callThresholdFor(const ThresholdMap& callThresholds, std::string_view label);

/// The 29 tabled labels with their call-level (or, with `final`, summary) thresholds from the
/// settings; an unset key reads as 0.
ThresholdMap readThresholds(const SettingsStore& settings, bool final);

/// Appends `children` to `parent`'s children, leaving out those labelled "Spec".
void attachExceptSpec(FileResultItem& parent, const std::vector<FileResultItemPtr>& children);

/// The genus/group stage over every row with the model `model`: calls below their threshold go
/// under "Spec". False when the set has no such model (nothing is recorded then).
bool genusStage(PipelineContext& context, const HierarchyStage& stage, FileResults& overall);

/// A finer stage over the calls at `positions` with the model of `stage`: calls below their
/// threshold are not recorded here and keep the coarser stage's "DiscrSpecies". Nothing when
/// the set has no such model.
std::optional<std::vector<FileResultItemPtr>> speciesStage(PipelineContext& context,
                                                           const HierarchyStage& stage,
                                                           const std::vector<int>& positions);

}  // namespace noctivox::detail
