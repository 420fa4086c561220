/*
 * Runs a recording's calls through the classic and the 2024 models and checks what each generation
 * reports. Rows of parameters go in with the settings and a model set, and each generation comes
 * out with its summary, its per-call tables, its discrimination column and its model errors. The
 * cases cover two generations that disagree on the same calls, a recording without calls, a folder
 * with a single model file, and settings changed between making an identifier and running it.
 * Expected labels are compared as whole lists, so the order and number of rows count as well as
 * their text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TestModels.h"
#include "identification/ClassifierModel.h"
#include "identification/RecordingIdentification.h"
#include "settings/MemorySettingsStore.h"

namespace noctivox {
namespace {

using testing::DiagnosticCapture;
using testing::TemporaryFolder;
using testing::testRow;

std::vector<std::string> labels(const ResultTable& table) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < table.size(); ++i) out.push_back(table[i].result);
    return out;
}

// A call without a species becomes "-", which keeps one entry per call, so positions still match
// the rows. The result tables spell a missing label "---" instead.
std::vector<std::string> discrLabels(const GenerationIdentification& identification) {
    std::vector<std::string> out;
    const DiscriminationColumn& column = identification.discrimination;
    for (std::size_t i = 0; i < column.size(); ++i)
        out.emplace_back(column.species(i).value_or("-"));
    return out;
}

class RecordingIdentificationTest : public testing::TrainedModelsTest {
  protected:
    /// Classic: Myotis myotis; 2024: Pipistrellus nathusii.
    static ParameterRow disputedRow() {
        // The two genus models are steered to different genera, and each genus has its species
        // model steered too. One row can thus tell which generation produced a result: "myotis"
        // comes from the classic models, "nathusii" from those of 2024.
        return testRow({{"GeneraWithBad", "Myotis"},
                        {"Myotis", "myotis"},
                        {"GeneraWithBad2024", "Pipistrellus"},
                        {"Pipistrellus2024", "nathusii"}});
    }

    // GoogleTest builds a new fixture for each test, so a value set in one test doesn't reach the
    // next.
    MemorySettingsStore settings;
};

TEST_F(RecordingIdentificationTest, BothGenerationsWithTheirTablesAndDiscrimination) {
    const std::vector<ParameterRow> rows = {
        disputedRow(), disputedRow(), testRow({{"GeneraWithBad", "Stoerung"},
                                               {"GeneraWithBad2024", "Stoerung"}})};
    const RecordingIdentification identification = identifyRecording(rows, settings, modelSet());
    EXPECT_EQ(identification.callCount, 3u);

    const GenerationIdentification& classic = identification.classic;
    // Three calls give one entry with count 2: the "Stoerung" call is left out of the summary
    // though it keeps its row in the tables. ASSERT ends the test here on a wrong size, before
    // index 0 is read.
    ASSERT_EQ(classic.summary.size(), 1u);
    EXPECT_EQ(classic.summary[0].result, "myotis");
    EXPECT_EQ(classic.summary[0].count, 2);
    EXPECT_EQ(labels(classic.tables.genus),
              (std::vector<std::string>{"Myotis", "Myotis", "Stoerung"}));
    EXPECT_EQ(labels(classic.tables.species), (std::vector<std::string>{"myotis", "myotis", "---"}));
    EXPECT_EQ(labels(classic.tables.speciesOnly), (std::vector<std::string>(3, "---")));
    // For the third call this column shows the genus-level label "Stoerung", where the species
    // table has "---".
    EXPECT_EQ(discrLabels(classic), (std::vector<std::string>{"myotis", "myotis", "Stoerung"}));
    ASSERT_EQ(classic.discrimination.size(), 3u);
    EXPECT_TRUE(classic.discrimination.probability(0));
    EXPECT_TRUE(classic.modelErrors.empty());
    EXPECT_FALSE(classic.genusModelFailed);

    const GenerationIdentification& modern = identification.modern;
    ASSERT_EQ(modern.summary.size(), 1u);
    EXPECT_EQ(modern.summary[0].result, "nathusii");
    EXPECT_EQ(labels(modern.tables.genus),
              (std::vector<std::string>{"Pipistrellus", "Pipistrellus", "Stoerung"}));
    EXPECT_EQ(discrLabels(modern), (std::vector<std::string>{"nathusii", "nathusii", "Stoerung"}));
}

TEST_F(RecordingIdentificationTest, NoRowsLoadNoModels) {
    // A folder that does not exist would make every load fail: no rows must not try.
    DiagnosticCapture diagnostics;
    const RecordingIdentification identification =
        identifyRecording({}, settings, ModelSet::load(models() / "nowhere"));
    EXPECT_EQ(identification.callCount, 0u);
    for (const GenerationIdentification* generation :
         {&identification.classic, &identification.modern}) {
        EXPECT_TRUE(generation->summary.empty());
        EXPECT_TRUE(generation->tables.genus.empty());
        EXPECT_TRUE(generation->discrimination.empty());
        EXPECT_TRUE(generation->modelErrors.empty());
        EXPECT_FALSE(generation->genusModelFailed);
    }
    EXPECT_TRUE(diagnostics.lines().empty());
}

TEST_F(RecordingIdentificationTest, AMissingGenusModelIsMarkedAndItsCallsShowNoLabel) {
    // Only the classic genus model is there: the 2024 generation classifies nothing, and says
    // why; its tables keep one "---" row per call for the tables that list every call.
    TemporaryFolder partial;
    std::filesystem::copy_file(ClassifierModel::modelFile(models(), "GeneraWithBad"),
                               ClassifierModel::modelFile(partial.path(), "GeneraWithBad"));
    DiagnosticCapture diagnostics;
    const RecordingIdentification identification =
        identifyRecording({disputedRow(), disputedRow()}, settings, ModelSet::load(partial.path()));

    EXPECT_FALSE(identification.classic.genusModelFailed);
    EXPECT_EQ(labels(identification.classic.tables.genus),
              (std::vector<std::string>{"Myotis", "Myotis"}));
    // Its species model is missing: named, but the genus level stands.
    ASSERT_EQ(identification.classic.modelErrors.size(), 1u);
    // rfind with start position 0 can match only at the beginning, so this checks that the message
    // starts with the model's name.
    EXPECT_EQ(identification.classic.modelErrors[0].rfind("Myotis: ", 0), 0u);

    const GenerationIdentification& modern = identification.modern;
    EXPECT_TRUE(modern.genusModelFailed);
    EXPECT_TRUE(modern.summary.empty());
    EXPECT_EQ(labels(modern.tables.genus), (std::vector<std::string>(2, "---")));
    EXPECT_EQ(discrLabels(modern), (std::vector<std::string>(2, "-")));
    // The folder lacks the 2024 species models as well, but only the genus model is reported,
    // since without a genus no call gets as far as a species model.
    ASSERT_EQ(modern.modelErrors.size(), 1u);
    EXPECT_EQ(modern.modelErrors[0].rfind("GeneraWithBad2024: ", 0), 0u);
}

TEST_F(RecordingIdentificationTest, AGenerationIdentifierReadsTheSettingsWhenMade) {
    // The window makes the identifiers on its own thread and runs them on workers: a change of
    // the settings in between must not reach a run already made.
    const std::vector<ParameterRow> rows = {disputedRow()};
    GenerationIdentifier before(ModelGeneration::Classic, rows, settings, modelSet());
    settings.setValue("ProbCallMyotis", 1.0);
    GenerationIdentifier after(ModelGeneration::Classic, rows, settings, modelSet());
    // This run starts after the setting was changed and still gives "Myotis", so the threshold was
    // taken at construction. The identifier made after the change gives "Spec" for the same row.
    EXPECT_EQ(labels(before.run().tables.genus), (std::vector<std::string>{"Myotis"}));
    EXPECT_EQ(labels(after.run().tables.genus), (std::vector<std::string>{"Spec"}));
}

}  // namespace
}  // namespace noctivox
