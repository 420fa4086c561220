// The measurement dictionary keeps its keys in order however it is built, and built from
// entries in any order it keeps the last value given for a key.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "measurements/ParameterRow.h"

namespace {

using noctivox::FloatMap;

std::vector<std::string> keysOf(const FloatMap& map) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : map) keys.push_back(key);
    return keys;
}

TEST(FloatMapTest, KeysStayInOrderWhateverTheOrderOfInsertion) {
    FloatMap assigned;
    for (const char* key : {"Time1", "Freq10", "SFreq", "Freq2", "EFreq", "Freq1", "Start"})
        assigned[key] = 1.0f;
    assigned.emplace("IPI", 2.0f);
    assigned.insert_or_assign("Freq2", 3.0f);
    EXPECT_FALSE(assigned.emplace("SFreq", 4.0f).second) << "emplace must not replace";

    const std::vector<std::string> expected = {"EFreq", "Freq1", "Freq10", "Freq2",
                                               "IPI",   "SFreq", "Start",  "Time1"};
    EXPECT_EQ(keysOf(assigned), expected);
    EXPECT_EQ(assigned.at("Freq2"), 3.0f);
    EXPECT_EQ(assigned.at("SFreq"), 1.0f);
    EXPECT_FALSE(assigned.contains("Freq3"));
    EXPECT_THROW(static_cast<void>(assigned.at("Freq3")), std::out_of_range);

    EXPECT_EQ(assigned.erase("IPI"), 1u);
    EXPECT_EQ(assigned.erase("IPI"), 0u);
    EXPECT_EQ(assigned.size(), expected.size() - 1);
}

TEST(FloatMapTest, FromEntriesSortsAndKeepsTheLastValueOfAKey) {
    const FloatMap built = FloatMap::fromEntries(
        {{"Size", 1.0f}, {"EFreq", 2.0f}, {"Size", 3.0f}, {"Freq1", 4.0f}, {"Size", 5.0f}});
    EXPECT_EQ(keysOf(built), (std::vector<std::string>{"EFreq", "Freq1", "Size"}));
    EXPECT_EQ(built.at("Size"), 5.0f);

    // The same content reached by assignment compares equal.
    FloatMap assigned;
    assigned["Size"] = 5.0f;
    assigned["Freq1"] = 4.0f;
    assigned["EFreq"] = 2.0f;
    EXPECT_EQ(built, assigned);
    EXPECT_TRUE(FloatMap::fromEntries({}).empty());
}

}  // namespace
