#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace noctivox::hardening {

/// How a child process ended.
struct ProcessResult {
    bool timedOut = false;  ///< killed after the time bound
    int exitCode = -1;      ///< when it exited normally
    int signal = 0;         ///< when a signal ended it (other than our kill on time-out)
    std::string errorText;  ///< what it wrote to standard error

    bool exitedWith(int code) const { return !timedOut && signal == 0 && exitCode == code; }
    /// A report of an address, leak or undefined-behaviour sanitizer in the error text.
    bool sanitizerReported() const;
    /// "exit 2", "signal 11", "timed out": for failure messages.
    std::string describe() const;
};

/// Runs `arguments` (the program first) with standard output discarded, killing it after
/// `bound`. The child inherits the environment (and so the sanitizer options of the test run).
ProcessResult runProcess(const std::vector<std::string>& arguments,
                         std::chrono::milliseconds bound);

/// The whole content of `file`; throws when it cannot be read.
std::string readFile(const std::filesystem::path& file);
/// Replaces `file` by `bytes`; throws when it cannot be written.
void writeFile(const std::filesystem::path& file, const std::string& bytes);

/// The lines of `text` (without their line feeds).
std::vector<std::string> lines(const std::string& text);

/// A folder of classifier models trained by the test suite's generator, shared by every test
/// process of this build (trained by the first that asks, under a file lock).
const std::filesystem::path& testModelsFolder();

/// The recordings under the shared real-data folder, sorted; empty when it is absent.
std::vector<std::filesystem::path> realRecordings();

/// The path of the command-line tool under test.
std::filesystem::path cliPath();

}  // namespace noctivox::hardening
