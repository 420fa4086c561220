/*
 * Holds two fixed tables of classifier stages, one per generation, and answers which stage follows
 * a given label. The tables are built once, and the lookups return pointers into them, so a stage
 * stays valid until the program ends and can be compared by address. Each lookup is a linear scan
 * over a handful of entries.
 */
#include "identification/ModelHierarchy.h"

#include <utility>

#include "identification/ClassifierModels.h"

namespace noctivox {

namespace {

/// The stage of the pipeline model `model` (one of kPipelineModels), with its output names.
HierarchyStage stage(std::string_view model,
                     std::vector<std::pair<std::string_view, std::string_view>> next = {}) {
    // The result is dereferenced unchecked, so every name in the tables below must be one that
    // pipelineModel knows.
    return HierarchyStage{model, pipelineModel(model)->outputs, std::move(next)};
}

}  // namespace

const std::vector<HierarchyStage>& hierarchyStages(ModelGeneration generation) {
    // Both tables are built on the first call, whichever generation it asks for; their views point
    // at string literals.
    static const std::vector<HierarchyStage> classic = {
        stage("GeneraWithBad",
              {{"Nyctaloid", "NyctaloidmitMi"}, {"Myotis", "Myotis"}, {"Pipistrellus", "Pipistrellus"}}),
        stage("NyctaloidmitMi", {{"Nycmi", "Nycmi"}}),
        stage("Nycmi"),
        stage("Myotis", {{"medium", "MyotisMedium"}}),
        stage("MyotisMedium"),
        stage("Pipistrellus"),
    };
    static const std::vector<HierarchyStage> modern = {
        stage("GeneraWithBad2024", {{"Nyctaloid", "Nyctaloid2024"},
                                    {"Myotis", "Myotis2024"},
                                    {"Pipistrellus", "Pipistrellus2024"}}),
        stage("Nyctaloid2024", {{"Nyctalus", "Nyctalus2024"}, {"Eptesicus", "Eptesicus2024"}}),
        stage("Nyctalus2024"),
        stage("Eptesicus2024"),
        stage("Myotis2024", {{"medium", "MyotisMedium2024"}}),
        stage("MyotisMedium2024"),
        stage("Pipistrellus2024"),
    };
    return generation == ModelGeneration::Classic ? classic : modern;
}

const HierarchyStage* hierarchyStage(ModelGeneration generation, std::string_view model) {
    for (const HierarchyStage& stage : hierarchyStages(generation)) {
        if (stage.model == model)
            return &stage;
    }
    return nullptr;
}

const HierarchyStage* nextStage(ModelGeneration generation, const HierarchyStage& stage,
                                std::string_view label) {
    for (const auto& [from, model] : stage.next) {
        // Also null when the target has no stage in this generation, which callers cannot tell
        // from a final label.
        if (from == label)
            return hierarchyStage(generation, model);
    }
    return nullptr;
}

const HierarchyStage* stageAfterLabel(ModelGeneration generation, std::string_view label) {
    for (const HierarchyStage& stage : hierarchyStages(generation)) {
        // The first match in table order wins: for Classic, "medium" matches nothing until the
        // "Myotis" stage, which leads to "MyotisMedium".
        if (const HierarchyStage* next = nextStage(generation, stage, label))
            return next;
    }
    return nullptr;
}

}  // namespace noctivox
