/*
 * Starts programs as child processes with a time bound and optional limits, and makes the files
 * and models such runs need. runProcess picks one of two ways to start the child, polls it until
 * it ends or the bound passes, then gathers its error text from a temporary file. BinaryPlist
 * appends objects to one byte string and notes where each begins; an object's number is its place
 * in that list, so elements are written before the container that refers to them, and finish comes
 * last.
 */
#include "HardeningSupport.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "TestModels.h"

extern char** environ;

namespace noctivox::hardening {

namespace fs = std::filesystem;

bool ProcessResult::sanitizerReported() const {
    return errorText.find("ERROR: AddressSanitizer") != std::string::npos ||
           errorText.find("ERROR: LeakSanitizer") != std::string::npos ||
           errorText.find("runtime error:") != std::string::npos ||
           errorText.find("UndefinedBehaviorSanitizer") != std::string::npos;
}

std::string ProcessResult::describe() const {
    // Tested first: a child killed at the bound keeps exit code -1 and signal 0, which would read
    // as "exit -1".
    if (timedOut)
        return "timed out";
    if (signal != 0)
        return "signal " + std::to_string(signal);
    return "exit " + std::to_string(exitCode);
}

namespace {

// Starts the child with fork and exec, so that it can drop privileges and lower its limits
// before the program starts. Between fork and exec only async-signal-safe calls are made.
pid_t forkLimited(char* const* argv, int errorFile, const ProcessLimits& limits) {
    const pid_t child = ::fork();
    if (child != 0)
        return child;
    const int output =
        limits.standardOutput ? *limits.standardOutput : ::open("/dev/null", O_WRONLY);
    // Exit code 126 means that the child could not be set up, 127 that the program could not be
    // started.
    if (output < 0 || ::dup2(output, STDOUT_FILENO) < 0 || ::dup2(errorFile, STDERR_FILENO) < 0)
        ::_exit(126);
    if (limits.addressSpaceBytes) {
        rlimit limit{};
        // The hard limit is set as well, so that an unprivileged child cannot raise the soft one
        // again. This comes before the change of user, as raising a hard limit takes privileges.
        limit.rlim_cur = static_cast<rlim_t>(*limits.addressSpaceBytes);
        limit.rlim_max = static_cast<rlim_t>(*limits.addressSpaceBytes);
        if (::setrlimit(RLIMIT_AS, &limit) != 0)
            ::_exit(126);
    }
    if (limits.stackBytes) {
        rlimit limit{};
        limit.rlim_cur = static_cast<rlim_t>(*limits.stackBytes);
        limit.rlim_max = static_cast<rlim_t>(*limits.stackBytes);
        if (::setrlimit(RLIMIT_STACK, &limit) != 0)
            ::_exit(126);
    }
    if (limits.userAndGroupId) {
        const auto id = static_cast<uid_t>(*limits.userAndGroupId);
        // The order matters: after setuid to an ordinary user the process may no longer change its
        // groups.
        if (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(id)) != 0 ||
            ::setuid(id) != 0) {
            ::_exit(126);
        }
    }
    ::execve(argv[0], argv, environ);
    ::_exit(127);
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& arguments, std::chrono::milliseconds bound,
                         const ProcessLimits& limits) {
    char errorPattern[] = "/tmp/noctivox-hardening-stderr-XXXXXX";
    // A file, unlike a pipe, cannot fill up and block the child while the parent only polls.
    // Unlinked at once, it vanishes with its last descriptor. The child's descriptor shares this
    // one's offset, hence the rewind before reading.
    const int errorFile = ::mkstemp(errorPattern);
    if (errorFile < 0)
        throw std::system_error(errno, std::generic_category(), "mkstemp");
    ::unlink(errorPattern);

    std::vector<char*> argv;
    // The pointers borrow the strings of `arguments`, which outlive the start of the child.
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t child = 0;
    // A redirected standard output alone does not need fork; the file actions below handle it.
    if (limits.userAndGroupId || limits.addressSpaceBytes || limits.stackBytes) {
        child = forkLimited(argv.data(), errorFile, limits);
        if (child < 0) {
            // Saved first, since close may overwrite errno.
            const int error = errno;
            ::close(errorFile);
            throw std::system_error(error, std::generic_category(), "fork " + arguments[0]);
        }
    } else {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (limits.standardOutput)
            posix_spawn_file_actions_adddup2(&actions, *limits.standardOutput, STDOUT_FILENO);
        else
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, errorFile, STDERR_FILENO);
        // posix_spawn returns its error number instead of setting errno.
        const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            ::close(errorFile);
            throw std::system_error(spawned, std::generic_category(),
                                    "posix_spawn " + arguments[0]);
        }
    }

    ProcessResult result;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    for (;;) {
        // The child is asked about before the clock, so one that has ended by the time of a poll
        // counts as ended even when the bound has passed.
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child)
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            result.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!result.timedOut) {
        if (WIFEXITED(status))
            result.exitCode = WEXITSTATUS(status);
        if (WIFSIGNALED(status))
            result.signal = WTERMSIG(status);
    }

    ::lseek(errorFile, 0, SEEK_SET);
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(errorFile, buffer, sizeof buffer)) > 0)
        result.errorText.append(buffer, static_cast<std::size_t>(got));
    ::close(errorFile);
    return result;
}

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + file.string());
    std::ostringstream text;
    // An empty file sets the fail bit of `text` but still gives an empty string, not an exception.
    text << in.rdbuf();
    return text.str();
}

void writeFile(const fs::path& file, const std::string& bytes) {
    // A failed open leaves the stream failed and write then does nothing, so the one check covers
    // opening too.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    // A final line feed adds no empty line: "a\nb\n" and "a\nb" both give two lines, and an empty
    // text gives none.
    std::string line;
    while (std::getline(in, line)) result.push_back(line);
    return result;
}

const fs::path& testModelsFolder() {
    static const fs::path folder = [] {
        const fs::path models = fs::path(NOCTIVOX_HARDENING_WORK_DIR) / "models";
        const fs::path complete = models / ".complete";
        fs::create_directories(NOCTIVOX_HARDENING_WORK_DIR);
        // Several test processes start at once: the first trains, the others wait for it.
        const std::string lockName =
            (fs::path(NOCTIVOX_HARDENING_WORK_DIR) / "models.lock").string();
        // The lock file lies beside the models folder, so removing that folder leaves it alone.
        // Close-on-exec keeps programs started meanwhile from inheriting the descriptor and
        // holding the lock.
        const int lock = ::open(lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (lock < 0 || ::flock(lock, LOCK_EX) != 0)
            throw std::runtime_error("cannot lock " + lockName);
        std::error_code ec;
        // The marker is written last, so a folder left by an interrupted training lacks it and is
        // trained afresh.
        if (!fs::exists(complete, ec)) {
            fs::remove_all(models, ec);
            testing::trainTestModels(models);
            writeFile(complete, "");
        }
        ::close(lock);
        return models;
    }();
    return folder;
}

std::vector<fs::path> realRecordings() {
    std::vector<fs::path> recordings;
    std::error_code ec;
    const fs::path root = NOCTIVOX_REAL_DATA_DIR;
    if (!fs::is_directory(root, ec))
        return recordings;
    // An error while advancing ends the walk without an exception, and the recordings found so far
    // are returned.
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path extension = it->path().extension();
        if (it->is_regular_file(ec) && (extension == ".wav" || extension == ".raw"))
            recordings.push_back(it->path());
    }
    std::sort(recordings.begin(), recordings.end());
    return recordings;
}

BinaryPlist::Ref BinaryPlist::string(const std::string& text) {
    begin();
    marker(0x50, text.size());
    bytes_ += text;
    return last();
}

BinaryPlist::Ref BinaryPlist::integer(std::uint32_t value) {
    begin();
    bytes_ += '\x12';
    bigEndian(value, 4);
    return last();
}

BinaryPlist::Ref BinaryPlist::real(double value) {
    begin();
    bytes_ += '\x23';
    std::uint64_t bits = 0;
    // Copies the bit pattern unchanged: 50.0 becomes 0x4049000000000000, written from the byte 40
    // on.
    std::memcpy(&bits, &value, sizeof bits);
    bigEndian(bits, 8);
    return last();
}

BinaryPlist::Ref BinaryPlist::array(const std::vector<Ref>& elements) {
    begin();
    marker(0xA0, elements.size());
    for (const Ref element : elements) bigEndian(element, 4);
    return last();
}

BinaryPlist::Ref BinaryPlist::dictionary(const std::vector<std::pair<Ref, Ref>>& entries) {
    begin();
    marker(0xD0, entries.size());
    // All keys come first, then all values in the same order; a reader pairs them by position.
    for (const auto& entry : entries) bigEndian(entry.first, 4);
    for (const auto& entry : entries) bigEndian(entry.second, 4);
    return last();
}

std::string BinaryPlist::finish(Ref top) {
    // Taken before the table is appended, because the trailer must say where the table starts.
    const std::uint64_t tableOffset = bytes_.size();
    for (const std::uint64_t offset : offsets_) bigEndian(offset, 8);
    // The trailer is 32 bytes: six zeros, two sizes and three 8-byte numbers. The sizes must match
    // the widths used for the offsets above and for the references in array and dictionary.
    bigEndian(0, 6);
    bytes_ += '\x08';  // bytes per offset
    bytes_ += '\x04';  // bytes per object reference
    bigEndian(offsets_.size(), 8);
    bigEndian(top, 8);
    bigEndian(tableOffset, 8);
    // A member is not moved implicitly; without the move the whole file would be copied.
    return std::move(bytes_);
}

void BinaryPlist::begin() {
    // Offsets count from the start of the file, header included: a first string "Call" begins at 8
    // and takes 5 bytes, so the next object begins at 13.
    offsets_.push_back(bytes_.size());
}

BinaryPlist::Ref BinaryPlist::last() const {
    return static_cast<Ref>(offsets_.size() - 1);
}

void BinaryPlist::bigEndian(std::uint64_t value, int bytes) {
    // Highest byte first: 258 in 4 bytes gives 00 00 01 02. Bits beyond `bytes` are dropped.
    for (int k = bytes - 1; k >= 0; --k) bytes_ += static_cast<char>(value >> (8 * k) & 0xFF);
}

// An object's type and count; counts from 15 on follow as an integer object.
void BinaryPlist::marker(unsigned type, std::size_t count) {
    // The low four bits hold the count, and 15 there announces a separate one: a string of 4 bytes
    // starts with 54, one of 20 with 5F 12 00 00 00 14.
    if (count < 15) {
        bytes_ += static_cast<char>(type | count);
        return;
    }
    bytes_ += static_cast<char>(type | 0x0F);
    bytes_ += '\x12';
    bigEndian(count, 4);
}

fs::path cliPath() {
    return NOCTIVOX_CLI;
}

}  // namespace noctivox::hardening
