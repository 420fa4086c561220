#include "identification/RecordingTables.h"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace noctivox {

namespace {

// A call's label (that of the node holding it, which outlives the entry) and probability; no
// label where no node holds the call. Small: a recording may have a hundred thousand calls.
struct Entry {
    const std::string* label = nullptr;
    double probability = 0.0;
};

/// Call index → (label, probability) over `nodes`; a later node replaces an earlier entry.
void fillEntries(const std::vector<const FileResultItem*>& nodes, std::vector<Entry>& entries) {
    for (const FileResultItem* node : nodes) {
        // Probability k belongs to the k-th smallest index (calls are recorded in order).
        std::size_t k = 0;
        for (int index : node->indices) {
            const double probability =
                k < node->probabilities.size() ? node->probabilities[k] : 0.0;
            ++k;
            if (index < 0 || static_cast<std::size_t>(index) >= entries.size())
                continue;
            entries[index] = Entry{&node->result, probability};
        }
    }
}

// The table of one level, made from its nodes alone: one level's entries at a time.
ResultTable rowsOf(const std::vector<const FileResultItem*>& nodes, std::size_t callCount) {
    std::vector<Entry> entries(callCount);
    fillEntries(nodes, entries);
    ResultTable table;
    table.reserve(entries.size());
    for (const Entry& entry : entries) {
        if (entry.label != nullptr) {
            table.push_back(*entry.label, entry.probability);
        } else {
            table.push_back(kNoResultLabel, 0.0);
        }
    }
    return table;
}

}  // namespace

ResultTable::Cell ResultTable::operator[](std::size_t index) const {
    const Entry& entry = entries_[index];
    return Cell{*entry.label, entry.probability};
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
    if (point != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') {
            text.pop_back();
        } else {
            text.replace(point, 1, decimalSeparator);
        }
    }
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
