// Calibrated probabilities and recommended thresholds.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TestModels.h"
#include "identification/ClassifierModel.h"
#include "identification/ModelCalibration.h"
#include "identification/ThresholdRecommendation.h"
#include "settings/MemorySettingsStore.h"

namespace noctivox {
namespace {

using testing::TemporaryFolder;
using testing::testRow;

// Each probability is raised to the power 1/temperature and the results are divided by their sum.
// A temperature above 1 therefore evens the classes out and one below 1 pulls them apart, while
// the ranking stays the same.
TEST(ModelCalibration, TemperatureSoftensOrSharpensButKeepsTheOrder) {
    std::vector<double> p = {0.9, 0.1, 0.0};
    applyCalibration({2.0}, p);
    // √0.9 : √0.1 is 3 : 1.
    EXPECT_NEAR(p[0], 0.75, 1e-12);
    EXPECT_NEAR(p[1], 0.25, 1e-12);
    // Compared exactly: a class with probability zero stays at zero however far the others are
    // softened.
    EXPECT_EQ(p[2], 0.0);
    // Temperature 0.5 squares the values: 0.36 and 0.16 with the sum 0.52, so 0.6 rises to about
    // 0.69.
    std::vector<double> q = {0.6, 0.4};
    applyCalibration({0.5}, q);
    EXPECT_NEAR(q[0], 0.36 / 0.52, 1e-12);
    // Temperature 1 is the neutral value. The comparison has no tolerance, so the values must come
    // back exactly as they went in.
    std::vector<double> same = {0.3, 0.7};
    applyCalibration({1.0}, same);
    EXPECT_EQ(same, (std::vector<double>{0.3, 0.7}));
}

// Calls of a two-class model that claims more than it gets right: its stated probability q
// of class 0 is right only with the probability that q^(1/2) (normalised) gives.
void overconfidentCalls(std::vector<std::vector<double>>& probabilities,
                        std::vector<std::size_t>& truth) {
    // The fixed seed repeats the same calls on every run. The standard leaves the algorithm of the
    // uniform distribution open, so another library may draw other numbers, and the tolerances of
    // the test have to leave room for that.
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    for (int i = 0; i < 40000; ++i) {
        // q runs from 0.5 to just under 0.9999. Class 0 is thus the stated favourite, and class 1
        // keeps at least about 0.0001, which keeps the logarithm of either probability finite.
        const double q = 0.5 + 0.4999 * uniform(random);
        std::vector<double> stated = {q, 1.0 - q};
        std::vector<double> real = stated;
        // Temperature 2 turns the claim into the rate at which it really holds: a stated 0.9
        // becomes 0.75, so about one such call in four belongs to class 1.
        applyCalibration({2.0}, real);
        truth.push_back(uniform(random) < real[0] ? 0 : 1);
        probabilities.push_back(stated);
    }
}

// The calls were drawn with temperature 2, so a fit that minimises the negative log-likelihood has
// to find about that value again from the stated probabilities and the true classes alone.
TEST(ModelCalibration, AFittedTemperatureMakesStatedProbabilitiesHold) {
    std::vector<std::vector<double>> probabilities;
    std::vector<std::size_t> truth;
    overconfidentCalls(probabilities, truth);
    const ProbabilityCalibration fitted{fitTemperature(probabilities, truth)};
    EXPECT_NEAR(fitted.temperature, 2.0, 0.1);
    // The call without a calibration scores the probabilities as stated. The fitted one has to
    // explain the same true classes better.
    EXPECT_LT(meanNegativeLogLikelihood(probabilities, truth, fitted),
              meanNegativeLogLikelihood(probabilities, truth));

    const auto before = reliabilityTable(probabilities, truth);
    const auto after = reliabilityTable(probabilities, truth, fitted);
    ASSERT_EQ(after.size(), 10u);
    // Before: the 90–100 % bucket is right far less often than it says.
    EXPECT_GT(before[9].stated - before[9].observed, 0.1);
    // After: every bucket with enough calls is right about as often as it says, the 90 %
    // bucket included where calls reach it.
    for (const ReliabilityBucket& bucket : after) {
        // A share measured on few calls scatters too much to judge. At 500 calls its standard
        // error is at most about 0.022, which is below the tolerance of 0.03.
        if (bucket.calls < 500)
            continue;
        SCOPED_TRACE(bucket.low);
        EXPECT_NEAR(bucket.observed, bucket.stated, 0.03);
    }
    // Makes sure that the loop did not skip this bucket. Softened values of 0.8 to 0.9 come from
    // stated ones of about 0.94 to 0.988, which is roughly 9 % of the 40000 calls.
    EXPECT_GT(after[8].calls, 500u);
    // This sums up the gaps between stated and observed over the buckets in one figure, small
    // after the fit and clearly larger before it.
    EXPECT_LT(expectedCalibrationError(after), 0.02);
    EXPECT_GT(expectedCalibrationError(before), 0.08);
}

// A calibration is accepted only as an object that names the method "temperature" and gives a
// number in a sensible range. Zero has to be refused because the exponent is 1/temperature.
TEST(ModelCalibration, RefusesWhatIsNoCalibration) {
    std::string problem;
    EXPECT_TRUE(parseCalibration(R"({"method":"temperature","temperature":1.5})", problem));
    for (const char* text :
         {"", "[]", "1.5", R"({"temperature":1.5})", R"({"method":"isotonic","temperature":1.5})",
          R"({"method":"temperature","temperature":"1.5"})",
          R"({"method":"temperature","temperature":0})",
          R"({"method":"temperature","temperature":1e30})", R"({"method":"temperature"})"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parseCalibration(text, problem));
        EXPECT_FALSE(problem.empty());
    }
    // Writing and reading must be inverse to each other. 1.25 has an exact binary form, so
    // rounding in the text cannot blur the comparison.
    const auto back = parseCalibration(calibrationText({1.25}), problem);
    ASSERT_TRUE(back);
    EXPECT_DOUBLE_EQ(back->temperature, 1.25);
}

TEST(ModelCalibration, TheLoaderAppliesAStoredCalibrationAndKeepsAModelWithoutOne) {
    TemporaryFolder folder;
    const testing::TestModelSpec& spec = testing::testModelSpec("Pipistrellus");
    testing::trainTestModel(spec, folder.path());
    // The blended row gives an answer that is not near certainty, so that softening it makes a
    // visible difference.
    const auto row = testRow({{"Pipistrellus", testing::kBlend}});
    const auto features = featureVector(row);
    ASSERT_TRUE(features);

    const auto plain = ClassifierModel::load(folder.path(), spec.name, spec.outputs);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->calibration());
    // Predicted before a calibration is written, as the reference from which the softened answer
    // is worked out below.
    const auto asTrained = plain->predict(*features);
    ASSERT_TRUE(asTrained);

    std::string error;
    ASSERT_TRUE(
        writeCalibration(ClassifierModel::modelFile(folder.path(), spec.name), {3.0}, error))
        << error;
    // Loaded anew from the same file, so the temperature has to come from what was just written
    // there.
    const auto calibrated = ClassifierModel::load(folder.path(), spec.name, spec.outputs, &error);
    ASSERT_TRUE(calibrated) << error;
    ASSERT_TRUE(calibrated->calibration());
    EXPECT_DOUBLE_EQ(calibrated->calibration()->temperature, 3.0);
    const auto softened = calibrated->predict(*features);
    ASSERT_TRUE(softened);
    // The loader must give what applyCalibration makes of the uncalibrated answer, class by class.
    std::vector<double> expected = asTrained->classProbabilities();
    applyCalibration({3.0}, expected);
    for (std::size_t k = 0; k < expected.size(); ++k)
        EXPECT_NEAR(softened->classProbabilities()[k], expected[k], 1e-12);
    // The label stays because the order is kept; only its probability falls. Two classes at 0.6
    // and 0.4, for example, would come out at about 0.53 and 0.47 with temperature 3.
    EXPECT_EQ(softened->label(), asTrained->label());
    EXPECT_LT(*softened->probability(softened->label()),
              *asTrained->probability(asTrained->label()));

    // A calibration that is none refuses the model, as any broken attribute does.
    const std::filesystem::path file = ClassifierModel::modelFile(folder.path(), spec.name);
    nlohmann::json model = nlohmann::json::parse(std::ifstream(file));
    // The attribute is a string that itself holds JSON, so the model file stays well-formed and
    // only the calibration inside it is bad.
    model["learner"]["attributes"]["calibration"] = R"({"method":"temperature","temperature":-1})";
    // The temporary stream is closed at the end of this statement, so the whole text is in the
    // file before the load below reads it.
    std::ofstream(file, std::ios::trunc) << model.dump();
    EXPECT_FALSE(ClassifierModel::load(folder.path(), spec.name, spec.outputs, &error));
    EXPECT_NE(error.find("calibration"), std::string::npos) << error;
}

TEST(ThresholdRecommendation, LabelsHoldTheLeavesTheirModelsLeadTo) {
    struct Case {
        ModelGeneration generation;
        const char* label;
        const char* leaf;
        bool under;
    };
    // A label holds a leaf at any depth below it: "Myotis" and the finer "medium" both hold
    // daubentonii. A label that is itself a leaf holds itself, as Barbastella does.
    const Case cases[] = {
        {ModelGeneration::Classic, "Myotis", "daubentonii", true},
        {ModelGeneration::Classic, "medium", "daubentonii", true},
        {ModelGeneration::Classic, "medium", "myotis", false},
        {ModelGeneration::Classic, "Nyctaloid", "noctula", true},
        {ModelGeneration::Classic, "Nycmi", "noctula", false},
        {ModelGeneration::Classic, "Nycmi", "serotinus", true},
        {ModelGeneration::Classic, "Barbastella", "Barbastella", true},
        {ModelGeneration::Classic, "Pipistrellus", "daubentonii", false},
        {ModelGeneration::Generation2024, "Nyctalus", "leisleri", true},
        {ModelGeneration::Generation2024, "Eptesicus", "leisleri", false},
        {ModelGeneration::Generation2024, "Nyctaloid", "nilssonii", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " " + c.leaf);
        EXPECT_EQ(leafUnder(c.generation, c.label, c.leaf), c.under);
    }
}

TEST(ThresholdRecommendation, TheThresholdKeepsTheMostProbableAnswersThatReachThePrecision) {
    // "A": the four most probable answers are right, the fifth wrong, the sixth right.
    std::vector<LabelDecision> decisions = {
        {"A", 0.99, true},
        {"A", 0.97, true},
        {"A", 0.95, true},
        {"A", 0.93, true},
        {"A", 0.90, false},
        {"A", 0.85, true},
        {"A", 0.60, false},
        {"A", 0.55, false},
        // "B": never right enough.
        {"B", 0.99, false},
        {"B", 0.90, true},
        // "C": too few answers for a choice.
        {"C", 0.99, true},
    };
    // The arguments after the decisions are the precision wanted, whether an answer must lie
    // strictly above the threshold, and the fewest answers a label needs. "C" has one answer where
    // two are needed and gets no choice at all.
    const auto choices = chooseThresholds(decisions, 0.8, false, 2);
    ASSERT_EQ(choices.size(), 2u);
    EXPECT_EQ(choices[0].label, "A");
    EXPECT_TRUE(choices[0].reached);
    // Six kept, five right (83 %); seven would be 71 %.
    EXPECT_DOUBLE_EQ(choices[0].threshold, 0.85);
    // The share right, going down from the most probable answer, is 4/5 at 0.90, 5/6 at 0.85 and
    // 5/7 at 0.60. The lowest threshold that still reaches 0.8 wins, even though an earlier answer
    // was wrong.
    EXPECT_EQ(choices[0].named, 6u);
    EXPECT_EQ(choices[0].right, 5u);
    EXPECT_EQ(choices[0].decisions, 8u);
    EXPECT_EQ(choices[1].label, "B");
    // "B" has 0 of 1 and then 1 of 2 right, so no cut reaches 0.8. It is still listed, with the
    // threshold at 1 and no answer kept.
    EXPECT_FALSE(choices[1].reached);
    EXPECT_DOUBLE_EQ(choices[1].threshold, 1.0);
    EXPECT_EQ(choices[1].named, 0u);
    // Strictly above: the next lower probability keeps the same six.
    const auto strict = chooseThresholds(decisions, 0.8, true, 2);
    EXPECT_DOUBLE_EQ(strict[0].threshold, 0.60);
}

TEST(ThresholdRecommendation, AThresholdTurnsAWrongSpeciesIntoItsGenus) {
    // Five calls of a soprano pipistrelle that the species model takes for a common
    // pipistrelle with 60 % (the two call alike): without thresholds the summary names the
    // wrong species; with a call threshold on it the recording stays at the genus.
    TemporaryFolder folder;
    testing::trainTestModels(folder.path(), {"GeneraWithBad", "Pipistrellus"});
    std::vector<ParameterRow> rows;
    std::vector<std::string> leaves;
    std::vector<std::string> groups;
    // The five calls share one group, so they are summed up as a single recording and each result
    // below has one entry.
    for (int i = 0; i < 5; ++i) {
        rows.push_back(
            testRow({{"GeneraWithBad", "Pipistrellus"}, {"Pipistrellus", testing::kBlend}}));
        leaves.emplace_back("pygmaeus");
        groups.emplace_back("one recording");
    }
    const testing::DiagnosticCapture quiet;
    MemorySettingsStore unset;
    const auto without =
        classifyRecordings(ModelGeneration::Classic, ModelSet::load(folder.path()), rows, leaves, groups, unset);
    ASSERT_EQ(without.size(), 1u);
    EXPECT_EQ(without[0].first, "pipistrellus");
    EXPECT_EQ(without[0].verdict, SummaryVerdict::Wrong);

    MemorySettingsStore recommended;
    // The species answer has about 0.6, which is below 0.9, so the call falls back to the genus
    // answer before the recording is summed up.
    recommended.setValue("ProbCallPpip", 0.9);
    CallOutcomes calls;
    const auto with = classifyRecordings(ModelGeneration::Classic, ModelSet::load(folder.path()), rows, leaves,
                                         groups, recommended, &calls);
    ASSERT_EQ(with.size(), 1u);
    EXPECT_EQ(with[0].first, "Pipistrellus");
    // The genus holds the true pygmaeus without naming it, which counts as too coarse and not as
    // wrong.
    EXPECT_EQ(with[0].verdict, SummaryVerdict::TooCoarse);
    // These outcomes count single calls, hence five, while the verdict above is for the whole
    // recording.
    EXPECT_EQ(calls.coarse, 5u);
    EXPECT_EQ(calls.wrong, 0u);
}

}  // namespace
}  // namespace noctivox
