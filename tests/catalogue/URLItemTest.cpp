/*
 * Checks where a URLItem gets a recording's calls and parameter rows: from a parameter file (rows
 * only), else from a call file, else from a search whose result the node keeps for the current
 * sensitivity. Helpers write the same synthetic calls either as call file XML or straight into
 * records, so that rows read through the node can be compared with directly derived ones. Each
 * test puts files beside the recording in a temporary folder, asks the node, and then looks at the
 * number of searches run and the diagnostic lines captured.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "CatalogueTestSupport.h"
#include "callfinder/CallFinderSensitivity.h"
#include "catalogue/ParameterFile.h"
#include "catalogue/URLItem.h"
#include "cli/CliOutput.h"
#include "measurements/CallCSVExporter.h"
#include "measurements/ParameterTable.h"
#include "settings/MemorySettingsStore.h"

namespace noctivox {
namespace {

using test::DiagnosticCapture;
using test::TemporaryFolder;

struct CallFixture {
    int call;
    float start;
    // Zero means that the call has no "Size" at all: both helpers then leave the key out instead
    // of writing 0.
    float size;
    float sfreq;
    float efreq;
    std::vector<float> contour;  // "Freq1", "Freq2", ... one every 0.1 ms
};

std::string number(float value) {
    return cli::formatFloat(value);
}

// An empty list still gives a well-formed file with an empty array, which stands for "no calls"
// and not for a broken file.
std::string callFileXml(const std::vector<CallFixture>& calls) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<array>\n";
    for (const CallFixture& c : calls) {
        xml += "<dict><key>Call</key><integer>" + std::to_string(c.call) + "</integer>";
        xml += "<key>Start</key><real>" + number(c.start) + "</real>";
        if (c.size > 0)
            xml += "<key>Size</key><real>" + number(c.size) + "</real>";
        xml += "<key>SFreq</key><real>" + number(c.sfreq) + "</real>";
        xml += "<key>EFreq</key><real>" + number(c.efreq) + "</real>";
        // Keys count from 1 and the vector from 0, so "Freq1" is contour[0] at 0.1 ms.
        for (std::size_t k = 1; k <= c.contour.size(); ++k) {
            xml += "<key>Time" + std::to_string(k) + "</key><real>" + number(0.1f * k) +
                   "</real><key>Freq" + std::to_string(k) + "</key><real>" +
                   number(c.contour[k - 1]) + "</real>";
        }
        xml += "</dict>\n";
    }
    return xml + "</array>\n</plist>\n";
}

// A falling sweep with a flat tail: 3 ms, 30 contour points from 80 kHz down to about 45 kHz.
CallFixture sweep(int call, float start) {
    CallFixture fixture{call, start, 3.0f, 82.0f, 44.5f, {}};
    for (int k = 1; k <= 30; ++k) {
        // Both branches meet at 48 kHz: point 20 is 80 - 32, and point 21 is 47.9, so the sweep
        // bends without a jump. The start and end frequencies given above, 82 and 44.5, do not
        // occur in the contour, so a test can tell them from values taken out of it.
        fixture.contour.push_back(k <= 20 ? 80.0f - 1.6f * k : 48.0f - 0.1f * (k - 20));
    }
    return fixture;
}

// The in-memory twin of callFileXml: same keys, same values. The call number is absent because
// CallMeasurements takes it as a separate argument.
FloatMap callData(const CallFixture& fixture) {
    FloatMap data{{"Start", fixture.start}, {"SFreq", fixture.sfreq}, {"EFreq", fixture.efreq}};
    if (fixture.size > 0)
        data["Size"] = fixture.size;
    for (std::size_t k = 1; k <= fixture.contour.size(); ++k) {
        data["Freq" + std::to_string(k)] = fixture.contour[k - 1];
        data["Time" + std::to_string(k)] = 0.1f * k;
    }
    return data;
}

std::vector<CallMeasurements> foundCalls(int count, float firstStart) {
    std::vector<CallMeasurements> calls;
    for (int i = 0; i < count; ++i) {
        // Calls are numbered from 1 and start 50 ms apart, well clear of their 3 ms length.
        calls.emplace_back(callData(sweep(i + 1, firstStart + 50.0f * i)), i + 1);
    }
    return calls;
}

// Counts the searches it runs and answers with a list that tells the sensitivity apart.
struct ScriptedFinder {
    std::atomic<int> runs{0};
    // Plain vectors without a lock, so this finder suits tests with one thread; the test with
    // worker threads brings its own search.
    std::vector<double> thresholds;
    std::vector<double> smooths;
    bool fail = false;

    // The returned function holds a pointer to this object, which therefore has to outlive it. As
    // a fixture member it lasts for the whole test.
    CallSearch search() {
        return [this](const std::filesystem::path&, DetectionLevel level, double smooth) {
            // A derived level has no fixed value and is recorded as -1.
            const double threshold = level.fixedLevel().value_or(-1.0);
            ++runs;
            thresholds.push_back(threshold);
            smooths.push_back(smooth);
            CallSearchResult result;
            // On failure the calls stay unset, which the node reports as no value. Otherwise the
            // count shows the sensitivity: 0.00390625 gives three calls, 0.015625 and 0.0625 give
            // two. The first start follows the threshold too, 15.625 ms for 0.015625.
            if (!fail)
                result.calls =
                    foundCalls(threshold < 0.01 ? 3 : 2, static_cast<float>(threshold * 1000));
            return result;
        };
    }
};

// NaN is unequal to itself, so a plain comparison would fail on parameters that are rightly NaN in
// both rows.
bool sameValue(float a, float b) {
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

// Equal sizes together with every expected key being found mean that the key sets are the same. A
// failing ASSERT leaves only this helper, and the calling test goes on.
void expectSameRows(const std::vector<ParameterRow>& actual,
                    const std::vector<ParameterRow>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        ASSERT_EQ(actual[i].size(), expected[i].size()) << "row " << i;
        for (const auto& [key, value] : expected[i]) {
            auto it = actual[i].find(key);
            ASSERT_NE(it, actual[i].end()) << "row " << i << " lacks " << key;
            EXPECT_TRUE(sameValue(it->second, value))
                << "row " << i << " " << key << ": " << it->second << " != " << value;
        }
    }
}

// A new fixture is made for every test, so no cached list or setting carries over from one to the
// next.
class RecordingProviders : public ::testing::Test {
  protected:
    // Must stay declared before the node, whose initialiser writes the recording into this folder;
    // members are initialised in order of declaration.
    TemporaryFolder folder;
    MemorySettingsStore settings;
    ScriptedFinder finder;
    // One second of silence at 500 kHz: long enough for the calls of every call file here (the
    // finder is scripted and never reads it).
    std::shared_ptr<URLItem> node =
        std::make_shared<URLItem>(folder.write("night/x.raw", std::string(1'000'000, '\0')), false);
};

TEST_F(RecordingProviders, ParameterFileComesBeforeTheCallFileWhichComesBeforeTheFinder) {
    folder.write("night/x.fdCalls", callFileXml({sweep(1, 10), sweep(2, 60)}));
    // The two sources are easy to tell apart: one row here against two calls in the call file, a
    // "Dur" of 1.5 against 3, and a column of its own. The decimal comma in "1,5" must be read as
    // 1.5.
    folder.write("night/x.noctivox2", "Dur\tOwn\tSfreq\n1,5\t2\t80\n");

    std::vector<std::string> header;
    const auto rows = node->parameterRows(settings, finder.search(), &header);
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(*rows, (std::vector<ParameterRow>{{{"Dur", 1.5f}, {"Own", 2.0f}, {"Sfreq", 80.0f}}}));
    EXPECT_EQ(header, (std::vector<std::string>{"Dur", "Own", "Sfreq"}));

    // A parameter file supplies rows only, so the calls still come from the call file.
    const auto calls = node->displayCalls(settings, finder.search());
    ASSERT_TRUE(calls.has_value());
    ASSERT_EQ(calls->size(), 2u);
    EXPECT_EQ((*calls)[1].callNumber, 2);
    // Short mode: the profile keys, not the shape keys.
    ASSERT_TRUE((*calls)[0].identData.has_value());
    EXPECT_TRUE((*calls)[0].identData->count("NMod"));
    EXPECT_TRUE((*calls)[0].identData->count("X62"));
    EXPECT_FALSE((*calls)[0].identData->count("Fknee"));
    EXPECT_FALSE((*calls)[0].identData->count("Typ"));
    EXPECT_EQ(finder.runs, 0);
}

TEST_F(RecordingProviders, RowsFromTheCallFileHoldEveryParameterAndStayPairedWithTheCalls) {
    // One call without a contour and one without a size: neither can have its parameters derived,
    // yet each must keep its place in the rows.
    CallFixture noContour{3, 110.0f, 2.0f, 50.0f, 40.0f, {}};
    CallFixture noSize{4, 160.0f, 0.0f, 51.0f, 41.0f, {50.5f, 50.0f, 49.5f, 49.0f, 48.5f}};
    folder.write("night/x.fdCalls", callFileXml({sweep(1, 10), sweep(2, 60), noContour, noSize}));

    // Filled beforehand to show that the header is cleared when the rows do not come from a
    // parameter file.
    std::vector<std::string> header{"stale"};
    const auto rows = node->parameterRows(settings, finder.search(), &header);
    ASSERT_TRUE(rows.has_value());
    EXPECT_TRUE(header.empty());
    ASSERT_EQ(rows->size(), 4u);

    // The full rows hold exactly the keys of the parameter table.
    std::vector<std::string> tableNames;
    for (const ParameterInfo& info : parameterTable()) tableNames.emplace_back(info.name);
    for (int i = 0; i < 2; ++i) {
        std::vector<std::string> keys;
        for (const auto& entry : (*rows)[i]) keys.push_back(entry.first);
        // A row yields its keys in sorted order, so the table's names are sorted before the two
        // lists are compared.
        std::vector<std::string> sortedNames = tableNames;
        std::sort(sortedNames.begin(), sortedNames.end());
        EXPECT_EQ(keys, sortedNames);
    }
    // The same numbers as a derivation straight from the records.
    std::vector<CallMeasurements> direct = {CallMeasurements(callData(sweep(1, 10)), 1),
                                            CallMeasurements(callData(sweep(2, 60)), 2)};
    // Fills identData in the records themselves, which the loop below then dereferences.
    CallCSVExporter().deriveParameters(direct, false);
    for (int i = 0; i < 2; ++i) {
        ParameterRow expected = *direct[i].identData;
        // These four values come from the call's own record and stand in the row beside the
        // derived ones.
        expected["Dur"] = 3.0f;
        expected["Sfreq"] = 82.0f;
        expected["Efreq"] = 44.5f;
        expected["Start"] = i == 0 ? 10.0f : 60.0f;
        expectSameRows({(*rows)[i]}, {expected});
    }
    // Without derived parameters a row holds just what the record gives. The call without a size
    // also lacks "Dur", instead of having it as 0.
    EXPECT_EQ((*rows)[2],
              (ParameterRow{{"Dur", 2.0f}, {"Sfreq", 50.0f}, {"Efreq", 40.0f}, {"Start", 110.0f}}));
    EXPECT_EQ((*rows)[3], (ParameterRow{{"Sfreq", 51.0f}, {"Efreq", 41.0f}, {"Start", 160.0f}}));
    EXPECT_EQ(finder.runs, 0);
}

TEST_F(RecordingProviders, ACallFileThatCannotBeReadHidesTheRecordingsCalls) {
    // The root is a dictionary where callFileXml writes an array. The broken file still takes
    // precedence: the node gives no value and does not turn to the finder.
    folder.write("night/x.fdCalls", "<plist><dict/></plist>");
    DiagnosticCapture diagnostics;
    EXPECT_FALSE(node->displayCalls(settings, finder.search()).has_value());
    EXPECT_FALSE(node->parameterRows(settings, finder.search()).has_value());
    EXPECT_FALSE(node->parameterRowsFromCalls(settings, finder.search()).has_value());
    EXPECT_EQ(finder.runs, 0);
    // Each of the three requests reads the file again and reports it, so the count is one line per
    // request.
    EXPECT_EQ(diagnostics.lines.size(), 3u);
}

TEST_F(RecordingProviders, AnInvalidParameterFileFallsBackToTheCallsWithOneLine) {
    folder.write("night/x.fdCalls", callFileXml({sweep(1, 10)}));
    // The repeated column name makes the file invalid. The value 3 expected below can only be the
    // sweep's size, as the file itself offers 1 and 2.
    folder.write("night/x.noctivox2", "Dur\tDur\n1\t2\n");
    DiagnosticCapture diagnostics;
    const auto rows = node->parameterRows(settings, finder.search());
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().at("Dur"), 3.0f);
    ASSERT_EQ(diagnostics.lines.size(), 1u);
    EXPECT_NE(diagnostics.lines[0].find("x.noctivox2"), std::string::npos);
}

// A call file whose calls lie beyond the end of the recording was read without a word: its
// calls are kept, and the file gets one line saying how many and where the first lies.
TEST_F(RecordingProviders, CallsBeyondTheEndOfTheRecordingAreReported) {
    struct Case {
        const char* what;
        std::vector<CallFixture> calls;
        const char* line;  // nullptr: no line
    };
    // A sweep lasts 3 ms. Starting at 996.5 it ends at 999.5, inside the recording; at 997.5 it
    // ends at 1000.5, an overrun small enough to pass without a line; at 999 it ends at 1002 and
    // is reported. The line names the first such call by its "Call" number, 7, not by its position
    // in the list.
    const Case cases[] = {
        {"all within the second", {sweep(1, 10), sweep(2, 996.5f)}, nullptr},
        {"one ending just after the last sample", {sweep(1, 997.5f)}, nullptr},
        {"two beyond",
         {sweep(1, 10), sweep(7, 1200), sweep(8, 4000)},
         "x.fdCalls: 2 calls lie beyond the end of the recording, which is 1000 ms long (the "
         "first: \"Call\" 7, at 1200 to 1203 ms)"},
        {"one running over the end",
         {sweep(3, 999)},
         "1 call lies beyond the end of the recording, which is 1000 ms long (the first: "
         "\"Call\" 3, at 999 to 1002 ms)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case overwrites the file under the same node, so the loop relies on the node
        // reading the call file afresh for every request.
        folder.write("night/x.fdCalls", callFileXml(c.calls));
        // Created inside the loop so that each case counts only its own lines.
        DiagnosticCapture diagnostics;
        const auto calls = node->displayCalls(settings, finder.search());
        ASSERT_TRUE(calls.has_value());
        EXPECT_EQ(calls->size(), c.calls.size());
        const auto rows = node->parameterRows(settings, finder.search());
        ASSERT_TRUE(rows.has_value());
        EXPECT_EQ(rows->size(), c.calls.size());
        if (c.line == nullptr) {
            // The message is evaluated only when the check fails, and then there is a first line
            // to print.
            EXPECT_TRUE(diagnostics.lines.empty()) << diagnostics.lines.front();
            continue;
        }
        // Once for the calls, once for the rows.
        ASSERT_EQ(diagnostics.lines.size(), 2u);
        EXPECT_NE(diagnostics.lines[0].find(c.line), std::string::npos) << diagnostics.lines[0];
    }
}

TEST_F(RecordingProviders, AnEmptyCallFileGivesNoCallsAndNoRows) {
    folder.write("night/x.fdCalls", callFileXml({}));
    const auto calls = node->displayCalls(settings, finder.search());
    const auto rows = node->parameterRows(settings, finder.search());
    // A value holding an empty list differs from no value: the call file has answered, so the
    // finder is not asked.
    ASSERT_TRUE(calls.has_value());
    ASSERT_TRUE(rows.has_value());
    EXPECT_TRUE(calls->empty());
    EXPECT_TRUE(rows->empty());
    EXPECT_EQ(finder.runs, 0);
}

TEST_F(RecordingProviders, TheFinderRunsOncePerSensitivityChange) {
    // Before the first search the last sensitivity is -1, which is none of the settings used here.
    EXPECT_EQ(node->lastCallFinder(), -1);
    EXPECT_FALSE(node->internalCallsStorage().has_value());

    auto calls = node->displayCalls(settings, finder.search());  // unset: the middle setting
    ASSERT_TRUE(calls.has_value());
    EXPECT_EQ(calls->size(), 2u);
    EXPECT_FALSE(calls->front().identData.has_value());
    // displayCalls and detectedCalls share one cached list, so the second request costs no search.
    EXPECT_EQ(node->detectedCalls(settings, finder.search())->size(), 2u);
    EXPECT_EQ(finder.runs, 1);

    settings.setValue("callFinderSensitivity", std::int64_t{2});
    EXPECT_EQ(node->detectedCalls(settings, finder.search())->size(), 3u);
    EXPECT_EQ(node->lastCallFinder(), 2);
    // Only the latest list is kept. Going back to 1 therefore searches again, the third run, while
    // the repeated request right after it does not.
    settings.setValue("callFinderSensitivity", std::int64_t{1});
    EXPECT_EQ(node->detectedCalls(settings, finder.search())->size(), 2u);
    EXPECT_EQ(node->detectedCalls(settings, finder.search())->size(), 2u);
    EXPECT_EQ(finder.runs, 3);
    settings.setValue("callFinderSensitivity", std::int64_t{0});
    node->detectedCalls(settings, finder.search());
    // A stored value outside the known settings acts as the middle one, which is why the last
    // threshold below is 0.015625 again.
    settings.setValue("callFinderSensitivity", std::int64_t{7});
    node->detectedCalls(settings, finder.search());
    EXPECT_EQ(finder.runs, 5);
    EXPECT_EQ(finder.thresholds,
              (std::vector<double>{0.015625, 0.00390625, 0.015625, 0.0625, 0.015625}));
    EXPECT_EQ(finder.smooths, std::vector<double>(5, 20.0));

    // Parameter rows from the finder's calls leave the cached list without parameters.
    const auto rows = node->parameterRows(settings, finder.search());
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows->size(), 2u);
    EXPECT_TRUE(rows->front().count("Fknee"));
    EXPECT_EQ(finder.runs, 5);
    const auto cached = node->internalCallsStorage();
    ASSERT_TRUE(cached.has_value());
    // Deriving parameters must work on a copy: had it filled the held records, identData would be
    // set here.
    for (const CallMeasurements& call : *cached) {
        EXPECT_FALSE(call.identData.has_value());
    }
}

TEST_F(RecordingProviders, AFailedSearchKeepsTheEarlierListForTheNextRequest) {
    ASSERT_EQ(node->detectedCalls(settings, finder.search())->size(), 2u);
    settings.setValue("callFinderSensitivity", std::int64_t{2});
    finder.fail = true;
    EXPECT_FALSE(node->detectedCalls(settings, finder.search()).has_value());
    // The sensitivity is noted even though the search failed. That is what keeps the next request
    // at 2 from searching again.
    EXPECT_EQ(node->lastCallFinder(), 2);
    EXPECT_EQ(finder.runs, 2);
    // The search at sensitivity 2 failed: the next request at 2 returns the list held from
    // before without searching again.
    const auto held = node->detectedCalls(settings, finder.search());
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->size(), 2u);
    EXPECT_EQ(node->parameterRows(settings, finder.search())->size(), 2u);
    EXPECT_EQ(finder.runs, 2);

    // A node with no earlier list has nothing to fall back on, so the same failure leaves it
    // empty. Its recording is never written to disk, which does not matter to the scripted finder.
    auto fresh = std::make_shared<URLItem>(folder.path() / "night/y.raw", false);
    EXPECT_FALSE(fresh->displayCalls(settings, finder.search()).has_value());
    EXPECT_FALSE(fresh->internalCallsStorage().has_value());
    EXPECT_EQ(fresh->lastCallFinder(), 2);
}

TEST_F(RecordingProviders, TheCallFinderDriverPassesTheSearchsErrorLineOn) {
    // The search hands its diagnostic lines back with its result; the driver the catalogue
    // uses by default writes them, so that a recording that cannot be loaded is still named.
    const auto notes =
        std::make_shared<URLItem>(folder.write("night/notes.wav", "field notes, not sound"), false);
    DiagnosticCapture diagnostics;
    // No search is passed, so the default driver runs and really tries to load the text as sound.
    EXPECT_FALSE(notes->detectedCalls(settings).has_value());
    EXPECT_EQ(diagnostics.lines, std::vector<std::string>{"Error finding calls FileFormat"});
    // A fixed level that the failed search could not report is the level asked for.
    EXPECT_EQ(notes->lastThreshold(), 0.015625);
    EXPECT_EQ(notes->lastBands(), "");
}

TEST_F(RecordingProviders, AutoIsCachedUnderItsOwnValueWithTheLevelTheSearchChose) {
    // A search that, like the call finding driver, writes back the level it derived.
    std::vector<DetectionLevel> asked;
    // Captured by reference, so resetting it later changes what the same search reports.
    std::optional<double> derived = 0.002;
    const CallSearch search = [&](const std::filesystem::path&, DetectionLevel level, double) {
        asked.push_back(level);
        CallSearchResult result;
        result.level = level.fixedLevel();
        // Only a derived request gets the level and bands written back; a fixed one keeps the
        // level it asked for. Of the two bands, only the one with a range, 12 to 60, appears in
        // the node's text.
        if (level.isDerived() && derived) {
            result.level = *derived;
            result.bands = {{true, {}, *derived, 0}, {false, {12.0, 60.0, 0.0}, 0.000244, 0}};
        }
        // Four calls mark a derived level of 0.002. An unset level compares unequal to it and
        // gives two.
        result.calls = foundCalls(result.level == 0.002 ? 4 : 2, 10.0f);
        return result;
    };

    const std::int64_t automatic = storedValue(CallFinderSensitivity::Auto);
    settings.setValue("callFinderSensitivity", automatic);
    ASSERT_EQ(node->detectedCalls(settings, search)->size(), 4u);
    EXPECT_EQ(node->lastCallFinder(), automatic);
    EXPECT_EQ(node->lastThreshold(), 0.002);
    EXPECT_EQ(node->lastBands(), "12-60:0.000244");
    EXPECT_EQ(node->displayCalls(settings, search)->size(), 4u);  // cached under 3
    settings.setValue("callFinderSensitivity", std::int64_t{1});
    EXPECT_EQ(node->detectedCalls(settings, search)->size(), 2u);
    EXPECT_EQ(node->lastThreshold(), 0.015625);
    // The bands belong to the latest search, so a fixed level clears those left by the derived
    // one.
    EXPECT_EQ(node->lastBands(), "");
    settings.setValue("callFinderSensitivity", automatic);
    derived.reset();  // a search that cannot tell its level (the recording failed to load)
    node->detectedCalls(settings, search);
    // Three searches for four requests: the second request under the automatic setting came from
    // the cache.
    EXPECT_EQ(asked, (std::vector<DetectionLevel>{DetectionLevel::derived(),
                                                  DetectionLevel::fixed(0.015625),
                                                  DetectionLevel::derived()}));
    // An unknown level must replace the 0.015625 of the search before it; keeping that would
    // credit this list with a level it was not found at.
    EXPECT_FALSE(node->lastThreshold().has_value());
}

TEST_F(RecordingProviders, NodesCanBeAnalysedFromWorkerThreads) {
    std::vector<std::shared_ptr<URLItem>> nodes;
    for (int i = 0; i < 6; ++i) {
        nodes.push_back(std::make_shared<URLItem>(
            folder.write("night/r" + std::to_string(i) + ".raw", "x"), false));
    }
    // Only the first of the six recordings gets a call file, which leaves five that need the
    // search.
    folder.write("night/r0.fdCalls", callFileXml({sweep(1, 10)}));
    std::atomic<int> searches{0};
    // The counter is the only shared state this search changes, and it is atomic, so several nodes
    // may run it at once.
    const CallSearch counted = [&](const std::filesystem::path&, DetectionLevel level, double) {
        const double threshold = level.fixedLevel().value_or(-1.0);
        ++searches;
        // Long enough for the other threads asking for the same node to arrive meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        CallSearchResult result;
        result.calls = foundCalls(2, static_cast<float>(threshold));
        return result;
    };
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    // Four rounds over six nodes make 24 threads, four of them competing for each node.
    for (int round = 0; round < 4; ++round) {
        for (const auto& item : nodes) {
            // The node pointer is captured by value because the loop variable changes; everything
            // else is a reference to a local, so the threads must be joined before the test
            // returns.
            threads.emplace_back([&, item] {
                const auto rows = item->parameterRows(settings, counted);
                const auto calls = item->displayCalls(settings, counted);
                // Threads only count failures, and the check is made once after the join. Rows and
                // calls must agree in number, whichever thread triggered the search.
                if (!rows || !calls || rows->size() != calls->size())
                    ++failures;
            });
        }
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    // One search per recording without a call file, however many threads asked for it.
    EXPECT_EQ(searches, 5);
}

TEST_F(RecordingProviders, ParameterFileTextReadsBackAsTheSameRows) {
    CallFixture flat{3, 200.0f, 1.0f, 45.0f, 45.0f, std::vector<float>(10, 45.0f)};
    folder.write("night/x.fdCalls", callFileXml({sweep(1, 10.25f), sweep(2, 60.125f), flat}));
    const auto rows = node->parameterRows(settings, finder.search());
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 3u);
    // A flat contour gives 0 / 0 for "PFmidt": a non-finite value must survive the round trip.
    EXPECT_TRUE(std::isnan(rows->at(2).at("PFmidt")));
    // All three calls have a size and a contour, so their rows are full and every column takes
    // part in the round trip.
    for (const ParameterRow& row : *rows) ASSERT_EQ(row.size(), parameterTable().size());

    const std::vector<std::string> columns = parameterFileColumns(*rows, {});
    const std::string text = formatParameterFile(*rows, columns, &cli::formatFloat);
    // Cutting at the first line break before taking 14 characters makes sure that the text
    // compared lies within the header line.
    EXPECT_EQ(text.substr(0, text.find('\n')).substr(0, 14), "Dur\tSfreq\tEfre");
    // From here on the same node finds a parameter file, which outranks the call file that gave
    // the first rows.
    folder.write("night/x.noctivox2", text);

    std::vector<std::string> header;
    const auto readBack = node->parameterRows(settings, finder.search(), &header);
    ASSERT_TRUE(readBack.has_value());
    // The filled header also proves that the second reading came from the parameter file, since
    // rows from the call file would have left it empty.
    EXPECT_EQ(header, columns);
    expectSameRows(*readBack, *rows);
    EXPECT_EQ(finder.runs, 0);
}

}  // namespace
}  // namespace noctivox
