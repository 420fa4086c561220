#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace noctivox {

/// Labels with a fixed meaning in the result tree.
inline constexpr std::string_view kSpecLabel = "Spec";
inline constexpr std::string_view kStoerungLabel = "Stoerung";

/// One node of a recording's result tree: a label and the calls recorded under it.
///
/// Shared (std::shared_ptr) between the list that holds it and every reader. Two nodes are equal
/// when their labels are equal. Invariant kept by FileResults::addResult: `count` equals the
/// number of `probabilities` and of `indices`, and probability k belongs to the k-th smallest
/// index (calls are recorded in ascending position).
class FileResultItem {
  public:
    FileResultItem() = default;
    explicit FileResultItem(std::string label) : result(std::move(label)) {}

    /// The label: a genus or group, a species or sub-group, or "Spec".
    std::string result;
    /// The probability of every call recorded under this label, in recording order.
    std::vector<double> probabilities;
    /// Positions of those calls in the recording's parameter rows, ascending, each once (a
    /// sorted list: a recording may bring a hundred thousand calls, ten times the memory in a
    /// tree of its own per position).
    std::vector<int> indices;
    /// Number of calls recorded under this label.
    int count = 0;
    /// The next finer level (species or sub-groups); attached by the pipelines.
    std::vector<std::shared_ptr<FileResultItem>> children;
    /// Always empty: no operation sets it (a weak link, so that it can never form a cycle).
    std::weak_ptr<FileResultItem> parent;

    /// How strongly the node's calls back its label, in 0 … 1, counting only the probabilities
    /// of at least `threshold` (all of them, averaged, when `threshold` is exactly 0).
    double aggregateProbability(double threshold) const;

    friend bool operator==(const FileResultItem& a, const FileResultItem& b) {
        return a.result == b.result;
    }
};

using FileResultItemPtr = std::shared_ptr<FileResultItem>;

/// One summary or table row. `id` is newly generated for every row (unique within the process,
/// also across threads); equality and hashing use all four fields.
struct ResultItem {
    using Id = std::uint64_t;

    /// A row with a fresh id.
    ResultItem(std::string label, double probabilityValue, int countValue);

    Id id;
    std::string result;
    double probability;
    int count;

    friend bool operator==(const ResultItem&, const ResultItem&) = default;
};

/// Final (summary) thresholds: label → aggregate probability a summary row must exceed.
using ThresholdMap = std::map<std::string, double, std::less<>>;

/// The results of one classification level for one recording (a value type; the nodes it holds
/// are shared).
struct FileResults {
    /// One node per label, in the order the labels first occurred.
    std::vector<FileResultItemPtr> itemResults;
    /// Number of calls recorded, "Spec" included.
    int overallCount = 0;
    /// Lower bound of the probabilities that count towards a node's aggregate probability.
    double probabilityThreshold = 0.1;
    /// The count a node must exceed to take part in the ranking.
    int countThreshold = 2;

    /// Records the call at `position` with probability `probability` under `label`. Below
    /// `threshold` (strictly) the call goes under "Spec" when `useSpec` is true and is not
    /// recorded at all otherwise. Gives the label used, or an empty text when nothing was
    /// recorded. A negative position counts the call without storing an index.
    std::string addResult(std::string_view label, int position, bool useSpec, double probability,
                          double threshold);

    /// The nodes of `items` that take part in the ranking (count filter), highest aggregate
    /// probability first; ties come in the reverse of their order in `items`.
    std::vector<FileResultItemPtr> rankItems(const std::vector<FileResultItemPtr>& items,
                                             int overallCount) const;

    /// The recording's summary rows under the final thresholds (0.6 for a label without one),
    /// with or without the species level. Leaves this object and its nodes unchanged.
    std::vector<ResultItem> summaryRows(const ThresholdMap& finalThresholds,
                                        bool withSpecies) const;
};

/// The limit a summary row of `label` must exceed: its final threshold or the built-in 0.6.
double finalThresholdFor(const ThresholdMap& finalThresholds, std::string_view label);

/// The one copy of `label` that the process keeps, for per-call tables that refer to a label
/// instead of holding a text each: a recording may bring a hundred thousand calls, and the
/// models give only a few dozen labels. The text stays where it is until the process ends.
/// Thread-safe.
const std::string* internedLabel(std::string_view label);

}  // namespace noctivox

template <>
struct std::hash<noctivox::FileResultItem> {
    std::size_t operator()(const noctivox::FileResultItem& item) const noexcept {
        return std::hash<std::string>{}(item.result);
    }
};

template <>
struct std::hash<noctivox::ResultItem> {
    std::size_t operator()(const noctivox::ResultItem& row) const noexcept;
};
