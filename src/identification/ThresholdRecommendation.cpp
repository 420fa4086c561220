/*
 * Measures how a classifier model hierarchy does on rows whose true leaf is known, and derives
 * from that a probability threshold for each label. stageDecisions walks the models and notes each
 * stage's answer with its probability and whether the true leaf lies under it; chooseThresholds
 * takes such decisions and picks the cuts. classifyRecordings instead runs the whole pipeline of
 * the chosen generation, one recording at a time under given settings, and judges the summary and,
 * on request, the single calls. Both judgements rest on leafUnder, which follows the hierarchy
 * from a label down to a leaf.
 */
#include "identification/ThresholdRecommendation.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "identification/ClassifierModels.h"
#include "identification/CoreMLIdentifier.h"
#include "identification/CoreMLIdentifier2024.h"
#include "identification/IdentificationRow.h"
#include "identification/ModelHierarchy.h"

namespace noctivox {

namespace {

// Depth-first search from `label` through the labels of the stage that follows it. The equality
// test comes first, so a label lies under itself and a leaf needs no following stage.
bool under(ModelGeneration generation, std::string_view label, std::string_view leaf, int depth) {
    if (label == leaf)
        return true;
    const HierarchyStage* next = stageAfterLabel(generation, label);
    // The depth limit ends the recursion even if a stage's labels led back to an earlier stage.
    if (next == nullptr || depth > 4)
        return false;
    const auto labels = requiredModelLabels(next->model);
    if (!labels)
        return false;
    return std::any_of(labels->begin(), labels->end(), [&](std::string_view finer) {
        return under(generation, finer, leaf, depth + 1);
    });
}

// The labels are copied out because the pipeline, and its rows with it, ends with this function.
// They are read after classify has run, one for each row of noctivox2Data, empty where
// discrSpecies gives none.
template <typename Pipeline>
std::pair<std::vector<ResultItem>, std::vector<std::optional<std::string>>> runPipeline(
    const std::vector<ParameterRow>& rows, const SettingsStore& settings,
    const std::shared_ptr<const ModelSet>& models) {
    Pipeline pipeline(rows, settings, models);
    std::vector<ResultItem> summary = pipeline.classify(true);
    std::vector<std::optional<std::string>> labels;
    labels.reserve(pipeline.noctivox2Data.size());
    for (const IdentificationRow& row : pipeline.noctivox2Data) labels.push_back(discrSpecies(row));
    return {std::move(summary), std::move(labels)};
}

}  // namespace

bool leafUnder(ModelGeneration generation, std::string_view label, std::string_view leaf) {
    return under(generation, label, leaf, 0);
}

std::optional<std::vector<LabelDecision>> stageDecisions(ModelGeneration generation,
                                                         const ModelSet& models,
                                                         std::span<const ParameterRow> rows,
                                                         std::span<const std::string> leaves,
                                                         std::string& error) {
    // Rows and leaves are paired by index, so a surplus in the longer one is ignored; first(n)
    // also needs n to be within the span.
    const std::size_t n = std::min(rows.size(), leaves.size());
    std::vector<LabelDecision> decisions;
    const bool walked = walkHierarchy(
        generation, models, rows.first(n),
        [&](std::size_t i, const HierarchyStage&, const ModelPrediction* prediction) {
            if (prediction == nullptr)
                return;
            const std::string& label = prediction->label();
            // One row can add several decisions, one for each stage that predicts for it. With the
            // leaf "noctula", an answer of "Nyctaloid" is right at its stage although it is not
            // yet the species.
            decisions.push_back({label, prediction->probability(label).value_or(0.0),
                                 leafUnder(generation, label, leaves[i])});
        },
        error);
    // A failed walk discards the decisions gathered so far, so that thresholds are not drawn from
    // part of the rows.
    if (!walked)
        return std::nullopt;
    return decisions;
}

std::vector<ThresholdChoice> chooseThresholds(std::span<const LabelDecision> decisions,
                                              double precision, bool strict,
                                              std::size_t leastDecisions) {
    std::map<std::string, std::vector<const LabelDecision*>> byLabel;
    for (const LabelDecision& decision : decisions) byLabel[decision.label].push_back(&decision);
    std::vector<ThresholdChoice> choices;
    for (auto& [label, list] : byLabel) {
        // A label with too few decisions gets no entry at all, unlike one that misses the
        // precision, which is listed with `reached` false and the threshold 1.0.
        if (list.size() < leastDecisions)
            continue;
        std::stable_sort(list.begin(), list.end(),
                         [](const LabelDecision* a, const LabelDecision* b) {
                             return a->probability > b->probability;
                         });
        ThresholdChoice choice;
        choice.label = label;
        choice.decisions = list.size();
        choice.threshold = 1.0;
        // The largest set of the most probable answers, cut only between different
        // probabilities, whose share of right answers reaches the precision.
        std::size_t right = 0;
        for (std::size_t k = 0; k < list.size(); ++k) {
            right += list[k]->right ? 1 : 0;
            // Answers of equal probability stand or fall together, as no threshold can part them;
            // the set may end only at the last of a run of equals.
            const bool cut =
                k + 1 == list.size() || list[k + 1]->probability < list[k]->probability;
            if (!cut)
                continue;
            const std::size_t kept = k + 1;
            // No break after a success or a miss: a later cut that reaches the precision replaces
            // the earlier one. With right, wrong, right, right at falling probabilities and a
            // precision of 0.75, the cut after one answer passes (1 of 1), those after two and
            // three fail, and the one after four passes (3 of 4), so four are kept.
            if (static_cast<double>(right) >= precision * static_cast<double>(kept)) {
                choice.reached = true;
                choice.named = kept;
                choice.right = right;
                // Six decimals, rounded the way that keeps the same answers: a settings file
                // writes a number in fewer digits than a probability has, and one read back a
                // hair above the least probability kept would drop it.
                if (strict) {
                    // Above the next lower probability keeps exactly these answers.
                    choice.threshold =
                        kept < list.size() ? std::ceil(list[kept]->probability * 1e6) / 1e6 : 0.0;
                } else {
                    // A least kept probability of 0.6123456 gives 0.612345, which it still
                    // reaches.
                    choice.threshold = std::floor(list[k]->probability * 1e6) / 1e6;
                }
            }
        }
        choices.push_back(choice);
    }
    return choices;
}

std::vector<RecordingOutcome> classifyRecordings(
    ModelGeneration generation, const std::shared_ptr<const ModelSet>& models,
    std::span<const ParameterRow> rows, std::span<const std::string> leaves,
    std::span<const std::string> groups, const SettingsStore& settings, CallOutcomes* calls) {
    const std::size_t n = std::min({rows.size(), leaves.size(), groups.size()});
    // The map sorts by name, so `order` keeps the recordings as they first appear; the rows of one
    // recording need not be adjacent.
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::size_t>> members;
    for (std::size_t i = 0; i < n; ++i) {
        auto [entry, added] = members.try_emplace(groups[i]);
        if (added)
            order.push_back(groups[i]);
        entry->second.push_back(i);
    }
    std::vector<RecordingOutcome> outcomes;
    for (const std::string& recording : order) {
        const std::vector<std::size_t>& positions = members[recording];
        std::vector<ParameterRow> recordingRows;
        std::map<std::string, std::size_t> votes;
        for (const std::size_t i : positions) {
            recordingRows.push_back(rows[i]);
            ++votes[leaves[i]];
        }
        RecordingOutcome outcome;
        outcome.recording = recording;
        // The bats of the recording; a recording holds disturbances alone when no call is a
        // bat's. Its truth is the bat with the most calls.
        std::map<std::string, std::size_t> bats = votes;
        bats.erase("Stoerung");
        const auto& pool = bats.empty() ? votes : bats;
        // Of equal counts the first in the map's order wins: three calls each of "leisleri" and
        // "noctula" give "leisleri". Five of "Stoerung" and one of "myotis" give "myotis", since
        // disturbances were taken out. The pool is not empty, as each recording has at least one
        // row.
        outcome.truth =
            std::max_element(pool.begin(), pool.end(), [](const auto& a, const auto& b) {
                return a.second < b.second;
            })->first;
        const auto [summary, callLabels] =
            generation == ModelGeneration::Classic
                ? runPipeline<CoreMLIdentifier>(recordingRows, settings, models)
                : runPipeline<CoreMLIdentifier2024>(recordingRows, settings, models);
        const bool disturbance = outcome.truth == "Stoerung";
        if (summary.empty()) {
            // Naming nothing is the right answer for a recording of disturbances alone, but a miss
            // for one with bats.
            outcome.verdict = disturbance ? SummaryVerdict::Right : SummaryVerdict::Nothing;
        } else {
            outcome.first = summary.front().result;
            outcome.probability = summary.front().probability;
            // Any bat of the recording counts: with two bats passing, naming either is right.
            const auto names = [&](auto test) {
                return std::any_of(pool.begin(), pool.end(),
                                   [&](const auto& entry) { return test(entry.first); });
            };
            if (names([&](const std::string& leaf) { return outcome.first == leaf; })) {
                // The exact match is tested before the coarse one, because leafUnder also holds
                // for the leaf itself.
                outcome.verdict = SummaryVerdict::Right;
            } else if (!disturbance && names([&](const std::string& leaf) {
                           return leafUnder(generation, outcome.first, leaf);
                       })) {
                outcome.verdict = SummaryVerdict::TooCoarse;
            } else {
                outcome.verdict = SummaryVerdict::Wrong;
            }
        }
        outcomes.push_back(outcome);
        if (calls != nullptr) {
            // Pairs the k-th label with the k-th row handed in, so noctivox2Data must keep the
            // order of the rows. Each call is judged by its own leaf, not by the recording's
            // truth, and the counts add to what `calls` already holds.
            for (std::size_t k = 0; k < positions.size() && k < callLabels.size(); ++k) {
                const std::string& truth = leaves[positions[k]];
                const std::string label = callLabels[k].value_or(std::string("Spec"));
                if (label == truth) {
                    ++calls->right;
                } else if (label == "Spec" || leafUnder(generation, label, truth)) {
                    ++calls->coarse;
                } else {
                    ++calls->wrong;
                }
            }
        }
    }
    return outcomes;
}

}  // namespace noctivox
