/*
 * Covers the in-memory settings store, the parser that turns text into a typed value, and the
 * store that layers overrides over a base. A setting keeps the kind it was stored with and is
 * converted when it is read, so the tests store one kind and read it back as others.
 */
#include <gtest/gtest.h>

#include "settings/MemorySettingsStore.h"

namespace noctivox {
namespace {

TEST(MemorySettingsStore, AbsentValuesReadAsFalseZeroAndZero) {
    MemorySettingsStore store;
    // The typed getters return the same for an absent key as for a stored false or 0; contains
    // tells the two apart.
    EXPECT_FALSE(store.contains("zcmse"));
    EXPECT_FALSE(store.boolValue("zcmse"));
    EXPECT_EQ(store.integerValue("zcmse"), 0);
    EXPECT_EQ(store.doubleValue("zcmse"), 0.0);
}

TEST(MemorySettingsStore, ConvertsBetweenKindsLikeQVariant) {
    struct Case {
        SettingValue stored;
        bool asBool;
        std::int64_t asInteger;
        double asDouble;
    };
    // Halves round away from zero: 2.5 reads as 3 and -2.5 as -3. Text is not rounded on the way
    // to an integer: "1.5" is no integer and gives 0, though it reads as 1.5 as a double. "true"
    // and "false" have a meaning as bool but no numeric value, so both give 0.
    const Case cases[] = {
        {true, true, 1, 1.0},
        {std::int64_t{20}, true, 20, 20.0},
        {std::int64_t{0}, false, 0, 0.0},
        {2.5, true, 3, 2.5},
        {-2.5, true, -3, -2.5},
        {std::string("1.5"), true, 0, 1.5},
        {std::string("12"), true, 12, 12.0},
        {std::string("false"), false, 0, 0.0},
        {std::string("true"), true, 0, 0.0},
        {std::string(""), false, 0, 0.0},
    };
    for (const Case& c : cases) {
        MemorySettingsStore store;
        store.setValue("k", c.stored);
        EXPECT_TRUE(store.contains("k"));
        // The index of the variant tells which kind was stored when a case fails.
        EXPECT_EQ(store.boolValue("k"), c.asBool) << c.stored.index();
        EXPECT_EQ(store.integerValue("k"), c.asInteger) << c.stored.index();
        EXPECT_EQ(store.doubleValue("k"), c.asDouble) << c.stored.index();
    }
}

TEST(MemorySettingsStore, GivesTextForEveryKind) {
    MemorySettingsStore store;
    store.setValue("dir", std::string("/data/models"));
    store.setValue("flag", true);
    store.setValue("count", std::int64_t{-3});
    store.setValue("ratio", 0.25);
    EXPECT_EQ(store.stringValue("dir"), "/data/models");
    EXPECT_EQ(store.stringValue("flag"), "true");
    EXPECT_EQ(store.stringValue("count"), "-3");
    EXPECT_EQ(store.stringValue("ratio"), "0.25");
    // An absent key reads as empty text, the counterpart of false and 0 in the other getters.
    EXPECT_EQ(store.stringValue("absent"), "");
}

TEST(ParseSettingValue, PicksTheKindFromTheText) {
    EXPECT_EQ(parseSettingValue("true"), SettingValue(true));
    EXPECT_EQ(parseSettingValue("false"), SettingValue(false));
    EXPECT_EQ(parseSettingValue("-7"), SettingValue(std::int64_t{-7}));
    EXPECT_EQ(parseSettingValue("0.25"), SettingValue(0.25));
    // The exponent form yields a double even for a whole number. Variants compare equal just when
    // they hold the same kind, so an integer 1000 would fail here.
    EXPECT_EQ(parseSettingValue("1e3"), SettingValue(1000.0));
    EXPECT_EQ(parseSettingValue("/home/me/models"), SettingValue(std::string("/home/me/models")));
}

TEST(LayeredSettingsStore, OverridesWinAndWritesReachTheBase) {
    MemorySettingsStore base;
    base.setValue("a", std::int64_t{1});
    base.setValue("b", std::int64_t{2});
    MemorySettingsStore overrides;
    overrides.setValue("b", std::int64_t{5});
    // The overrides come first, the base second; both have the same type, so swapping them would
    // still compile.
    LayeredSettingsStore layered(overrides, base);
    EXPECT_EQ(layered.integerValue("a"), 1);
    EXPECT_EQ(layered.integerValue("b"), 5);
    EXPECT_FALSE(layered.contains("c"));
    layered.setValue("c", std::int64_t{9});
    // The value is read from `base` itself, which shows that the layered store writes through to
    // it and not to a copy.
    EXPECT_EQ(base.integerValue("c"), 9);
}

}  // namespace
}  // namespace noctivox
