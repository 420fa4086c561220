#include "HardeningSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
    if (timedOut)
        return "timed out";
    if (signal != 0)
        return "signal " + std::to_string(signal);
    return "exit " + std::to_string(exitCode);
}

ProcessResult runProcess(const std::vector<std::string>& arguments,
                         std::chrono::milliseconds bound) {
    char errorPattern[] = "/tmp/noctivox-hardening-stderr-XXXXXX";
    const int errorFile = ::mkstemp(errorPattern);
    if (errorFile < 0)
        throw std::system_error(errno, std::generic_category(), "mkstemp");
    ::unlink(errorPattern);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errorFile, STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ::close(errorFile);
        throw std::system_error(spawned, std::generic_category(), "posix_spawn " + arguments[0]);
    }

    ProcessResult result;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    for (;;) {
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
    text << in.rdbuf();
    return text.str();
}

void writeFile(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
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
        const std::string lockName = (fs::path(NOCTIVOX_HARDENING_WORK_DIR) / "models.lock").string();
        const int lock = ::open(lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (lock < 0 || ::flock(lock, LOCK_EX) != 0)
            throw std::runtime_error("cannot lock " + lockName);
        std::error_code ec;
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
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path extension = it->path().extension();
        if (it->is_regular_file(ec) && (extension == ".wav" || extension == ".raw"))
            recordings.push_back(it->path());
    }
    std::sort(recordings.begin(), recordings.end());
    return recordings;
}

fs::path cliPath() {
    return NOCTIVOX_CLI;
}

}  // namespace noctivox::hardening
