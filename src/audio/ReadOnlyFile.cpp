/*
 * Opens a plain file, reads it by position and can load it whole. The constructor reports failure
 * only by leaving the descriptor at -1, which readAt answers with no value. readWholeFile ties
 * this together: it opens the file, asks the memory budget, allocates, reads from offset 0 and
 * trims the result to the bytes received.
 */
#include "audio/ReadOnlyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>

#include "audio/MemoryBudget.h"

namespace noctivox {

ReadOnlyFile::ReadOnlyFile(const std::filesystem::path& location) {
    const int descriptor = ::open(location.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return;
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(descriptor);
        return;
    }
    descriptor_ = descriptor;
    size_ = static_cast<std::int64_t>(status.st_size);
}

ReadOnlyFile::~ReadOnlyFile() {
    if (descriptor_ >= 0)
        ::close(descriptor_);
}

std::optional<std::size_t> ReadOnlyFile::readAt(std::int64_t offset, std::byte* buffer,
                                                std::size_t count) {
    if (descriptor_ < 0 || offset < 0)
        return std::nullopt;
    std::size_t done = 0;
    while (done < count) {
        // After 4096 of 10000 bytes, the next call asks for 5904 bytes at `offset` + 4096. An
        // interrupted call repeats with `done` unchanged.
        const ssize_t got = ::pread(descriptor_, buffer + done, count - done,
                                    static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

std::optional<std::vector<std::byte>> readWholeFile(const std::filesystem::path& location) {
    ReadOnlyFile file(location);
    if (!file.isOpen() || !fitsInMemory(static_cast<std::uint64_t>(file.size())))
        return std::nullopt;
    try {
        // The constructor zero-fills the buffer and so touches all its memory, which is why the
        // budget is asked first.
        std::vector<std::byte> bytes(static_cast<std::size_t>(file.size()));
        const auto got = file.readAt(0, bytes.data(), bytes.size());
        if (!got)
            return std::nullopt;
        // The file may have shrunk since it was opened; keep what is really there.
        bytes.resize(*got);
        return bytes;
    } catch (const std::bad_alloc&) {
        // Memory can still run out after the budget check, which reserves nothing.
        return std::nullopt;
    } catch (const std::length_error&) {
        return std::nullopt;
    }
}

}  // namespace noctivox
