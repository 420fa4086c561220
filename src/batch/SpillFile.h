#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace noctivox {

/// Text set aside on disk until its turn comes: result lines that would otherwise wait in
/// memory. The file has no name (O_TMPFILE), so it goes with the process however that ends;
/// where the file system cannot make one, it is made under a name and the name removed at once.
/// Thread-safe: pieces may be appended and read back from several threads at once.
class SpillFile {
  public:
    /// Where a piece of text lies in the file.
    struct Range {
        std::uint64_t offset = 0;
        std::size_t length = 0;
    };

    /// A spill file in `directory`; `fallbackName` names it there for the moment it takes
    /// where an unnamed file cannot be made (with "XXXXXX" at its end, a unique name is made
    /// of it). Nothing, with the reason in `error`, when neither can be made.
    static std::unique_ptr<SpillFile> open(const std::filesystem::path& directory,
                                           const std::string& fallbackName, std::string& error);

    ~SpillFile();
    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;

    /// Sets `text` aside; nothing, with the reason in `error`, when it cannot be written.
    std::optional<Range> append(std::string_view text, std::string& error);

    /// Hands the text of `range` to `sink` in pieces of 64 kB, asking for no memory, then gives
    /// the disk room it took back (a range is read once). False, with the reason in `error`, when it
    /// cannot be read; false too when `sink` says no (`error` left empty).
    bool take(const Range& range, const std::function<bool(std::string_view)>& sink,
              std::string& error);

  private:
    explicit SpillFile(int fd) : fd_(fd) {}

    int fd_;
    std::atomic<std::uint64_t> end_{0};
};

}  // namespace noctivox
