#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "identification/ModelEvaluation.h"
#include "measurements/ParameterRow.h"
#include "settings/SettingsStore.h"

namespace noctivox {

/// True when the leaf label `leaf` lies under `label` in the hierarchy of `generation`: the
/// label itself, or a genus/group or sub-group whose models lead down to it ("Myotis" and
/// "medium" hold "daubentonii"; "Nyctalus" holds "leisleri" in the 2024 generation).
bool leafUnder(ModelGeneration generation, std::string_view label, std::string_view leaf);

/// One stage's answer for one held-out call: the label it gave, with what probability, and
/// whether the call's true leaf lies under that label.
struct LabelDecision {
    std::string label;
    double probability = 0.0;
    bool right = false;
};

/// Every stage's answer for every row (walkHierarchy), judged against `leaves` (row i's true
/// leaf label). Nothing, with the reason in `error`, when a model some row needs is not in
/// `models`.
std::optional<std::vector<LabelDecision>> stageDecisions(ModelGeneration generation,
                                                         const ModelSet& models,
                                                         std::span<const ParameterRow> rows,
                                                         std::span<const std::string> leaves,
                                                         std::string& error);

/// The threshold recommended for one label.
struct ThresholdChoice {
    std::string label;
    double threshold = 0.0;     ///< the least value that reaches the precision
    std::size_t decisions = 0;  ///< answers with the label
    std::size_t named = 0;      ///< of them kept by the threshold
    std::size_t right = 0;      ///< of those right
    bool reached = false;       ///< false: no threshold reaches the precision; it is then 1
};

/// For each label of `decisions` with at least `leastDecisions` answers: the least threshold at
/// which the answers it keeps are right at least `precision` of the time (the largest such
/// set of the most probable answers). `strict`: an answer is kept when its probability lies
/// above the threshold (as a summary row's against "ProbFinal…"); otherwise at or above it
/// (as a call's against "ProbCall…"). Thresholds have six decimals, rounded so that they keep
/// the same answers. Sorted by label.
std::vector<ThresholdChoice> chooseThresholds(std::span<const LabelDecision> decisions,
                                              double precision, bool strict,
                                              std::size_t leastDecisions = 20);

/// How a recording's summary fares against its truth.
enum class SummaryVerdict { Right, TooCoarse, Wrong, Nothing };

/// One recording classified with a generation's pipeline.
struct RecordingOutcome {
    std::string recording;
    std::string truth;  ///< the most common leaf among its calls
    std::string first;  ///< the summary's first result; empty when there is none
    double probability = 0.0;
    SummaryVerdict verdict = SummaryVerdict::Nothing;
};

/// What the calls of a set of recordings end as after a pipeline run: named with their own
/// leaf, left at a coarser label of theirs (a genus or group, or "Spec"), or named wrongly.
struct CallOutcomes {
    std::size_t right = 0;
    std::size_t coarse = 0;
    std::size_t wrong = 0;
};

/// Runs the pipeline of `generation` (with the thresholds of `settings`) over the calls of each
/// recording: rows with the same `groups` entry form one recording, in the order they first
/// appear. The summary's first result is right when it is the leaf of a bat of the recording
/// (for a recording of disturbances alone: when no bat is named, or "Stoerung"), too coarse
/// when it is a label above one, wrong otherwise; Nothing when the summary is empty for a
/// recording with a bat. The truth shown is the bat with the most calls. `calls` (optional)
/// gathers what every call ended as, against its own leaf.
std::vector<RecordingOutcome> classifyRecordings(ModelGeneration generation,
                                                 const std::shared_ptr<const ModelSet>& models,
                                                 std::span<const ParameterRow> rows,
                                                 std::span<const std::string> leaves,
                                                 std::span<const std::string> groups,
                                                 const SettingsStore& settings,
                                                 CallOutcomes* calls = nullptr);

}  // namespace noctivox
