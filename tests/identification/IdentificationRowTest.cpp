#include "identification/IdentificationRow.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "measurements/ParameterTable.h"

namespace noctivox {
namespace {

// A row of every classifier feature (feature i holding `value(i)`) and `more` keys besides.
ParameterRow featureRow(float (*value)(std::size_t), const ParameterRow& more = {}) {
    ParameterRow row = more;
    const auto names = classifierFeatureNames();
    for (std::size_t i = 0; i < names.size(); ++i) row[names[i]] = value(i);
    return row;
}

TEST(IdentificationRow, RowsOfAStoreGiveTheFeaturesAndResultsTheirMapsGive) {
    const float missing = -std::numeric_limits<float>::infinity();
    std::vector<ParameterRow> rows = {
        featureRow([](std::size_t i) { return static_cast<float>(i) * 0.5f; }),
        // Keys besides the features, in a set of its own, with a result of an earlier run.
        featureRow([](std::size_t i) { return 100.0f - static_cast<float>(i); },
                   {{"Alpha", 1.0f}, {"DiscrProb", 0.25f}, {"zz", 2.0f}}),
        // No finite feature: nothing to classify.
        featureRow([](std::size_t) { return -std::numeric_limits<float>::infinity(); }),
        // Some missing values and a NaN among finite ones: classified.
        featureRow([](std::size_t i) {
            return i % 3 == 0 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(i);
        }),
    };
    // A feature missing altogether.
    rows.push_back(rows.front());
    rows.back().erase(classifierFeatureNames()[7]);
    rows.back()["Start"] = missing;

    ParameterRowStore store;
    for (const ParameterRow& row : rows) store.push_back(row);
    const PreparedRows prepared = identificationRows(store);
    const std::vector<IdentificationRow> fromMaps = identificationRows(rows);
    ASSERT_EQ(prepared.rows.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        const std::optional<FeatureVector> expected = featureVector(rows[i]);
        for (const IdentificationRow* row : {&prepared.rows[i], &fromMaps[i]}) {
            const std::optional<FeatureVector> features = featureVector(*row);
            ASSERT_EQ(features.has_value(), expected.has_value());
            if (expected) {
                EXPECT_EQ(std::memcmp(features->data(), expected->data(), sizeof *expected), 0);
            }
            EXPECT_EQ(discrProb(*row), i == 1 ? std::optional<float>(0.25f) : std::nullopt);
        }
    }
    EXPECT_FALSE(featureVector(rows[2]));
    EXPECT_FALSE(featureVector(rows[4]));
    EXPECT_TRUE(featureVector(rows[3]));
}

}  // namespace
}  // namespace noctivox
