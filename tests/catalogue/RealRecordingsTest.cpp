/*
 * Runs the nodes' default call search over a folder of recordings, when that folder exists, and
 * checks the results against each other instead of against stored numbers. A first pass on one
 * thread checks that calls and rows pair up and keeps the rows as the baseline. A second pass
 * gives each recording a new node and a thread of its own, so nothing cached by the first pass can
 * hide a difference.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "catalogue/URLItem.h"
#include "settings/Diagnostics.h"
#include "settings/MemorySettingsStore.h"

namespace noctivox {
namespace {

namespace fs = std::filesystem;

// Flattens the tree depth first. Folder nodes add no path themselves, just those of their
// children.
void collectRecordings(const URLItemList& items, std::vector<fs::path>& out) {
    for (const auto& item : items) {
        if (!item->isFolder)
            out.push_back(item->url);
        if (item->recordings)
            collectRecordings(*item->recordings, out);
    }
}

// Counts NaN as equal to NaN, which comparing the rows with == would not. Equal sizes plus every
// key of `a` found in `b` means the keys are the same.
bool sameRows(const std::vector<ParameterRow>& a, const std::vector<ParameterRow>& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].size() != b[i].size())
            return false;
        for (const auto& [key, value] : a[i]) {
            auto it = b[i].find(key);
            if (it == b[i].end())
                return false;
            if (!(std::isnan(value) && std::isnan(it->second)) && value != it->second)
                return false;
        }
    }
    return true;
}

// The whole road of a recording through the real call finder: the calls shown and the rows
// derived stay paired, and worker threads get the same numbers as one thread.
TEST(RealRecordings, RowsPairWithCallsAndThreadsAgree) {
    const fs::path root = NOCTIVOX_REAL_DATA_DIR;
    if (!fs::is_directory(root))
        GTEST_SKIP() << "no real recordings at " << root;
    setDiagnosticSink([](std::string_view) {});
    URLItemList items;
    ASSERT_TRUE(scanFolder(root, items));
    std::vector<fs::path> recordings;
    collectRecordings(items, recordings);
    ASSERT_FALSE(recordings.empty());

    MemorySettingsStore settings;
    std::vector<std::optional<std::vector<ParameterRow>>> sequential;
    int withCalls = 0;
    for (const fs::path& location : recordings) {
        URLItem node(location, false);
        const auto calls = node.displayCalls(settings);
        const auto rows = node.parameterRows(settings);
        ASSERT_EQ(calls.has_value(), rows.has_value()) << location;
        if (calls) {
            ++withCalls;
            ASSERT_EQ(calls->size(), rows->size()) << location;
            for (std::size_t i = 0; i < calls->size(); ++i) {
                // Row i belongs to call i. The row's Dur is the call's Size under another name.
                EXPECT_EQ((*rows)[i].at("Start"), (*calls)[i].callData.at("Start")) << location;
                EXPECT_EQ((*rows)[i].at("Dur"), (*calls)[i].callData.at("Size")) << location;
            }
        }
        sequential.push_back(rows);
    }
    // Without this, a folder in which no calls are found would pass unnoticed.
    EXPECT_GT(withCalls, 0);

    // Sized before the threads start, so each one writes to its own element and the vector never
    // reallocates.
    std::vector<std::optional<std::vector<ParameterRow>>> parallel(recordings.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < recordings.size(); ++i) {
        // The index is copied because the loop changes it while the threads run.
        threads.emplace_back([&, i] {
            URLItem node(recordings[i], false);
            parallel[i] = node.parameterRows(settings);
        });
    }
    // The results may be read only after the join.
    for (std::thread& thread : threads) thread.join();
    setDiagnosticSink({});
    for (std::size_t i = 0; i < recordings.size(); ++i) {
        ASSERT_EQ(parallel[i].has_value(), sequential[i].has_value()) << recordings[i];
        if (parallel[i]) {
            EXPECT_TRUE(sameRows(*parallel[i], *sequential[i])) << recordings[i];
        }
    }
}

}  // namespace
}  // namespace noctivox
