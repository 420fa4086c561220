// Results that cannot be written are a failure: every command run with its standard output on a
// full device says so on standard error and exits non-zero, whether the output is small enough
// to wait in the buffer until the end or large enough to fail while the command still writes.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "HardeningSupport.h"
#include "TestModels.h"

namespace noctivox::hardening {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// Standard output on a device whose every write fails with "No space left on device".
class FullDevice {
  public:
    FullDevice() : fd_(::open("/dev/full", O_WRONLY | O_CLOEXEC)) {}
    ~FullDevice() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FullDevice(const FullDevice&) = delete;
    FullDevice& operator=(const FullDevice&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

TEST(FailedOutput, EveryCommandWhoseResultsCannotBeWrittenFails) {
    FullDevice full;
    if (full.fd() < 0)
        GTEST_SKIP() << "this system has no /dev/full";
    testing::TemporaryFolder scratch;
    const fs::path settings = scratch.path() / "settings.ini";
    writeFile(settings, "");
    const auto tool = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {cliPath().string(), "--settings", settings.string()});
        return arguments;
    };

    // A recording with a few dozen calls: its calls as JSON are well beyond one buffer.
    const fs::path recording = scratch.path() / "night" / "pipistrellus.raw";
    fs::create_directories(recording.parent_path());
    const ProcessResult made = runProcess(tool({"synth", "--species", "pipistrellus", "--out",
                                                recording.string(), "--duration", "2",
                                                "--snr", "30"}),
                                          60s);
    ASSERT_TRUE(made.exitedWith(0)) << made.describe() << "\n" << made.errorText;
    const fs::path calls = scratch.path() / "calls.json";
    writeFile(calls, R"([{"callNumber": 1, "callData": {"Start": 10, "Size": 4, "SFreq": 80, )"
                     R"("EFreq": 40, "Time1": 1, "Freq1": 70, "Time2": 2, "Freq2": 60}}])");
    // Labelled rows: the recording's parameter rows with a label column added.
    const fs::path parameters = scratch.path() / "rows.tsv";
    {
        const fs::path plain = scratch.path() / "plain.tsv";
        const int file = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(file, 0);
        ProcessLimits toFile;
        toFile.standardOutput = file;
        const ProcessResult rows = runProcess(tool({"params", recording.string()}), 60s, toFile);
        ::close(file);
        ASSERT_TRUE(rows.exitedWith(0)) << rows.describe() << "\n" << rows.errorText;
        // Training needs two labels: every other call is taken for another genus.
        std::string labelled;
        std::size_t row = 0;
        for (const std::string& line : lines(readFile(plain))) {
            labelled += line + (row == 0       ? "\tLabel\n"
                                : row % 2 == 1 ? "\tPipistrellus\n"
                                               : "\tMyotis\n");
            ++row;
        }
        ASSERT_GT(row, 2u);
        writeFile(parameters, labelled);
    }
    const std::string models = testModelsFolder().string();

    const std::vector<std::vector<std::string>> cases = {
        {"--help"},
        {"header", recording.string()},
        {"samples", recording.string(), "--count", "10"},
        {"samples", recording.string()},
        {"find-calls", recording.string()},
        {"scan", recording.parent_path().string()},
        {"calls", recording.string()},
        {"params", recording.string()},
        {"draw", recording.string(), "--call", "1", "--out", (scratch.path() / "c.pdf").string()},
        {"train", "--rows", parameters.string(), "--label-column", "Label", "--model", "M",
         "--outputs", "Gruppe", "--out", (scratch.path() / "trained").string(), "--rounds", "2"},
        {"evaluate", "--rows", parameters.string(), "--label-column", "Label", "--models", models,
         "--model", "GeneraWithBad"},
        {"identify", recording.string(), "--models", models},
        {"identify", recording.string(), "--models", models, "--format", "tsv"},
        {"describe", calls.string()},
        {"synth", "--species", "list"},
        {"synth", "--species", "nattereri", "--out", (scratch.path() / "s.raw").string()},
        {"examples", "--out", (scratch.path() / "examples").string()},
    };
    ProcessLimits limits;
    limits.standardOutput = full.fd();
    for (const std::vector<std::string>& arguments : cases) {
        std::string shown;
        for (const std::string& argument : arguments) shown += " " + argument;
        SCOPED_TRACE(shown);
        const ProcessResult result = runProcess(tool(arguments), 120s, limits);
        EXPECT_TRUE(result.exitedWith(1)) << result.describe() << "\n" << result.errorText;
        EXPECT_NE(result.errorText.find("cannot write to standard output"), std::string::npos)
            << result.errorText;
        EXPECT_FALSE(result.sanitizerReported()) << result.errorText;
    }
}

}  // namespace
}  // namespace noctivox::hardening
