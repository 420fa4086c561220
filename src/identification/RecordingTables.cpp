/*
 * Spreads a finished result tree over per-call tables and writes summary rows as text.
 * `recordingTables` walks the tree once, sorts its nodes by level and has `rowsOf` turn each level
 * into a table of equal length. The tables store pointers to interned labels instead of strings,
 * so a label has to pass through `internedLabel` before it reaches an entry.
 */
#include "identification/RecordingTables.h"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace noctivox {

namespace {

// The table of one level, made from its nodes alone: every call "---" with probability 0, then
// each node's calls, a later node replacing an earlier one's entry.
ResultTable rowsOf(const std::vector<const FileResultItem*>& nodes, std::size_t callCount) {
    ResultTable table(callCount);
    for (const FileResultItem* node : nodes) {
        // Looked up once per node, so each of its calls costs only a pointer and a number.
        const std::string* label = internedLabel(node->result);
        // Probability k belongs to the k-th smallest index (calls are recorded in order).
        std::size_t k = 0;
        for (int index : node->indices) {
            const double probability =
                k < node->probabilities.size() ? node->probabilities[k] : 0.0;
            // Advanced before the range check so that a skipped index still uses up its
            // probability: indices -1 and 3 with probabilities 0.6 and 0.9 give call 3 the 0.9.
            ++k;
            if (index < 0 || static_cast<std::size_t>(index) >= callCount)
                continue;
            table.set(static_cast<std::size_t>(index), label, probability);
        }
    }
    return table;
}

}  // namespace

// `index` is not checked and must be below `size()`. The cell refers to the interned label, not to
// the entry.
ResultTable::Cell ResultTable::operator[](std::size_t index) const {
    const Entry& entry = entries_[index];
    return Cell{*entry.label, entry.probability};
}

ResultTable::ResultTable(std::size_t calls)
    : entries_(calls, Entry{internedLabel(kNoResultLabel), 0.0}) {}

void ResultTable::set(std::size_t index, const std::string* label, double probability) {
    entries_[index] = Entry{label, probability};
}

void ResultTable::push_back(std::string_view label, double probability) {
    entries_.push_back(Entry{internedLabel(label), probability});
}

std::vector<ResultItem> ResultTable::items() const {
    std::vector<ResultItem> rows;
    rows.reserve(entries_.size());
    for (const Entry& entry : entries_) rows.emplace_back(*entry.label, entry.probability, 1);
    return rows;
}

// The node lists only borrow pointers from `results`, which outlives them here. Nodes below the
// third level appear in no table.
RecordingTables recordingTables(const FileResults& results, std::size_t callCount) {
    std::vector<const FileResultItem*> genusNodes;
    std::vector<const FileResultItem*> speciesNodes;
    std::vector<const FileResultItem*> speciesOnlyNodes;
    for (const FileResultItemPtr& node : results.itemResults) {
        genusNodes.push_back(node.get());
        for (const FileResultItemPtr& child : node->children) {
            speciesNodes.push_back(child.get());
            for (const FileResultItemPtr& grandchild : child->children) {
                speciesOnlyNodes.push_back(grandchild.get());
            }
        }
    }
    return RecordingTables{rowsOf(genusNodes, callCount), rowsOf(speciesNodes, callCount),
                           rowsOf(speciesOnlyNodes, callCount)};
}

std::string formatSummaryProbability(double probability, std::string_view decimalSeparator) {
    // Rounded on the exact binary value, exact halves to even (0.125 → "0.12").
    std::string text = fmt::format("{:.2f}", probability);
    const auto point = text.find('.');
    // 0.5 goes from "0.50" to "0.5", and 1.0 from "1.00" over "1." to "1". The separator is put in
    // last because the trimming looks for a point.
    if (point != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') {
            text.pop_back();
        } else {
            text.replace(point, 1, decimalSeparator);
        }
    }
    // A small negative value gets here: -0.001 prints as "-0.00" and is trimmed to "-0".
    if (text == "-0")
        text = "0";
    return text;
}

std::string summaryLine(std::span<const ResultItem> summaryRows,
                        std::string_view decimalSeparator) {
    std::string line;
    for (const ResultItem& row : summaryRows) {
        // The first row is always shown; later ones only when they are confident.
        if (line.size() > 1) {
            // Skips the row but goes on, so rows of 0.5, 0.7 and 0.9 show the first and the third.
            if (row.probability < 0.8)
                continue;
            line += "; ";
        }
        line += fmt::format("{} {} ({})", row.result,
                            formatSummaryProbability(row.probability, decimalSeparator), row.count);
    }
    return line;
}

}  // namespace noctivox
