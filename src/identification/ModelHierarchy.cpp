#include "identification/ModelHierarchy.h"

#include "identification/ClassifierModels.h"

namespace noctivox {

const std::vector<HierarchyStage>& hierarchyStages(ModelGeneration generation) {
    static const std::vector<HierarchyStage> classic = {
        {models::GeneraWithBad::kName,
         models::GeneraWithBad::kOutputs,
         {{"Nyctaloid", models::NyctaloidmitMi::kName},
          {"Myotis", models::Myotis::kName},
          {"Pipistrellus", models::Pipistrellus::kName}}},
        {models::NyctaloidmitMi::kName,
         models::NyctaloidmitMi::kOutputs,
         {{"Nycmi", models::Nycmi::kName}}},
        {models::Nycmi::kName, models::Nycmi::kOutputs, {}},
        {models::Myotis::kName,
         models::Myotis::kOutputs,
         {{"medium", models::MyotisMedium::kName}}},
        {models::MyotisMedium::kName, models::MyotisMedium::kOutputs, {}},
        {models::Pipistrellus::kName, models::Pipistrellus::kOutputs, {}},
    };
    static const std::vector<HierarchyStage> modern = {
        {models::GeneraWithBad2024::kName,
         models::GeneraWithBad2024::kOutputs,
         {{"Nyctaloid", models::Nyctaloid2024::kName},
          {"Myotis", models::Myotis2024::kName},
          {"Pipistrellus", models::Pipistrellus2024::kName}}},
        {models::Nyctaloid2024::kName,
         models::Nyctaloid2024::kOutputs,
         {{"Nyctalus", models::Nyctalus2024::kName}, {"Eptesicus", models::Eptesicus2024::kName}}},
        {models::Nyctalus2024::kName, models::Nyctalus2024::kOutputs, {}},
        {models::Eptesicus2024::kName, models::Eptesicus2024::kOutputs, {}},
        {models::Myotis2024::kName,
         models::Myotis2024::kOutputs,
         {{"medium", models::MyotisMedium2024::kName}}},
        {models::MyotisMedium2024::kName, models::MyotisMedium2024::kOutputs, {}},
        {models::Pipistrellus2024::kName, models::Pipistrellus2024::kOutputs, {}},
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
        if (from == label)
            return hierarchyStage(generation, model);
    }
    return nullptr;
}

const HierarchyStage* stageAfterLabel(ModelGeneration generation, std::string_view label) {
    for (const HierarchyStage& stage : hierarchyStages(generation)) {
        if (const HierarchyStage* next = nextStage(generation, stage, label))
            return next;
    }
    return nullptr;
}

}  // namespace noctivox
