#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "settings/Diagnostics.h"

namespace noctivox::test {

/// A fresh folder under the system's temporary folder, removed with everything in it.
class TemporaryFolder {
  public:
    TemporaryFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "noctivox-catalogue-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "cannot create a temporary folder";
        }
        path_ = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ec;
        // Restore permissions a test took away, so that everything can be removed.
        for (auto it = std::filesystem::recursive_directory_iterator(
                 path_, std::filesystem::directory_options::none, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
        std::filesystem::remove_all(path_, ec);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

    /// Writes `bytes` to the file at `relative` (creating folders on the way) and returns its path.
    std::filesystem::path write(const std::filesystem::path& relative,
                                std::string_view bytes) const {
        const std::filesystem::path location = path_ / relative;
        std::filesystem::create_directories(location.parent_path());
        std::ofstream out(location, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return location;
    }

    std::filesystem::path folder(const std::filesystem::path& relative) const {
        std::filesystem::create_directories(path_ / relative);
        return path_ / relative;
    }

  private:
    std::filesystem::path path_;
};

/// Collects the diagnostic lines written while it lives.
class DiagnosticCapture {
  public:
    DiagnosticCapture() {
        setDiagnosticSink([this](std::string_view line) { lines.emplace_back(line); });
    }
    ~DiagnosticCapture() { setDiagnosticSink({}); }
    DiagnosticCapture(const DiagnosticCapture&) = delete;
    DiagnosticCapture& operator=(const DiagnosticCapture&) = delete;

    std::vector<std::string> lines;
};

/// Switches the process to a locale whose decimal separator is a comma while it lives, compiling
/// one from the system's locale sources when none is installed. `active()` is false when neither
/// works (the caller skips).
class CommaLocale {
  public:
    CommaLocale() {
        const char* current = std::setlocale(LC_ALL, nullptr);
        saved_ = current != nullptr ? current : "C";
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"}) {
            if (std::setlocale(LC_ALL, name) != nullptr) {
                active_ = true;
                break;
            }
        }
        if (!active_) {
            const std::string command = "localedef -i de_DE -f UTF-8 '" +
                                        (compiled_.path() / "de_DE.UTF-8").string() +
                                        "' >/dev/null 2>&1";
            if (std::system(command.c_str()) == 0) {
                ::setenv("LOCPATH", compiled_.path().c_str(), 1);
                active_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
            }
        }
        active_ = active_ && std::string(std::localeconv()->decimal_point) == ",";
    }
    ~CommaLocale() {
        std::setlocale(LC_ALL, saved_.c_str());
        ::unsetenv("LOCPATH");
    }
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;

    bool active() const { return active_; }

  private:
    TemporaryFolder compiled_;
    std::string saved_;
    bool active_ = false;
};

}  // namespace noctivox::test
