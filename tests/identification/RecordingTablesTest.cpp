/*
 * Builds small classification trees by hand and checks the three tables with one row per call that
 * recordingTables lays out from them, then the text made from summary rows. A tree is a
 * FileResults whose nodes carry call numbers and probabilities, and one level hangs below another
 * through a node's children. Table checks go through expectCells and cellsOf, which also hold the
 * table's two ways of reading a row against each other. The summary tests need no tree: they go
 * from label, probability and count straight to text.
 */
#include "identification/RecordingTables.h"

#include <gtest/gtest.h>

#include <set>

namespace noctivox {
namespace {

struct Cell {
    std::string result;
    double probability;
};

// Reads the table by index and again through items(), and returns the indexed reading. Differences
// between the two are non-fatal failures, so the caller still gets cells to compare.
std::vector<Cell> cellsOf(const ResultTable& table) {
    std::vector<Cell> cells;
    for (std::size_t i = 0; i < table.size(); ++i) cells.push_back({table[i].result, table[i].probability});
    // The window's rows say the same.
    const std::vector<ResultItem> items = table.items();
    EXPECT_EQ(items.size(), cells.size());
    // Bounded by both sizes because the size check above does not stop the function: after a
    // mismatch the loop must not run past the shorter list.
    for (std::size_t i = 0; i < items.size() && i < cells.size(); ++i) {
        EXPECT_EQ(items[i].count, 1);
        EXPECT_EQ(items[i].result, cells[i].result);
        EXPECT_EQ(items[i].probability, cells[i].probability);
    }
    return cells;
}

// ASSERT_EQ leaves only this helper, not the calling test, and guards the indexing of `expected`.
// Probabilities are compared exactly, so a table that rounded them would fail.
void expectCells(const ResultTable& table, const std::vector<Cell>& expected) {
    const std::vector<Cell> cells = cellsOf(table);
    ASSERT_EQ(cells.size(), expected.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
        EXPECT_EQ(cells[i].result, expected[i].result) << "row " << i;
        EXPECT_EQ(cells[i].probability, expected[i].probability) << "row " << i;
    }
}

TEST(RecordingTablesTest, OneRowPerCallAtEveryLevel) {
    // Calls 0..5: 0, 2, 3 Myotis; 1, 5 Pipistrellus; call 4 skipped by the genus stage.
    FileResults results;
    results.addResult("Myotis", 0, true, 0.91, 0.0);
    results.addResult("Pipistrellus", 1, true, 0.81, 0.0);
    results.addResult("Myotis", 2, true, 0.92, 0.0);
    results.addResult("Myotis", 3, true, 0.93, 0.0);
    results.addResult("Pipistrellus", 5, true, 0.85, 0.0);

    FileResults myotisLevel;
    myotisLevel.addResult("medium", 0, false, 0.71, 0.0);
    myotisLevel.addResult("nattereri", 3, false, 0.73, 0.0);
    FileResults mediumLevel;
    mediumLevel.addResult("bart", 0, false, 0.61, 0.0);
    myotisLevel.itemResults[0]->children = mediumLevel.itemResults;
    results.itemResults[0]->children = myotisLevel.itemResults;

    // Six calls are asked for while the tree names five: call 4 is in no node and must still get
    // its placeholder row. Row i belongs to call i, so later rows keep their place.
    const RecordingTables tables = recordingTables(results, 6);
    expectCells(tables.genus, {{"Myotis", 0.91},
                               {"Pipistrellus", 0.81},
                               {"Myotis", 0.92},
                               {"Myotis", 0.93},
                               {"---", 0.0},
                               {"Pipistrellus", 0.85}});
    // Call 2 is Myotis but has no node below it, so its species row stays empty just like those of
    // the Pipistrellus calls 1 and 5.
    expectCells(tables.species, {{"medium", 0.71},
                                 {"---", 0.0},
                                 {"---", 0.0},
                                 {"nattereri", 0.73},
                                 {"---", 0.0},
                                 {"---", 0.0}});
    expectCells(
        tables.speciesOnly,
        {{"bart", 0.61}, {"---", 0.0}, {"---", 0.0}, {"---", 0.0}, {"---", 0.0}, {"---", 0.0}});

    // Three tables of six rows give 18 ids only if none repeats within a table or between two,
    // placeholder rows included.
    std::set<ResultItem::Id> ids;
    for (const auto* list : {&tables.genus, &tables.species, &tables.speciesOnly}) {
        for (const ResultItem& row : list->items()) ids.insert(row.id);
    }
    EXPECT_EQ(ids.size(), 18u);
}

TEST(RecordingTablesTest, ALaterNodeHoldingTheSameCallWins) {
    // Two sub-groups of different groups cannot share calls in a real run, but a tree built by
    // hand can: the later one is shown.
    FileResults results;
    results.addResult("Myotis", 0, true, 0.9, 0.0);
    results.addResult("Nyctaloid", 1, true, 0.8, 0.0);
    // Built without addResult, so count, indices and probabilities must be kept in step by hand:
    // one call, one index, one probability.
    auto first = std::make_shared<FileResultItem>("nattereri");
    first->probabilities = {0.5};
    first->indices = {0};
    first->count = 1;
    auto second = std::make_shared<FileResultItem>("noctula");
    second->probabilities = {0.6};
    second->indices = {0};
    second->count = 1;
    results.itemResults[0]->children = {first};
    results.itemResults[1]->children = {second};
    expectCells(recordingTables(results, 2).species, {{"noctula", 0.6}, {"---", 0.0}});
}

TEST(RecordingTablesTest, EmptyTreeGivesPlaceholderRows) {
    const RecordingTables tables = recordingTables(FileResults{}, 2);
    expectCells(tables.genus, {{"---", 0.0}, {"---", 0.0}});
    // With no calls there is no row at all, not even a placeholder.
    EXPECT_TRUE(recordingTables(FileResults{}, 0).genus.empty());
}

TEST(RecordingTablesTest, SummaryProbabilityFormat) {
    // At most two decimals, with trailing zeros dropped: 0.999 rounds to 1.00 and shows as "1".
    // 0.125 and 0.375 are exact in binary, hence true ties, and go to the even digit: 0.12 and
    // 0.38.
    const std::vector<std::pair<double, std::string>> cases = {
        {0.95, "0.95"},   {0.8, "0.8"},    {0.5, "0.5"},    {1.0, "1"},   {0.0, "0"},
        {0.7361, "0.74"}, {0.125, "0.12"}, {0.375, "0.38"}, {0.999, "1"}, {0.104, "0.1"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(formatSummaryProbability(value), text) << value;
    }
    // The separator is a text, not a character, as the Arabic one takes two bytes in UTF-8. When
    // no decimals remain, as for 1.0, it must vanish too.
    EXPECT_EQ(formatSummaryProbability(0.95, ","), "0,95");
    EXPECT_EQ(formatSummaryProbability(1.0, ","), "1");
    EXPECT_EQ(formatSummaryProbability(0.5, "\u066B"), "0\u066B5");  // Arabic decimal separator
}

TEST(RecordingTablesTest, SummaryLine) {
    const std::vector<ResultItem> rows = {
        {"Myotis", 0.95, 12}, {"Pipistrellus", 0.5, 2}, {"Nyctalus", 0.8, 3}};
    // The limit is inclusive: 0.8 stays, while the 0.5 between the two is left out without ending
    // the line.
    EXPECT_EQ(summaryLine(rows), "Myotis 0.95 (12); Nyctalus 0.8 (3)");
    EXPECT_EQ(summaryLine(rows, ","), "Myotis 0,95 (12); Nyctalus 0,8 (3)");

    // The 0.8 limit applies from the second row on.
    const std::vector<ResultItem> weak = {{"Plecotus", 0.3, 1}, {"Myotis", 0.79, 4}};
    EXPECT_EQ(summaryLine(weak), "Plecotus 0.3 (1)");
    EXPECT_EQ(summaryLine({}), "");
}

}  // namespace
}  // namespace noctivox
