/*
 * Classifies a recording in up to three levels: a genus model over its calls, then a finer model
 * for three of the groups, then one more for a single sub-group of two of them. The positions
 * stored in a node choose the calls for the next model, so a finer level works only on what the
 * coarser one gathered. Results hang as children on the nodes of overallResults. The genus stage
 * has to run first, because the walk in classify starts from the nodes it leaves there.
 */
#include "identification/CoreMLIdentifier.h"

#include "identification/PipelineStages.h"

namespace noctivox {

CoreMLIdentifier::CoreMLIdentifier(const std::vector<ParameterRow>& rows,
                                   const SettingsStore& settings,
                                   std::filesystem::path modelsDirectory)
    : IdentificationPipeline(rows, settings, std::move(modelsDirectory)) {}

bool CoreMLIdentifier::classifyGenera() {
    detail::PipelineContext context = stageContext();
    return detail::genusStage<models::GeneraWithBad>(context, overallResults);
}

template <typename Model>
std::optional<std::vector<FileResultItemPtr>> CoreMLIdentifier::classifySpecies(
    const std::set<int>& positions) {
    detail::PipelineContext context = stageContext();
    return detail::speciesStage<Model>(context, positions);
}

// The template body is defined in this source file, so a model used from another translation unit
// needs its instantiation here; without it that caller compiles but does not link.
template std::optional<std::vector<FileResultItemPtr>>
CoreMLIdentifier::classifySpecies<models::NyctaloidmitMi>(const std::set<int>&);
template std::optional<std::vector<FileResultItemPtr>>
CoreMLIdentifier::classifySpecies<models::Nycmi>(const std::set<int>&);
template std::optional<std::vector<FileResultItemPtr>>
CoreMLIdentifier::classifySpecies<models::Myotis>(const std::set<int>&);
template std::optional<std::vector<FileResultItemPtr>>
CoreMLIdentifier::classifySpecies<models::MyotisMedium>(const std::set<int>&);
template std::optional<std::vector<FileResultItemPtr>>
CoreMLIdentifier::classifySpecies<models::Pipistrellus>(const std::set<int>&);

std::vector<ResultItem> CoreMLIdentifier::classify(bool withSpecies) {
    beginRun();

    const bool ok = classifyGenera();
    if (ok && withSpecies) {
        // Ranking can drop a label with few calls, which then gets no species stage: with a count
        // threshold of 2 and 10 calls, a group of 2 is skipped once another group has 3. The
        // returned pointers share the nodes of overallResults, so children added below show up
        // there too.
        const std::vector<FileResultItemPtr> ranked =
            overallResults.rankItems(overallResults.itemResults, overallResults.overallCount);
        for (const FileResultItemPtr& node : ranked) {
            if (node->result == "Nyctaloid") {
                const auto children = classifySpecies<models::NyctaloidmitMi>(node->indices);
                // A missing model costs only this group its finer level; the remaining groups are
                // still processed.
                if (!children)
                    continue;
                for (const FileResultItemPtr& child : *children) {
                    // The sub-group's own level is built before the child is attached.
                    if (child->result == "Nycmi") {
                        if (const auto grandchildren =
                                classifySpecies<models::Nycmi>(child->indices)) {
                            detail::attachExceptSpec(*child, *grandchildren);
                        }
                    }
                    node->children.push_back(child);
                }
            } else if (node->result == "Myotis") {
                const auto children = classifySpecies<models::Myotis>(node->indices);
                if (!children)
                    continue;
                for (const FileResultItemPtr& child : *children) {
                    if (child->result == "medium") {
                        if (const auto grandchildren =
                                classifySpecies<models::MyotisMedium>(child->indices)) {
                            detail::attachExceptSpec(*child, *grandchildren);
                        }
                    }
                    // The child is attached whatever its label is, and also when the finer model
                    // gave nothing.
                    node->children.push_back(child);
                }
            } else if (node->result == "Pipistrellus") {
                if (const auto children = classifySpecies<models::Pipistrellus>(node->indices)) {
                    detail::attachExceptSpec(*node, *children);
                }
            }
        }
    }
    return endRun(withSpecies);
}

}  // namespace noctivox
