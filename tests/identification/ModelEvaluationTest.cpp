// Scoring models against labelled calls: the confusion counts, one model, a generation's whole
// chain of models, and the printed figures.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestModels.h"
#include "identification/ModelEvaluation.h"

namespace noctivox {
namespace {

using testing::TemporaryFolder;
using testing::testRow;

// Skipped calls are kept in a count of their own beside the pairs of true and predicted label, so
// they change neither the totals nor the accuracies.
TEST(ConfusionMatrixTest, CountsPairsAndLeavesSkippedCallsOutOfTheShares) {
    ConfusionMatrix matrix;
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"kuhli", "kuhli"},    {"kuhli", "nathusii"}, {"kuhli", "nathusii"},
        {"kuhli", "pygmaeus"}, {"kuhli", "kuhli"},    {"nathusii", "nathusii"},
    };
    for (const auto& [truth, predicted] : calls) matrix.add(truth, predicted);
    matrix.addSkipped("kuhli");
    matrix.addSkipped("myotis");

    EXPECT_EQ(matrix.total(), 6u);
    EXPECT_EQ(matrix.correct(), 3u);
    EXPECT_EQ(matrix.skipped(), 2u);
    EXPECT_DOUBLE_EQ(*matrix.accuracy(), 0.5);
    EXPECT_EQ(matrix.count("kuhli", "nathusii"), 2u);
    // The true label comes first and the predicted one second, so swapping them asks a different
    // question: kuhli was taken for nathusii twice, nathusii for kuhli never.
    EXPECT_EQ(matrix.count("nathusii", "kuhli"), 0u);
    // Five calls, not six, since the skipped one is left out. Two of them are right, which gives
    // the 0.4 below.
    EXPECT_EQ(matrix.totalOf("kuhli"), 5u);
    EXPECT_DOUBLE_EQ(*matrix.accuracyOf("kuhli"), 0.4);
    EXPECT_DOUBLE_EQ(*matrix.accuracyOf("nathusii"), 1.0);
    // A label whose every call was skipped has no share, rather than 0 %.
    EXPECT_FALSE(matrix.accuracyOf("myotis"));
    EXPECT_EQ(matrix.skippedOf("myotis"), 1u);
    // A label known only from a skipped call still counts as a true label. pygmaeus was only ever
    // predicted, so it appears in the list of all labels alone.
    EXPECT_EQ(matrix.trueLabels(), (std::vector<std::string>{"kuhli", "myotis", "nathusii"}));
    EXPECT_EQ(matrix.allLabels(),
              (std::vector<std::string>{"kuhli", "myotis", "nathusii", "pygmaeus"}));
    // Only wrong answers are listed: the two right calls and the skipped one do not appear.
    const auto wrong = matrix.confusionsOf("kuhli");
    ASSERT_EQ(wrong.size(), 2u);
    EXPECT_EQ(wrong[0], (std::pair<std::string, std::size_t>{"nathusii", 2}));
    EXPECT_EQ(wrong[1], (std::pair<std::string, std::size_t>{"pygmaeus", 1}));

    // With no calls there is no accuracy to give, rather than a division of zero by zero.
    EXPECT_FALSE(ConfusionMatrix().accuracy());
}

TEST(ConfusionMatrixTest, PrintsTheFigures) {
    ConfusionMatrix matrix;
    matrix.add("Myotis", "Myotis");
    matrix.add("Myotis", "Myotis");
    matrix.add("Myotis", "Stoerung");
    matrix.add("Stoerung", "Stoerung");
    matrix.addSkipped("Stoerung");

    // The skipped call appears in neither the 4 calls nor the 75 %; it gets a note of its own.
    const std::string markdown = confusionMarkdown(matrix, "GeneraWithBad");
    EXPECT_NE(markdown.find("**GeneraWithBad**: 4 calls, 3 right: **75.0 %**"), std::string::npos)
        << markdown;
    EXPECT_NE(markdown.find("1 calls without all parameters left out"), std::string::npos);
    EXPECT_NE(markdown.find("| true \\ predicted | Myotis | Stoerung | right |\n"),
              std::string::npos)
        << markdown;
    // The row of the true label Myotis: two right, one taken for Stoerung, and 2/3 as its share.
    EXPECT_NE(markdown.find("| Myotis | 2 | 1 | 66.7 % |\n"), std::string::npos) << markdown;
    // A pair that never occurred leaves its cell empty instead of printing 0.
    EXPECT_NE(markdown.find("| Stoerung | | 1 | 100.0 % |\n"), std::string::npos) << markdown;

    // One row per true label with its calls, right answers, share and the labels it was mistaken
    // for, each with its count.
    const std::string perLabel = perLabelMarkdown(matrix, "classic hierarchy");
    EXPECT_NE(perLabel.find("| Myotis | 3 | 2 | 66.7 % | Stoerung 1 |\n"), std::string::npos)
        << perLabel;

    // The whole text is compared, so tabs, column order and the four decimals are all part of the
    // format. The accuracy is a fraction here, not a percentage, and the last line gives the sums.
    EXPECT_EQ(accuracyTable(matrix),
              "label\tcalls\tright\taccuracy\tskipped\n"
              "Myotis\t3\t2\t0.6667\t0\n"
              "Stoerung\t1\t1\t1.0000\t1\n"
              "all\t4\t3\t0.7500\t1\n");
}

// Adds nothing to the shared fixture, whose trained models the tests below use; it only gives them
// a suite name of their own.
class ModelEvaluationTest : public testing::TrainedModelsTest {};

TEST_F(ModelEvaluationTest, ScoresOneModelAndSkipsRowsWithoutAllParameters) {
    const auto model = ClassifierModel::load(models(), "GeneraWithBad", kGroupOutputs);
    ASSERT_TRUE(model);
    std::vector<ParameterRow> rows = {
        testRow({{"GeneraWithBad", "Myotis"}}),
        testRow({{"GeneraWithBad", "Myotis"}}),
        testRow({{"GeneraWithBad", "Stoerung"}}),
        testRow({{"GeneraWithBad", "Plecotus"}}),
    };
    // One missing parameter is enough to leave the row unclassified, so it is counted as skipped
    // under its true label.
    rows[3].erase("X20");
    // Labels belong to rows by position. The second differs from what its row asks for, which
    // makes it the one wrong answer among the three scored calls.
    const std::vector<std::string> labels = {"Myotis", "Pipistrellus", "Stoerung", "Plecotus"};
    const ConfusionMatrix matrix = evaluateModel(*model, rows, labels);
    EXPECT_EQ(matrix.total(), 3u);
    EXPECT_EQ(matrix.correct(), 2u);
    EXPECT_EQ(matrix.count("Pipistrellus", "Myotis"), 1u);
    EXPECT_EQ(matrix.skippedOf("Plecotus"), 1u);
}

// Each answer picks the next model until one has no finer model behind it. Such an answer is
// compared with the true label, so the intermediate groups do not count as errors.
TEST_F(ModelEvaluationTest, FollowsEachGenerationsChainToTheFinestLabel) {
    struct Case {
        ParameterRow row;     ///< the model answers the row asks for
        std::string classic;  ///< what the classic chain answers
        std::string modern;   ///< what the 2024 chain answers
    };
    // Every row carries answers for both generations. In the first, the classic chain goes
    // Nyctaloid, Nycmi, serotinus and the 2024 chain Nyctaloid, Eptesicus, nilssonii. Chains
    // differ in length: Barbastella is final after the first model.
    const std::vector<Case> cases = {
        {testRow({{"GeneraWithBad", "Nyctaloid"},
                  {"NyctaloidmitMi", "Nycmi"},
                  {"Nycmi", "serotinus"},
                  {"GeneraWithBad2024", "Nyctaloid"},
                  {"Nyctaloid2024", "Eptesicus"},
                  {"Eptesicus2024", "nilssonii"}}),
         "serotinus", "nilssonii"},
        {testRow({{"GeneraWithBad", "Nyctaloid"},
                  {"NyctaloidmitMi", "noctula"},
                  {"GeneraWithBad2024", "Nyctaloid"},
                  {"Nyctaloid2024", "Vespertilio"}}),
         "noctula", "Vespertilio"},
        {testRow({{"GeneraWithBad", "Myotis"},
                  {"Myotis", "medium"},
                  {"MyotisMedium", "bart"},
                  {"GeneraWithBad2024", "Myotis"},
                  {"Myotis2024", "nattereri"}}),
         "bart", "nattereri"},
        {testRow({{"GeneraWithBad", "Pipistrellus"},
                  {"Pipistrellus", "kuhli"},
                  {"GeneraWithBad2024", "Myotis"},
                  {"Myotis2024", "medium"},
                  {"MyotisMedium2024", "alcathoe"}}),
         "kuhli", "alcathoe"},
        {testRow({{"GeneraWithBad", "Barbastella"}, {"GeneraWithBad2024", "Stoerung"}}),
         "Barbastella", "Stoerung"},
    };
    // The three lists run in parallel: entry i of each truth list belongs to row i.
    std::vector<ParameterRow> rows;
    std::vector<std::string> classicTruth;
    std::vector<std::string> modernTruth;
    for (const Case& c : cases) {
        rows.push_back(c.row);
        classicTruth.push_back(c.classic);
        modernTruth.push_back(c.modern);
    }
    std::string error;
    const auto classic =
        evaluateHierarchy(ModelGeneration::Classic, *modelSet(), rows, classicTruth, error);
    ASSERT_TRUE(classic) << error;
    EXPECT_EQ(classic->correct(), cases.size());
    const auto modern =
        evaluateHierarchy(ModelGeneration::Generation2024, *modelSet(), rows, modernTruth, error);
    ASSERT_TRUE(modern) << error;
    EXPECT_EQ(modern->correct(), cases.size());

    // Judged against the other generation's answers, each row shows where the chains part.
    const auto crossed =
        evaluateHierarchy(ModelGeneration::Generation2024, *modelSet(), rows, classicTruth, error);
    ASSERT_TRUE(crossed) << error;
    // In each case the two chains end in different labels, so not one row may count as right here.
    EXPECT_EQ(crossed->correct(), 0u);
    EXPECT_EQ(crossed->count("serotinus", "nilssonii"), 1u);
    EXPECT_EQ(crossed->count("bart", "nattereri"), 1u);
}

TEST_F(ModelEvaluationTest, AMissingModelOnTheChainIsAnError) {
    TemporaryFolder partial;
    // Only the first two models of the classic chain are there. The set still loads, and the gap
    // shows when a call is led to the model that is not.
    for (const char* name : {"GeneraWithBad", "NyctaloidmitMi"}) {
        std::filesystem::copy_file(ClassifierModel::modelFile(models(), name),
                                   ClassifierModel::modelFile(partial.path(), name));
    }
    const std::vector<ParameterRow> rows = {
        testRow({{"GeneraWithBad", "Nyctaloid"}, {"NyctaloidmitMi", "Nycmi"}})};
    // This label is never compared with an answer, because the chain breaks before it reaches one.
    const std::vector<std::string> labels = {"leisleri"};
    std::string error;
    EXPECT_FALSE(evaluateHierarchy(ModelGeneration::Classic, *ModelSet::load(partial.path()), rows, labels, error));
    // Searching backwards from position 0 can match only at the start, so the message has to begin
    // with the name of the model that was needed.
    EXPECT_EQ(error.rfind("Nycmi: ", 0), 0u) << error;

    // Calls that never reach the missing model do not need it.
    const std::vector<ParameterRow> barbastella = {testRow({{"GeneraWithBad", "Barbastella"}})};
    const std::vector<std::string> truth = {"Barbastella"};
    // Success is told by the returned matrix. The error string was already filled by the failed
    // run above, so it says nothing about this one unless the assertion fails.
    const auto matrix =
        evaluateHierarchy(ModelGeneration::Classic, *ModelSet::load(partial.path()), barbastella, truth, error);
    ASSERT_TRUE(matrix) << error;
    EXPECT_EQ(matrix->correct(), 1u);
}

}  // namespace
}  // namespace noctivox
