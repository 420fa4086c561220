#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "identification/ClassifierModel.h"
#include "identification/ModelHierarchy.h"
#include "identification/ModelSet.h"
#include "measurements/ParameterRow.h"

namespace noctivox {

/// Counts of (true label, predicted label) pairs over a set of labelled calls.
class ConfusionMatrix {
  public:
    void add(const std::string& truth, const std::string& predicted);
    /// A call that could not be predicted (a parameter missing, a failed prediction).
    void addSkipped(const std::string& truth);

    std::size_t count(std::string_view truth, std::string_view predicted) const;
    /// Predicted calls (skipped ones excluded).
    std::size_t total() const { return total_; }
    std::size_t correct() const { return correct_; }
    std::size_t skipped() const { return skipped_; }
    /// Predicted calls of one true label, and how many of them were right.
    std::size_t totalOf(std::string_view truth) const;
    std::size_t correctOf(std::string_view truth) const;
    std::size_t skippedOf(std::string_view truth) const;
    /// Fraction of the predicted calls that were right; nothing when none was predicted.
    std::optional<double> accuracy() const;
    std::optional<double> accuracyOf(std::string_view truth) const;

    /// The true labels seen (skipped calls included), sorted.
    std::vector<std::string> trueLabels() const;
    /// Every label seen as truth or prediction, sorted.
    std::vector<std::string> allLabels() const;
    /// The wrong predictions for `truth`, most frequent first (ties by label).
    std::vector<std::pair<std::string, std::size_t>> confusionsOf(std::string_view truth) const;

  private:
    std::map<std::pair<std::string, std::string>, std::size_t> counts_;
    std::map<std::string, std::size_t, std::less<>> skippedOf_;
    std::size_t total_ = 0;
    std::size_t correct_ = 0;
    std::size_t skipped_ = 0;
};

/// Predicts the rows at `positions` in one batch; entry k belongs to positions[k] and is empty
/// for a row without all classifier features or a failed prediction.
std::vector<std::optional<ModelPrediction>> predictRows(const ClassifierModel& model,
                                                        std::span<const ParameterRow> rows,
                                                        const std::vector<std::size_t>& positions);

/// Predicts every row with `model` and compares with `labels[i]`, the true class of row i.
/// A row that lacks a classifier feature, or whose prediction fails, counts as skipped.
ConfusionMatrix evaluateModel(const ClassifierModel& model, std::span<const ParameterRow> rows,
                              std::span<const std::string> labels);

/// Called for every stage a row passes: the row's index, the stage, and its prediction there
/// (null when it failed; the row then goes no further).
using HierarchyVisitor =
    std::function<void(std::size_t row, const HierarchyStage& stage, const ModelPrediction*)>;

/// Runs every row through the hierarchy of `generation` as evaluateHierarchy does (each stage
/// takes its most probable label, no thresholds) and tells `visit` of every stage's answer.
/// False, with the reason in `error`, when a stage some row reaches has no model in `models`.
bool walkHierarchy(ModelGeneration generation, const ModelSet& models,
                   std::span<const ParameterRow> rows, const HierarchyVisitor& visit,
                   std::string& error);

/// Runs every row through the hierarchy of `generation` with the models of `models`: the
/// genus/group model, then the model its label leads to, and so on; the last label reached
/// is the call's answer and is compared with `labels[i]`. No thresholds apply: every stage
/// takes its most probable label. Gives nothing, with the reason in `error`, when a stage some
/// row reaches has no model in `models`.
std::optional<ConfusionMatrix> evaluateHierarchy(ModelGeneration generation,
                                                 const ModelSet& models,
                                                 std::span<const ParameterRow> rows,
                                                 std::span<const std::string> labels,
                                                 std::string& error);

/// The cross-validation fold (0 to `folds` − 1) of every row, such that the rows of one group
/// (the recording they came from) always share a fold: the distinct groups are taken in a fixed
/// order that does not follow their names' alphabet (a hash of the name, then the name) and
/// dealt out to the folds in turn. `folds` must be at least 1.
std::vector<std::size_t> groupFolds(std::span<const std::string> groups, std::size_t folds);

/// The figures as Markdown: a line with the accuracy, then the full matrix (rows: true labels,
/// columns: predicted labels, last column: the share right).
std::string confusionMarkdown(const ConfusionMatrix& matrix, std::string_view title);
/// The figures per true label as Markdown: calls, right, share right and the most frequent
/// wrong answers (for matrices too wide to read whole).
std::string perLabelMarkdown(const ConfusionMatrix& matrix, std::string_view title);
/// The figures as tab-separated lines "label calls right accuracy skipped", one per true
/// label and a last one for all calls (label "all"); accuracy as a fraction, empty when no
/// call of the label was predicted.
std::string accuracyTable(const ConfusionMatrix& matrix);

}  // namespace noctivox
