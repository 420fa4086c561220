/*
 * Judges a path by its own type and gives a refusal reason, or nothing.
 */
#include "batch/OutputFileCheck.h"

#include <system_error>

namespace noctivox {

std::optional<std::string> outputFileProblem(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    // A missing path may set `ec` too, so this comes before the error test.
    if (status.type() == fs::file_type::not_found || fs::is_regular_file(status))
        return std::nullopt;
    if (fs::is_symlink(status))
        return "it is a symbolic link";
    if (ec)
        return ec.message();
    return "it is not a file";
}

}  // namespace noctivox
