#include "batch/BatchOutputFiles.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "batch/OutputFileCheck.h"
#include "batch/Sha256.h"

namespace noctivox {

namespace {

namespace fs = std::filesystem;

// What the signal handler removes. A handler may only use async-signal-safe calls, so the paths
// are kept as plain character arrays filled before the handler is installed.
constexpr int kMaxTemporaries = 8;
char gTemporaryPaths[kMaxTemporaries][PATH_MAX];
volatile std::sig_atomic_t gTemporaryCount = 0;

constexpr std::array<int, 3> kCleanupSignals = {SIGINT, SIGTERM, SIGHUP};
std::array<struct sigaction, 3> gPreviousActions;
bool gHandlersInstalled = false;

extern "C" void removeTemporariesAndDie(int signal) {
    for (int i = 0; i < gTemporaryCount; ++i) ::unlink(gTemporaryPaths[i]);
    // Die of the same signal, so that the caller sees how the run ended.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void registerTemporary(const fs::path& path) {
    const std::string& text = path.native();
    if (gTemporaryCount >= kMaxTemporaries || text.size() >= PATH_MAX)
        return;
    std::memcpy(gTemporaryPaths[gTemporaryCount], text.c_str(), text.size() + 1);
    gTemporaryCount = gTemporaryCount + 1;
}

void installHandlers() {
    if (gHandlersInstalled)
        return;
    struct sigaction action {};
    action.sa_handler = removeTemporariesAndDie;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kCleanupSignals.size(); ++i) {
        ::sigaction(kCleanupSignals[i], &action, &gPreviousActions[i]);
    }
    gHandlersInstalled = true;
}

void restoreHandlers() {
    if (!gHandlersInstalled)
        return;
    for (std::size_t i = 0; i < kCleanupSignals.size(); ++i) {
        ::sigaction(kCleanupSignals[i], &gPreviousActions[i], nullptr);
    }
    gHandlersInstalled = false;
    gTemporaryCount = 0;
}

// Holds the cleanup signals back while the files are renamed, so that a run is never ended
// with some results replaced and others not.
class SignalBlock {
  public:
    SignalBlock() {
        sigset_t set;
        sigemptyset(&set);
        for (int signal : kCleanupSignals) sigaddset(&set, signal);
        ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
    }
    ~SignalBlock() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;

  private:
    sigset_t previous_;
};

std::string systemError() {
    return std::strerror(errno);
}

/// The temporary files are named ".NAME.PID.tmp" (see openFile), NAME one of the results, the
/// parameter rows or the manifest.
bool isTemporaryName(std::string_view name) {
    constexpr std::string_view kSuffix = ".tmp";
    if (name.size() < 2 + kSuffix.size() || name.front() != '.' || !name.ends_with(kSuffix))
        return false;
    name.remove_prefix(1);
    name.remove_suffix(kSuffix.size());
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size())
        return false;
    const std::string_view pid = name.substr(dot + 1);
    if (!std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const std::string_view base = name.substr(0, dot);
    const std::string rows = std::string(kParametersFileName) + ".rows";
    const std::string extras = std::string(kParametersFileName) + ".extras";
    return base == kCallsFileName || base == kRecordingsFileName || base == kParametersFileName ||
           base == rows || base == extras || base == kManifestFileName || base == kShardFileName ||
           base == kSpillFileName;
}

/// Sends the folder's own changes (names added, replaced, removed) to the disk.
void syncFolder(const fs::path& directory) {
    const int folder = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
}

// A file's written data is sent on to the disk every so many bytes while the run goes on, so
// that the flush before the renames at the end has little left to wait for.
constexpr std::size_t kWritebackBytes = std::size_t{1} << 20;

/// Hands what `stream` buffers to the system and starts writing the file to the disk without
/// waiting for it. False when the hand-over fails (the buffered text is lost then); the
/// writeback itself is only a hint, and a failure of it shows in the flush at the end.
bool startWriteback(std::FILE* stream) {
    if (std::fflush(stream) != 0)
        return false;
#if defined(__linux__)
    ::sync_file_range(::fileno(stream), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    return true;
}

}  // namespace

std::optional<std::string> sha256OfFile(const fs::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return std::nullopt;
    Sha256 hash;
    std::vector<char> buffer(std::size_t{1} << 20);
    std::size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0)
        hash.add(buffer.data(), got);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed)
        return std::nullopt;
    return hash.hexDigest();
}

std::unique_ptr<BatchOutputFiles> BatchOutputFiles::open(const fs::path& directory,
                                                         std::string& error) {
    std::error_code ec;
    if (!fs::is_directory(directory, ec)) {
        fs::create_directories(directory, ec);
        if (ec) {
            error =
                fmt::format("{}: cannot create the folder ({})", directory.string(), ec.message());
            return nullptr;
        }
    }
    std::unique_ptr<BatchOutputFiles> files(new BatchOutputFiles());
    files->directory_ = directory;
    installHandlers();
    if (!files->lock()) {
        error = files->error_;
        return nullptr;
    }
    files->removeLeftovers();
    if (!files->openFile(files->calls_, directory, kCallsFileName, "") ||
        !files->openFile(files->recordings_, directory, kRecordingsFileName, "") ||
        !files->openFile(files->parameterRows_, directory, kParametersFileName, ".rows") ||
        !files->write(files->calls_, callsHeader()) ||
        !files->write(files->recordings_, recordingsHeader()) ||
        !files->write(files->parameterRows_, parametersHeader({}))) {
        error = files->error_;
        return nullptr;
    }
    return files;
}

BatchOutputFiles::~BatchOutputFiles() {
    if (!committed_)
        removeTemporaries();
    unlock();
    restoreHandlers();
}

bool BatchOutputFiles::lock() {
    lockPath_ = directory_ / std::string(kLockFileName);
    // A run that ends removes the lock file while it still holds it; one that opened the file
    // just before may then lock a file that no longer has the name, and tries again.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int fd = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) {
            error_ = fmt::format("{}: cannot create the lock file {} ({})", directory_.string(),
                                 kLockFileName, systemError());
            return false;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) {
                error_ = fmt::format(
                    "{}: another analysis is writing its results into this folder (it holds "
                    "{}); wait for it to end or give another --out",
                    directory_.string(), kLockFileName);
            } else {
                error_ = fmt::format("{}: cannot lock {} ({})", directory_.string(), kLockFileName,
                                     systemError());
            }
            ::close(fd);
            return false;
        }
        struct stat locked {};
        struct stat named {};
        if (::fstat(fd, &locked) == 0 && ::lstat(lockPath_.c_str(), &named) == 0 &&
            locked.st_dev == named.st_dev && locked.st_ino == named.st_ino) {
            lockFd_ = fd;
            // Only a lock file of its own: the handler must never remove another run's.
            registerTemporary(lockPath_);
            return true;
        }
        ::close(fd);
    }
    error_ = fmt::format("{}: cannot lock {} (it keeps being replaced)", directory_.string(),
                         kLockFileName);
    return false;
}

void BatchOutputFiles::unlock() {
    if (lockFd_ < 0)
        return;
    ::unlink(lockPath_.c_str());
    ::close(lockFd_);
    lockFd_ = -1;
}

void BatchOutputFiles::removeLeftovers() {
    // The folder is locked: whatever temporary file is there belongs to a run that was killed
    // before it could remove its own.
    std::error_code ec;
    for (fs::directory_iterator it(directory_, ec), end; !ec && it != end; it.increment(ec)) {
        if (!isTemporaryName(it->path().filename().native()))
            continue;
        std::error_code ignored;
        if (fs::is_regular_file(it->symlink_status(ignored)))
            fs::remove(it->path(), ignored);
    }
}

bool BatchOutputFiles::openFile(File& file, const fs::path& directory, std::string_view name,
                                std::string_view suffix) {
    // Hidden, and named after the process, so that two runs into one folder do not collide.
    file.final = directory / std::string(name);
    file.temporary = directory / fmt::format(".{}{}.{}.tmp", name, suffix, ::getpid());
    registerTemporary(file.temporary);
    file.stream = std::fopen(file.temporary.c_str(), "wb");
    if (file.stream == nullptr) {
        error_ = fmt::format("{}: cannot create a file in this folder ({})", directory.string(),
                             systemError());
        return false;
    }
    return true;
}

bool BatchOutputFiles::write(File& file, std::string_view text) {
    if (!error_.empty())
        return false;
    bool written =
        text.empty() || std::fwrite(text.data(), 1, text.size(), file.stream) == text.size();
    file.unsentBytes += text.size();
    if (written && file.unsentBytes >= kWritebackBytes) {
        file.unsentBytes = 0;
        written = startWriteback(file.stream);
    }
    if (!written) {
        error_ = fmt::format("{}: cannot write ({})", file.final.string(), systemError());
        return false;
    }
    return true;
}

bool BatchOutputFiles::finish(File& file) {
    if (!error_.empty())
        return false;
    // Flushed to disk before the rename, so that a crash cannot leave a renamed empty file.
    const bool flushed = std::fflush(file.stream) == 0 && ::fsync(::fileno(file.stream)) == 0;
    const int closeResult = std::fclose(file.stream);
    file.stream = nullptr;
    if (!flushed || closeResult != 0) {
        error_ = fmt::format("{}: cannot write ({})", file.final.string(), systemError());
        return false;
    }
    return true;
}

bool BatchOutputFiles::append(std::string_view callsLines, std::string_view recordingsLine,
                              const ParameterLines& parameters) {
    if (!beginRecording(parameters.lines.size(), parameters.extraColumns) ||
        !writeLines(Part::Calls, callsLines))
        return false;
    std::string extras;
    for (std::size_t row = 0; row < parameters.lines.size(); ++row) {
        if (!write(parameterRows_, parameters.lines[row]) || !write(parameterRows_, "\n"))
            return false;
        if (parameters.extraColumns.empty())
            continue;
        extras.clear();
        const std::vector<std::string>& values = parameters.extraValues[row];
        for (std::size_t k = 0; k < parameters.extraColumns.size(); ++k) {
            if (k > 0)
                extras += '\t';
            if (k < values.size())
                extras += values[k];
        }
        extras += '\n';
        if (!writeLines(Part::ExtraValues, extras))
            return false;
    }
    return endRecording(recordingsLine);
}

bool BatchOutputFiles::beginRecording(std::size_t parameterRows,
                                      const std::vector<std::string>& extraColumns) {
    if (!error_.empty())
        return false;
    ExtraRows extra{parameterRowCount_, parameterRows, {}};
    extra.positions.reserve(extraColumns.size());
    // Looked up by name, not searched for: a parameter file may bring a million columns.
    for (const std::string& name : extraColumns) {
        const auto [found, added] = extraColumnPositions_.try_emplace(name, extraColumns_.size());
        if (added)
            extraColumns_.push_back(name);
        extra.positions.push_back(found->second);
    }
    parameterRowCount_ += parameterRows;
    if (extra.positions.empty() || parameterRows == 0)
        return true;
    if (extraValues_.stream == nullptr &&
        !openFile(extraValues_, directory_, kParametersFileName, ".extras"))
        return false;
    extraRows_.push_back(std::move(extra));
    return true;
}

bool BatchOutputFiles::writeLines(Part part, std::string_view lines) {
    switch (part) {
        case Part::Calls: return write(calls_, lines);
        case Part::ParameterRows: return write(parameterRows_, lines);
        case Part::ExtraValues:
            if (extraValues_.stream == nullptr) {
                fail(fmt::format("{}: extra values of a recording without extra columns",
                                 directory_.string()));
                return false;
            }
            return write(extraValues_, lines);
    }
    return false;
}

bool BatchOutputFiles::endRecording(std::string_view recordingsLine) {
    return write(recordings_, recordingsLine);
}

void BatchOutputFiles::fail(std::string reason) {
    if (error_.empty())
        error_ = std::move(reason);
}

std::unique_ptr<SpillFile> BatchOutputFiles::openSpillFile(std::string& error) const {
    std::string reason;
    std::unique_ptr<SpillFile> file = SpillFile::open(
        directory_, fmt::format(".{}.{}.tmp", kSpillFileName, ::getpid()), reason);
    if (!file)
        error = fmt::format("{}: cannot make a file to set lines aside in ({})",
                            directory_.string(), reason);
    return file;
}

namespace {

/// Reads the next line of `file` into `line` (without its line feed); false at the end or on an
/// error.
bool nextLine(std::FILE* file, char*& buffer, std::size_t& capacity, std::string_view& line) {
    const ssize_t length = ::getline(&buffer, &capacity, file);
    if (length <= 0)
        return false;
    line = std::string_view(buffer, static_cast<std::size_t>(length));
    if (line.back() == '\n')
        line.remove_suffix(1);
    return true;
}

}  // namespace

bool BatchOutputFiles::writeParameters() {
    // Without columns beyond the parameter table (the usual case) the rows written so far,
    // under the header they began with, are the whole file.
    if (extraColumns_.empty()) {
        parameters_.temporary = std::move(parameterRows_.temporary);
        parameters_.final = directory_ / std::string(kParametersFileName);
        parameters_.stream = parameterRows_.stream;
        parameterRows_ = File{};
        return error_.empty();
    }
    if (!finish(parameterRows_))
        return false;
    if (extraValues_.stream != nullptr && !finish(extraValues_))
        return false;
    if (!openFile(parameters_, directory_, kParametersFileName, ""))
        return false;
    if (!write(parameters_, parametersHeader(extraColumns_)))
        return false;
    std::FILE* rows = std::fopen(parameterRows_.temporary.c_str(), "rb");
    std::FILE* extras =
        extraRows_.empty() ? nullptr : std::fopen(extraValues_.temporary.c_str(), "rb");
    if (rows == nullptr || (!extraRows_.empty() && extras == nullptr)) {
        error_ = fmt::format("{}: cannot read back ({})", directory_.string(), systemError());
        if (rows != nullptr)
            std::fclose(rows);
        return false;
    }
    char* line = nullptr;
    std::size_t capacity = 0;
    char* extraLine = nullptr;
    std::size_t extraCapacity = 0;
    std::string_view text;
    std::string_view values;
    std::vector<std::string_view> fields(extraColumns_.size());
    auto segment = extraRows_.begin();
    std::size_t row = 0;
    std::string tail;
    // The header the rows began with gives way to the one with every column.
    bool ok = nextLine(rows, line, capacity, text);
    bool readFailed = !ok;
    while (ok && nextLine(rows, line, capacity, text)) {
        while (segment != extraRows_.end() && row >= segment->firstRow + segment->rows) ++segment;
        std::fill(fields.begin(), fields.end(), std::string_view());
        if (segment != extraRows_.end() && row >= segment->firstRow) {
            if (!nextLine(extras, extraLine, extraCapacity, values)) {
                readFailed = true;
                break;
            }
            // The row's values in its recording's column order, put where each column stands.
            std::size_t k = 0;
            while (k < segment->positions.size()) {
                const std::size_t tab = values.find('\t');
                fields[segment->positions[k++]] = values.substr(0, tab);
                if (tab == std::string_view::npos)
                    break;
                values.remove_prefix(tab + 1);
            }
        }
        // Every line gets every extra column, empty where its recording had none.
        tail.clear();
        for (const std::string_view field : fields) {
            tail += '\t';
            tail += field;
        }
        tail += '\n';
        ok = write(parameters_, text) && write(parameters_, tail);
        ++row;
    }
    readFailed = readFailed || std::ferror(rows) != 0 || (extras != nullptr && std::ferror(extras));
    std::free(line);
    std::free(extraLine);
    std::fclose(rows);
    if (extras != nullptr)
        std::fclose(extras);
    if (ok && readFailed) {
        error_ = fmt::format("{}: cannot read back", parameterRows_.temporary.string());
        ok = false;
    }
    return ok;
}

bool BatchOutputFiles::writeManifest() {
    std::string text;
    for (const File* file : {&calls_, &recordings_, &parameters_}) {
        const std::optional<std::string> hash = sha256OfFile(file->temporary);
        if (!hash) {
            error_ =
                fmt::format("{}: cannot read back ({})", file->temporary.string(), systemError());
            return false;
        }
        text += fmt::format("{}  {}\n", *hash, file->final.filename().string());
    }
    return openFile(manifest_, directory_, kManifestFileName, "") && write(manifest_, text) &&
           finish(manifest_);
}

bool BatchOutputFiles::commit() {
    const bool written = writeParameters() && finish(parameters_) && finish(calls_) &&
                         finish(recordings_) && writeManifest();
    if (!written) {
        removeTemporaries();
        return false;
    }
    // The renames are separate steps. Whatever stands in the way of one (a folder under a
    // result file's name) is found before the first, so that a failed run never leaves new
    // results beside old ones.
    for (const File* file : {&calls_, &recordings_, &parameters_, &manifest_}) {
        if (const std::optional<std::string> problem = outputFileProblem(file->final)) {
            error_ = fmt::format("{}: cannot replace ({})", file->final.string(), *problem);
            removeTemporaries();
            return false;
        }
    }
    {
        SignalBlock block;
        std::error_code ec;
        // The old manifest goes first, and reaches the disk before any result is replaced: a run
        // that ends between the renames (killed, or the machine stopped) leaves no manifest, so
        // a reader cannot take a part-new set for one run's results.
        fs::remove(manifest_.final, ec);
        if (ec) {
            error_ = fmt::format("{}: cannot replace ({})", manifest_.final.string(), ec.message());
            removeTemporaries();
            return false;
        }
        syncFolder(directory_);
        for (File* file : {&calls_, &recordings_, &parameters_, &manifest_}) {
            fs::rename(file->temporary, file->final, ec);
            if (ec) {
                error_ = fmt::format("{}: cannot replace ({})", file->final.string(), ec.message());
                removeTemporaries();
                return false;
            }
        }
        committed_ = true;
        if (!parameterRows_.temporary.empty())
            fs::remove(parameterRows_.temporary, ec);
        if (!extraValues_.temporary.empty())
            fs::remove(extraValues_.temporary, ec);
        restoreHandlers();
    }
    // The renames themselves reach the disk with the folder.
    syncFolder(directory_);
    return true;
}

void BatchOutputFiles::removeTemporaries() {
    for (File* file :
         {&calls_, &recordings_, &parameterRows_, &extraValues_, &parameters_, &manifest_}) {
        if (file->stream != nullptr) {
            std::fclose(file->stream);
            file->stream = nullptr;
        }
        if (!file->temporary.empty()) {
            std::error_code ec;
            fs::remove(file->temporary, ec);
        }
    }
}

}  // namespace noctivox
