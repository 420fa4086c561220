/*
 * Checks the species table that drives the synthesis, both its contents and its parser. The first
 * test walks from the labels to the rows and back, so that each leaf label has usable rows and
 * each row can be reached. The second parses the table file again and compares it with the
 * compiled-in one, and the last feeds the parser tables with a single defect and checks the
 * message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "synthesis/SpeciesTable.h"
#include "synthesis/SynthesisLabels.h"

namespace noctivox::synthesis {
namespace {

TEST(SpeciesTable, BuiltInTableCoversEveryLeafLabelAndSituation) {
    const SpeciesTable& table = SpeciesTable::builtIn();
    ASSERT_FALSE(table.rows().empty());
    for (const SynthesisLabel& label : synthesisLabels()) {
        if (label.isGroup)
            continue;
        const auto species = table.speciesOf(label.name);
        ASSERT_FALSE(species.empty()) << label.name;
        // Disturbances do not depend on the situation, so their rows use Any, while each bat
        // species needs rows for all three real situations.
        const bool disturbance = label.name == "Stoerung";
        const std::vector<Situation> situations =
            disturbance
                ? std::vector<Situation>{Situation::Any}
                : std::vector<Situation>{Situation::Open, Situation::Edge, Situation::Clutter};
        for (const std::string& name : species) {
            for (const Situation situation : situations) {
                const auto rows = table.rowsFor(label.name, name, situation);
                ASSERT_FALSE(rows.empty()) << name << " " << situationName(situation);
                double shares = 0.0;
                for (const CallTypeRow* row : rows) {
                    shares += row->share;
                    // The sequence belongs to the species and situation as a whole, so all rows
                    // returned together must agree on it.
                    EXPECT_EQ(row->sequence, rows.front()->sequence) << name;
                    // Compares two truth values: Any must appear on disturbance rows and must not
                    // appear on bat rows.
                    EXPECT_EQ(row->situation == Situation::Any, disturbance) << name;
                }
                // A disturbance kind is one of several; bat call types share their calls.
                if (!disturbance) {
                    // The shares divide one species' calls in one situation among its call types,
                    // for example 0.6 and 0.4, so they must add up to 1.
                    EXPECT_NEAR(shares, 1.0, 1e-9) << name;
                }
                // A single sequence has one call type to repeat, and an alternating one needs
                // exactly two to switch between.
                if (rows.front()->sequence == CallSequence::Single) {
                    EXPECT_EQ(rows.size(), 1u);
                }
                if (rows.front()->sequence == CallSequence::Alternate) {
                    EXPECT_EQ(rows.size(), 2u);
                }
            }
        }
    }
    // Disturbance kinds are listed as separate species, so their shares add up to 1 only over the
    // whole table and not within the loop above.
    double kindShares = 0.0;
    for (const CallTypeRow& row : table.rows()) {
        // No row under a label that the generator would never reach.
        const SynthesisLabel* label = findSynthesisLabel(row.label);
        // Must stop on null, because the next line reads through the pointer.
        ASSERT_NE(label, nullptr) << row.label;
        EXPECT_FALSE(label->isGroup) << row.label;
        if (row.label == "Stoerung")
            kindShares += row.share;
        // Values chosen for this project are marked; a row without a source is all chosen.
        if (row.sources == "-") {
            for (const char* group : {"fstart", "fend", "fpeak", "dur", "ipi"}) {
                EXPECT_NE(row.estimated.find(group), std::string::npos) << row.species;
            }
        }
        // A row with published sources also has to name at least one estimated value.
        EXPECT_FALSE(row.estimated.empty()) << row.species;
    }
    EXPECT_NEAR(kindShares, 1.0, 1e-9);
}

TEST(SpeciesTable, CompiledTableIsTheFileInTheSourceTree) {
    // The path is a macro that has to be defined when the test is compiled.
    std::ifstream in(NOCTIVOX_SPECIES_TABLE_PATH, std::ios::binary);
    ASSERT_TRUE(in) << NOCTIVOX_SPECIES_TABLE_PATH;
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    const auto parsed = SpeciesTable::parse(text.str(), error);
    ASSERT_TRUE(parsed.has_value()) << error;
    // Checked first because the loop uses one index for both tables.
    ASSERT_EQ(parsed->rows().size(), SpeciesTable::builtIn().rows().size());
    for (std::size_t i = 0; i < parsed->rows().size(); ++i) {
        EXPECT_EQ(parsed->rows()[i].species, SpeciesTable::builtIn().rows()[i].species);
        EXPECT_EQ(parsed->rows()[i].peakKHz.max, SpeciesTable::builtIn().rows()[i].peakKHz.max);
    }
}

// Builds a copy of a table row in which the cell under the named column has a new value. The
// header supplies the position, so it needs at least as many cells as the row. An unknown column
// name returns the row unchanged.
std::string replaceCell(const std::string& header, const std::string& row,
                        const std::string& column, const std::string& value) {
    // An empty cell between two tabs is kept, which keeps the later columns in place.
    auto split = [](const std::string& line) {
        std::vector<std::string> cells;
        std::stringstream stream(line);
        std::string cell;
        while (std::getline(stream, cell, '\t')) cells.push_back(cell);
        return cells;
    };
    const auto names = split(header);
    auto cells = split(row);
    std::string result;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0)
            result += '\t';
        result += names[i] == column ? value : cells[i];
    }
    return result;
}

TEST(SpeciesTable, RefusesBrokenTablesNamingTheLine) {
    const std::string header =
        "label\tspecies\tsituation\tcall\tshare\tsequence\tshape\tfstart_min\tfstart_max\t"
        "fend_min\tfend_max\tfpeak_min\tfpeak_max\tdur_min\tdur_max\tipi_min\tipi_max\thead_min\t"
        "head_max\ttail_min\ttail_max\tcurve_min\tcurve_max\tharmonic\tharmonic_db\tlevel_db\t"
        "rhythm\testimated\tsources\tnotes";
    // A valid row to start from. It is parsed unchanged first, so that the refusals below can only
    // come from the cell that was replaced.
    const std::string row =
        "myotis\tMyotis myotis\tclutter\tfm short\t1\tsingle\tFM\t90\t120\t17\t32\t35\t45\t2.5\t"
        "3.5\t50\t83\t1\t1\t0\t0\t1.5\t2.2\t2\t-20\t0\tregular\tfpeak\tkey\tnote";
    std::string error;
    ASSERT_TRUE(SpeciesTable::parse(header + "\n" + row + "\n", error).has_value()) << error;

    struct Case {
        std::string column;
        std::string value;
        std::string expected;
    };
    // Several values are wrong only in combination with the rest of the row: a dur_min of 5
    // exceeds its dur_max of 3.5, and a head_min of 0.5 conflicts with the FM shape, whose head
    // here is 1.
    const Case cases[] = {
        {"fpeak_min", "forty", "not a number"},
        {"fpeak_min", "", "not a number"},
        {"dur_min", "5", "dur_min is above dur_max"},
        {"shape", "FM-CF", "unknown"},
        {"situation", "forest", "unknown"},
        {"situation", "any", "needs a situation"},
        {"head_min", "0.5", "all head"},
        {"curve_min", "0.5", "curve"},
        {"share", "0", "share"},
        {"ipi_min", "0", "ipi"},
        {"label", "", "must not be empty"},
    };
    for (const Case& c : cases) {
        error.clear();
        const std::string text =
            header + "\n" + row + "\n" + replaceCell(header, row, c.column, c.value) + "\n";
        EXPECT_FALSE(SpeciesTable::parse(text, error).has_value()) << c.column << "=" << c.value;
        EXPECT_NE(error.find("line 3"), std::string::npos) << error;
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
    error.clear();
    // Cutting the header at its last tab removes the "notes" column, and the message has to name
    // it.
    EXPECT_FALSE(SpeciesTable::parse(header.substr(0, header.rfind('\t')) + "\n" + row, error));
    EXPECT_NE(error.find("missing column \"notes\""), std::string::npos) << error;
    // Text without even a header is refused, not taken as an empty table.
    EXPECT_FALSE(SpeciesTable::parse("", error));
}

}  // namespace
}  // namespace noctivox::synthesis
