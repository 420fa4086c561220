#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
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

/// What a child process is limited to, beyond what the test process itself may do.
struct ProcessLimits {
    /// Runs the child as this user and group (the superuser's way of seeing what permissions
    /// deny an ordinary user).
    std::optional<unsigned> userAndGroupId;
    /// RLIMIT_AS of the child, in bytes.
    std::optional<std::uint64_t> addressSpaceBytes;
    /// RLIMIT_STACK of the child, in bytes: also the size of each thread's stack it starts.
    std::optional<std::uint64_t> stackBytes;
    /// An open descriptor the child gets as its standard output, instead of /dev/null (the
    /// caller opens and closes it; for instance /dev/full opened for writing, a full disk).
    std::optional<int> standardOutput;
};

/// Runs `arguments` (the program first) with standard output discarded (or sent where `limits`
/// say), killing it after
/// `bound`. The child inherits the environment (and so the sanitizer options of the test run).
ProcessResult runProcess(const std::vector<std::string>& arguments, std::chrono::milliseconds bound,
                         const ProcessLimits& limits = {});

/// The id of the unprivileged user "nobody", for ProcessLimits::userAndGroupId.
inline constexpr unsigned kNobody = 65534;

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

/// Writes binary property lists of the shapes call files have, without building libplist's tree
/// first (whose own writer takes quadratic time for a million calls). Objects are written as they
/// are made and referred to by number; whatever is made first may be referred to many times, as
/// writers of binary property lists do with repeated keys and values.
class BinaryPlist {
  public:
    using Ref = std::uint32_t;

    /// An ASCII string (also a key); `text` may hold any byte, NUL included.
    Ref string(const std::string& text);
    Ref integer(std::uint32_t value);
    Ref real(double value);
    Ref array(const std::vector<Ref>& elements);
    Ref dictionary(const std::vector<std::pair<Ref, Ref>>& entries);
    /// The file, with `top` as its root. The writer is spent afterwards.
    std::string finish(Ref top);

  private:
    void begin();
    Ref last() const;
    void bigEndian(std::uint64_t value, int bytes);
    void marker(unsigned type, std::size_t count);

    std::string bytes_ = "bplist00";
    std::vector<std::uint64_t> offsets_;
};

/// The path of the command-line tool under test.
std::filesystem::path cliPath();

}  // namespace noctivox::hardening
