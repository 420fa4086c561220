#include "identification/CoreMLIdentifier.h"

#include "identification/PipelineStages.h"

namespace noctivox {

CoreMLIdentifier::CoreMLIdentifier(const std::vector<ParameterRow>& rows,
                                   const SettingsStore& settings,
                                   std::filesystem::path modelsDirectory)
    : noctivox2Data(identificationRows(rows)),
      probabilityThresholds(detail::readThresholds(settings, false)),
      probabilityThresholdsFinal(detail::readThresholds(settings, true)),
      modelsDirectory_(std::move(modelsDirectory)) {}

bool CoreMLIdentifier::classifyGenera() {
    detail::PipelineContext context{noctivox2Data, probabilityThresholds, modelsDirectory_,
                                    modelErrors_, featuresRead_ ? &features_ : nullptr};
    return detail::genusStage<models::GeneraWithBad>(context, overallResults);
}

template <typename Model>
std::optional<std::vector<FileResultItemPtr>> CoreMLIdentifier::classifySpecies(
    const std::set<int>& positions) {
    detail::PipelineContext context{noctivox2Data, probabilityThresholds, modelsDirectory_,
                                    modelErrors_, featuresRead_ ? &features_ : nullptr};
    return detail::speciesStage<Model>(context, positions);
}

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
    // A second run must not add its calls to the first run's tree.
    overallResults = FileResults{};
    modelErrors_.clear();
    features_ = detail::rowFeatures(noctivox2Data);
    featuresRead_ = true;

    const bool ok = classifyGenera();
    if (ok && withSpecies) {
        const std::vector<FileResultItemPtr> ranked =
            overallResults.rankItems(overallResults.itemResults, overallResults.overallCount);
        for (const FileResultItemPtr& node : ranked) {
            if (node->result == "Nyctaloid") {
                const auto children = classifySpecies<models::NyctaloidmitMi>(node->indices);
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
                    node->children.push_back(child);
                }
            } else if (node->result == "Pipistrellus") {
                if (const auto children = classifySpecies<models::Pipistrellus>(node->indices)) {
                    detail::attachExceptSpec(*node, *children);
                }
            }
        }
    }
    featuresRead_ = false;
    features_.clear();
    return overallResults.summaryRows(probabilityThresholdsFinal, withSpecies);
}

}  // namespace noctivox
