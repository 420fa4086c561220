/*
 * Groups a file's calls by label and turns the groups into display rows. Calls enter through
 * addResult, which files each one under a top-level node and keeps the node's count, probabilities
 * and positions in step with the file's total. summaryRows later reads that tree without changing
 * it: it drops some nodes, has rankItems order the rest, and descends into children to pick the
 * level shown. Both filtering by limit and ranking rest on the same aggregate probability. Two
 * helpers stand beside this: a store of label texts with fixed addresses and a hash for rows.
 */
#include "identification/FileResults.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "settings/Diagnostics.h"
#include "settings/SettingsKeys.h"

namespace noctivox {

namespace {

// Ids start at 1. Relaxed order is enough, as the atomic increment alone makes them unique and no
// other data is published through the counter.
ResultItem::Id nextResultId() {
    // Rows are built on worker threads as well as on the user-interface thread.
    static std::atomic<ResultItem::Id> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The comparison is strict: an aggregate equal to the limit fails, so a node with aggregate 0 is
// not shown even under a limit of 0.
bool qualifies(const FileResultItem& node, double probabilityThreshold,
               const ThresholdMap& finalThresholds) {
    return node.aggregateProbability(probabilityThreshold) >
           finalThresholdFor(finalThresholds, node.result);
}

// The count covers all calls of the node, including those below the threshold that the aggregate
// left out.
ResultItem rowOf(const FileResultItem& node, double probabilityThreshold) {
    return ResultItem(node.result, node.aggregateProbability(probabilityThreshold), node.count);
}

}  // namespace

ResultItem::ResultItem(std::string label, double probabilityValue, int countValue)
    : id(nextResultId()),
      result(std::move(label)),
      probability(probabilityValue),
      count(countValue) {}

// Calls below the threshold are left out and do not pull the value down. For 0.9, 0.8 and 0.3 at
// threshold 0.5, sum is 1.7 and n is 2, giving sqrt(log10(5) * 0.85), about 0.77; at threshold 0
// the result is the mean, about 0.67.
double FileResultItem::aggregateProbability(double threshold) const {
    if (count <= 0)
        return 0.0;
    if (threshold == 0.0) {
        // The plain mean, summed in stored order and divided by the count.
        double sum = 0.0;
        for (double p : probabilities) sum += p;
        return sum / count;
    }
    double sum = 0.0;
    int n = 0;
    for (double p : probabilities) {
        if (p >= threshold) {
            sum += p;
            ++n;
        }
    }
    // Without this exit 0 / 0 would give NaN, which has no place in the descending sorts.
    if (n == 0)
        return 0.0;
    // log10(n + 3) is below 1 for fewer than 7 qualifying calls and above 1 for more, so that a
    // label backed by many confident calls reaches 1.
    const double s = std::sqrt(std::log10(n + 3.0) * sum / n);
    return s > 1.0 ? 1.0 : s;
}

// Returns the label the call was filed under, or an empty text when it was dropped; a dropped call
// leaves every count untouched. A probability equal to the threshold keeps its own label.
std::string FileResults::addResult(std::string_view label, int position, bool useSpec,
                                   double probability, double threshold) {
    std::string used(label);
    if (probability < threshold) {
        if (!useSpec)
            return {};
        used = kSpecLabel;
    }
    auto found = std::find_if(itemResults.begin(), itemResults.end(),
                              [&](const FileResultItemPtr& node) { return node->result == used; });
    FileResultItem* node = nullptr;
    if (found == itemResults.end()) {
        itemResults.push_back(std::make_shared<FileResultItem>(used));
        node = itemResults.back().get();
    } else {
        node = found->get();
    }
    node->count += 1;
    node->probabilities.push_back(probability);
    // A negative position still counts the call but records no index.
    if (position >= 0) {
        // Calls come in ascending position; one out of order still goes to its place.
        std::vector<int>& indices = node->indices;
        if (indices.empty() || indices.back() < position) {
            // Here back() is at least `position`, so lower_bound finds an element and `*at` may be
            // read. With 2, 5, 9 stored, 4 goes before 5, while a second 5 adds no index although
            // the count has risen.
            indices.push_back(position);
        } else if (const auto at = std::lower_bound(indices.begin(), indices.end(), position);
                   *at != position) {
            indices.insert(at, position);
        }
    }
    overallCount += 1;
    return used;
}

std::vector<FileResultItemPtr> FileResults::rankItems(const std::vector<FileResultItemPtr>& items,
                                                      int overall) const {
    std::vector<FileResultItemPtr> kept;
    const bool anyAbove = std::any_of(items.begin(), items.end(), [&](const FileResultItemPtr& n) {
        return n->count > countThreshold;
    });
    // The limit is strict: with countThreshold 2 and counts 5, 2 and 1, only the first node stays.
    // Below four calls overall nothing is filtered.
    if (overall >= 4 && countThreshold != 0 && anyAbove) {
        for (const FileResultItemPtr& node : items) {
            if (node->count > countThreshold)
                kept.push_back(node);
        }
    } else {
        // A count filter that would keep nothing keeps everything.
        kept = items;
    }
    // Equal aggregates come in the reverse of their list order: reverse first, then sort stably.
    std::reverse(kept.begin(), kept.end());
    std::vector<std::pair<double, FileResultItemPtr>> keyed;
    keyed.reserve(kept.size());
    for (FileResultItemPtr& node : kept) {
        // std::move is only a cast here; the pointer leaves `node` inside emplace_back, after the
        // aggregate has been read.
        keyed.emplace_back(node->aggregateProbability(probabilityThreshold), std::move(node));
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<FileResultItemPtr> ranked;
    ranked.reserve(keyed.size());
    for (auto& entry : keyed) ranked.push_back(std::move(entry.second));
    return ranked;
}

std::vector<ResultItem> FileResults::summaryRows(const ThresholdMap& finalThresholds,
                                                 bool withSpecies) const {
    // Filters a copy of the node list; the stored tree keeps every node.
    std::vector<FileResultItemPtr> items = itemResults;
    int overall = overallCount;
    // Both labels go only when the file has more calls than the count threshold. The reduced total
    // then steers rankItems: 5 calls with 2 removed leave 3, too few for its count filter.
    if (countThreshold < overall) {
        std::vector<FileResultItemPtr> remaining;
        for (const FileResultItemPtr& node : items) {
            if (node->result == kSpecLabel || node->result == kStoerungLabel) {
                overall -= node->count;
            } else {
                remaining.push_back(node);
            }
        }
        items = std::move(remaining);
    }
    const std::vector<FileResultItemPtr> ranked = rankItems(items, overall);

    std::vector<ResultItem> rows;
    const double t = probabilityThreshold;
    for (const FileResultItemPtr& node : ranked) {
        if (!withSpecies) {
            if (qualifies(*node, t, finalThresholds)) {
                rows.push_back(rowOf(*node, t));
            } else {
                diagnosticLine("We should add spec here as well?");
            }
            continue;
        }
        // A call group is shown at the finest level that passes its limit, and at a coarser
        // level only when no finer one did.
        bool nodeRepresented = false;
        // Siblings are judged separately, so one node can yield several rows. One passing child is
        // enough to suppress the node's own row, even if another child fails and appears nowhere.
        for (const FileResultItemPtr& child : node->children) {
            bool childRepresented = false;
            for (const FileResultItemPtr& grandchild : child->children) {
                if (qualifies(*grandchild, t, finalThresholds)) {
                    rows.push_back(rowOf(*grandchild, t));
                    childRepresented = true;
                }
            }
            if (!childRepresented && qualifies(*child, t, finalThresholds)) {
                rows.push_back(rowOf(*child, t));
                childRepresented = true;
            }
            nodeRepresented = nodeRepresented || childRepresented;
        }
        if (!nodeRepresented) {
            if (qualifies(*node, t, finalThresholds)) {
                rows.push_back(rowOf(*node, t));
            } else {
                diagnosticLine("We should add spec?");
            }
        }
    }
    // Rows from different levels carry their own aggregates, so the node ranking no longer orders
    // them. Full ties keep the ranking's order.
    std::stable_sort(rows.begin(), rows.end(), [](const ResultItem& a, const ResultItem& b) {
        if (a.probability != b.probability)
            return a.probability > b.probability;
        return a.count > b.count;
    });
    return rows;
}

double finalThresholdFor(const ThresholdMap& finalThresholds, std::string_view label) {
    auto found = finalThresholds.find(label);
    return found != finalThresholds.end() ? found->second : keys::kDefaultFinalThreshold;
}

// Equal texts give the same pointer, valid until static destruction. Entries are never removed, so
// the store grows with each distinct label.
const std::string* internedLabel(std::string_view label) {
    static std::mutex mutex;
    // A deque keeps its elements where they are as it grows.
    static std::deque<std::string> texts;
    static std::unordered_map<std::string_view, const std::string*> byText;
    // One lock spans lookup and insertion; otherwise two threads could both miss a label and store
    // it twice.
    std::lock_guard lock(mutex);
    if (const auto found = byText.find(label); found != byText.end())
        return found->second;
    const std::string& text = texts.emplace_back(label);
    // The key must view the stored copy, since the caller's text may be gone by the next lookup.
    byText.emplace(std::string_view(text), &text);
    return &text;
}

}  // namespace noctivox

// The id takes part, so rows with the same label, probability and count still normally hash apart.
std::size_t std::hash<noctivox::ResultItem>::operator()(
    const noctivox::ResultItem& row) const noexcept {
    std::size_t h = std::hash<noctivox::ResultItem::Id>{}(row.id);
    auto mix = [&h](std::size_t value) {
        h ^= value + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    };
    mix(std::hash<std::string>{}(row.result));
    mix(std::hash<double>{}(row.probability));
    mix(std::hash<int>{}(row.count));
    return h;
}
