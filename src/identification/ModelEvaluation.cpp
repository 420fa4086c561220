/*
 * Measures how well classifiers label rows whose true labels are known, and renders the result as
 * text. evaluateModel counts the answers of a single model in a ConfusionMatrix, while
 * evaluateHierarchy sends the rows through successive models with walkHierarchy and counts the
 * last label each row reached. Both rest on predictRows, which runs one model on chosen rows in a
 * batch. Rows without a prediction are counted apart and stay out of every accuracy. groupFolds
 * divides rows into folds by group, and the text functions at the end only read a filled matrix.
 */
#include "identification/ModelEvaluation.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <set>

#include "identification/ClassifierModels.h"

namespace noctivox {

// Keeps total_ and correct_ in step with counts_, so that the overall accuracy needs no walk over
// the pairs.
void ConfusionMatrix::add(const std::string& truth, const std::string& predicted) {
    ++counts_[{truth, predicted}];
    ++total_;
    if (truth == predicted)
        ++correct_;
}

// Leaves total_ and counts_ alone, so a skipped call lowers neither the overall accuracy nor that
// of its label.
void ConfusionMatrix::addSkipped(const std::string& truth) {
    auto found = skippedOf_.find(truth);
    if (found == skippedOf_.end()) {
        skippedOf_.emplace(truth, 1);
    } else {
        ++found->second;
    }
    ++skipped_;
}

std::size_t ConfusionMatrix::count(std::string_view truth, std::string_view predicted) const {
    // A pair that never occurred has no entry and counts as 0.
    const auto found = counts_.find({std::string(truth), std::string(predicted)});
    return found == counts_.end() ? 0 : found->second;
}

// Sums over every answer given for this true label; skipped calls are not among them.
std::size_t ConfusionMatrix::totalOf(std::string_view truth) const {
    std::size_t sum = 0;
    for (const auto& [key, n] : counts_) {
        if (key.first == truth)
            sum += n;
    }
    return sum;
}

std::size_t ConfusionMatrix::skippedOf(std::string_view truth) const {
    const auto found = skippedOf_.find(truth);
    return found == skippedOf_.end() ? 0 : found->second;
}

std::size_t ConfusionMatrix::correctOf(std::string_view truth) const {
    return count(truth, truth);
}

std::optional<double> ConfusionMatrix::accuracy() const {
    // Nothing rather than 0, so that a report can tell "no calls" from "all wrong".
    if (total_ == 0)
        return std::nullopt;
    return static_cast<double>(correct_) / static_cast<double>(total_);
}

std::optional<double> ConfusionMatrix::accuracyOf(std::string_view truth) const {
    const std::size_t n = totalOf(truth);
    if (n == 0)
        return std::nullopt;
    return static_cast<double>(correctOf(truth)) / static_cast<double>(n);
}

// Sorted and without duplicates through the set. A label whose calls were all skipped is included,
// so it still gets its row in the reports.
std::vector<std::string> ConfusionMatrix::trueLabels() const {
    std::set<std::string> labels;
    for (const auto& [key, n] : counts_) labels.insert(key.first);
    for (const auto& [label, n] : skippedOf_) labels.insert(label);
    return {labels.begin(), labels.end()};
}

// Adds labels that were only ever predicted, so that each wrong answer has a column in the
// confusion table.
std::vector<std::string> ConfusionMatrix::allLabels() const {
    std::set<std::string> labels;
    for (const auto& [key, n] : counts_) {
        labels.insert(key.first);
        labels.insert(key.second);
    }
    for (const auto& [label, n] : skippedOf_) labels.insert(label);
    return {labels.begin(), labels.end()};
}

std::vector<std::pair<std::string, std::size_t>> ConfusionMatrix::confusionsOf(
    std::string_view truth) const {
    std::vector<std::pair<std::string, std::size_t>> wrong;
    for (const auto& [key, n] : counts_) {
        if (key.first == truth && key.second != truth)
            wrong.emplace_back(key.second, n);
    }
    // Most frequent first; stable, so answers with equal counts keep the order in which counts_
    // gave them.
    std::stable_sort(wrong.begin(), wrong.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    return wrong;
}

// The result has one entry for each position, in the same order, and an empty one where the row
// gave no feature vector. For positions {4, 7, 9} with row 7 unusable, inputs holds two vectors
// and slots is {0, 2}, so the second answer of the batch goes to predictions[2]. Each position
// must be a valid index into rows.
std::vector<std::optional<ModelPrediction>> predictRows(const ClassifierModel& model,
                                                        std::span<const ParameterRow> rows,
                                                        const std::vector<std::size_t>& positions) {
    std::vector<FeatureVector> inputs;
    std::vector<std::size_t> slots;
    inputs.reserve(positions.size());
    for (std::size_t k = 0; k < positions.size(); ++k) {
        std::optional<FeatureVector> features = featureVector(rows[positions[k]]);
        if (!features)
            continue;
        inputs.push_back(*features);
        slots.push_back(k);
    }
    std::vector<std::optional<ModelPrediction>> predictions(positions.size());
    // With no usable row the model is not called at all.
    if (inputs.empty())
        return predictions;
    std::vector<std::optional<ModelPrediction>> batch = model.predict(inputs);
    // Bounded by both sizes, so a batch shorter than the inputs leaves the remaining entries
    // empty.
    for (std::size_t j = 0; j < batch.size() && j < slots.size(); ++j)
        predictions[slots[j]] = std::move(batch[j]);
    return predictions;
}

namespace {

std::vector<std::optional<std::string>> predictLabels(const ClassifierModel& model,
                                                      std::span<const ParameterRow> rows,
                                                      const std::vector<std::size_t>& positions) {
    const std::vector<std::optional<ModelPrediction>> predictions =
        predictRows(model, rows, positions);
    std::vector<std::optional<std::string>> labels(positions.size());
    for (std::size_t k = 0; k < predictions.size(); ++k) {
        if (predictions[k])
            labels[k] = predictions[k]->label();
    }
    return labels;
}

// 0.873 becomes "87.3 %"; a missing accuracy becomes a dash.
std::string percent(std::optional<double> fraction) {
    return fraction ? fmt::format("{:.1f} %", *fraction * 100.0) : std::string("-");
}

/// A label as a Markdown table cell: a bar would end the cell.
std::string cell(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '|')
            out += '\\';
        out += c;
    }
    return out;
}

// Ends in one line break; the callers add a second, since Markdown needs an empty line before a
// table.
std::string headline(const ConfusionMatrix& matrix, std::string_view title) {
    std::string text = fmt::format("**{}**: {} calls, {} right: **{}**", title, matrix.total(),
                                   matrix.correct(), percent(matrix.accuracy()));
    if (matrix.skipped() > 0)
        text += fmt::format(" ({} calls without all parameters left out)", matrix.skipped());
    return text + "\n";
}

}  // namespace

ConfusionMatrix evaluateModel(const ClassifierModel& model, std::span<const ParameterRow> rows,
                              std::span<const std::string> labels) {
    ConfusionMatrix matrix;
    // Only rows that have a label are evaluated; what the longer span has beyond the shorter is
    // ignored.
    const std::size_t n = std::min(rows.size(), labels.size());
    std::vector<std::size_t> positions(n);
    for (std::size_t i = 0; i < n; ++i) positions[i] = i;
    const auto predicted = predictLabels(model, rows, positions);
    for (std::size_t i = 0; i < n; ++i) {
        if (predicted[i]) {
            matrix.add(labels[i], *predicted[i]);
        } else {
            matrix.addSkipped(labels[i]);
        }
    }
    return matrix;
}

// Runs the stages in their listed order. Each stage predicts all its waiting rows in one batch,
// reports every one to visit, and hands a row on to the model its label leads to. A row goes no
// further when it has no prediction or its label leads nowhere. On false, visit may already have
// been called for earlier stages, so the caller must not take what it collected as complete.
bool walkHierarchy(ModelGeneration generation, const ModelSet& models,
                   std::span<const ParameterRow> rows, const HierarchyVisitor& visit,
                   std::string& error) {
    const std::vector<HierarchyStage>& stages = hierarchyStages(generation);
    // The calls waiting for each model, filled by the stage before it.
    std::map<std::string_view, std::vector<std::size_t>> waiting;
    // The first stage receives every row, so the list of stages must not be empty.
    std::vector<std::size_t>& all = waiting[stages.front().model];
    for (std::size_t i = 0; i < rows.size(); ++i) all.push_back(i);

    // Each stage's calls come only from stages listed before it.
    for (const HierarchyStage& stage : stages) {
        // Taken out of the map, since the rows are done with this stage. A stage no row reached
        // has an empty list and is passed over before its model is looked up, so a missing model
        // is an error only when rows need it.
        const std::vector<std::size_t> positions = std::move(waiting[stage.model]);
        if (positions.empty())
            continue;
        const ClassifierModel* model = models.model(stage.model);
        if (model == nullptr) {
            error = fmt::format("{}: {}", stage.model, models.problem(stage.model));
            return false;
        }
        const auto predicted = predictRows(*model, rows, positions);
        for (std::size_t k = 0; k < positions.size(); ++k) {
            const std::size_t i = positions[k];
            // The pointer leads into this stage's batch, which is gone after the stage; a visitor
            // must copy what it wants to keep.
            visit(i, stage, predicted[k] ? &*predicted[k] : nullptr);
            if (!predicted[k])
                continue;
            // Only the first entry with this label counts, so a row waits for at most one further
            // model.
            for (const auto& [label, nextModel] : stage.next) {
                if (label == predicted[k]->label()) {
                    waiting[nextModel].push_back(i);
                    break;
                }
            }
        }
    }
    return true;
}

std::optional<ConfusionMatrix> evaluateHierarchy(ModelGeneration generation,
                                                 const ModelSet& models,
                                                 std::span<const ParameterRow> rows,
                                                 std::span<const std::string> labels,
                                                 std::string& error) {
    const std::size_t n = std::min(rows.size(), labels.size());
    // answers[i]: the finest label reached so far; empty when row i could not be predicted.
    std::vector<std::optional<std::string>> answers(n);
    std::vector<bool> failed(n, false);
    // Cut to n rows, so that every index passed to the visitor fits answers and failed.
    const bool walked = walkHierarchy(
        generation, models, rows.first(n),
        [&](std::size_t i, const HierarchyStage&, const ModelPrediction* prediction) {
            if (prediction == nullptr) {
                // Outweighs a label from an earlier stage: a row that got a coarse label but no
                // prediction from the next model counts as skipped, not as right or wrong.
                failed[i] = true;
            } else {
                // Each later stage overwrites the label of the one before.
                answers[i] = prediction->label();
            }
        },
        error);
    if (!walked)
        return std::nullopt;

    ConfusionMatrix matrix;
    for (std::size_t i = 0; i < n; ++i) {
        if (failed[i] || !answers[i]) {
            matrix.addSkipped(labels[i]);
        } else {
            matrix.add(labels[i], *answers[i]);
        }
    }
    return matrix;
}

// Gives each row the fold of its group, so rows of one group never end up in different folds. The
// distinct groups are ordered by hash and dealt out in turn: five groups in two folds get 0, 1, 0,
// 1, 0. The numbers of groups per fold differ by at most one, but the numbers of rows may differ
// more.
std::vector<std::size_t> groupFolds(std::span<const std::string> groups, std::size_t folds) {
    // FNV-1a: the same order on every machine, unlike std::hash.
    const auto hash = [](std::string_view text) {
        std::uint64_t h = 14695981039346656037ULL;
        for (const char c : text) {
            // Through unsigned char, because a plain char may be signed and would then change the
            // hash for bytes above 127.
            h ^= static_cast<unsigned char>(c);
            h *= 1099511628211ULL;
        }
        return h;
    };
    // The views point into groups, which outlives them here, so no text is copied.
    std::vector<std::pair<std::uint64_t, std::string_view>> distinct;
    {
        std::set<std::string_view> seen;
        for (const std::string& group : groups) {
            if (seen.insert(group).second)
                distinct.emplace_back(hash(group), group);
        }
    }
    // By hash, then by name, so that even equal hashes have a fixed order; the order of the rows
    // has no influence on the folds.
    std::sort(distinct.begin(), distinct.end());
    std::map<std::string_view, std::size_t> foldOf;
    // Asking for 0 folds is treated as 1, which avoids a remainder by zero and puts every row in
    // fold 0.
    for (std::size_t i = 0; i < distinct.size(); ++i)
        foldOf[distinct[i].second] = i % std::max<std::size_t>(folds, 1);
    std::vector<std::size_t> rowFolds;
    rowFolds.reserve(groups.size());
    for (const std::string& group : groups) rowFolds.push_back(foldOf[group]);
    return rowFolds;
}

// One row for each true label and one column for each label seen at all, so the table need not be
// square: a label that was only predicted has a column but no row.
std::string confusionMarkdown(const ConfusionMatrix& matrix, std::string_view title) {
    std::string text = headline(matrix, title) + "\n";
    const std::vector<std::string> columns = matrix.allLabels();
    text += "| true \\ predicted |";
    for (const std::string& label : columns) text += " " + cell(label) + " |";
    text += " right |\n|---|";
    // One alignment mark per label column, with those of the first and last column added around
    // them; the count must match the header or the table does not render.
    for (std::size_t k = 0; k < columns.size(); ++k) text += "---:|";
    text += "---:|\n";
    for (const std::string& truth : matrix.trueLabels()) {
        text += "| " + cell(truth) + " |";
        for (const std::string& label : columns) {
            const std::size_t n = matrix.count(truth, label);
            // Zeros are left blank so that the confusions stand out.
            text += n == 0 ? std::string(" |") : fmt::format(" {} |", n);
        }
        text += " " + percent(matrix.accuracyOf(truth)) + " |\n";
    }
    return text;
}

std::string perLabelMarkdown(const ConfusionMatrix& matrix, std::string_view title) {
    std::string text = headline(matrix, title) + "\n";
    text += "| true label | calls | right | share right | most frequent wrong answers |\n";
    text += "|---|---:|---:|---:|---|\n";
    for (const std::string& truth : matrix.trueLabels()) {
        const auto wrong = matrix.confusionsOf(truth);
        std::vector<std::string> shown;
        // At most three; confusionsOf has already put the most frequent first.
        for (std::size_t k = 0; k < wrong.size() && k < 3; ++k) {
            shown.push_back(fmt::format("{} {}", cell(wrong[k].first), wrong[k].second));
        }
        text += fmt::format("| {} | {} | {} | {} | {} |\n", cell(truth), matrix.totalOf(truth),
                            matrix.correctOf(truth), percent(matrix.accuracyOf(truth)),
                            fmt::join(shown, ", "));
    }
    return text;
}

// Tab-separated for further processing: fractions with four digits, 0.873 as 0.8730, and an empty
// field where a label has no counted call. Labels are written as they are, without the escaping of
// the Markdown tables.
std::string accuracyTable(const ConfusionMatrix& matrix) {
    auto fraction = [](std::optional<double> value) {
        return value ? fmt::format("{:.4f}", *value) : std::string();
    };
    std::string text = "label\tcalls\tright\taccuracy\tskipped\n";
    for (const std::string& truth : matrix.trueLabels()) {
        text += fmt::format("{}\t{}\t{}\t{}\t{}\n", truth, matrix.totalOf(truth),
                            matrix.correctOf(truth), fraction(matrix.accuracyOf(truth)),
                            matrix.skippedOf(truth));
    }
    // The closing line comes from the running totals, so its accuracy weighs every call equally
    // and is not the mean of the label accuracies above.
    text += fmt::format("all\t{}\t{}\t{}\t{}\n", matrix.total(), matrix.correct(),
                        fraction(matrix.accuracy()), matrix.skipped());
    return text;
}

}  // namespace noctivox
