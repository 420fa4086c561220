#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace noctivox {

/// A regular file opened for reading with 64-bit offsets. Directories, devices and pipes are not
/// opened: a recording is always a plain file, and reading a device could never end.
/// Not thread-safe; one reader per object.
class ReadOnlyFile {
  public:
    /// Opens `location`; check isOpen().
    explicit ReadOnlyFile(const std::filesystem::path& location);
    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    bool isOpen() const { return descriptor_ >= 0; }
    /// Size in bytes when the file was opened.
    std::int64_t size() const { return size_; }

    /// Reads up to `count` bytes at byte `offset` into `buffer`, retrying short reads. Returns
    /// the bytes read (fewer only at the end of the file) or nothing on a read error.
    std::optional<std::size_t> readAt(std::int64_t offset, std::byte* buffer, std::size_t count);

  private:
    int descriptor_ = -1;
    std::int64_t size_ = 0;
};

/// The whole content of the regular file at `location`, or nothing when it cannot be opened or
/// read, or when there is not enough memory for it.
std::optional<std::vector<std::byte>> readWholeFile(const std::filesystem::path& location);

}  // namespace noctivox
