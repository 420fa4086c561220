/*
 * Checks stored settings against their ranges by two routes that have to agree: settingProblem and
 * settingProblems say what is wrong with a raw store, while CheckedSettingsStore wraps the same
 * store and reads a refused value as if its key were absent. A table sends one value at a time
 * through both routes. Two further tests cover the built-in values and a store that mixes good and
 * bad ones. Each test fills the MemorySettingsStore directly, so a bad value gets in before
 * anything checks it.
 */
#include "settings/SettingRanges.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "settings/MemorySettingsStore.h"
#include "settings/SettingsKeys.h"

namespace noctivox {
namespace {

// One table row. The two views hold no copy of their text, so a row has to name text that outlives
// the test run, as string literals do.
struct StoredValue {
    std::string_view what;
    std::string_view key;
    SettingValue stored;
    bool valid;
};

class SettingRangesTest : public testing::TestWithParam<StoredValue> {};

TEST_P(SettingRangesTest, ValueIsKeptOrReadAsAbsent) {
    const StoredValue& c = GetParam();
    MemorySettingsStore store;
    store.setValue(c.key, c.stored);
    const CheckedSettingsStore checked(store);
    // Asked of the raw store, because the checked one already hides a refused value.
    const std::optional<SettingProblem> problem = settingProblem(store, c.key);
    EXPECT_EQ(!problem.has_value(), c.valid) << c.what;
    EXPECT_EQ(checked.contains(c.key), c.valid) << c.what;
    if (c.valid) {
        // The raw store is the reference, not a literal: for an accepted value the wrapper must
        // add no conversion of its own. The text "maybe" therefore has to read the same through
        // both, whatever each getter makes of it.
        EXPECT_EQ(checked.integerValue(c.key), store.integerValue(c.key)) << c.what;
        EXPECT_EQ(checked.doubleValue(c.key), store.doubleValue(c.key)) << c.what;
        EXPECT_EQ(checked.stringValue(c.key), store.stringValue(c.key)) << c.what;
    } else {
        // What an absent key reads as, so that every reader falls back to its built-in value.
        EXPECT_EQ(checked.integerValue(c.key), 0) << c.what;
        EXPECT_EQ(checked.doubleValue(c.key), 0.0) << c.what;
        EXPECT_EQ(checked.stringValue(c.key), "") << c.what;
        EXPECT_FALSE(checked.boolValue(c.key)) << c.what;
        // An assertion that stops the test here, since the lines below dereference the problem.
        ASSERT_TRUE(problem);
        EXPECT_EQ(problem->key, c.key);
        // The key is looked for together with its quotation marks, as in "srahead", so the message
        // must set it off as a name.
        EXPECT_NE(problem->message.find("\"" + std::string(c.key) + "\""), std::string::npos)
            << problem->message;
    }
}

// The C++ type of each value is part of the case: std::int64_t{12}, 8.0, std::string("12") and
// true are different kinds of stored value for one key. For srahead the rows 1 and 2, then 1000
// and 1001, sit on either side of the two limits. A whole-number setting takes 8.0 but not 8.5,
// and a key without a range takes anything these rows give it.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingRangesTest,
    testing::Values(
        // The values of the fault report: endless, and silently nothing.
        StoredValue{"srahead at the 32-bit minimum", keys::kSrAhead,
                    std::int64_t{-2147483648LL}, false},
        StoredValue{"srahead -1", keys::kSrAhead, std::int64_t{-1}, false},
        StoredValue{"srahead 1: a line needs two points", keys::kSrAhead, std::int64_t{1}, false},
        StoredValue{"srahead 2, the lowest", keys::kSrAhead, std::int64_t{2}, true},
        StoredValue{"srahead 1000, the highest", keys::kSrAhead, std::int64_t{1000}, true},
        StoredValue{"srahead 1001", keys::kSrAhead, std::int64_t{1001}, false},
        StoredValue{"srahead as text, as an INI file holds it", keys::kSrAhead, std::string("12"),
                    true},
        // An integer getter reads these texts as 0.
        StoredValue{"srahead \"8.0\"", keys::kSrAhead, std::string("8.0"), false},
        StoredValue{"srahead \"abc\"", keys::kSrAhead, std::string("abc"), false},
        StoredValue{"srahead 8.5", keys::kSrAhead, 8.5, false},
        StoredValue{"srahead 8.0 stored as a number", keys::kSrAhead, 8.0, true},
        StoredValue{"srahead true", keys::kSrAhead, true, false},
        StoredValue{"mincallint 0.5 ms", keys::kMinCallInt, 0.5, true},
        StoredValue{"mincallint as a whole number", keys::kMinCallInt, std::int64_t{2}, true},
        StoredValue{"mincallint NaN", keys::kMinCallInt, std::string("nan"), false},
        StoredValue{"zcwindowsize infinite", keys::kZcWindowSize, std::string("inf"), false},
        StoredValue{"zcwindowsize negative", keys::kZcWindowSize, -300.0, false},
        StoredValue{"low-pass corner 0", keys::kFilterLowpassCutoff, 0.0, false},
        StoredValue{"low-pass corner 125 kHz", keys::kFilterLowpassCutoff, 125.0, true},
        StoredValue{"high-pass quality factor 0", keys::kFilterHipassQ, 0.0, false},
        StoredValue{"sensitivity auto", keys::kCallFinderSensitivity, std::int64_t{3}, true},
        StoredValue{"sensitivity 4", keys::kCallFinderSensitivity, std::int64_t{4}, false},
        StoredValue{"a call threshold of 1", "ProbCallMyotis", 1.0, true},
        StoredValue{"a call threshold above 1", "ProbCallMyotis", 1.5, false},
        StoredValue{"a final threshold below 0", "ProbFinalPpip", -0.1, false},
        StoredValue{"a setting without a range", keys::kUseHyst, std::string("maybe"), true},
        StoredValue{"a key this system does not read", "someOtherKey", std::int64_t{-5}, true}));

TEST(SettingRanges, TheBuiltInValuesLieInTheirRanges) {
    // Stored explicitly, the values the call finder and the window use when nothing is stored
    // must still be accepted.
    const std::pair<std::string_view, double> builtIn[] = {
        {keys::kCallFinderSensitivity, 1},
        {keys::kZcWindowSize, 300},
        {keys::kSrWindowSize, 200},
        {keys::kZcMse, 2},
        {keys::kCallFinderGeneralQuality, 20},
        {keys::kSampleHi, 200},
        {keys::kCallFinderGeneralThreshold, 0.015625},
        {keys::kCallFinderMinimumCallIntervall, 50},
        {keys::kMinCallLength, 0.75},
        {keys::kBackMse, 0.16},
        {keys::kForMse, 0.06},
        {keys::kSrAhead, 8},
        {keys::kMinCallInt, 1.1},
        {keys::kHystThres, 40},
        {keys::kAmpThres, 0.3},
        {keys::kCallFinderUsesAdaptiveIntervallsFactor, 5},
        {"ProbCallMyotis", 0},
        {"ProbFinalMyotis", 0},
    };
    for (const auto& [key, value] : builtIn) {
        MemorySettingsStore store;
        // The result is used without a test, so each key listed above needs a numeric range.
        if (numericRange(key)->whole) {
            // The cast would drop a fraction, so a value listed for a whole-number range has to be
            // whole itself, as 8 is for srahead.
            store.setValue(key, static_cast<std::int64_t>(value));
        } else {
            store.setValue(key, value);
        }
        EXPECT_FALSE(settingProblem(store, key)) << key;
    }
}

TEST(SettingRanges, EveryProblemIsListedAndTheStoreKeepsItsValues) {
    MemorySettingsStore store;
    store.setValue(keys::kSrAhead, std::int64_t{-1});
    store.setValue("ProbFinalBbar", 2.0);
    // In range, so it must not appear among the problems: three values are stored and two are
    // reported.
    store.setValue(keys::kZcMse, 3.0);
    const std::vector<SettingProblem> problems = settingProblems(store);
    // Stops the test on a wrong count, because the elements are indexed next.
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_EQ(problems[0].key, keys::kSrAhead);
    EXPECT_EQ(problems[0].message,
              "setting \"srahead\" is \"-1\"; it must be a whole number from 2 to 1000 "
              "(contour points)");
    EXPECT_EQ(problems[1].key, "ProbFinalBbar");

    // Writes go to the store; a valid value then reads through.
    CheckedSettingsStore checked(store);
    // The write passes through the wrapper, so both the raw and the checked store must now give 12
    // where -1 was stored.
    checked.setValue(keys::kSrAhead, std::int64_t{12});
    EXPECT_EQ(store.integerValue(keys::kSrAhead), 12);
    EXPECT_EQ(checked.integerValue(keys::kSrAhead), 12);
    // The refused 2.0 is still in the raw store: checking filters what is read and does not repair
    // or delete what is stored.
    EXPECT_EQ(store.doubleValue("ProbFinalBbar"), 2.0);
}

}  // namespace
}  // namespace noctivox
