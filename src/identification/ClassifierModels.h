#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "identification/ClassifierModel.h"

namespace noctivox {

/// The labels each model of the pipelines gives, as fixed as its name: the pipelines act on
/// them (a "Myotis" call goes to the Myotis model, its "medium" calls to MyotisMedium), so a
/// file with other labels under that name (a species model of another genus, say) would give
/// confident answers to the wrong question. The order of a file's labels is its own.
namespace modelLabels {
inline constexpr std::string_view kGenera[] = {
    "Barbastella", "Hypsugo",  "Miniopterus", "Myotis",   "Nyctaloid",
    "Pipistrellus", "Plecotus", "Rhinolophus", "Stoerung", "Tadarida"};
inline constexpr std::string_view kNyctaloidmitMi[] = {"Nycmi", "nilssonii", "noctula"};
inline constexpr std::string_view kNycmi[] = {"Vespertilio", "leisleri", "serotinus"};
inline constexpr std::string_view kMyotis[] = {"bechsteinii", "dasycneme", "emarginatus",
                                               "medium",      "myotis",    "nattereri"};
inline constexpr std::string_view kMyotisMedium[] = {"alcathoe", "bart", "daubentonii"};
inline constexpr std::string_view kPipistrellus[] = {"kuhli", "nathusii", "pipistrellus",
                                                     "pygmaeus"};
inline constexpr std::string_view kNyctaloid2024[] = {"Eptesicus", "Nyctalus", "Vespertilio"};
inline constexpr std::string_view kNyctalus2024[] = {"leisleri", "noctula"};
inline constexpr std::string_view kEptesicus2024[] = {"nilssonii", "serotinus"};
}  // namespace modelLabels

/// A model the pipelines run: its name (its file is NAME.json), its output names and the
/// labels its file must hold (in any order).
struct PipelineModel {
    std::string_view name;
    ModelOutputNames outputs;
    std::span<const std::string_view> labels;
};

/// Every model the pipelines run, the classic generation's first, each generation's
/// genus/group model first (ModelHierarchy.h lays out how they follow each other).
inline constexpr PipelineModel kPipelineModels[] = {
    {"GeneraWithBad", kGroupOutputs, modelLabels::kGenera},
    {"NyctaloidmitMi", kSpeciesOutputs, modelLabels::kNyctaloidmitMi},
    {"Nycmi", kSpeciesOutputs, modelLabels::kNycmi},
    {"Myotis", kSpeciesOutputs, modelLabels::kMyotis},
    {"MyotisMedium", kSpeciesOutputs, modelLabels::kMyotisMedium},
    {"Pipistrellus", kSpeciesOutputs, modelLabels::kPipistrellus},
    {"GeneraWithBad2024", kGroupOutputs, modelLabels::kGenera},
    {"Nyctaloid2024", kGroupOutputs, modelLabels::kNyctaloid2024},
    {"Nyctalus2024", kSpeciesOutputs, modelLabels::kNyctalus2024},
    {"Eptesicus2024", kSpeciesOutputs, modelLabels::kEptesicus2024},
    {"Myotis2024", kSpeciesOutputs, modelLabels::kMyotis},
    {"MyotisMedium2024", kSpeciesOutputs, modelLabels::kMyotisMedium},
    {"Pipistrellus2024", kSpeciesOutputs, modelLabels::kPipistrellus},
};

/// The genus/group models of the two generations: without one, its generation classifies
/// nothing.
inline constexpr std::string_view kGenusModels[] = {"GeneraWithBad", "GeneraWithBad2024"};

/// The model of that name the pipelines run; nullptr for another name.
inline const PipelineModel* pipelineModel(std::string_view name) {
    for (const PipelineModel& model : kPipelineModels) {
        if (model.name == name)
            return &model;
    }
    return nullptr;
}

/// The labels a model of that name must hold (in any order); nothing for a name the pipelines
/// do not run, whose labels are its trainer's choice.
inline std::optional<std::span<const std::string_view>> requiredModelLabels(
    std::string_view model) {
    if (const PipelineModel* found = pipelineModel(model))
        return found->labels;
    return std::nullopt;
}

/// The output names of a model the pipelines run, or nothing for another name.
inline std::optional<ModelOutputNames> outputsOfModel(std::string_view name) {
    if (const PipelineModel* found = pipelineModel(name))
        return found->outputs;
    return std::nullopt;
}

}  // namespace noctivox
