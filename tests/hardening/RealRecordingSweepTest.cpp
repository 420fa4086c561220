// Every real recording and 200 damaged copies of it go through `noctivox-cli analyze`: the tool
// must neither crash, nor hang, nor trip a sanitizer, and must report every file it was given.
// Copies are made the way recordings really get damaged: cut off (cards pulled mid-write,
// truncated copies), header bytes changed, chunk sizes zeroed (recorders stopped abruptly),
// and garbage after the end.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "HardeningSupport.h"
#include "TestModels.h"

namespace noctivox::hardening {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr int kMutationsPerRecording = 200;
/// Files per run of the tool: small enough that a time-out soon names the culprit.
constexpr std::size_t kFilesPerRun = 67;
constexpr int kJobs = 2;
/// Far above what one file takes even under the sanitizers (well under a second).
constexpr milliseconds kPerFileBound{10000};

/// A fixed pseudo-random sequence (SplitMix64): the same copies on every machine and library.
class Sequence {
  public:
    explicit Sequence(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    /// A number in [0, bound), bound > 0.
    std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }

  private:
    std::uint64_t state_;
};

std::uint64_t nameSeed(const std::string& name, int index) {
    std::uint64_t hash = 1469598103934665603ULL;  // FNV-1a
    for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    return hash ^ (static_cast<std::uint64_t>(index) << 32);
}

/// Offsets of the 32-bit size fields of a RIFF file: the RIFF size and each chunk's, as far as
/// the chunk chain can be followed.
std::vector<std::size_t> chunkSizeFields(const std::string& bytes) {
    std::vector<std::size_t> fields;
    if (bytes.size() >= 8)
        fields.push_back(4);
    std::size_t p = 12;
    while (p + 8 <= bytes.size()) {
        fields.push_back(p + 4);
        std::uint64_t size = 0;
        for (int i = 3; i >= 0; --i)
            size =
                size << 8 | static_cast<unsigned char>(bytes[p + 4 + static_cast<std::size_t>(i)]);
        p += 8 + size + (size & 1);
    }
    return fields;
}

/// Mutation `index` of `original`; `kind` receives its name for the file name.
std::string mutate(const std::string& original, const std::string& name, int index,
                   std::string& kind) {
    Sequence random(nameSeed(name, index));
    std::string bytes = original;
    switch (index % 4) {
        case 0: {
            kind = "truncated";
            // Half the cuts fall in the first 256 bytes, where the headers are.
            const std::size_t limit =
                random.below(2) == 0 ? std::min<std::size_t>(256, bytes.size()) : bytes.size();
            bytes.resize(random.below(std::max<std::size_t>(limit, 1)));
            break;
        }
        case 1: {
            kind = "flipped";
            const std::size_t header = std::min<std::size_t>(64, bytes.size());
            const std::size_t count = 1 + random.below(8);
            for (std::size_t i = 0; i < count && header > 0; ++i)
                bytes[random.below(header)] ^= static_cast<char>(1 + random.below(255));
            break;
        }
        case 2: {
            kind = "zeroed";
            const std::vector<std::size_t> fields = chunkSizeFields(bytes);
            if (fields.empty())
                break;
            // Usually one size field, sometimes all of them; now and then "as large as it gets".
            const bool all = random.below(4) == 0;
            const char fill = random.below(5) == 0 ? '\xFF' : '\0';
            const std::size_t chosen = random.below(fields.size());
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (all || i == chosen)
                    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(fields[i]), 4, fill);
            }
            break;
        }
        default: {
            kind = "garbage";
            const std::size_t length = 1 + random.below(65536);
            for (std::size_t i = 0; i < length; ++i)
                bytes.push_back(static_cast<char>(random.next()));
            // Tags in the garbage lead the chunk scan astray.
            if (random.below(2) == 0)
                bytes.append(random.below(2) == 0 ? "data" : "fmt ");
            break;
        }
    }
    return bytes;
}

std::vector<std::string> analyzeArguments(const fs::path& folder, const fs::path& out) {
    return {cliPath().string(),
            "analyze",
            folder.string(),
            "--out",
            out.string(),
            "--jobs",
            std::to_string(kJobs),
            "--models",
            testModelsFolder().string(),
            "--quiet"};
}

/// Analyses `folder`; an empty text when the run was sound, else what went wrong.
std::string checkRun(const fs::path& folder, const fs::path& out, std::size_t files) {
    const milliseconds bound = kPerFileBound * static_cast<long>((files + kJobs - 1) / kJobs);
    const ProcessResult result = runProcess(analyzeArguments(folder, out), bound);
    // 0: everything analysed; 2: some files could not be read, which is what damage does.
    if (result.sanitizerReported() || !(result.exitedWith(0) || result.exitedWith(2)))
        return result.describe() + "\n" + result.errorText;
    // One row per file after the header line.
    const std::size_t rows = lines(readFile(out / "recordings.csv")).size();
    if (rows != files + 1)
        return std::to_string(rows - 1) + " rows in recordings.csv for " + std::to_string(files) +
               " files";
    return {};
}

/// Runs each file of a failed run alone, to name the ones that break the tool.
std::string culprits(const std::vector<fs::path>& files, const fs::path& scratch) {
    std::string found;
    for (const fs::path& file : files) {
        const fs::path alone = scratch / "alone";
        fs::remove_all(alone);
        fs::create_directories(alone / "in");
        fs::copy_file(file, alone / "in" / file.filename());
        const std::string problem = checkRun(alone / "in", alone / "out", 1);
        if (!problem.empty())
            found += file.filename().string() + ": " + problem + "\n";
    }
    return found;
}

class RealRecordingSweep : public ::testing::TestWithParam<fs::path> {};

TEST_P(RealRecordingSweep, TheToolSurvivesTheRecordingAndItsDamagedCopies) {
    const fs::path recording = GetParam();
    if (recording.empty())
        GTEST_SKIP() << "no real recordings at " << NOCTIVOX_REAL_DATA_DIR;
    const std::string original = readFile(recording);
    const std::string stem = recording.stem().string();

    testing::TemporaryFolder scratch;
    std::vector<fs::path> files{recording};
    for (int i = 0; i < kMutationsPerRecording; ++i) {
        std::string kind;
        const std::string bytes = mutate(original, stem, i, kind);
        char number[8];
        std::snprintf(number, sizeof number, "%03d", i);
        files.push_back(scratch.path() / "copies" / (stem + "-" + number + "-" + kind + ".wav"));
        fs::create_directories(files.back().parent_path());
        writeFile(files.back(), bytes);
    }

    for (std::size_t first = 0; first < files.size(); first += kFilesPerRun) {
        const std::vector<fs::path> part(files.begin() + static_cast<std::ptrdiff_t>(first),
                                         files.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                             files.size(), first + kFilesPerRun)));
        const fs::path in = scratch.path() / "run" / "in";
        const fs::path out = scratch.path() / "run" / "out";
        fs::remove_all(scratch.path() / "run");
        fs::create_directories(in);
        for (const fs::path& file : part) fs::copy_file(file, in / file.filename());
        const std::string problem = checkRun(in, out, part.size());
        if (!problem.empty()) {
            ADD_FAILURE() << "analyze failed on copies " << first << " to "
                          << first + part.size() - 1 << " of " << stem << ": " << problem
                          << "\nThe files that fail alone:\n"
                          << culprits(part, scratch.path());
        }
    }
}

std::vector<fs::path> recordingsOrPlaceholder() {
    std::vector<fs::path> recordings = realRecordings();
    if (recordings.empty())
        recordings.emplace_back();  // one test that says why it skips
    return recordings;
}

INSTANTIATE_TEST_SUITE_P(Real, RealRecordingSweep, ::testing::ValuesIn(recordingsOrPlaceholder()),
                         [](const ::testing::TestParamInfo<fs::path>& info) {
                             std::string name =
                                 info.param.empty() ? "none" : info.param.stem().string();
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace noctivox::hardening
