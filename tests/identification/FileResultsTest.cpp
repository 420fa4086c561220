#include "identification/FileResults.h"

#include <gtest/gtest.h>

#include <cmath>
#include <unordered_set>

#include "TestModels.h"

namespace noctivox {
namespace {

using testing::DiagnosticCapture;

FileResultItemPtr node(std::string label, std::vector<double> probabilities,
                       std::vector<FileResultItemPtr> children = {}) {
    auto item = std::make_shared<FileResultItem>(std::move(label));
    item->probabilities = std::move(probabilities);
    item->count = static_cast<int>(item->probabilities.size());
    for (int i = 0; i < item->count; ++i) item->indices.push_back(i);
    item->children = std::move(children);
    return item;
}

FileResults resultsOf(std::vector<FileResultItemPtr> items) {
    FileResults results;
    for (const auto& item : items) results.overallCount += item->count;
    results.itemResults = std::move(items);
    return results;
}

std::vector<std::string> labelsOf(const std::vector<FileResultItemPtr>& items) {
    std::vector<std::string> labels;
    for (const auto& item : items) labels.push_back(item->result);
    return labels;
}

std::vector<std::string> labelsOf(const std::vector<ResultItem>& rows) {
    std::vector<std::string> labels;
    for (const auto& row : rows) labels.push_back(row.result);
    return labels;
}

TEST(FileResultsTest, AddResultBelowThresholdRecordsSpecOnlyWhenAllowed) {
    FileResults results;
    EXPECT_EQ(results.addResult("Myotis", 0, false, 0.3, 0.5), "");
    EXPECT_TRUE(results.itemResults.empty());
    EXPECT_EQ(results.overallCount, 0);

    EXPECT_EQ(results.addResult("Myotis", 0, true, 0.3, 0.5), "Spec");
    ASSERT_EQ(results.itemResults.size(), 1u);
    EXPECT_EQ(results.itemResults[0]->result, "Spec");
    EXPECT_EQ(results.itemResults[0]->probabilities, std::vector<double>{0.3});
    EXPECT_EQ(results.overallCount, 1);

    // Equal to the threshold is accepted under the own label.
    EXPECT_EQ(results.addResult("Myotis", 1, false, 0.5, 0.5), "Myotis");
    EXPECT_EQ(results.itemResults.size(), 2u);
}

TEST(FileResultsTest, AddResultGathersOneNodePerLabelInFirstOccurrenceOrder) {
    FileResults results;
    results.addResult("Myotis", 0, true, 0.9, 0.0);
    results.addResult("Pipistrellus", 1, true, 0.8, 0.0);
    results.addResult("Myotis", 2, true, 0.7, 0.0);
    results.addResult("Myotis", -1, true, 0.6, 0.0);  // counted, no index
    ASSERT_EQ(labelsOf(results.itemResults), (std::vector<std::string>{"Myotis", "Pipistrellus"}));
    const FileResultItem& myotis = *results.itemResults[0];
    EXPECT_EQ(myotis.count, 3);
    EXPECT_EQ(myotis.probabilities, (std::vector<double>{0.9, 0.7, 0.6}));
    EXPECT_EQ(myotis.indices, (std::vector<int>{0, 2}));
    EXPECT_TRUE(myotis.children.empty());
    EXPECT_TRUE(myotis.parent.expired());
    EXPECT_EQ(results.overallCount, 4);

    // A position out of order goes to its place, one already held is not held twice.
    results.addResult("Myotis", 1, true, 0.5, 0.0);
    results.addResult("Myotis", 2, true, 0.5, 0.0);
    results.addResult("Myotis", 5, true, 0.5, 0.0);
    results.addResult("Myotis", 0, true, 0.5, 0.0);
    EXPECT_EQ(myotis.indices, (std::vector<int>{0, 1, 2, 5}));
    EXPECT_EQ(myotis.count, 7);
}

TEST(FileResultsTest, AggregateProbability) {
    struct Case {
        std::vector<double> probabilities;
        double threshold;
        double expected;
    };
    const std::vector<Case> cases = {
        {{0.9}, 0.1, 0.7361},
        {{0.9, 0.8, 0.05}, 0.1, 0.7708},
        {{0.05, 0.08}, 0.1, 0.0},
        {{1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0}, 0.1, 1.0},
        {{0.6, 0.7}, 0.0, 0.65},
        {{0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9}, 0.1, 1.0},  // capped at 1
        {{0.5, 0.6}, 0.95, 0.0},
        {{}, 0.1, 0.0},
    };
    for (const Case& c : cases) {
        const FileResultItemPtr item = node("X", c.probabilities);
        EXPECT_NEAR(item->aggregateProbability(c.threshold), c.expected, 5e-5)
            << ::testing::PrintToString(c.probabilities) << " t=" << c.threshold;
    }
    // Exactly as the formula: the square root of log10(n + 3) times the mean of those >= t.
    EXPECT_EQ(node("X", {0.9})->aggregateProbability(0.1), std::sqrt(std::log10(4.0) * 0.9 / 1));
    // The t = 0 mean divides by the count, not by the stored probabilities.
    FileResultItemPtr odd = node("X", {0.6, 0.7});
    odd->count = 4;
    EXPECT_DOUBLE_EQ(odd->aggregateProbability(0.0), 0.325);
}

TEST(FileResultsTest, RankItemsCountFilter) {
    FileResults results;  // countThreshold 2
    const auto a = node("A", {0.9});
    const auto b = node("B", {0.9, 0.9});
    const auto c = node("C", {0.8, 0.8, 0.8});

    // Fewer than 4 calls: no filter, whatever the counts.
    EXPECT_EQ(results.rankItems({a, c}, 3).size(), 2u);
    // No node above c = 2: everybody takes part.
    EXPECT_EQ(results.rankItems({a, b, b}, 10).size(), 3u);
    // Otherwise only nodes with count > 2.
    EXPECT_EQ(labelsOf(results.rankItems({a, b, c}, 6)), std::vector<std::string>{"C"});
    // c = 0 disables the filter.
    results.countThreshold = 0;
    EXPECT_EQ(results.rankItems({a, b, c}, 6).size(), 3u);
}

TEST(FileResultsTest, RankItemsOrdersByAggregateWithTiesReversed) {
    FileResults results;
    const auto low = node("Low", {0.3});
    const auto first = node("First", {0.9});
    const auto second = node("Second", {0.9});
    const auto high = node("High", {1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0});
    EXPECT_EQ(labelsOf(results.rankItems({low, first, second, high}, 3)),
              (std::vector<std::string>{"High", "Second", "First", "Low"}));
}

TEST(FileResultsTest, SummaryDropsSpecAndStoerungOnlyAboveTheCountThreshold) {
    // N = 10 > c: "Stoerung" (4) and "Spec" (1) leave and N becomes 5, so the count filter
    // still applies and keeps "Myotis" alone.
    FileResults many = resultsOf({node("Stoerung", {0.9, 0.9, 0.9, 0.9}), node("Spec", {0.9}),
                                  node("Myotis", {0.9, 0.9, 0.9}), node("Plecotus", {0.95}),
                                  node("Hypsugo", {0.95})});
    EXPECT_EQ(labelsOf(many.summaryRows({}, false)), std::vector<std::string>{"Myotis"});

    // The removed counts leave N: with c = 1, N = 10 falls to 3, below 4, so no count filter
    // applies and the single "Plecotus" call stays beside "Myotis".
    FileResults mostlyNoise =
        resultsOf({node("Stoerung", {0.9, 0.9, 0.9, 0.9}), node("Spec", {0.9, 0.9, 0.9}),
                   node("Myotis", {0.9, 0.9}), node("Plecotus", {0.95})});
    mostlyNoise.countThreshold = 1;
    EXPECT_EQ(labelsOf(mostlyNoise.summaryRows({}, false)),
              (std::vector<std::string>{"Myotis", "Plecotus"}));

    // N = 2 is not above c = 2: both stay and take part.
    FileResults two = resultsOf({node("Stoerung", {0.9}), node("Spec", {0.95})});
    EXPECT_EQ(labelsOf(two.summaryRows({}, false)), (std::vector<std::string>{"Spec", "Stoerung"}));
}

TEST(FileResultsTest, SummaryWithoutSpeciesUsesFinalThresholds) {
    DiagnosticCapture diagnostics;
    FileResults results = resultsOf({node("Myotis", {0.9}), node("Nyctaloid", {0.5})});
    // 0.7361 and 0.5477: Nyctaloid misses the built-in 0.6 limit.
    std::vector<ResultItem> rows = results.summaryRows({}, false);
    ASSERT_EQ(labelsOf(rows), std::vector<std::string>{"Myotis"});
    EXPECT_NEAR(rows[0].probability, 0.7361, 5e-5);
    EXPECT_EQ(rows[0].count, 1);
    EXPECT_EQ(diagnostics.count("We should add spec here as well?"), 1u);

    // A stored final threshold replaces 0.6; the comparison is strict.
    const double myotis = results.itemResults[0]->aggregateProbability(0.1);
    EXPECT_EQ(labelsOf(results.summaryRows({{"Myotis", myotis}, {"Nyctaloid", 0.5}}, false)),
              std::vector<std::string>{"Nyctaloid"});
}

TEST(FileResultsTest, SummaryWithSpeciesShowsTheFinestPassingLevel) {
    DiagnosticCapture diagnostics;
    const double pass = 0.95;
    const double fail = 0.2;

    // Both species below their limits, the group passes: one group row.
    FileResults groupOnly = resultsOf(
        {node("Myotis", {pass, pass}, {node("nattereri", {fail}), node("myotis", {fail})})});
    EXPECT_EQ(labelsOf(groupOnly.summaryRows({}, true)), std::vector<std::string>{"Myotis"});

    // One species passes: the species row replaces the group row.
    FileResults oneSpecies = resultsOf(
        {node("Myotis", {pass, pass}, {node("nattereri", {pass}), node("myotis", {fail})})});
    EXPECT_EQ(labelsOf(oneSpecies.summaryRows({}, true)), std::vector<std::string>{"nattereri"});

    // A passing grandchild replaces its sub-group; a sub-group without a passing grandchild
    // stands for itself.
    FileResults deep = resultsOf(
        {node("Myotis", {pass, pass, pass},
              {node("medium", {pass, pass}, {node("bart", {pass, pass}), node("alcathoe", {fail})}),
               node("nattereri", {pass}, {node("other", {fail})})})});
    EXPECT_EQ(labelsOf(deep.summaryRows({}, true)),
              (std::vector<std::string>{"bart", "nattereri"}));
    EXPECT_EQ(diagnostics.count("We should add spec?"), 0u);

    // Nothing passes at any level: no row and the diagnostic.
    FileResults nothing = resultsOf({node("Myotis", {fail}, {node("nattereri", {fail})})});
    EXPECT_TRUE(nothing.summaryRows({}, true).empty());
    EXPECT_EQ(diagnostics.count("We should add spec?"), 1u);
}

TEST(FileResultsTest, SummarySortsByProbabilityThenCount) {
    FileResults results = resultsOf({node("A", {0.9}), node("B", {0.9}), node("C", {0.05, 0.9}),
                                     node("D", {1.0, 1.0, 1.0, 1.0})});
    // A and B: 0.7361 (count 1); C: 0.7361 too (only 0.9 counts) but count 2.
    results.countThreshold = 0;
    const std::vector<ResultItem> rows = results.summaryRows({}, false);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].result, "D");
    EXPECT_EQ(rows[1].result, "C");
    // Equal in both keys: the ranking order (reverse list order for equal aggregates) stays.
    EXPECT_EQ(rows[2].result, "B");
    EXPECT_EQ(rows[3].result, "A");

    EXPECT_TRUE(FileResults{}.summaryRows({}, true).empty());
}

TEST(FileResultsTest, SummaryLeavesTheTreeUnchanged) {
    FileResults results = resultsOf({node("Stoerung", {0.9, 0.9, 0.9}), node("Spec", {0.9}),
                                     node("Myotis", {0.9, 0.9, 0.9}, {node("nattereri", {0.9})})});
    const std::vector<FileResultItemPtr> before = results.itemResults;
    results.summaryRows({}, true);
    EXPECT_EQ(results.itemResults, before);  // the same nodes, in the same order
    EXPECT_EQ(results.overallCount, 7);
    EXPECT_EQ(results.itemResults[2]->children.size(), 1u);
}

TEST(FileResultsTest, ResultItemIdsAreUniqueAndPartOfEquality) {
    const ResultItem a("Myotis", 0.9, 3);
    const ResultItem b("Myotis", 0.9, 3);
    EXPECT_NE(a.id, b.id);
    EXPECT_NE(a, b);
    EXPECT_EQ(a, a);
    std::unordered_set<ResultItem> set{a, b, a};
    EXPECT_EQ(set.size(), 2u);

    EXPECT_EQ(FileResultItem("Myotis"), FileResultItem("Myotis"));
    EXPECT_EQ(std::hash<FileResultItem>{}(*node("Myotis", {0.2})),
              std::hash<FileResultItem>{}(FileResultItem("Myotis")));
}

}  // namespace
}  // namespace noctivox
