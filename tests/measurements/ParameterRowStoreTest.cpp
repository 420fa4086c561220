#include "measurements/ParameterRowStore.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

namespace noctivox {
namespace {

TEST(ParameterRowStore, GivesBackEveryRowAsItWasWhateverItsKeys) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float missing = -std::numeric_limits<float>::infinity();
    // Runs of the same keys, a row of other keys in between, an empty row, and keys coming back
    // after more than a few other sets were seen.
    const std::vector<ParameterRow> rows = {
        {{"Dur", 3.5f}, {"Sfreq", 80.0f}, {"X10", missing}},
        {{"Dur", 4.0f}, {"Sfreq", 81.0f}, {"X10", 2.0f}},
        {{"Dur", 1.0f}, {"Start", 12.0f}},
        {},
        {{"A", 1.0f}},
        {{"B", 2.0f}},
        {{"C", 3.0f}},
        {{"D", 4.0f}},
        {{"Dur", 5.0f}, {"Sfreq", nan}, {"X10", 0.0f}},
    };
    ParameterRowStore store;
    for (const ParameterRow& row : rows) store.push_back(row);
    ASSERT_EQ(store.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        const ParameterRow back = store.row(i);
        ASSERT_EQ(back.size(), rows[i].size());
        for (const auto& [key, value] : rows[i]) {
            const std::optional<float> found = store.find(i, key);
            ASSERT_TRUE(found);
            // Bit for bit: NaN and infinities included.
            EXPECT_EQ(std::memcmp(&*found, &value, sizeof value), 0) << key;
            EXPECT_EQ(std::memcmp(&back.at(key), &value, sizeof value), 0) << key;
        }
        EXPECT_FALSE(store.find(i, "Efreq"));
    }
    // The rows of one set share it; every set a row has is listed.
    EXPECT_EQ(store.keys(0).data(), store.keys(1).data());
    std::size_t listed = 0;
    for (const std::vector<std::string>& keys : store.keySets()) listed += keys.empty() ? 0 : 1;
    EXPECT_GE(listed, 7u);

    store.clear();
    EXPECT_TRUE(store.empty());
    EXPECT_TRUE(store.keySets().empty());
}

}  // namespace
}  // namespace noctivox
