/*
 * Pins the order and the content of the parameter table. The classifier takes its inputs by
 * position, so the names are compared index by index, and two further entries must follow the
 * inputs. The second test looks at the descriptions and at lookup by name.
 */
#include "measurements/ParameterTable.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "CallFixtures.h"

namespace noctivox {
namespace {

TEST(ParameterTableTest, ClassifierInputsInOrderThenX150AndStart) {
    std::vector<std::string> expected{
        "Dur",     "Sfreq",   "Efreq", "NMod",      "FMod",  "FRmin",  "Rmin",   "tRmin",
        "Rlastms", "Flastms", "Fknee", "Alphaknee", "Rknee", "ptknee", "Fmk",    "Alphamk",
        "Rmk",     "ptmk",    "Fmed",  "Fmidt",     "Fmidf", "tmidf",  "ptmidf", "PFmidt",
        "Rmidt",   "Rmed",    "Rges",  "Dfm",       "Dqcf",  "Typ"};
    for (int b = 10; b <= 60; ++b) expected.push_back(testing::numberedKey("X", b));
    // Above 60 the step is 2. The total is 30 named values, 51 from X10 to X60 and 44 from X62 to
    // X148, which makes 125.
    for (int j = 62; j <= 148; j += 2) expected.push_back(testing::numberedKey("X", j));
    ASSERT_EQ(expected.size(), kClassifierFeatureCount);

    const auto features = classifierFeatureNames();
    ASSERT_EQ(features.size(), kClassifierFeatureCount);
    const auto table = parameterTable();
    // Must stop the test on a mismatch, because the indexes up to 126 below rely on this size.
    ASSERT_EQ(table.size(), kClassifierFeatureCount + 2);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(features[i], expected[i]) << i;
        EXPECT_EQ(table[i].name, expected[i]) << i;
    }
    EXPECT_EQ(table[125].name, "X150");
    EXPECT_EQ(table[126].name, "Start");
}

TEST(ParameterTableTest, EveryEntryHasAMeaningAndTheKeysAreUnique) {
    std::set<std::string_view> names;
    for (const ParameterInfo& info : parameterTable()) {
        EXPECT_FALSE(info.meaning.empty()) << info.name;
        // insert reports false for a name already in the set, which exposes a duplicate.
        EXPECT_TRUE(names.insert(info.name).second) << info.name;
    }
    EXPECT_EQ(findParameter("Rmin")->unit, "kHz/ms");
    EXPECT_EQ(findParameter("Rknee")->unit, "kHz per 0.1 ms");
    EXPECT_EQ(findParameter("X62")->unit, "0.01 ms");
    EXPECT_EQ(findParameter("Typ")->unit, "");
    // Odd numbers above 60 have no entry, and an unknown name gives a null pointer. "SFreq" is a
    // callData key; the table spells its own entry "Sfreq", and case matters.
    EXPECT_EQ(findParameter("X61"), nullptr);
    EXPECT_EQ(findParameter("SFreq"), nullptr);
}

}  // namespace
}  // namespace noctivox
