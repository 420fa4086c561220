#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "identification/ClassifierModel.h"

namespace noctivox {

/// The two model generations.
enum class ModelGeneration { Classic, Generation2024 };

/// One model of a generation's hierarchy and where its labels lead.
struct HierarchyStage {
    std::string_view model;
    ModelOutputNames outputs;
    /// Label → the model that classifies the calls given that label further.
    std::vector<std::pair<std::string_view, std::string_view>> next;
};

/// The stages of a generation, its genus/group model first: the models and the labels that
/// lead from one to the next, as the identification pipelines run them.
const std::vector<HierarchyStage>& hierarchyStages(ModelGeneration generation);

/// The stage of `generation` that runs `model`; nullptr for a model the generation does not run.
const HierarchyStage* hierarchyStage(ModelGeneration generation, std::string_view model);

/// The stage that classifies further the calls `stage` gave `label`; nullptr when the label
/// leads nowhere.
const HierarchyStage* nextStage(ModelGeneration generation, const HierarchyStage& stage,
                                std::string_view label);

/// The stage that classifies further the calls any stage of `generation` gives `label` (labels
/// are distinct across a generation's stages); nullptr for a label that is a final answer.
const HierarchyStage* stageAfterLabel(ModelGeneration generation, std::string_view label);

}  // namespace noctivox
