/*
 * Runs the 2024 models as a cascade in which the label of a node decides which model sees its
 * calls next. Nyctaloid calls are first divided into sub-groups and two of those get their own
 * species model, Myotis has one such sub-group, and Pipistrellus goes straight to species. Each
 * stage returns new nodes, which classify links under the node whose positions it passed in. A
 * stage that yields nothing ends only its own branch, while a failed genus stage skips the whole
 * species level.
 */
#include "identification/CoreMLIdentifier2024.h"

#include "identification/PipelineStages.h"

namespace noctivox {

CoreMLIdentifier2024::CoreMLIdentifier2024(const std::vector<ParameterRow>& rows,
                                           const SettingsStore& settings,
                                           std::filesystem::path modelsDirectory)
    : IdentificationPipeline(rows, settings, std::move(modelsDirectory)) {}

bool CoreMLIdentifier2024::classifyGenera() {
    detail::PipelineContext context = stageContext();
    return detail::genusStage<models::GeneraWithBad2024>(context, overallResults);
}

template <typename Model>
std::optional<std::vector<FileResultItemPtr>> CoreMLIdentifier2024::classifySpecies(
    const std::set<int>& positions) {
    detail::PipelineContext context = stageContext();
    return detail::speciesStage<Model>(context, positions);
}

// Nyctaloid2024 goes through the same template as the species models although it answers with
// groups, because the model type itself carries the output names. A further model needs its own
// instantiation here to be callable from other translation units.
template std::optional<std::vector<FileResultItemPtr>>
CoreMLIdentifier2024::classifySpecies<models::Nyctaloid2024>(const std::set<int>&);
template std::optional<std::vector<FileResultItemPtr>>
CoreMLIdentifier2024::classifySpecies<models::Nyctalus2024>(const std::set<int>&);
template std::optional<std::vector<FileResultItemPtr>>
CoreMLIdentifier2024::classifySpecies<models::Eptesicus2024>(const std::set<int>&);
template std::optional<std::vector<FileResultItemPtr>>
CoreMLIdentifier2024::classifySpecies<models::Myotis2024>(const std::set<int>&);
template std::optional<std::vector<FileResultItemPtr>>
CoreMLIdentifier2024::classifySpecies<models::MyotisMedium2024>(const std::set<int>&);
template std::optional<std::vector<FileResultItemPtr>>
CoreMLIdentifier2024::classifySpecies<models::Pipistrellus2024>(const std::set<int>&);

std::vector<ResultItem> CoreMLIdentifier2024::classify(bool withSpecies) {
    beginRun();

    // When this is false the tree walk is skipped, but endRun still supplies the return value.
    const bool ok = classifyGenera();
    if (ok && withSpecies) {
        const std::vector<FileResultItemPtr> ranked =
            overallResults.rankItems(overallResults.itemResults, overallResults.overallCount);
        // The loop changes the children of the nodes, not the ranked list or itemResults, so the
        // iteration stays valid while the tree grows.
        for (const FileResultItemPtr& node : ranked) {
            if (node->result == "Nyctaloid") {
                // The 2024 generation splits the group with a group-output model first.
                const auto children = classifySpecies<models::Nyctaloid2024>(node->indices);
                if (!children)
                    continue;
                for (const FileResultItemPtr& child : *children) {
                    // Stays empty both for a sub-group without a species model and for a model
                    // that could not be loaded; in either case the child is still attached, just
                    // without a finer level.
                    std::optional<std::vector<FileResultItemPtr>> grandchildren;
                    if (child->result == "Nyctalus") {
                        // Indices are positions in the whole recording, not offsets within the
                        // parent group, so they can be handed to the next stage unchanged.
                        grandchildren = classifySpecies<models::Nyctalus2024>(child->indices);
                    } else if (child->result == "Eptesicus") {
                        grandchildren = classifySpecies<models::Eptesicus2024>(child->indices);
                    }
                    if (grandchildren)
                        detail::attachExceptSpec(*child, *grandchildren);
                    node->children.push_back(child);
                }
            } else if (node->result == "Myotis") {
                const auto children = classifySpecies<models::Myotis2024>(node->indices);
                if (!children)
                    continue;
                for (const FileResultItemPtr& child : *children) {
                    if (child->result == "medium") {
                        if (const auto grandchildren =
                                classifySpecies<models::MyotisMedium2024>(child->indices)) {
                            detail::attachExceptSpec(*child, *grandchildren);
                        }
                    }
                    node->children.push_back(child);
                }
            } else if (node->result == "Pipistrellus") {
                // There is no sub-group here, so the species sit directly below the group, one
                // level higher than those of Nyctalus or Eptesicus.
                if (const auto children =
                        classifySpecies<models::Pipistrellus2024>(node->indices)) {
                    detail::attachExceptSpec(*node, *children);
                }
            }
        }
    }
    return endRun(withSpecies);
}

}  // namespace noctivox
