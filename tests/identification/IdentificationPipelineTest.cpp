/*
 * Runs the classic and the 2024 classification pipelines on calls made up to give known labels,
 * then compares the label tree, the per-call labels, the summary and the tables with worked
 * results. A pipeline takes the parameter rows, the settings and a set of models; classify sends
 * the rows through the genus stage first and then, if species are wanted, through the species and
 * sub-group stages. Each stage records its calls in a tree of nodes and leaves the finest accepted
 * label and its probability in the pipeline's own rows. The tests read tree and rows after
 * classify, so that call has to come first. The remaining cases cover the hierarchy table,
 * thresholds, missing models, failed predictions and threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <thread>

#include "TestModels.h"
#include "identification/ClassifierModel.h"
#include "identification/ClassifierModels.h"
#include "identification/CoreMLIdentifier.h"
#include "identification/CoreMLIdentifier2024.h"
#include "identification/ModelHierarchy.h"
#include "identification/PipelineStages.h"
#include "identification/RecordingTables.h"
#include "settings/MemorySettingsStore.h"
#include "settings/SettingsKeys.h"

namespace noctivox {
namespace {

using testing::DiagnosticCapture;
using testing::kBlend;
using testing::TemporaryFolder;
using testing::testRow;

/// "Myotis(7)[nattereri(5),medium(2)[bart(2)]];Pipistrellus(2)": labels, counts and children.
std::string describe(const std::vector<FileResultItemPtr>& items) {
    std::string out;
    for (const FileResultItemPtr& item : items) {
        // The separator goes in before each item except the first, so one item or an empty list
        // yields no stray semicolon.
        if (!out.empty())
            out += ";";
        out += item->result + "(" + std::to_string(item->count) + ")";
        if (!item->children.empty()) {
            std::string inner;
            for (const FileResultItemPtr& child : item->children) {
                if (!inner.empty())
                    inner += ",";
                // Each child is described as a list of one, so the recursion adds no semicolon of
                // its own and siblings are joined by the comma here. Children keep their stored
                // order, which makes the order of first occurrence part of what the tests compare.
                inner += describe({child});
            }
            out += "[" + inner + "]";
        }
    }
    return out;
}

std::vector<std::string> discrSpeciesOf(const std::vector<IdentificationRow>& rows) {
    std::vector<std::string> labels;
    // A row without a label yields "-", so entry n still belongs to call n.
    for (const IdentificationRow& row : rows) labels.push_back(discrSpecies(row).value_or("-"));
    return labels;
}

/// The probability `model` gives its own label for `row`, as the pipeline stores it.
float modelProbability(const std::filesystem::path& models, std::string_view name,
                       ModelOutputNames outputs, const ParameterRow& row) {
    const auto model = ClassifierModel::load(models, name, outputs);
    EXPECT_TRUE(model);
    const auto prediction = model->predict(*featureVector(row));
    EXPECT_TRUE(prediction);
    // The narrowing to float gives the precision the pipeline stores, which lets callers compare
    // with EXPECT_EQ instead of a tolerance.
    return static_cast<float>(*prediction->probability(prediction->label()));
}

// The pipeline follows the hierarchy table and passes over a route it cannot take, so a
// misspelt label or model name there would quietly drop a whole level.
TEST(ModelHierarchy, EveryRouteLeadsFromALabelOfItsModelToAModelThePipelineRuns) {
    for (const ModelGeneration generation :
         {ModelGeneration::Classic, ModelGeneration::Generation2024}) {
        for (const HierarchyStage& stage : hierarchyStages(generation)) {
            SCOPED_TRACE(stage.model);
            EXPECT_NE(pipelineModel(stage.model), nullptr);
            EXPECT_EQ(outputsOfModel(stage.model), stage.outputs);
            const auto labels = requiredModelLabels(stage.model);
            // This has to be an ASSERT, because the label list is dereferenced in the loop below.
            ASSERT_TRUE(labels);
            for (const auto& [label, model] : stage.next) {
                // A route can be taken only if the stage's model is able to answer with that
                // label.
                EXPECT_NE(std::find(labels->begin(), labels->end(), label), labels->end())
                    << label;
                // The lookup by label must arrive at the very model that the table names for this
                // route; finding some stage is not enough.
                const HierarchyStage* next = nextStage(generation, stage, label);
                ASSERT_NE(next, nullptr) << label;
                EXPECT_EQ(next->model, model);
            }
        }
    }
}

// Fixture for the pipeline tests. GoogleTest builds a new one for each test, so the settings start
// empty and a threshold set in one test does not reach the next. The models come from the base
// class, and a test that needs a different selection loads its own folder.
class PipelineTest : public testing::TrainedModelsTest {
  protected:
    /// A folder holding copies of the named models only.
    static void copyModels(const std::filesystem::path& to, const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            std::filesystem::copy_file(ClassifierModel::modelFile(models(), name),
                                       ClassifierModel::modelFile(to, name));
        }
    }

    MemorySettingsStore settings;
};

// Builds a call that both generations take for Myotis with the same species. The medium value
// matters only if the species is "medium", since that label leads to the third level:
// myotisRow("nattereri") ends at nattereri although "bart" is set as well.
ParameterRow myotisRow(std::string_view species, std::string_view medium = "bart") {
    return testRow({{"GeneraWithBad", "Myotis"},
                    {"Myotis", species},
                    {"MyotisMedium", medium},
                    {"GeneraWithBad2024", "Myotis"},
                    {"Myotis2024", species},
                    {"MyotisMedium2024", medium}});
}

// Sets the genus level of both generations and names no species, so it suits calls whose group is
// not expected to reach the species stage.
ParameterRow genusRow(std::string_view genus) {
    return testRow({{"GeneraWithBad", genus}, {"GeneraWithBad2024", genus}});
}

// Builds a call with a Pipistrellus species for both generations. Whether the species is ever
// recorded depends on the count filter, as two such calls among ten stay at the genus level.
ParameterRow pipistrellusRow(std::string_view species) {
    return testRow({{"GeneraWithBad", "Pipistrellus"},
                    {"Pipistrellus", species},
                    {"GeneraWithBad2024", "Pipistrellus"},
                    {"Pipistrellus2024", species}});
}

TEST_F(PipelineTest, WorkedExample) {
    // Ten calls: seven Myotis (five nattereri, two of the medium group), two Pipistrellus,
    // one disturbance.
    const std::vector<ParameterRow> rows = {
        myotisRow("nattereri"), myotisRow("medium"),      genusRow("Stoerung"),
        myotisRow("nattereri"), pipistrellusRow("kuhli"), myotisRow("nattereri"),
        myotisRow("medium"),    myotisRow("nattereri"),   pipistrellusRow("kuhli"),
        myotisRow("nattereri"),
    };
    DiagnosticCapture diagnostics;
    CoreMLIdentifier pipeline(rows, settings, modelSet());
    const std::vector<ResultItem> summary = pipeline.classify(true);

    EXPECT_EQ(pipeline.overallResults.overallCount, 10);
    // Only "Myotis" passes the count filter, so only it gets its species level.
    EXPECT_EQ(describe(pipeline.overallResults.itemResults),
              "Myotis(7)[nattereri(5),medium(2)[bart(2)]];Stoerung(1);Pipistrellus(2)");
    // Indices are positions in the input rows, not positions among the Myotis calls. The gaps at
    // 2, 4 and 8 are the disturbance and the two Pipistrellus calls.
    EXPECT_EQ(pipeline.overallResults.itemResults[0]->indices,
              (std::vector<int>{0, 1, 3, 5, 6, 7, 9}));
    EXPECT_EQ(
        discrSpeciesOf(pipeline.noctivox2Data),
        (std::vector<std::string>{"nattereri", "bart", "Stoerung", "nattereri", "Pipistrellus",
                                  "nattereri", "bart", "nattereri", "Pipistrellus", "nattereri"}));
    // "DiscrProb" is the finest stage's probability, computed in one batch per stage and equal
    // to predicting the call alone.
    EXPECT_EQ(discrProb(pipeline.noctivox2Data[1]),
              modelProbability(models(), "MyotisMedium", kSpeciesOutputs, rows[1]));
    EXPECT_EQ(discrProb(pipeline.noctivox2Data[3]),
              modelProbability(models(), "Myotis", kSpeciesOutputs, rows[3]));
    EXPECT_EQ(discrProb(pipeline.noctivox2Data[4]),
              modelProbability(models(), "GeneraWithBad", kGroupOutputs, rows[4]));

    // "Stoerung" leaves the summary; the Myotis group is shown at its finest passing levels.
    const FileResultItem& myotis = *pipeline.overallResults.itemResults[0];
    const FileResultItem& nattereri = *myotis.children[0];
    // "medium" holds two calls beside the five of "nattereri" and still has a child, so the count
    // filter that held back Pipistrellus is not applied among the children of an accepted group.
    const FileResultItem& bart = *myotis.children[1]->children[0];
    // Without "Stoerung" nine calls remain, which is still enough for the count filter.
    // Pipistrellus with 2 calls is not above the threshold of 2 and drops out, while Myotis with 7
    // stays and is replaced by its two passing leaves.
    ASSERT_EQ(summary.size(), 2u);
    // The aggregate grows with log10(n + 3), about 0.90 for five calls and 0.70 for two, so with
    // similar call probabilities "nattereri" ranks before "bart".
    EXPECT_EQ(summary[0].result, "nattereri");
    EXPECT_EQ(summary[0].count, 5);
    EXPECT_EQ(summary[0].probability, nattereri.aggregateProbability(0.1));
    EXPECT_EQ(summary[1].result, "bart");
    EXPECT_EQ(summary[1].count, 2);
    EXPECT_EQ(summary[1].probability, bart.aggregateProbability(0.1));
    EXPECT_EQ(diagnostics.count("Can't initialize classifier"), 0u);

    // The tables: one row per call at each level.
    const RecordingTables tables = recordingTables(pipeline.overallResults, rows.size());
    ASSERT_EQ(tables.genus.size(), 10u);
    EXPECT_EQ(tables.genus[2].result, "Stoerung");
    // The species table shows the second level and speciesOnly the third. Call 1 therefore reads
    // "medium" here, while call 6, also a medium call, reads "bart" there.
    EXPECT_EQ(tables.species[1].result, "medium");
    // Call 4 is a Pipistrellus whose group got no species level, so its species row is the
    // placeholder.
    EXPECT_EQ(tables.species[4].result, "---");
    EXPECT_EQ(tables.speciesOnly[6].result, "bart");
    EXPECT_EQ(tables.speciesOnly[0].result, "---");
    // Node probabilities are stored in call order: nattereri holds calls 0, 3, 5, 7 and 9, so call
    // 3 is entry 1.
    EXPECT_EQ(tables.species[3].probability, nattereri.probabilities[1]);  // call 3: its second

    // The caller's rows are untouched.
    EXPECT_EQ(rows[0].count("DiscrSpecies"), 0u);
}

TEST_F(PipelineTest, GenusCallBelowItsThresholdIsSpec) {
    const ParameterRow row = myotisRow("nattereri");
    const float p = modelProbability(models(), "GeneraWithBad", kGroupOutputs, row);
    ASSERT_LT(p, 0.999f);
    // Widening a float to double is exact, so the limit lies just above p and the call misses it
    // by the smallest useful margin.
    settings.setValue("ProbCallMyotis", static_cast<double>(p) + 1e-6);
    CoreMLIdentifier pipeline({row}, settings, modelSet());
    pipeline.classify(true);
    // The rejected call is still counted, under "Spec", and gets no species level even though its
    // row names one. Its row keeps the probability of the genus prediction.
    EXPECT_EQ(describe(pipeline.overallResults.itemResults), "Spec(1)");
    EXPECT_EQ(discrSpecies(pipeline.noctivox2Data[0]), "Spec");
    EXPECT_EQ(discrProb(pipeline.noctivox2Data[0]), p);

    // Exactly at the threshold the call keeps its label.
    settings.setValue("ProbCallMyotis", static_cast<double>(p));
    // The constructor already fills the threshold maps, so the changed setting is tried on a new
    // pipeline.
    CoreMLIdentifier equal({row}, settings, modelSet());
    equal.classify(true);
    EXPECT_EQ(describe(equal.overallResults.itemResults), "Myotis(1)[nattereri(1)]");
}

TEST_F(PipelineTest, UnsetThresholdsAcceptTabledLabelsOnly) {
    // The middling value gives "Nyctaloid" about 0.6 at the genus level (tabled: accepted),
    // "Nycmi" about 0.6 at the species level (untabled: needs 0.8, so not recorded there).
    const ParameterRow row = testRow({{"GeneraWithBad", kBlend}, {"NyctaloidmitMi", kBlend}});
    const float genusP = modelProbability(models(), "GeneraWithBad", kGroupOutputs, row);
    const float speciesP = modelProbability(models(), "NyctaloidmitMi", kSpeciesOutputs, row);
    // These bounds give the test its meaning. At 0.8 or more the genus label would pass even as an
    // untabled one, and "Nycmi" would be recorded as a child.
    ASSERT_GT(genusP, 0.4f);
    ASSERT_LT(genusP, 0.8f);
    ASSERT_LT(speciesP, 0.8f);
    CoreMLIdentifier pipeline({row}, settings, modelSet());
    pipeline.classify(true);
    // A species call that misses its limit leaves no "Spec" child, unlike at the genus level. The
    // row then keeps the genus label and its probability.
    EXPECT_EQ(describe(pipeline.overallResults.itemResults), "Nyctaloid(1)");
    EXPECT_EQ(discrSpecies(pipeline.noctivox2Data[0]), "Nyctaloid");
    EXPECT_EQ(discrProb(pipeline.noctivox2Data[0]), genusP);

    // An untabled label the model is sure of passes its 0.8.
    const ParameterRow sure = testRow({{"GeneraWithBad", "Nyctaloid"}, {"NyctaloidmitMi", "Nycmi"}});
    ASSERT_GT(modelProbability(models(), "NyctaloidmitMi", kSpeciesOutputs, sure), 0.8f);
    CoreMLIdentifier confident({sure}, settings, modelSet());
    confident.classify(true);
    // rfind with position 0 tests for a prefix. What follows "Nycmi" is left open, because the row
    // sets no value for the model below it.
    EXPECT_EQ(describe(confident.overallResults.itemResults).rfind("Nyctaloid(1)[Nycmi(1)", 0), 0u)
        << describe(confident.overallResults.itemResults);

    // Every genus label is tabled: a genus model with a label of its own is not that model, and
    // classifies nothing.
    TemporaryFolder other;
    testing::TestModelSpec unknown = testing::testModelSpec("GeneraWithBad");
    // The extra label makes the label list differ from the one required under this name. The model
    // trains and is stored normally, so it is the label check that turns it away.
    unknown.labels.insert(unknown.labels.begin(), "Unknownus");
    testing::trainTestModel(unknown, other.path());
    ParameterRow untabledRow = testRow({});
    testing::setCode(untabledRow, unknown, "Unknownus");
    CoreMLIdentifier untabled({untabledRow}, settings, ModelSet::load(other.path()));
    untabled.classify(false);
    EXPECT_EQ(describe(untabled.overallResults.itemResults), "");
    // The message is read through front() next, which needs at least one entry.
    ASSERT_FALSE(untabled.modelErrors().empty());
    EXPECT_NE(untabled.modelErrors().front().find("are not those of the model GeneraWithBad"),
              std::string::npos)
        << untabled.modelErrors().front();
}

TEST_F(PipelineTest, SpeciesBelowItsThresholdKeepsTheGenusLabel) {
    const std::vector<ParameterRow> rows = {myotisRow("nattereri"), myotisRow("myotis"),
                                            myotisRow("myotis")};
    // The limit applies to "nattereri" alone, so the two "myotis" calls are unaffected by it.
    settings.setValue("ProbCallMnat", 0.9999);
    CoreMLIdentifier pipeline(rows, settings, modelSet());
    pipeline.classify(true);
    // The counts of the children need not add up to that of the parent: the rejected species call
    // stays among the three Myotis calls but appears in no child.
    EXPECT_EQ(describe(pipeline.overallResults.itemResults), "Myotis(3)[myotis(2)]");
    EXPECT_EQ(discrSpeciesOf(pipeline.noctivox2Data),
              (std::vector<std::string>{"Myotis", "myotis", "myotis"}));
    EXPECT_EQ(discrProb(pipeline.noctivox2Data[0]),
              modelProbability(models(), "GeneraWithBad", kGroupOutputs, rows[0]));
}

TEST_F(PipelineTest, CountFilterDecidesWhichGroupsGetSpecies) {
    struct Case {
        std::string what;
        std::vector<ParameterRow> rows;
        std::string tree;
    };
    // The filter needs at least 4 calls and a group with more than 2. Three calls are too few for
    // it. In the second case Myotis with 3 shuts out the two single calls. In the third the counts
    // are 2, 2 and 1, no group exceeds 2, and every group gets its species.
    const std::vector<Case> cases = {
        {"three calls, all Myotis",
         {myotisRow("myotis"), myotisRow("myotis"), myotisRow("nattereri")},
         "Myotis(3)[myotis(2),nattereri(1)]"},
        {"five calls, one group above the count threshold",
         {myotisRow("myotis"), pipistrellusRow("kuhli"), myotisRow("myotis"), genusRow("Nyctaloid"),
          myotisRow("myotis")},
         "Myotis(3)[myotis(3)];Pipistrellus(1);Nyctaloid(1)"},
        {"five calls, no group above the count threshold",
         {myotisRow("myotis"), pipistrellusRow("kuhli"), myotisRow("myotis"),
          pipistrellusRow("nathusii"),
          testRow({{"GeneraWithBad", "Nyctaloid"}, {"NyctaloidmitMi", "noctula"}})},
         "Myotis(2)[myotis(2)];Pipistrellus(2)[kuhli(1),nathusii(1)];Nyctaloid(1)[noctula(1)]"},
    };
    for (const Case& c : cases) {
        CoreMLIdentifier pipeline(c.rows, settings, modelSet());
        pipeline.classify(true);
        EXPECT_EQ(describe(pipeline.overallResults.itemResults), c.tree) << c.what;
    }
}

TEST_F(PipelineTest, APredictionFailureSkipsThatCallOnly) {
    std::vector<ParameterRow> rows(10, myotisRow("myotis"));
    // Removing one of the model's inputs makes the prediction for call 3 fail, while the nine
    // other rows stay complete.
    rows[3].erase("X62");
    CoreMLIdentifier pipeline(rows, settings, modelSet());
    pipeline.classify(true);
    EXPECT_EQ(pipeline.overallResults.overallCount, 9);
    EXPECT_EQ(describe(pipeline.overallResults.itemResults), "Myotis(9)[myotis(9)]");
    // The calls after the failed one must keep their own positions. If the results were numbered
    // without the gap, call 4 would be recorded as 3 and every later label would land on the wrong
    // row.
    for (const FileResultItemPtr& node : pipeline.overallResults.itemResults) {
        EXPECT_EQ(std::count(node->indices.begin(), node->indices.end(), 3), 0);
    }
    EXPECT_FALSE(discrSpecies(pipeline.noctivox2Data[3]));
    EXPECT_FALSE(discrProb(pipeline.noctivox2Data[3]));
    EXPECT_EQ(discrSpecies(pipeline.noctivox2Data[4]), "myotis");

    // Row n of every table is still call n; the skipped call shows "---".
    const RecordingTables tables = recordingTables(pipeline.overallResults, rows.size());
    // The tables are filled by the recorded indices and sized by the number of rows passed in, so
    // a call that no node holds shows up as a placeholder with probability 0.
    EXPECT_EQ(tables.genus[3].result, "---");
    EXPECT_EQ(tables.genus[3].probability, 0.0);
    EXPECT_EQ(tables.species[3].result, "---");
    EXPECT_EQ(tables.genus[4].result, "Myotis");
    EXPECT_EQ(tables.species[9].result, "myotis");
}

TEST_F(PipelineTest, ClassicSubGroupLevels) {
    const std::vector<ParameterRow> rows = {
        testRow(
            {{"GeneraWithBad", "Nyctaloid"}, {"NyctaloidmitMi", "Nycmi"}, {"Nycmi", "leisleri"}}),
        testRow({{"GeneraWithBad", "Nyctaloid"}, {"NyctaloidmitMi", "noctula"}}),
        testRow({{"GeneraWithBad", "Nyctaloid"},
                 {"NyctaloidmitMi", "Nycmi"},
                 {"Nycmi", "Vespertilio"}}),
        testRow(
            {{"GeneraWithBad", "Nyctaloid"}, {"NyctaloidmitMi", "Nycmi"}, {"Nycmi", "leisleri"}}),
    };
    CoreMLIdentifier pipeline(rows, settings, modelSet());
    const std::vector<ResultItem> summary = pipeline.classify(true);
    // The third stage sees just the Nycmi calls 0, 2 and 3. Its second answer, "Vespertilio", must
    // therefore be written to row 2 and not to row 1, which the row labels below confirm.
    EXPECT_EQ(describe(pipeline.overallResults.itemResults),
              "Nyctaloid(4)[Nycmi(3)[leisleri(2),Vespertilio(1)],noctula(1)]");
    EXPECT_EQ(discrSpeciesOf(pipeline.noctivox2Data),
              (std::vector<std::string>{"leisleri", "noctula", "Vespertilio", "leisleri"}));
    ASSERT_FALSE(summary.empty());
    // Two leisleri calls outweigh the single ones, as log10(n + 3) is about 0.70 for two and 0.60
    // for one. The order of the remaining rows is not checked.
    EXPECT_EQ(summary[0].result, "leisleri");

    // Without species only the genus level is summarised, although the tree is the same.
    CoreMLIdentifier genusOnly(rows, settings, modelSet());
    const std::vector<ResultItem> genusSummary = genusOnly.classify(false);
    // With species off, no stage after the genus runs, so the node has no children and the count
    // of 4 covers all its calls.
    EXPECT_EQ(describe(genusOnly.overallResults.itemResults), "Nyctaloid(4)");
    ASSERT_EQ(genusSummary.size(), 1u);
    EXPECT_EQ(genusSummary[0].result, "Nyctaloid");
    EXPECT_EQ(genusSummary[0].count, 4);
}

TEST_F(PipelineTest, The2024NyctaloidSplit) {
    // Builds a Nyctaloid call whose 2024 group decides which third-level model receives the
    // species. The classic inputs say "noctula" for every call, so the two generations must come
    // to different results on the same rows.
    auto nyctaloid = [](std::string_view group, std::string_view species) {
        return testRow({{"GeneraWithBad", "Nyctaloid"},
                        {"NyctaloidmitMi", "noctula"},
                        {"GeneraWithBad2024", "Nyctaloid"},
                        {"Nyctaloid2024", group},
                        {group == "Nyctalus" ? "Nyctalus2024" : "Eptesicus2024", species}});
    };
    const std::vector<ParameterRow> rows = {
        nyctaloid("Nyctalus", "noctula"),
        nyctaloid("Eptesicus", "serotinus"),
        nyctaloid("Nyctalus", "leisleri"),
        nyctaloid("Eptesicus", "nilssonii"),
        testRow({{"GeneraWithBad", "Nyctaloid"},
                 {"NyctaloidmitMi", "noctula"},
                 {"GeneraWithBad2024", "Nyctaloid"},
                 {"Nyctaloid2024", "Vespertilio"}}),
    };
    CoreMLIdentifier2024 pipeline(rows, settings, modelSet());
    pipeline.classify(true);
    // Nyctalus takes calls 0 and 2 and Eptesicus 1 and 3, each group with a model of its own below
    // it. "Vespertilio" has no further stage and stays a leaf at the second level.
    EXPECT_EQ(describe(pipeline.overallResults.itemResults),
              "Nyctaloid(5)[Nyctalus(2)[noctula(1),leisleri(1)],Eptesicus(2)[serotinus(1),"
              "nilssonii(1)],Vespertilio(1)]");
    EXPECT_EQ(
        discrSpeciesOf(pipeline.noctivox2Data),
        (std::vector<std::string>{"noctula", "serotinus", "leisleri", "nilssonii", "Vespertilio"}));
    // For a leaf at the second level, the probability kept is that of the group model which named
    // it.
    EXPECT_EQ(discrProb(pipeline.noctivox2Data[4]),
              modelProbability(models(), "Nyctaloid2024", kGroupOutputs, rows[4]));

    // The classic generation sees the same calls differently and keeps its own rows.
    CoreMLIdentifier classic(rows, settings, modelSet());
    classic.classify(true);
    EXPECT_EQ(describe(classic.overallResults.itemResults), "Nyctaloid(5)[noctula(5)]");
    EXPECT_EQ(discrSpecies(classic.noctivox2Data[1]), "noctula");
    EXPECT_EQ(discrSpecies(pipeline.noctivox2Data[1]), "serotinus");
}

TEST_F(PipelineTest, The2024MyotisAndPipistrellusLevels) {
    const std::vector<ParameterRow> rows = {
        myotisRow("medium", "alcathoe"), myotisRow("medium", "alcathoe"),
        myotisRow("dasycneme"),          pipistrellusRow("pygmaeus"),
        pipistrellusRow("pygmaeus"),     pipistrellusRow("pipistrellus")};
    CoreMLIdentifier2024 pipeline(rows, settings, modelSet());
    pipeline.classify(true);
    // Three calls in each genus exceed the count threshold of 2, so both get species. The pairs
    // then follow first occurrence, not the alphabet.
    EXPECT_EQ(describe(pipeline.overallResults.itemResults),
              "Myotis(3)[medium(2)[alcathoe(2)],dasycneme(1)];Pipistrellus(3)[pygmaeus(2),"
              "pipistrellus(1)]");
}

TEST_F(PipelineTest, GenerationsMayDisagree) {
    // Classic: Myotis; 2024: Pipistrellus.
    std::vector<ParameterRow> rows(5, testRow({{"GeneraWithBad", "Myotis"},
                                               {"Myotis", "myotis"},
                                               {"GeneraWithBad2024", "Pipistrellus"},
                                               {"Pipistrellus2024", "nathusii"}}));
    CoreMLIdentifier classic(rows, settings, modelSet());
    CoreMLIdentifier2024 modern(rows, settings, modelSet());
    const auto classicSummary = classic.classify(true);
    const auto modernSummary = modern.classify(true);
    // Each generation reads the values meant for its own models and writes its labels to its own
    // copy of the rows, so neither result disturbs the other.
    EXPECT_EQ(describe(classic.overallResults.itemResults), "Myotis(5)[myotis(5)]");
    EXPECT_EQ(describe(modern.overallResults.itemResults), "Pipistrellus(5)[nathusii(5)]");
    ASSERT_EQ(classicSummary.size(), 1u);
    ASSERT_EQ(modernSummary.size(), 1u);
    EXPECT_EQ(classicSummary[0].result, "myotis");
    EXPECT_EQ(modernSummary[0].result, "nathusii");
    EXPECT_EQ(discrSpecies(classic.noctivox2Data[0]), "myotis");
    EXPECT_EQ(discrSpecies(modern.noctivox2Data[0]), "nathusii");
}

TEST_F(PipelineTest, MissingOrMismatchedModels) {
    const std::vector<ParameterRow> rows = {myotisRow("medium"), myotisRow("medium"),
                                            myotisRow("medium"), pipistrellusRow("kuhli")};
    {
        // No genus model: nothing recorded, empty summary.
        TemporaryFolder empty;
        DiagnosticCapture diagnostics;
        CoreMLIdentifier pipeline(rows, settings, ModelSet::load(empty.path()));
        EXPECT_TRUE(pipeline.classify(true).empty());
        EXPECT_TRUE(pipeline.overallResults.itemResults.empty());
        EXPECT_EQ(pipeline.overallResults.overallCount, 0);
        EXPECT_FALSE(discrSpecies(pipeline.noctivox2Data[0]));
        // The diagnostic appears once, although the folder has no models for the lower levels
        // either: without genus labels there is nothing to pass on to them.
        EXPECT_EQ(diagnostics.lines(), std::vector<std::string>{"Can't initialize classifier"});
        ASSERT_EQ(pipeline.modelErrors().size(), 1u);
        EXPECT_NE(pipeline.modelErrors()[0].find("GeneraWithBad: "), std::string::npos);
    }
    {
        // A genus model file with species outputs is refused the same way.
        TemporaryFolder wrong;
        // The file sits under the expected name but holds another model, so the refusal must come
        // from its contents.
        std::filesystem::copy_file(ClassifierModel::modelFile(models(), "Myotis"),
                                   ClassifierModel::modelFile(wrong.path(), "GeneraWithBad"));
        DiagnosticCapture diagnostics;
        CoreMLIdentifier pipeline(rows, settings, ModelSet::load(wrong.path()));
        EXPECT_TRUE(pipeline.classify(true).empty());
        EXPECT_EQ(diagnostics.count("Can't initialize classifier"), 1u);
    }
    {
        // No MyotisMedium model: the medium node gets no children, the run goes on.
        TemporaryFolder partial;
        copyModels(partial.path(), {"GeneraWithBad", "Myotis"});
        DiagnosticCapture diagnostics;
        CoreMLIdentifier pipeline(rows, settings, ModelSet::load(partial.path()));
        const auto summary = pipeline.classify(true);
        EXPECT_EQ(describe(pipeline.overallResults.itemResults),
                  "Myotis(3)[medium(3)];Pipistrellus(1)");
        // The Pipistrellus model is absent as well but causes no second line. With four calls the
        // count filter applies, and a single Pipistrellus call does not reach the species stage,
        // so its model is not asked for.
        EXPECT_EQ(diagnostics.count("Can't initialize classifier"), 1u);
        ASSERT_EQ(summary.size(), 1u);
        // With no level below it, the sub-group is its own finest passing level and stands in the
        // summary in place of Myotis.
        EXPECT_EQ(summary[0].result, "medium");
        EXPECT_EQ(discrSpecies(pipeline.noctivox2Data[0]), "medium");
    }
}

TEST_F(PipelineTest, NoRowsGiveNoResults) {
    CoreMLIdentifier classic({}, settings, modelSet());
    EXPECT_TRUE(classic.classify(true).empty());
    EXPECT_EQ(classic.overallResults.overallCount, 0);
    CoreMLIdentifier2024 modern({}, settings, modelSet());
    EXPECT_TRUE(modern.classify(true).empty());
}

TEST_F(PipelineTest, ThresholdsComeFromTheSettings) {
    settings.setValue("ProbCallPkuh", 0.25);
    settings.setValue("ProbFinalMbart", 0.75);
    CoreMLIdentifier pipeline({}, settings, modelSet());
    // Both maps have an entry for each tabled label, set or not: "bart" has no call threshold here
    // and reads 0.0, which any probability meets.
    EXPECT_EQ(pipeline.probabilityThresholds.size(), 29u);
    EXPECT_EQ(pipeline.probabilityThresholdsFinal.size(), 29u);
    EXPECT_EQ(pipeline.probabilityThresholds.at("kuhli"), 0.25);
    EXPECT_EQ(pipeline.probabilityThresholds.at("bart"), 0.0);
    EXPECT_EQ(pipeline.probabilityThresholdsFinal.at("bart"), 0.75);
    // "medium" is not a tabled label, and its absence is what marks it so. An entry of 0.0 would
    // accept every such call instead of asking for 0.8.
    EXPECT_EQ(pipeline.probabilityThresholds.count("medium"), 0u);
    CoreMLIdentifier2024 modern({}, settings, modelSet());
    EXPECT_EQ(modern.probabilityThresholds, pipeline.probabilityThresholds);
}

TEST_F(PipelineTest, ClassifyIsRepeatableAndSafeOnWorkerThreads) {
    std::vector<ParameterRow> rows;
    for (int i = 0; i < 30; ++i) {
        // Every third row is Myotis: ten of them, five medium (i = 3, 9, 15, 21, 27) and five
        // myotis. The other twenty split evenly between kuhli and pygmaeus. Both genera are far
        // above the count threshold, so every run goes through the species stages too.
        rows.push_back(i % 3 == 0 ? myotisRow(i % 2 ? "medium" : "myotis")
                                  : pipistrellusRow(i % 2 ? "kuhli" : "pygmaeus"));
    }
    CoreMLIdentifier reference(rows, settings, modelSet());
    const auto expectedSummary = reference.classify(true);
    const std::string expectedTree = describe(reference.overallResults.itemResults);
    reference.classify(true);  // a second run starts afresh
    // Had the second run added to the first, the counts in the tree would have doubled.
    EXPECT_EQ(describe(reference.overallResults.itemResults), expectedTree);
    CoreMLIdentifier2024 reference2024(rows, settings, modelSet());
    reference2024.classify(true);
    const std::string expectedTree2024 = describe(reference2024.overallResults.itemResults);

    // The vector has its full size before any thread starts. Each thread writes its own element
    // and nothing reallocates, so no lock is needed.
    std::vector<std::string> trees(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < trees.size(); ++t) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run. Rows, settings and models are shared by reference, whereas each thread builds its
        // own pipeline.
        threads.emplace_back([&, t] {
            if (t % 2 == 0) {
                CoreMLIdentifier pipeline(rows, settings, modelSet());
                pipeline.classify(true);
                trees[t] = describe(pipeline.overallResults.itemResults);
            } else {
                CoreMLIdentifier2024 pipeline(rows, settings, modelSet());
                pipeline.classify(true);
                trees[t] = describe(pipeline.overallResults.itemResults);
            }
        });
    }
    // All threads must be joined before the results are read below; the join also makes their
    // writes visible to this thread.
    for (auto& thread : threads) thread.join();
    for (std::size_t t = 0; t < trees.size(); ++t) {
        EXPECT_EQ(trees[t], t % 2 == 0 ? expectedTree : expectedTree2024) << t;
    }
}

}  // namespace
}  // namespace noctivox
