/*
 * Gives the fuzz targets a scratch folder, a way to put an input into a file there, and a switch
 * to discard diagnostics. The folder is created on the first request, and writeScratchFile reaches
 * it through scratchFolder, so targets need no setup call. Failures to create the folder or write
 * a file abort the process after printing the system error.
 */
#include "FuzzSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "settings/Diagnostics.h"

namespace noctivox::fuzz {

namespace {

std::filesystem::path createScratchFolder() {
    // mkdtemp replaces the six X in place, so it needs a writable string, which then holds the
    // real folder name.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "noctivox-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("noctivox fuzzer: cannot create a scratch folder");
        std::abort();
    }
    return pattern;
}

}  // namespace

const std::filesystem::path& scratchFolder() {
    static const std::filesystem::path folder = [] {
        std::filesystem::path created = createScratchFolder();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratchFolder(), ignored);
        });
        return created;
    }();
    return folder;
}

std::filesystem::path writeScratchFile(std::string_view name, const std::uint8_t* data,
                                       std::size_t size) {
    const std::filesystem::path location = scratchFolder() / std::string(name);
    // O_TRUNC on the same name keeps the folder small and the paths stable between inputs.
    const int descriptor = ::open(location.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        std::perror("noctivox fuzzer: cannot write a scratch file");
        std::abort();
    }
    std::size_t done = 0;
    // write may accept fewer bytes than asked, so each round continues at `done`. An input of size
    // 0 skips the loop and leaves an empty file.
    while (done < size) {
        const ssize_t written = ::write(descriptor, data + done, size - done);
        if (written <= 0) {
            std::perror("noctivox fuzzer: cannot write a scratch file");
            std::abort();
        }
        done += static_cast<std::size_t>(written);
    }
    ::close(descriptor);
    return location;
}

void silenceDiagnostics() {
    setDiagnosticSink([](std::string_view) {});
}

}  // namespace noctivox::fuzz
