// The model files in the source tree's models/ folder: the application's resources. Each loads
// with the outputs its callers ask for and knows exactly the labels the pipelines act on.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "identification/ClassifierModel.h"

namespace noctivox {
namespace {

// One expected model: the name and outputs passed to the loader, and the label set it must report.
struct ShippedModel {
    const char* name;
    ModelOutputNames outputs;
    std::vector<std::string> labels;  ///< sorted
};

// The lists must be in the order std::sort gives strings, by character code, so capitals come
// before small letters: "Vespertilio" stands before "leisleri" below.
const std::vector<std::string> kGroups = {
    "Barbastella",  "Hypsugo",  "Miniopterus", "Myotis",   "Nyctaloid",
    "Pipistrellus", "Plecotus", "Rhinolophus", "Stoerung", "Tadarida"};
// Used for both Myotis models, so a label changed here changes what is demanded of each of them;
// the same holds for the other shared lists.
const std::vector<std::string> kMyotis = {"bechsteinii", "dasycneme", "emarginatus",
                                          "medium",      "myotis",    "nattereri"};
const std::vector<std::string> kMyotisMedium = {"alcathoe", "bart", "daubentonii"};
const std::vector<std::string> kPipistrellus = {"kuhli", "nathusii", "pipistrellus", "pygmaeus"};

TEST(ShippedModelsTest, EveryModelLoadsWithItsOutputsAndLabels) {
    const std::filesystem::path directory = NOCTIVOX_SOURCE_MODELS_DIR;
    const std::vector<ShippedModel> models = {
        {"GeneraWithBad", kGroupOutputs, kGroups},
        {"NyctaloidmitMi", kSpeciesOutputs, {"Nycmi", "nilssonii", "noctula"}},
        {"Nycmi", kSpeciesOutputs, {"Vespertilio", "leisleri", "serotinus"}},
        {"Myotis", kSpeciesOutputs, kMyotis},
        {"MyotisMedium", kSpeciesOutputs, kMyotisMedium},
        {"Pipistrellus", kSpeciesOutputs, kPipistrellus},
        {"GeneraWithBad2024", kGroupOutputs, kGroups},
        {"Nyctaloid2024", kGroupOutputs, {"Eptesicus", "Nyctalus", "Vespertilio"}},
        {"Nyctalus2024", kSpeciesOutputs, {"leisleri", "noctula"}},
        {"Eptesicus2024", kSpeciesOutputs, {"nilssonii", "serotinus"}},
        {"Myotis2024", kSpeciesOutputs, kMyotis},
        {"MyotisMedium2024", kSpeciesOutputs, kMyotisMedium},
        {"Pipistrellus2024", kSpeciesOutputs, kPipistrellus},
    };
    for (const ShippedModel& expected : models) {
        // Adds the model name to each failure message inside the loop, as the label comparison
        // alone would not tell which model failed.
        SCOPED_TRACE(expected.name);
        std::string error;
        const auto model =
            ClassifierModel::load(directory, expected.name, expected.outputs, &error);
        // A failed load ends the whole test, so the models after it in the list go unchecked; a
        // label mismatch below lets the loop continue.
        ASSERT_TRUE(model) << error;
        // Sorting a copy makes the check independent of the model's own label order. Missing,
        // extra and duplicate labels all still fail.
        std::vector<std::string> labels = model->labels();
        std::sort(labels.begin(), labels.end());
        EXPECT_EQ(labels, expected.labels);
    }
}

}  // namespace
}  // namespace noctivox
