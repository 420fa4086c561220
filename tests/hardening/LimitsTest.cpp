// What a user can put in a folder beyond the usual sizes and shapes: a recording larger than the
// memory there is, parameter-file lines of 10 MB, a call file of a million calls, folders that
// cannot be read and links that lead in circles. None of it may crash or hang the tool; each
// must give the result the files call for. The ctest time-out catches a hang in the in-process
// readers; the tool runs are killed after a bound that is far above what they need.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HardeningSupport.h"
#include "TestModels.h"
#include "audio/MemoryBudget.h"
#include "catalogue/CallFile.h"
#include "catalogue/ParameterFile.h"
#include "catalogue/URLItem.h"
#include "identification/NightReport.h"
#include "settings/MemorySettingsStore.h"
#include "tests/SanitizerBuild.h"

namespace noctivox::hardening {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

/// Far above what one analysis of these small folders takes, even under the sanitizers.
constexpr milliseconds kRunBound{240000};

/// recordings.csv of an analyze run: per recording ("folder/file", or the file name in the
/// analysed folder itself) its columns by name.
std::map<std::string, std::map<std::string, std::string>> recordingsTable(const fs::path& out) {
    const std::optional<std::vector<std::vector<std::string>>> records =
        parseCsvRecords(readFile(out / "recordings.csv"));
    std::map<std::string, std::map<std::string, std::string>> table;
    if (!records || records->empty())
        return table;
    const std::vector<std::string>& names = records->front();
    for (std::size_t i = 1; i < records->size(); ++i) {
        const std::vector<std::string>& fields = (*records)[i];
        std::map<std::string, std::string> row;
        for (std::size_t k = 0; k < names.size() && k < fields.size(); ++k)
            row[names[k]] = fields[k];
        const std::string name =
            row["folder"] == "." ? row["file"] : row["folder"] + "/" + row["file"];
        table[name] = row;
    }
    return table;
}

/// The tool and the models it is run with.
struct ToolFiles {
    fs::path tool = cliPath();
    fs::path models = testModelsFolder();
};

ProcessResult analyze(const fs::path& folder, const fs::path& out, const ProcessLimits& limits = {},
                      const ToolFiles& files = {}) {
    return runProcess({files.tool.string(), "analyze", folder.string(), "--out", out.string(),
                       "--jobs", "2", "--models", files.models.string()},
                      kRunBound, limits);
}

/// A one-second synthetic recording of a noctule (three calls, at 30 dB SNR), written by the
/// tool.
void writeRecordingWithCalls(const fs::path& file) {
    const ProcessResult result =
        runProcess({cliPath().string(), "synth", "--species", "noctula", "--out", file.string(),
                    "--duration", "1", "--seed", "1", "--snr", "30"},
                   kRunBound);
    ASSERT_TRUE(result.exitedWith(0)) << result.describe() << "\n" << result.errorText;
}

/// A raw file of `bytes` that takes no disk space: all of it is a hole.
void writeSparseRaw(const fs::path& file, std::uint64_t bytes) {
    { std::ofstream create(file, std::ios::binary); }
    ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(bytes)), 0) << std::strerror(errno);
}

// A recording whose samples (4 bytes each as floats) need more memory than is there is refused
// with a message that says so, and the batch goes on: the other recording is analysed in full.
void expectRefusedForMemory(std::uint64_t rawBytes, const ProcessLimits& limits) {
    testing::TemporaryFolder scratch;
    const fs::path in = scratch.path() / "in";
    fs::create_directories(in);
    ASSERT_NO_FATAL_FAILURE(writeSparseRaw(in / "big.raw", rawBytes));
    ASSERT_NO_FATAL_FAILURE(writeRecordingWithCalls(in / "small.raw"));

    const ProcessResult result = analyze(in, scratch.path() / "out", limits);
    ASSERT_TRUE(result.exitedWith(2)) << result.describe() << "\n" << result.errorText;
    EXPECT_FALSE(result.sanitizerReported()) << result.errorText;
    const std::string expected = "big.raw: not enough memory: its 1 channel(s) of " +
                                 std::to_string(rawBytes / 2) + " samples need";
    EXPECT_NE(result.errorText.find(expected), std::string::npos) << result.errorText;

    auto table = recordingsTable(scratch.path() / "out");
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table["big.raw"]["status"].rfind("not enough memory: ", 0), 0u)
        << table["big.raw"]["status"];
    EXPECT_EQ(table["small.raw"]["status"], "ok");
    EXPECT_EQ(table["small.raw"]["calls"], "3");
}

TEST(Limits, ARecordingLargerThanTheMachinesMemoryIsRefusedWithAClearMessage) {
    const std::optional<std::uint64_t> available = availableMemoryBytes();
    if (!available)
        GTEST_SKIP() << "this system does not tell how much memory is available";
    // As many 16-bit samples as there are bytes available: twice that as floats.
    expectRefusedForMemory(*available / 2 * 2 + 2, {});
}

TEST(Limits, ARecordingLargerThanTheProcessMayMapIsRefusedWithAClearMessage) {
#ifdef NOCTIVOX_ADDRESS_SANITIZER
    GTEST_SKIP() << "the address sanitizer needs an unlimited address space";
#else
    // 3 GiB of address space leave the tool about 2 GB, enough for everything but the 4 GiB of
    // floats a 2 GiB raw file needs.
    ProcessLimits limits;
    limits.addressSpaceBytes = std::uint64_t{3} << 30;
    expectRefusedForMemory(std::uint64_t{2} << 30, limits);
#endif
}

constexpr std::size_t kTenMegabytes = 10'000'000;

/// A header line of at least 10 MB: the names "p0", "p1", ... separated by tabs.
std::vector<std::string> manyNames() {
    std::vector<std::string> names;
    std::size_t bytes = 0;
    while (bytes < kTenMegabytes) {
        std::string name = "p";
        name += std::to_string(names.size());
        bytes += name.size() + 1;
        names.push_back(std::move(name));
    }
    return names;
}

std::string joined(const std::vector<std::string>& fields) {
    std::string line;
    for (const std::string& field : fields) {
        if (!line.empty())
            line += '\t';
        line += field;
    }
    return line;
}

TEST(Limits, ParameterFileLinesOf10MBAreReadInFull) {
    const std::vector<std::string> names = manyNames();
    const std::string zeros(kTenMegabytes, '0');
    const float kInvalid = -std::numeric_limits<float>::infinity();

    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> header;
        std::vector<ParameterRow> rows;
    };
    std::vector<ParameterRow::value_type> sevens;
    for (const std::string& name : names) sevens.emplace_back(name, 7.0f);
    const ParameterRow allSevens = ParameterRow::fromEntries(std::move(sevens));
    const std::vector<Case> cases = {
        {"a 10 MB field of leading zeros",
         "Sfreq\tEfreq\tDur\n45\t" + zeros + "1,5\t3\n",
         {"Sfreq", "Efreq", "Dur"},
         {{{"Sfreq", 45.0f}, {"Efreq", 1.5f}, {"Dur", 3.0f}}}},
        {"a 10 MB line without a number",
         "Sfreq\tDur\n" + std::string(kTenMegabytes, 'x') + "\t2\n",
         {"Sfreq", "Dur"},
         {{{"Sfreq", kInvalid}, {"Dur", 2.0f}}}},
        {"a 10 MB row beyond a short header",
         "Sfreq\n4\t" + joined(std::vector<std::string>(kTenMegabytes / 2, "1")) + "\n",
         {"Sfreq"},
         {{{"Sfreq", 4.0f}}}},
        {"a 10 MB header with a short and a 10 MB row",
         joined(names) + "\r\n1\t2\n" + joined(std::vector<std::string>(names.size(), "7")),
         names,
         {{{"p0", 1.0f}, {"p1", 2.0f}}, allSevens}},
    };
    testing::TemporaryFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = folder.path() / "r.noctivox2";
        writeFile(file, c.text);
        const std::optional<ParameterFileContents> contents = readParameterFile(file);
        ASSERT_TRUE(contents);
        EXPECT_TRUE(contents->header == c.header)
            << contents->header.size() << " names instead of " << c.header.size();
        ASSERT_EQ(contents->rows.size(), c.rows.size());
        for (std::size_t i = 0; i < c.rows.size(); ++i) {
            EXPECT_TRUE(contents->rows[i] == c.rows[i])
                << "row " << i << " has " << contents->rows[i].size() << " values";
        }
    }
}

// The whole road of a parameter file with a 10 MB header and a 10 MB row: reading, both
// generations, and the output tables, which carry the file's own columns.
TEST(Limits, TheToolAnalysesARecordingWhoseParameterFileHas10MBLines) {
    testing::TemporaryFolder scratch;
    const fs::path in = scratch.path() / "in";
    fs::create_directories(in);
    writeFile(in / "r.raw", std::string(2000, '\0'));
    const std::vector<std::string> names = manyNames();
    writeFile(in / "r.noctivox2",
              joined(names) + "\n" + joined(std::vector<std::string>(names.size(), "1.25")) + "\n");

    const fs::path out = scratch.path() / "out";
    const ProcessResult result = analyze(in, out);
    ASSERT_TRUE(result.exitedWith(0)) << result.describe() << "\n" << result.errorText;
    auto table = recordingsTable(out);
    EXPECT_EQ(table["r.raw"]["source"], "parameter file");
    EXPECT_EQ(table["r.raw"]["calls"], "1");
    EXPECT_EQ(table["r.raw"]["status"], "ok");
    // The header line and one row, each holding at least every name and value of the file.
    const std::vector<std::string> parameters = lines(readFile(out / "parameters.tsv"));
    ASSERT_EQ(parameters.size(), 2u);
    EXPECT_GT(parameters[0].size(), kTenMegabytes);
    EXPECT_NE(parameters[0].find("\tp" + std::to_string(names.size() - 1)), std::string::npos);
    std::size_t values = 0;
    for (std::size_t at = parameters[1].find("1.25"); at != std::string::npos;
         at = parameters[1].find("1.25", at + 1)) {
        ++values;
    }
    EXPECT_GE(values, names.size());
}

constexpr std::uint32_t kMillion = 1'000'000;

/// Call i (from 0): number i + 1, starting at i ms, 2.5 ms long, from 50 to 25 kHz. Its start
/// is exact in 32 bits for every i below a million.
std::string xmlCallFile() {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<plist version=\"1.0\">\n<array>\n";
    for (std::uint32_t i = 0; i < kMillion; ++i) {
        text += "<dict><key>Call</key><integer>" + std::to_string(i + 1) +
                "</integer><key>Start</key><real>" + std::to_string(i) +
                "</real><key>SFreq</key><real>50</real><key>EFreq</key><real>25</real>"
                "<key>Size</key><real>2.5</real></dict>\n";
    }
    return text + "</array>\n</plist>\n";
}

/// The same calls as a binary property list.
std::string binaryCallFile() {
    BinaryPlist plist;
    std::vector<BinaryPlist::Ref> keys;
    for (const char* key : {"Call", "Start", "SFreq", "EFreq", "Size"})
        keys.push_back(plist.string(key));
    const std::vector<BinaryPlist::Ref> constants = {plist.real(50.0), plist.real(25.0),
                                                     plist.real(2.5)};
    std::vector<BinaryPlist::Ref> calls;
    calls.reserve(kMillion);
    for (std::uint32_t i = 0; i < kMillion; ++i) {
        calls.push_back(plist.dictionary({{keys[0], plist.integer(i + 1)},
                                          {keys[1], plist.real(static_cast<double>(i))},
                                          {keys[2], constants[0]},
                                          {keys[3], constants[1]},
                                          {keys[4], constants[2]}}));
    }
    return plist.finish(plist.array(calls));
}

TEST(Limits, ACallFileOfAMillionCallsGivesEveryCallAndItsRow) {
    const std::vector<std::pair<const char*, std::string (*)()>> formats = {
        {"XML", &xmlCallFile}, {"binary", &binaryCallFile}};
    for (const auto& [format, write] : formats) {
        SCOPED_TRACE(format);
        testing::TemporaryFolder folder;
        writeFile(folder.path() / "night.raw", std::string(2000, '\0'));
        writeFile(folder.path() / "night.fdCalls", write());
        URLItem node(folder.path() / "night.raw", false);
        const MemorySettingsStore settings;

        const std::optional<std::vector<CallMeasurements>> calls = node.displayCalls(settings);
        ASSERT_TRUE(calls);
        ASSERT_EQ(calls->size(), kMillion);
        std::uint32_t misnumbered = 0;
        for (std::uint32_t i = 0; i < kMillion; ++i) {
            const CallMeasurements& call = (*calls)[i];
            if (call.callNumber != static_cast<int>(i + 1) ||
                call.callData.at("Start") != static_cast<float>(i)) {
                ++misnumbered;
            }
        }
        EXPECT_EQ(misnumbered, 0u);
        EXPECT_EQ(calls->back().callData.at("SFreq"), 50.0f);
        EXPECT_EQ(calls->back().callData.at("Size"), 2.5f);

        const std::optional<std::vector<ParameterRow>> rows = node.parameterRows(settings);
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->size(), kMillion);
        EXPECT_EQ(rows->back().at("Start"), static_cast<float>(kMillion - 1));
        EXPECT_EQ(rows->back().at("Sfreq"), 50.0f);
        EXPECT_EQ(rows->back().at("Efreq"), 25.0f);
        EXPECT_EQ(rows->back().at("Dur"), 2.5f);
    }
}

// One call of 300 000 contour points: each point is looked up by its two keys, which must not
// cost a search through the whole dictionary (libplist searches dictionaries read from binary
// property lists from the front).
TEST(Limits, ACallOfAHugeContourGivesEveryPoint) {
    constexpr std::uint32_t kPoints = 300'000;
    BinaryPlist plist;
    const BinaryPlist::Ref frequency = plist.real(40.0);
    std::vector<std::pair<BinaryPlist::Ref, BinaryPlist::Ref>> entries = {
        {plist.string("Call"), plist.integer(7)}};
    for (std::uint32_t k = 1; k <= kPoints; ++k) {
        entries.emplace_back(plist.string("Time" + std::to_string(k)), plist.real(0.1 * k));
        entries.emplace_back(plist.string("Freq" + std::to_string(k)), frequency);
    }
    const std::string file = plist.finish(plist.array({plist.dictionary(entries)}));

    const std::optional<std::vector<CallMeasurements>> calls = parseCallFile(file, "huge.fdCalls");
    ASSERT_TRUE(calls);
    ASSERT_EQ(calls->size(), 1u);
    const CallMeasurements& call = calls->front();
    EXPECT_EQ(call.callNumber, 7);
    EXPECT_EQ(call.callData.size(), 2 * kPoints);
    EXPECT_EQ(call.callData.at("Time" + std::to_string(kPoints)),
              static_cast<float>(0.1 * kPoints));
    EXPECT_EQ(call.callData.at("Freq" + std::to_string(kPoints)), 40.0f);
}

// Call files of 200 000 nested XML arrays and 100 000 nested binary ones (libplist recursed
// through them until the stack ran out, for `calls`, `params` and a whole `analyze` batch): each
// is refused with its own line, and the batch analyses the recording beside them in full.
TEST(Limits, DeeplyNestedCallFilesAreRefusedAndTheBatchGoesOn) {
    testing::TemporaryFolder scratch;
    const fs::path in = scratch.path() / "in";
    fs::create_directories(in);
    std::string xml = "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">";
    for (int i = 0; i < 200'000; ++i) xml += "<array>";
    for (int i = 0; i < 200'000; ++i) xml += "</array>";
    writeFile(in / "a-xml.fdCalls", xml + "</plist>\n");
    BinaryPlist plist;
    BinaryPlist::Ref inner = plist.array({});
    for (int i = 1; i < 100'000; ++i) inner = plist.array({inner});
    writeFile(in / "b-binary.fdCalls", plist.finish(inner));
    for (const char* name : {"a-xml.raw", "b-binary.raw"})
        writeFile(in / name, std::string(2000, '\0'));
    ASSERT_NO_FATAL_FAILURE(writeRecordingWithCalls(in / "c.raw"));

    for (const char* command : {"calls", "params"}) {
        for (const char* name : {"a-xml.raw", "b-binary.raw"}) {
            SCOPED_TRACE(std::string(command) + " " + name);
            const ProcessResult result =
                runProcess({cliPath().string(), command, (in / name).string()}, kRunBound);
            EXPECT_TRUE(result.exitedWith(1)) << result.describe() << "\n" << result.errorText;
            EXPECT_NE(result.errorText.find("nested more than 16 deep"), std::string::npos)
                << result.errorText;
        }
    }

    const ProcessResult result = analyze(in, scratch.path() / "out");
    ASSERT_TRUE(result.exitedWith(2)) << result.describe() << "\n" << result.errorText;
    EXPECT_FALSE(result.sanitizerReported()) << result.errorText;
    auto table = recordingsTable(scratch.path() / "out");
    ASSERT_EQ(table.size(), 3u);
    for (const char* name : {"a-xml.raw", "b-binary.raw"}) {
        EXPECT_EQ(table[name]["source"], "call file") << name;
        EXPECT_NE(table[name]["status"].find("is not a readable property list"), std::string::npos)
            << table[name]["status"];
    }
    EXPECT_EQ(table["c.raw"]["status"], "ok");
    EXPECT_EQ(table["c.raw"]["calls"], "3");
}

// `describe` built a tree of every level and tore it down recursively: 300 000 nested arrays
// crashed it, nested objects after their error message. Nesting is now bounded while parsing.
TEST(Limits, DescribeRefusesJsonNestedDeeperThanCallsAreWithoutCrashing) {
    struct Case {
        const char* what;
        std::string text;
        const char* message;
    };
    const auto nested = [](std::size_t depth, const std::string& open, const std::string& inner,
                           const std::string& close) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) text += open;
        text += inner;
        for (std::size_t i = 0; i < depth; ++i) text += close;
        return text;
    };
    const std::vector<Case> cases = {
        {"300 000 nested arrays", nested(300'000, "[", "", "]"), "nested more than 64 deep"},
        {"300 000 nested objects", nested(300'000, "{\"a\":", "1", "}"),
         "nested more than 64 deep"},
        {"65 nested arrays", nested(65, "[", "", "]"), "nested more than 64 deep"},
        {"64 nested arrays", nested(64, "[", "", "]"), "call 1 of the list: expected an object"},
    };
    testing::TemporaryFolder scratch;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = scratch.path() / "calls.json";
        writeFile(file, c.text);
        const ProcessResult result =
            runProcess({cliPath().string(), "describe", file.string()}, kRunBound);
        EXPECT_TRUE(result.exitedWith(1)) << result.describe() << "\n" << result.errorText;
        EXPECT_NE(result.errorText.find(c.message), std::string::npos) << result.errorText;
        EXPECT_FALSE(result.sanitizerReported()) << result.errorText;
    }
}

// libplist does not check its allocations: with little memory left a call file crashed the
// tool inside the parse (a failed assertion, a write through a null pointer) or with an uncaught
// std::bad_alloc. The reader now takes memory for one call and a window of the file at a time,
// and refuses, with a line saying so, a file whose window does not fit.
TEST(Limits, ACallFileWithLittleMemoryLeftIsReadOrRefusedNeverACrash) {
#ifdef NOCTIVOX_ADDRESS_SANITIZER
    GTEST_SKIP() << "the address sanitizer needs an unlimited address space";
#else
    testing::TemporaryFolder scratch;
    const fs::path folder = scratch.path();
    writeFile(folder / "tiny.raw", std::string(2000, '\0'));
    writeFile(folder / "tiny.fdCalls",
              "<plist><array><dict><key>Call</key><integer>1</integer></dict></array></plist>");
    // 5000 calls, each with a note of 10 kB that the reader passes over: 50 MB.
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<array>\n";
    const std::string note(10'000, 'x');
    for (int i = 1; i <= 5000; ++i) {
        xml += "<dict><key>Call</key><integer>" + std::to_string(i) +
               "</integer><key>Start</key><real>" + std::to_string(i % 900) +
               "</real><key>Size</key><real>2</real><key>SFreq</key><real>50</real><key>EFreq</key>"
               "<real>30</real><key>Notes</key><string>" +
               note + "</string></dict>\n";
    }
    writeFile(folder / "big.fdCalls", xml + "</array>\n</plist>\n");
    writeFile(folder / "big.raw", std::string(2000, '\0'));

    const auto calls = [&](const char* recording, std::uint64_t bytes) {
        ProcessLimits limits;
        limits.addressSpaceBytes = bytes;
        return runProcess({cliPath().string(), "calls", (folder / recording).string()}, kRunBound,
                          limits);
    };
    // The least address space in which the tool lists the calls of a tiny file, to within 4 MB:
    // the libraries alone take most of it, and how much differs from machine to machine.
    std::uint64_t low = 16 << 20;
    std::uint64_t high = std::uint64_t{2} << 30;
    ASSERT_TRUE(calls("tiny.raw", high).exitedWith(0));
    while (high - low > (4 << 20)) {
        const std::uint64_t middle = low + (high - low) / 2;
        (calls("tiny.raw", middle).exitedWith(0) ? high : low) = middle;
    }
    const std::uint64_t base = high;
    const std::uint64_t fileBytes = xml.size();

    // Room for half the bytes: the file is read a window at a time, never held whole (nor as
    // libplist's tree of it, some 110 MB).
    const ProcessResult fits = calls("big.raw", base + fileBytes / 2);
    EXPECT_TRUE(fits.exitedWith(0)) << fits.describe() << "\n" << fits.errorText;
    // No room for the window either: refused with a line, exit 1 as for any unreadable call file.
    const ProcessResult refused = calls("big.raw", base);
    EXPECT_TRUE(refused.exitedWith(1)) << refused.describe() << "\n" << refused.errorText;
    EXPECT_NE(refused.errorText.find("big.fdCalls: not enough memory to read it"),
              std::string::npos)
        << refused.errorText;
#endif
}

// A command on one recording that runs out of memory where no file is refused for it (loading
// a model, gathering the columns) ended in std::terminate with an uncaught std::bad_alloc; under
// every limit it now either succeeds or says "not enough memory" and exits 1.
TEST(Limits, SingleRecordingCommandsWithLittleMemoryLeftSucceedOrSaySoNeverACrash) {
#ifdef NOCTIVOX_ADDRESS_SANITIZER
    GTEST_SKIP() << "the address sanitizer needs an unlimited address space";
#else
    testing::TemporaryFolder scratch;
    const fs::path recording = scratch.path() / "noctule.wav";
    writeRecordingWithCalls(recording);
    const std::vector<std::vector<std::string>> commands = {
        {cliPath().string(), "identify", recording.string(), "--models",
         testModelsFolder().string()},
        {cliPath().string(), "params", recording.string()},
    };
    for (const std::vector<std::string>& command : commands) {
        SCOPED_TRACE(command[1]);
        const auto run = [&](std::uint64_t bytes) {
            ProcessLimits limits;
            limits.addressSpaceBytes = bytes;
            return runProcess(command, kRunBound, limits);
        };
        // The least address space in which the command succeeds, to within 2 MB.
        std::uint64_t low = 16 << 20;
        std::uint64_t high = std::uint64_t{2} << 30;
        ASSERT_TRUE(run(high).exitedWith(0));
        while (high - low > (2 << 20)) {
            const std::uint64_t middle = low + (high - low) / 2;
            (run(middle).exitedWith(0) ? high : low) = middle;
        }
        // Below it, step by step down to where the libraries no longer load: each run
        // succeeds or exits 1 with the message; a signal is a crash.
        bool toldSo = false;
        for (std::uint64_t bytes = high; bytes + (48 << 20) > high && bytes > (16 << 20);
             bytes -= (2 << 20)) {
            const ProcessResult result = run(bytes);
            SCOPED_TRACE(bytes);
            EXPECT_EQ(result.signal, 0) << result.describe() << "\n" << result.errorText;
            EXPECT_FALSE(result.timedOut);
            if (result.exitedWith(1) &&
                result.errorText.find("not enough memory") != std::string::npos) {
                toldSo = true;
            }
        }
        EXPECT_TRUE(toldSo);
    }
#endif
}

// The models are checked on a thread each; when no more threads could be started (their stacks
// did not fit in the address space) the check failed as a whole ("the models cannot be loaded:
// Resource temporarily unavailable", exit 1). A check without a thread now runs on the checking
// thread. With stacks of 1 GB in 3 GB of address space only a thread or two can start.
TEST(Limits, ModelsAreCheckedWhenNoThreadCanBeStartedForThem) {
#ifdef NOCTIVOX_ADDRESS_SANITIZER
    GTEST_SKIP() << "the address sanitizer needs an unlimited address space";
#else
    testing::TemporaryFolder scratch;
    const fs::path in = scratch.path() / "in";
    fs::create_directories(in);
    writeRecordingWithCalls(in / "noctule.wav");
    ProcessLimits limits;
    limits.stackBytes = std::uint64_t{1} << 30;
    limits.addressSpaceBytes = std::uint64_t{3} << 30;
    const ProcessResult result = runProcess(
        {cliPath().string(), "analyze", in.string(), "--out", (scratch.path() / "out").string(),
         "--jobs", "1", "--models", testModelsFolder().string(), "--quiet"},
        kRunBound, limits);
    EXPECT_TRUE(result.exitedWith(0)) << result.describe() << "\n" << result.errorText;
    EXPECT_EQ(recordingsTable(scratch.path() / "out")["noctule.wav"]["status"], "ok");
#endif
}

/// Makes `path` and everything below it readable (and the folders enterable) for everyone.
void openToEveryone(const fs::path& path) {
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

/// The tool and models for a run in which permissions restrict what the tool may read. They do
/// not restrict the superuser: the tool then runs as "nobody" (set in `limits`), from a copy
/// under `scratch` that "nobody" can reach whatever folder the build is in.
ToolFiles toolThatPermissionsRestrict(const fs::path& scratch, ProcessLimits& limits) {
    if (::geteuid() != 0)
        return {};
    limits.userAndGroupId = kNobody;
    const fs::path copies = scratch / "tool";
    fs::create_directories(copies);
    fs::copy(testModelsFolder(), copies / "models", fs::copy_options::recursive);
    const ToolFiles files{copies / cliPath().filename(), copies / "models"};
    fs::copy_file(cliPath(), files.tool);
    for (const fs::path& path : {scratch, copies, files.tool, files.models}) openToEveryone(path);
    for (const auto& model : fs::directory_iterator(files.models))
        fs::permissions(model.path(), fs::perms::others_read, fs::perm_options::add);
    return files;
}

// A survey that reached only some of its folders is incomplete: the folder that could not be
// listed is counted with the unread recordings, with a row of its own in recordings.csv.
TEST(Limits, AFolderThatCannotBeListedIsCountedAsUnread) {
    testing::TemporaryFolder scratch;
    const fs::path in = scratch.path() / "in";
    for (const char* name : {"a/x.raw", "locked/y.raw"}) {
        fs::create_directories((in / name).parent_path());
        writeFile(in / name, std::string(2000, '\0'));
    }
    for (const char* folder : {"", "a"}) openToEveryone(in / folder);
    fs::permissions(in / "locked", fs::perms::none);
    const fs::path out = scratch.path() / "out";
    fs::create_directories(out);
    fs::permissions(out, fs::perms::all);

    ProcessLimits limits;
    const ToolFiles files = toolThatPermissionsRestrict(scratch.path(), limits);
    // Without the superuser's way round, a process that may override permissions (a capability
    // of this one) lists the folder anyway.
    std::error_code refused;
    fs::directory_iterator probe(in / "locked", refused);
    const bool restricted = limits.userAndGroupId.has_value() || refused;
    const ProcessResult result = analyze(in, out, limits, files);
    fs::permissions(in / "locked", fs::perms::owner_all);
    if (!restricted || (limits.userAndGroupId && result.exitedWith(126)))
        GTEST_SKIP() << "permissions do not keep the tool from listing a folder here";

    ASSERT_TRUE(result.exitedWith(2)) << result.describe() << "\n" << result.errorText;
    EXPECT_NE(result.errorText.find("noctivox-cli analyze: locked/: the folder cannot be listed "
                                    "(Permission denied)"),
              std::string::npos)
        << result.errorText;
    EXPECT_NE(result.errorText.find("1 of 2 recordings could not be read"), std::string::npos)
        << result.errorText;
    auto table = recordingsTable(out);
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table["a/x.raw"]["status"], "no calls");
    EXPECT_EQ(table["locked/"]["folder"], "locked");
    EXPECT_EQ(table["locked/"]["file"], "");
    EXPECT_EQ(table["locked/"]["calls"], "");  // unknown, not none
    EXPECT_EQ(table["locked/"]["status"], "the folder cannot be listed (Permission denied)");
}

// A folder the user may not list, a recording they may not read, a named pipe posing as a
// recording, a link pointing nowhere, and links that lead back up or across to each other:
// the tool lists what it can reach once per path, refuses what it cannot read, and ends.
TEST(Limits, TheToolSurvivesUnreadableFoldersAndLinkCycles) {
    testing::TemporaryFolder scratch;
    const fs::path in = scratch.path() / "in";
    const std::string silence(2000, '\0');
    for (const char* name :
         {"a/x.raw", "b/secret.raw", "c/y.raw", "d/in-d.raw", "e/in-e.raw", "unreadable.raw"}) {
        fs::create_directories((in / name).parent_path());
        writeFile(in / name, silence);
    }
    fs::create_symlink(in, in / "c/up");          // back to the top
    fs::create_symlink(in / "c", in / "c/self");  // back to its own folder
    fs::create_symlink(in / "e", in / "d/to-e");  // across, and from there
    fs::create_symlink(in / "d", in / "e/to-d");  // back again
    fs::create_symlink(in / "missing.raw", in / "dangling.raw");
    ASSERT_EQ(::mkfifo((in / "pipe.raw").c_str(), 0644), 0) << std::strerror(errno);
    for (const char* folder : {"", "a", "c", "d", "e"}) openToEveryone(in / folder);
    fs::permissions(in / "b", fs::perms::none);
    fs::permissions(in / "unreadable.raw", fs::perms::none);
    const fs::path out = scratch.path() / "out";
    fs::create_directories(out);
    fs::permissions(out, fs::perms::all);

    ProcessLimits limits;
    const ToolFiles files = toolThatPermissionsRestrict(scratch.path(), limits);
    const ProcessResult result = analyze(in, out, limits, files);
    fs::permissions(in / "b", fs::perms::owner_all);  // so that the scratch folder can go
    if (limits.userAndGroupId && result.exitedWith(126))
        GTEST_SKIP() << "the tool cannot be run as another user here";

    ASSERT_TRUE(result.exitedWith(2)) << result.describe() << "\n" << result.errorText;
    EXPECT_FALSE(result.sanitizerReported()) << result.errorText;
    EXPECT_NE(result.errorText.find("Error listing folder " + (in / "b").string()),
              std::string::npos)
        << result.errorText;
    auto table = recordingsTable(out);
    std::set<std::string> listed;
    for (const auto& [name, row] : table) listed.insert(name);
    const std::set<std::string> expected = {"a/x.raw",         "b/",
                                            "c/y.raw",         "d/in-d.raw",
                                            "d/to-e/in-e.raw", "e/in-e.raw",
                                            "e/to-d/in-d.raw", "dangling.raw",
                                            "pipe.raw",        "unreadable.raw"};
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(table["b/"]["status"], "the folder cannot be listed (Permission denied)");
    for (const char* name : {"a/x.raw", "c/y.raw", "d/to-e/in-e.raw", "e/to-d/in-d.raw"})
        EXPECT_EQ(table[name]["status"], "no calls") << name;
    EXPECT_EQ(table["unreadable.raw"]["status"], "cannot be read (Permission denied)");
    EXPECT_EQ(table["pipe.raw"]["status"], "is not a regular file");
    EXPECT_EQ(table["dangling.raw"]["status"], "no such file");
}

}  // namespace
}  // namespace noctivox::hardening
