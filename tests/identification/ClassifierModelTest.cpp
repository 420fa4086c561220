/*
 * Checks the classifier models from file to answer: parameter rows are turned into feature
 * vectors, a model is loaded by folder, name and expected outputs, and its predictions are
 * compared for single calls, batches and several threads. The fixture trains its models once for
 * the suite and its tests share them, so tests that need altered, replaced or broken files write
 * them to temporary folders of their own. Refusals are checked by the missing result and mostly by
 * a part of the error text too. The last tests train models from rows in memory and read training
 * tables, without the shared models.
 */
#include "identification/ClassifierModel.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>

#include "TestModels.h"
#include "identification/ClassifierModels.h"
#include "identification/ModelTraining.h"
#include "measurements/ParameterTable.h"

namespace noctivox {
namespace {

using testing::TemporaryFolder;
using testing::testRow;

// Binary mode keeps the bytes as they are, which the byte-for-byte comparison of trained files
// needs. A file that cannot be opened reads as an empty text; nothing fails here.
std::string readText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces whatever the file held, so one name can serve several cases in turn. The stream is
// closed on return, so the whole text is on its way to the file before the next load opens it.
void writeText(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

/// Threads of this process, as the kernel counts them.
std::size_t processThreads() {
    std::size_t count = 0;
    // The kernel keeps one directory per thread of the process here, whichever thread asks, so the
    // number of entries is the number of threads. The entries themselves are not looked at.
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

class ClassifierModelTest : public testing::TrainedModelsTest {
  protected:
    // Runs once before the first test of the suite and trains only these two models. Tests that
    // load from models() must keep to them; another name such as "Nycmi" has no file there, which
    // the refusal test relies on.
    static void SetUpTestSuite() { trainSuiteModels({"GeneraWithBad", "Myotis"}); }
};

TEST_F(ClassifierModelTest, LoadsAndPredictsTheTrainedLabels) {
    std::string error;
    const auto model = ClassifierModel::load(models(), "GeneraWithBad", kGroupOutputs, &error);
    ASSERT_TRUE(model) << error;
    EXPECT_EQ(model->name(), "GeneraWithBad");
    // The trainer stores the labels sorted.
    EXPECT_EQ(model->labels(),
              (std::vector<std::string>{"Barbastella", "Hypsugo", "Miniopterus", "Myotis",
                                        "Nyctaloid", "Pipistrellus", "Plecotus", "Rhinolophus",
                                        "Stoerung", "Tadarida"}));
    // One synthetic row per label: testRow sets the features so that the named model should answer
    // with that label. Going through all ten labels shows that each class index is paired with the
    // right name, which a single label would not.
    for (const std::string& label : testing::testModelSpec("GeneraWithBad").labels) {
        const auto features = featureVector(testRow({{"GeneraWithBad", label}}));
        ASSERT_TRUE(features);
        const auto prediction = model->predict(*features);
        ASSERT_TRUE(prediction);
        EXPECT_EQ(prediction->label(), label);
        // The probability is an optional value: it is there for the labels of the model and empty
        // for any other name, as the next check with "Eptesicus" shows. Dereferencing it is right
        // only for a label the model knows.
        EXPECT_GT(*prediction->probability(label), 0.8);
        EXPECT_FALSE(prediction->probability("Eptesicus"));
        const auto map = prediction->probabilityMap();
        EXPECT_EQ(map.size(), 10u);
        double sum = 0.0;
        for (const auto& [name, p] : map) sum += p;
        // The ten probabilities are rounded floating-point numbers, so their sum is compared with
        // a tolerance and not with exactly 1.
        EXPECT_NEAR(sum, 1.0, 1e-5);
    }
}

// Predicting many rows in one go must give bit for bit what predicting each alone gives. The
// probabilities are therefore compared without a tolerance, and any dependence of a row on its
// neighbours in the batch would show.
TEST_F(ClassifierModelTest, BatchPredictionEqualsCallByCall) {
    const auto model = ClassifierModel::load(models(), "Myotis", kSpeciesOutputs);
    ASSERT_TRUE(model);
    std::vector<FeatureVector> batch;
    const auto& labels = testing::testModelSpec("Myotis").labels;
    // The six labels take turns, and Sfreq is shifted by -1.0 up to 6 * 0.37 - 1.0 = 1.22, so the
    // rows also fall between the values the model was trained on. X62 is the row number, which
    // makes every row different.
    for (int i = 0; i < 40; ++i) {
        ParameterRow row = testRow({{"Myotis", labels[i % labels.size()]}});
        row["Sfreq"] += static_cast<float>(i % 7) * 0.37f - 1.0f;  // in between the codes too
        row["X62"] = static_cast<float>(i);
        // Rows 0, 9, 18, 27 and 36 lose Sfreq, so that missing values are mixed with present ones
        // in the batch. The other features stay finite, so featureVector still returns a vector
        // and the dereference below holds.
        if (i % 9 == 0)
            row["Sfreq"] = std::numeric_limits<float>::quiet_NaN();
        batch.push_back(*featureVector(row));
    }
    const auto together = model->predict(batch);
    ASSERT_EQ(together.size(), batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const auto alone = model->predict(batch[i]);
        ASSERT_TRUE(alone && together[i]);
        EXPECT_EQ(alone->label(), together[i]->label());
        EXPECT_EQ(alone->classProbabilities(), together[i]->classProbabilities()) << "row " << i;
    }
    // An empty batch is allowed and gives an empty result, one entry per row as for any other
    // batch.
    EXPECT_TRUE(model->predict(std::span<const FeatureVector>()).empty());
}

TEST_F(ClassifierModelTest, InfinityIsMissing) {
    const auto model = ClassifierModel::load(models(), "Myotis", kSpeciesOutputs);
    ASSERT_TRUE(model);
    FeatureVector missing = *featureVector(testRow({{"Myotis", "nattereri"}}));
    FeatureVector negative = missing;
    FeatureVector positive = missing;
    // The values are set in the finished vectors and not in the row, so it is predict that has to
    // treat both infinities like NaN. Only Sfreq differs between the three vectors, so equal
    // probabilities mean equal treatment.
    missing[classifierFeatureIndex("Sfreq").value()] = std::numeric_limits<double>::quiet_NaN();
    negative[classifierFeatureIndex("Sfreq").value()] = -std::numeric_limits<double>::infinity();
    positive[classifierFeatureIndex("Sfreq").value()] = std::numeric_limits<double>::infinity();
    const auto expected = model->predict(missing);
    ASSERT_TRUE(expected);
    for (const FeatureVector& features : {negative, positive}) {
        const auto prediction = model->predict(features);
        ASSERT_TRUE(prediction);
        EXPECT_EQ(prediction->classProbabilities(), expected->classProbabilities());
    }
}

// A row of nothing but missing values got the label a model gives to no information at all.
TEST(FeatureVector, ARowWithoutAFiniteFeatureHasNone) {
    const ParameterRow row = testRow({{"Myotis", "nattereri"}});
    for (const float missing :
         {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity(),
          std::numeric_limits<float>::infinity()}) {
        ParameterRow empty = row;
        // Every value of the copy becomes the missing one, and the row keeps all its names. The
        // refusal thus comes from the values and not from an absent feature.
        for (auto& [name, value] : empty) value = missing;
        EXPECT_FALSE(featureVector(empty).has_value()) << missing;
        // One finite feature is something to classify by.
        empty["Sfreq"] = row.at("Sfreq");
        // The limit is exactly one finite feature: with Sfreq restored and everything else still
        // NaN or infinite, the row is accepted.
        EXPECT_TRUE(featureVector(empty).has_value()) << missing;
    }
}

TEST_F(ClassifierModelTest, RefusesModelsThatDoNotMatch) {
    TemporaryFolder other;
    // The model is kept as text and parsed anew for each case, so one case's change never carries
    // over into the next.
    const std::string original = readText(ClassifierModel::modelFile(models(), "Myotis"));
    // Each case writes an altered copy of the Myotis model as "Altered.json".
    struct Case {
        std::string what;
        std::function<void(nlohmann::json&)> alter;
        std::string reason;
    };
    // The messages count features from one, so the changed index 3 is reported as feature 4. The
    // model has six classes, so two labels are too few, and the repeated-label case gives six
    // entries to get past that count and reach the check for distinct ones.
    const std::vector<Case> cases = {
        {"renamed feature", [](nlohmann::json& m) { m["learner"]["feature_names"][3] = "Bogus"; },
         "feature 4 is \"Bogus\""},
        {"no feature names",
         [](nlohmann::json& m) { m["learner"]["feature_names"] = nlohmann::json::array(); },
         "names 0 features"},
        {"no labels", [](nlohmann::json& m) { m["learner"]["attributes"].erase("labels"); },
         "no \"labels\" attribute"},
        {"labels not JSON",
         [](nlohmann::json& m) { m["learner"]["attributes"]["labels"] = "myotis, medium"; },
         "is not a JSON array"},
        {"too few labels",
         [](nlohmann::json& m) { m["learner"]["attributes"]["labels"] = R"(["a","b"])"; },
         "2 labels for 6 classes"},
        {"repeated label",
         [](nlohmann::json& m) {
             m["learner"]["attributes"]["labels"] = R"(["a","b","c","d","e","a"])";
         },
         "not distinct"},
        {"no outputs", [](nlohmann::json& m) { m["learner"]["attributes"].erase("outputs"); },
         "no \"outputs\" attribute"},
        {"one output",
         [](nlohmann::json& m) { m["learner"]["attributes"]["outputs"] = R"(["Art"])"; },
         "not an array of two texts"},
        {"class index objective",
         [](nlohmann::json& m) { m["learner"]["objective"]["name"] = "multi:softmax"; },
         "objective \"multi:softmax\""},
    };
    for (const Case& c : cases) {
        nlohmann::json model = nlohmann::json::parse(original);
        c.alter(model);
        // All cases use the same file name, so each load must read the file as it now is and not
        // what an earlier case left under that name.
        writeText(other.path() / "Altered.json", model.dump());
        std::string error;
        EXPECT_FALSE(ClassifierModel::load(other.path(), "Altered", kSpeciesOutputs, &error))
            << c.what;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
    }

    // A species model of another genus under a model's name: its labels are not that model's.
    std::string error;
    // The file is intact and would load under the name Myotis; only the name it is stored under
    // makes its labels wrong. The error lists the labels that the name Pipistrellus stands for.
    writeText(ClassifierModel::modelFile(other.path(), "Pipistrellus"), original);
    EXPECT_FALSE(ClassifierModel::load(other.path(), "Pipistrellus", kSpeciesOutputs, &error));
    EXPECT_NE(error.find("are not those of the model Pipistrellus"), std::string::npos) << error;
    EXPECT_NE(error.find(R"(expected ["kuhli", "nathusii", "pipistrellus", "pygmaeus"])"),
              std::string::npos)
        << error;
    // Its own label set in another order is its own.
    nlohmann::json reordered = nlohmann::json::parse(original);
    // The six Myotis labels in reverse order: the comparison with the labels of the name is one of
    // sets, so the order plays no part. Myotis2024 thus accepts the same six species as Myotis.
    reordered["learner"]["attributes"]["labels"] =
        R"(["nattereri","myotis","medium","emarginatus","dasycneme","bechsteinii"])";
    writeText(ClassifierModel::modelFile(other.path(), "Myotis2024"), reordered.dump());
    EXPECT_TRUE(ClassifierModel::load(other.path(), "Myotis2024", kSpeciesOutputs, &error))
        << error;
    // Part of its labels (a reference library with calls of only two of the species) is its
    // own too; one label beyond them is not.
    testing::TestModelSpec part = testing::testModelSpec("Pipistrellus2024");
    // Two of the four labels, given unsorted; the trained model lists them sorted. The second
    // training below writes over the same file with a third label from another genus, and that one
    // label is enough for a refusal.
    part.labels = {"pygmaeus", "pipistrellus"};
    testing::trainTestModel(part, other.path());
    const std::optional<ClassifierModel> partial =
        ClassifierModel::load(other.path(), "Pipistrellus2024", kSpeciesOutputs, &error);
    ASSERT_TRUE(partial) << error;
    EXPECT_EQ(partial->labels(), (std::vector<std::string>{"pipistrellus", "pygmaeus"}));
    part.labels.push_back("nattereri");
    testing::trainTestModel(part, other.path());
    EXPECT_FALSE(ClassifierModel::load(other.path(), "Pipistrellus2024", kSpeciesOutputs, &error));
    EXPECT_NE(error.find("are not those of the model Pipistrellus2024"), std::string::npos)
        << error;

    // The file and its labels are right here, but the caller asks for the group outputs while a
    // species model stores the species ones. The outputs are part of what a load checks.
    EXPECT_FALSE(ClassifierModel::load(models(), "Myotis", kGroupOutputs, &error));
    EXPECT_NE(error.find("expected [\"Gruppe\", \"GruppeProbability\"]"), std::string::npos)
        << error;
    EXPECT_FALSE(ClassifierModel::load(models(), "Nycmi", kSpeciesOutputs, &error));
    EXPECT_NE(error.find("no such model file"), std::string::npos) << error;
    // Half of the JSON text cannot be parsed, so the load must report the file as unreadable and
    // return nothing.
    writeText(other.path() / "Broken.json", original.substr(0, original.size() / 2));
    EXPECT_FALSE(ClassifierModel::load(other.path(), "Broken", kSpeciesOutputs, &error));
    EXPECT_NE(error.find("not a readable model"), std::string::npos) << error;
    // A model name that climbs out of the folder gives no model.
    EXPECT_FALSE(ClassifierModel::load(models(), "../Myotis", kSpeciesOutputs, &error));
}

TEST_F(ClassifierModelTest, NoticesAReplacedOrRemovedFile) {
    TemporaryFolder other;
    const auto file = ClassifierModel::modelFile(other.path(), "Swap");
    std::filesystem::copy_file(ClassifierModel::modelFile(models(), "Myotis"), file);
    // The name Swap is tied to no label set: it takes the Myotis labels here and the genus labels
    // further down. This first load also gives the loader the chance to remember the file, which
    // the following steps then change.
    const auto first = ClassifierModel::load(other.path(), "Swap", kSpeciesOutputs);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->labels().size(), 6u);

    // Replace it by a model with other labels (and other outputs).
    std::filesystem::copy_file(ClassifierModel::modelFile(models(), "GeneraWithBad"), file,
                               std::filesystem::copy_options::overwrite_existing);
    // Had the loader answered from what it read before, this load with the species outputs would
    // still succeed. Its failure shows that the new content was read, and the load with the group
    // outputs then finds ten labels instead of six.
    EXPECT_FALSE(ClassifierModel::load(other.path(), "Swap", kSpeciesOutputs));
    const auto second = ClassifierModel::load(other.path(), "Swap", kGroupOutputs);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->labels().size(), 10u);
    // A model already handed out keeps working.
    EXPECT_TRUE(first->predict(*featureVector(testRow({{"Myotis", "medium"}}))));

    std::filesystem::remove(file);
    // With the file gone a load must fail, even though the same name was loaded a moment ago.
    EXPECT_FALSE(ClassifierModel::load(other.path(), "Swap", kGroupOutputs));
}

TEST_F(ClassifierModelTest, ConcurrentPredictionsAgree) {
    const auto model = ClassifierModel::load(models(), "GeneraWithBad", kGroupOutputs);
    ASSERT_TRUE(model);
    std::vector<FeatureVector> batch;
    for (const std::string& label : testing::testModelSpec("GeneraWithBad").labels) {
        batch.push_back(*featureVector(testRow({{"GeneraWithBad", label}})));
    }
    // Computed before the threads start and only read by them, so it can be shared without a lock.
    const auto expected = model->predict(batch);
    std::vector<std::thread> threads;
    // One counter per thread: each thread writes only its own element, so no lock is needed and
    // the test adds no waiting that would keep the predictions from overlapping.
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop goes on changing it; the rest is
        // captured by reference. The locals must therefore outlive the threads, which the joins
        // below see to before the counters are read.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                const auto got = model->predict(batch);
                for (std::size_t i = 0; i < got.size(); ++i) {
                    // An empty prediction counts as a mismatch, and testing it first keeps the
                    // dereference after it valid. Over all threads 4 * 50 * 10 = 2000 predictions
                    // are compared.
                    if (!got[i] ||
                        got[i]->classProbabilities() != expected[i]->classProbabilities()) {
                        ++mismatches[t];
                    }
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// A pool of XGBoost threads left behind by a load spins for work and keeps every core busy: on
// a thread that never had one, loading a model and predicting with it start no thread.
TEST_F(ClassifierModelTest, LoadingLeavesNoThreadPool) {
    if (std::thread::hardware_concurrency() < 2)
        GTEST_SKIP() << "one core: there is no pool to leave";
    const FeatureVector features = *featureVector(
        testRow({{"GeneraWithBad", testing::testModelSpec("GeneraWithBad").labels.front()}}));
    std::size_t before = 0;
    std::size_t after = 0;
    bool predicted = false;
    // Both counts are taken on the new thread itself, so it is included in each and cancels out.
    // The second is taken before the thread ends and while the model still exists, so threads kept
    // by either would be counted.
    std::thread([&] {
        before = processThreads();
        const auto model = ClassifierModel::load(models(), "GeneraWithBad", kGroupOutputs);
        predicted = model && model->predict(features).has_value();
        after = processThreads();
    }).join();
    // Without this the equal counts could come from a load that failed before it did any work.
    EXPECT_TRUE(predicted);
    EXPECT_EQ(after, before);
}

TEST_F(ClassifierModelTest, InputByFeatureNameAndOutputByModelName) {
    ParameterRow row = testRow({{"GeneraWithBad", "Plecotus"}});
    // X148 is a feature and must reach its place in the vector; Unrelated is no feature and must
    // be ignored without making the row unusable. 4.5 is exact in float and double, so it can be
    // compared for equality.
    row["X148"] = 4.5f;
    row["Unrelated"] = 99.0f;
    const auto input = featureVector(row);
    ASSERT_TRUE(input);
    EXPECT_EQ((*input)[*classifierFeatureIndex("Dur")], 60.0);  // the code of the sixth genus label
    EXPECT_EQ((*input)[*classifierFeatureIndex("X148")], 4.5);
    EXPECT_FALSE(classifierFeatureIndex("Unrelated"));
    // Start is a column of the parameter tables but not an input of the classifiers.
    EXPECT_FALSE(classifierFeatureIndex("Start"));

    // An absent feature is not the same as a missing value: a row with NaN in X62 can still be
    // classified, but a row without the name gives no vector.
    row.erase("X62");
    EXPECT_FALSE(featureVector(row));

    // The lookup gives a pointer that can be null, so it is asserted before use. Its name and
    // outputs are then passed straight to the load, the way from a model's name to its prediction.
    const PipelineModel* genus = pipelineModel("GeneraWithBad");
    ASSERT_NE(genus, nullptr);
    EXPECT_EQ(genus->outputs, kGroupOutputs);
    EXPECT_EQ(outputsOfModel("Myotis2024"), kSpeciesOutputs);
    EXPECT_FALSE(outputsOfModel("Unrelated"));
    const auto classifier = ClassifierModel::load(models(), genus->name, genus->outputs);
    ASSERT_TRUE(classifier);
    const auto output = classifier->predict(*input);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->label(), "Plecotus");
    EXPECT_EQ(output->probabilityMap().at("Plecotus"), *output->probability("Plecotus"));
    EXPECT_FALSE(output->probability("pipistrellus"));

    // A species model of the wrong kind is refused under the group model's name.
    EXPECT_FALSE(ClassifierModel::load(models(), "Myotis2024", *outputsOfModel("Myotis2024")));
}

TEST(ModelTrainingTest, SameSeedGivesTheSameFileWhateverTheThreads) {
    TemporaryFolder folder;
    std::vector<ParameterRow> rows;
    std::vector<std::string> labels;
    testing::trainingRows(testing::testModelSpec("Pipistrellus"), rows, labels);
    std::string error;
    // Trains on the same rows each time with ten rounds, and returns the bytes of the file
    // written. Only the name, the seed and the number of threads differ between the calls.
    auto train = [&](const std::string& name, std::uint64_t seed, int threads) {
        TrainingOptions options;
        options.rounds = 10;
        options.seed = seed;
        options.threads = threads;
        const auto trained = trainClassifierModel(rows, labels, name, kSpeciesOutputs,
                                                  folder.path(), options, error);
        EXPECT_TRUE(trained) << error;
        return readText(folder.path() / (name + ".json"));
    };
    const std::string one = train("One", 3, 1);
    // The files are compared whole although the models have different names, so a model's file
    // must not contain its name. The other seed below must change the file, or the equality would
    // say nothing about the seed.
    EXPECT_EQ(train("Four", 3, 4), one);
    EXPECT_NE(train("Other", 4, 1), one);
    // The name of the partial file must not be left in the folder once the training has succeeded.
    EXPECT_FALSE(std::filesystem::exists(folder.path() / ".One.json.part"));
}

TEST(ModelTrainingTest, RefusesUnusableInput) {
    TemporaryFolder folder;
    // Two rows are enough, as each call below is refused before a model is written: for a single
    // distinct label, for one label to two rows, for a name with a path in it, and for a folder
    // that does not exist.
    const std::vector<ParameterRow> rows = {testRow({}), testRow({})};
    std::string error;
    const std::vector<std::string> same = {"a", "a"};
    EXPECT_FALSE(trainClassifierModel(rows, same, "M", kSpeciesOutputs, folder.path(), {}, error));
    EXPECT_NE(error.find("at least two labels"), std::string::npos);
    const std::vector<std::string> one = {"a"};
    EXPECT_FALSE(trainClassifierModel(rows, one, "M", kSpeciesOutputs, folder.path(), {}, error));
    const std::vector<std::string> two = {"a", "b"};
    EXPECT_FALSE(
        trainClassifierModel(rows, two, "../M", kSpeciesOutputs, folder.path(), {}, error));
    // The missing folders are not created; the training returns false and reports that it cannot
    // write.
    EXPECT_FALSE(trainClassifierModel(rows, two, "M", kSpeciesOutputs,
                                      folder.path() / "missing" / "deeper", {}, error));
    EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
}

TEST(TrainingTableTest, ReadsRowsAndLabels) {
    TemporaryFolder folder;
    const auto names = classifierFeatureNames();
    std::string text;
    for (std::string_view name : names) text += std::string(name) + "\t";
    text += "Species\tStart\r\n";
    // Builds one line in the order of the header: the given text for the first feature, Dur, then
    // 1 for each other feature, the label and Start. Lines end in CR LF, which must not end up in
    // the last column.
    auto line = [&](std::string_view dur, std::string_view label, std::string_view start) {
        std::string out(dur);
        for (std::size_t i = 1; i < names.size(); ++i) out += "\t1";
        return out + "\t" + std::string(label) + "\t" + std::string(start) + "\r\n";
    };
    // The lines cover the number formats: "12,5" with a decimal comma is 12.5, an empty field and
    // "x" are NaN, "inf" stays infinite and "1e2" is 100. The blank line between them is skipped,
    // so three rows remain.
    text += line("12,5", "myotis", "3");
    text += "\r\n";
    text += line("", "nattereri", "x");
    text += line("inf", "myotis", "1e2");
    const auto file = folder.path() / "rows.tsv";
    writeText(file, text);

    std::string error;
    const auto table = readTrainingTable(file, "Species", error);
    ASSERT_TRUE(table) << error;
    ASSERT_EQ(table->rows.size(), 3u);
    EXPECT_EQ(table->labels, (std::vector<std::string>{"myotis", "nattereri", "myotis"}));
    EXPECT_EQ(table->rows[0].at("Dur"), 12.5f);
    EXPECT_EQ(table->rows[0].at("Start"), 3.0f);
    EXPECT_TRUE(std::isnan(table->rows[1].at("Dur")));
    EXPECT_TRUE(std::isnan(table->rows[1].at("Start")));
    EXPECT_TRUE(std::isinf(table->rows[2].at("Dur")));
    EXPECT_EQ(table->rows[2].at("Start"), 100.0f);
    // The label column goes to the labels alone and does not appear among a row's values.
    EXPECT_EQ(table->rows[0].count("Species"), 0u);

    EXPECT_FALSE(readTrainingTable(file, "Genus", error));
    EXPECT_NE(error.find("no column \"Genus\""), std::string::npos);

    writeText(file, "Dur\tSpecies\n1\tmyotis\n");
    EXPECT_FALSE(readTrainingTable(file, "Species", error));
    EXPECT_NE(error.find("no column for the feature \"Sfreq\""), std::string::npos) << error;

    std::string unlabelled;
    for (std::string_view name : names) unlabelled += std::string(name) + "\t";
    unlabelled += "Species\tStart\n" + line("1", "", "");
    writeText(file, unlabelled);
    EXPECT_FALSE(readTrainingTable(file, "Species", error));
    EXPECT_NE(error.find("line 2 has no label"), std::string::npos) << error;

    // This header also lacks most features, but the repeated name is what gets reported.
    writeText(file, "Dur\tDur\tSpecies\n");
    EXPECT_FALSE(readTrainingTable(file, "Species", error));
    EXPECT_NE(error.find("appears twice"), std::string::npos);
    EXPECT_FALSE(readTrainingTable(folder.path() / "absent.tsv", "Species", error));
}

}  // namespace
}  // namespace noctivox
