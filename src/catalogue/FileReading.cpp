/*
 * Reads a whole regular file into a string in blocks, after checking its kind; a failed check,
 * open or read goes through one helper that stores the reason and returns nothing.
 */
#include "catalogue/FileReading.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

namespace noctivox {

std::optional<std::string> readFileBytes(const std::filesystem::path& location,
                                         std::string* error) {
    auto fail = [&](std::string reason) -> std::optional<std::string> {
        if (error != nullptr)
            *error = std::move(reason);
        return std::nullopt;
    };
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(location, ec);
    if (ec)
        return fail(ec.message());
    // Directories, devices and pipes are no files to read whole (a pipe would block forever).
    if (!std::filesystem::is_regular_file(status))
        return fail("not a regular file");

    // The deleter closes the file on every way out and is not run when opening failed.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(location.c_str(), "rb"),
                                                         &std::fclose);
    if (!file)
        return fail(std::strerror(errno));
    std::string bytes;
    char buffer[65536];
    while (true) {
        // A short block means end of file or an error, told apart after the loop, so a partial
        // read is not returned as content. A file of exactly 65536 bytes takes a second read of 0.
        const std::size_t count = std::fread(buffer, 1, sizeof buffer, file.get());
        bytes.append(buffer, count);
        if (count < sizeof buffer)
            break;
    }
    if (std::ferror(file.get()))
        return fail(std::strerror(errno));
    return bytes;
}

}  // namespace noctivox
