/*
 * Checks the lookups that turn a model's label into a scientific name and into the label of its
 * genus stage. Both answer an unknown label with an empty text, so the first test, which walks the
 * labels of the pipeline's models, fails when a label is added there but not to the lookups. The
 * second test pins exact answers, including those for texts that are no label.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "identification/ClassifierModels.h"
#include "identification/RecordingTables.h"
#include "identification/ScientificNames.h"

namespace noctivox {
namespace {

TEST(ScientificNames, EveryLabelOfEveryModelHasANameAndAGenusStage) {
    const auto& genera = modelLabels::kGenera;
    for (const PipelineModel& set : kPipelineModels) {
        for (const std::string_view label : set.labels) {
            SCOPED_TRACE(std::string(set.name) + ": " + std::string(label));
            EXPECT_FALSE(scientificName(label).empty());
            const std::string_view genus = genusLabelOf(label);
            EXPECT_NE(std::find(std::begin(genera), std::end(genera), genus), std::end(genera));
        }
    }
}

TEST(ScientificNames, SpeciesGroupsAndTheLabelsWithoutOne) {
    struct Case {
        const char* label;
        const char* name;
        const char* genus;
    };
    // The last column is the label of the first stage, not the taxonomic genus: "Vespertilio"
    // belongs to "Nyctaloid". Lookup is exact in case, so "PIPISTRELLUS" is unknown here.
    const Case cases[] = {
        {"pipistrellus", "Pipistrellus pipistrellus", "Pipistrellus"},
        {"Pipistrellus", "Pipistrellus", "Pipistrellus"},
        {"myotis", "Myotis myotis", "Myotis"},  // case tells the species from the genus
        {"bart", "Myotis mystacinus/brandtii", "Myotis"},
        {"medium", "Myotis", "Myotis"},
        {"kuhli", "Pipistrellus kuhlii", "Pipistrellus"},
        {"Vespertilio", "Vespertilio murinus", "Nyctaloid"},
        {"Nycmi", "Nyctaloid", "Nyctaloid"},
        {"Stoerung", "disturbance", "Stoerung"},
        {"Spec", "", ""},
        {"---", "", ""},
        {"", "", ""},
        {"PIPISTRELLUS", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(scientificName(c.label), c.name);
        EXPECT_EQ(genusLabelOf(c.label), c.genus);
    }
    EXPECT_EQ(scientificName(kNoResultLabel), "");
}

}  // namespace
}  // namespace noctivox
