/*
 * Reads regular files through C stdio, either whole into one string or in pieces handed to a
 * callback. Both readers check the kind of file, open it, then read until a short count, and only
 * then ask whether that was the end or a failure. The handle sits in a unique_ptr, so every return
 * closes it. `error` may be null and is left untouched on success.
 */
#include "catalogue/FileReading.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

namespace noctivox {

std::optional<std::string> notAFileToRead(const std::filesystem::path& location) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(location, ec);
    if (ec)
        return ec.message();
    if (!std::filesystem::is_regular_file(status))
        return "not a regular file";
    return std::nullopt;
}

std::optional<std::string> readFileBytes(const std::filesystem::path& location,
                                         std::string* error) {
    auto fail = [&](std::string reason) -> std::optional<std::string> {
        if (error != nullptr)
            *error = std::move(reason);
        return std::nullopt;
    };
    // Checked before fopen, because opening a pipe without a writer would itself wait.
    if (std::optional<std::string> problem = notAFileToRead(location))
        return fail(std::move(*problem));

    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(location.c_str(), "rb"),
                                                         &std::fclose);
    if (!file)
        return fail(std::strerror(errno));
    std::string bytes;
    // The whole size at once: grown piece by piece, the text would be copied at every doubling
    // and, at the last one, held twice (a call file of 256 MB took 512 MB to read).
    struct stat info {};
    // The size is only a hint for the reservation: the loop below finds the real end, so a failed
    // fstat or a file that has grown still gives all bytes.
    if (::fstat(::fileno(file.get()), &info) == 0 && info.st_size > 0)
        bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    while (true) {
        const std::size_t count = std::fread(buffer, 1, sizeof buffer, file.get());
        bytes.append(buffer, count);
        // 150000 bytes arrive as 65536, 65536 and 18928; a file of exactly 65536 bytes needs a
        // second read, which returns 0.
        if (count < sizeof buffer)
            break;
    }
    if (std::ferror(file.get()))
        return fail(std::strerror(errno));
    return bytes;
}

bool forEachFilePiece(const std::filesystem::path& location, std::uint64_t from, std::string* error,
                      const std::function<bool(std::string_view)>& piece) {
    auto fail = [&](std::string reason) {
        if (error != nullptr)
            *error = std::move(reason);
        return false;
    };
    if (std::optional<std::string> problem = notAFileToRead(location))
        return fail(std::move(*problem));
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(location.c_str(), "rb"),
                                                         &std::fclose);
    if (!file)
        return fail(std::strerror(errno));
    // Seeking past the end succeeds: the first read then returns 0, `piece` is not called and the
    // result is true.
    if (from > 0 && ::fseeko(file.get(), static_cast<off_t>(from), SEEK_SET) != 0)
        return fail(std::strerror(errno));
    std::vector<char> buffer(std::size_t{1} << 20);
    while (true) {
        const std::size_t count = std::fread(buffer.data(), 1, buffer.size(), file.get());
        // The view points into `buffer`, which the next read overwrites, so `piece` must copy what
        // it keeps. Stopping early counts as success; a caller that stops because of a problem has
        // to note that itself.
        if (count > 0 && !piece(std::string_view(buffer.data(), count)))
            return true;
        if (count < buffer.size())
            break;
    }
    // Pieces read before the failure have already been handed on by now.
    if (std::ferror(file.get()))
        return fail(std::strerror(errno));
    return true;
}

}  // namespace noctivox
