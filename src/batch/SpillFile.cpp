/*
 * Keeps pieces of text in a file that has no name once open returns. append reserves a stretch of
 * the file and returns its range, which take later needs to read the text back. Reads and writes
 * carry their own offsets, so threads share the descriptor without a lock or a common file
 * position.
 */
#include "batch/SpillFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace noctivox {

std::unique_ptr<SpillFile> SpillFile::open(const std::filesystem::path& directory,
                                           const std::string& fallbackName, std::string& error) {
#if defined(O_TMPFILE)
    const int unnamed = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (unnamed >= 0)
        return std::unique_ptr<SpillFile>(new SpillFile(unnamed));
#endif
    std::string path = (directory / fallbackName).string();
    int fd = -1;
    // mkostemp replaces the six X's in `path` itself, so the unlink below removes the name that
    // was really made. A fixed name must not exist yet, because O_EXCL refuses it.
    if (fallbackName.ends_with("XXXXXX")) {
        fd = ::mkostemp(path.data(), O_CLOEXEC);
    } else {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    }
    if (fd < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    // Open, the file lives on without its name; nothing is left behind to clean.
    ::unlink(path.c_str());
    return std::unique_ptr<SpillFile>(new SpillFile(fd));
}

SpillFile::~SpillFile() {
    ::close(fd_);
}

std::optional<SpillFile::Range> SpillFile::append(std::string_view text, std::string& error) {
    // The atomic step gives each caller its own stretch: pieces of 100 and 50 bytes get offsets 0
    // and 100. A failed write leaves its stretch unused.
    const Range range{end_.fetch_add(text.size()), text.size()};
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::pwrite(fd_, text.data() + done, text.size() - done,
                                       static_cast<off_t>(range.offset + done));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            error = wrote < 0 ? std::strerror(errno) : "nothing could be written";
            return std::nullopt;
        }
        // pwrite may take only part of the text; the loop goes on from there.
        done += static_cast<std::size_t>(wrote);
    }
    return range;
}

bool SpillFile::take(const Range& range, const std::function<bool(std::string_view)>& sink,
                     std::string& error) {
    // On the stack: the writer reads back without asking for memory, which may have run out.
    char buffer[std::size_t{64} << 10];
    std::size_t done = 0;
    bool ok = true;
    while (ok && done < range.length) {
        const ssize_t got =
            ::pread(fd_, buffer, std::min(sizeof buffer, range.length - done),
                    static_cast<off_t>(range.offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            error = got < 0 ? std::strerror(errno) : "the file ends early";
            return false;
        }
        // A sink that says no ends the loop with `error` untouched, and the range is still
        // released below, so it cannot be read again.
        ok = sink(std::string_view(buffer, static_cast<std::size_t>(got)));
        done += static_cast<std::size_t>(got);
    }
#if defined(__linux__)
    // The room goes back to the disk as the writer catches up; only a hint.
    ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                static_cast<off_t>(range.offset), static_cast<off_t>(range.length));
#endif
    return ok;
}

}  // namespace noctivox
