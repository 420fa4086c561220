/*
 * Runs a recording's calls down the model hierarchy and gathers the outcome in one result tree. A
 * run empties the tree, lets the genus stage fill its top level from the rows, then refines the
 * ranked nodes recursively, each stage taking the call positions its parent node collected. The
 * summary rows are drawn from the finished tree at the end.
 */
#include "identification/IdentificationPipeline.h"

#include "identification/PipelineStages.h"

namespace noctivox {

// Rows made from maps carry their own features, so featureSource_ stays null on this path.
IdentificationPipeline::IdentificationPipeline(ModelGeneration generation,
                                               const std::vector<ParameterRow>& rows,
                                               const SettingsStore& settings,
                                               std::shared_ptr<const ModelSet> models)
    : IdentificationPipeline(generation, PreparedRows(identificationRows(rows)), settings,
                             std::move(models)) {}

// Rows of a store point to `rows.source` without owning it; featureSource_ keeps it alive as long
// as the pipeline. The store itself remains the caller's to keep.
IdentificationPipeline::IdentificationPipeline(ModelGeneration generation, PreparedRows rows,
                                               const SettingsStore& settings,
                                               std::shared_ptr<const ModelSet> models)
    : noctivox2Data(std::move(rows.rows)),
      probabilityThresholds(detail::readThresholds(settings, false)),
      probabilityThresholdsFinal(detail::readThresholds(settings, true)),
      generation_(generation),
      models_(std::move(models)),
      featureSource_(std::move(rows.source)) {}

detail::PipelineContext IdentificationPipeline::stageContext() {
    return detail::PipelineContext{noctivox2Data, probabilityThresholds, *models_, modelErrors_};
}

// The fresh FileResults also brings back the default probabilityThreshold and countThreshold, so
// values set on overallResults before a run do not last into it.
void IdentificationPipeline::beginRun() {
    // A second run must not add its calls to the first run's tree.
    overallResults = FileResults{};
    modelErrors_.clear();
}

std::vector<ResultItem> IdentificationPipeline::endRun(bool withSpecies) {
    return overallResults.summaryRows(probabilityThresholdsFinal, withSpecies);
}

std::vector<ResultItem> IdentificationPipeline::classify(bool withSpecies) {
    beginRun();
    detail::PipelineContext context = stageContext();
    const HierarchyStage& genus = hierarchyStages(generation_).front();
    const bool ok = detail::genusStage(context, genus, overallResults);
    if (ok && withSpecies) {
        // Only ranked nodes are refined: at the default countThreshold of 2, a genus with two
        // calls stays in the tree without children.
        const std::vector<FileResultItemPtr> ranked =
            overallResults.rankItems(overallResults.itemResults, overallResults.overallCount);
        // The ranked list shares its nodes with overallResults, so children attached here appear
        // in the tree.
        for (const FileResultItemPtr& node : ranked) refine(context, genus, *node);
    }
    return endRun(withSpecies);
}

// Goes depth first and stops where a label leads to no stage, a stage gives no result, or the
// stage is the last of its branch.
void IdentificationPipeline::refine(detail::PipelineContext& context, const HierarchyStage& coarser,
                                    FileResultItem& node) {
    const HierarchyStage* stage = nextStage(generation_, coarser, node.result);
    if (stage == nullptr)
        return;
    const auto children = detail::speciesStage(context, *stage, node.indices);
    if (!children)
        return;
    if (stage->next.empty()) {
        detail::attachExceptSpec(node, *children);
        return;
    }
    // A level that leads further keeps its "Spec" node; each child's own level is built before
    // the child is attached.
    for (const FileResultItemPtr& child : *children) {
        // Unlike the genus nodes, children are not ranked first: each one is refined whatever its
        // count.
        refine(context, *stage, *child);
        node.children.push_back(child);
    }
}

}  // namespace noctivox
