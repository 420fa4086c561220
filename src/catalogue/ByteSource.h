#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace noctivox {

/// Why the bytes of a source could not be read: the reason as it would follow "Can't read ...: ".
class ByteSourceError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// Bytes read by their offset, from memory or a block at a time from a file, so that a reader can
/// go back and forth through a large file while only a window of it is held. An access that
/// cannot be served throws ByteSourceError. One reader at a time.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    ByteSource(const ByteSource&) = delete;
    ByteSource& operator=(const ByteSource&) = delete;

    std::uint64_t size() const { return size_; }

    /// The byte at `at`, which must be below size().
    unsigned char byte(std::uint64_t at) {
        const std::uint64_t within = at - current_.start;
        if (within < current_.length)
            return static_cast<unsigned char>(current_.data[within]);
        fetch(at);
        return static_cast<unsigned char>(current_.data[at - current_.start]);
    }

    /// Bytes from `at` (below size()) that lie together in memory: at least one, at most
    /// `length`. Valid until the next access.
    std::string_view span(std::uint64_t at, std::size_t length) {
        byte(at);
        const std::uint64_t within = at - current_.start;
        const std::uint64_t available = current_.length - within;
        return std::string_view(current_.data + within,
                                static_cast<std::size_t>(available < length ? available : length));
    }

    /// Appends the `length` bytes from `at` (which must lie within size()) to `out`.
    void append(std::uint64_t at, std::size_t length, std::string& out) {
        const std::uint64_t within = at - current_.start;
        if (within < current_.length && length <= current_.length - within) {
            out.append(current_.data + within, length);
            return;
        }
        appendAcross(at, length, out);
    }

    /// Whether the `text.size()` bytes from `at` are `text`; false when they reach past the end.
    bool matches(std::uint64_t at, std::string_view text) {
        const std::uint64_t within = at - current_.start;
        if (within < current_.length && text.size() <= current_.length - within) {
            for (std::size_t i = 0; i < text.size(); ++i) {
                if (current_.data[within + i] != text[i])
                    return false;
            }
            return true;
        }
        return matchesAcross(at, text);
    }

    /// The first `count` bytes (at most size()) are left out from now on: offset 0 is the byte
    /// that was at `count`.
    void dropFront(std::uint64_t count);

  protected:
    /// `size`: the bytes the source holds.
    explicit ByteSource(std::uint64_t size) : size_(size) {}

    /// Contiguous bytes of the whole (offsets before any dropFront) that hold byte `at`.
    struct Block {
        const char* data = nullptr;
        std::uint64_t start = 0;
        std::size_t length = 0;
    };
    /// How many blocks served before a reader may still look at while a new one is served.
    static constexpr std::size_t kKept = 5;
    /// The block holding byte `at` of the whole (below its size); throws ByteSourceError. The
    /// blocks holding `keep` (bytes of blocks served before, or nullptr) must stay where they are.
    virtual Block block(std::uint64_t at, const char* const (&keep)[kKept]) = 0;

  private:
    // Bytes of a block in the offsets callers see.
    struct View {
        const char* data = nullptr;
        std::uint64_t start = 0;
        std::uint64_t length = 0;
    };

    void fetch(std::uint64_t at);
    bool matchesAcross(std::uint64_t at, std::string_view text);
    void appendAcross(std::uint64_t at, std::size_t length, std::string& out);

    std::uint64_t size_;
    std::uint64_t origin_ = 0;
    // The blocks served last: readers of a binary list go round between a call's values, their
    // offsets, the keys shared by every call and the keys' offsets. The block source keeps all
    // but the one to be replaced in place while it serves the next. `current_` is a copy of the
    // one read from now.
    static constexpr std::size_t kViews = kKept + 1;
    View current_;
    View views_[kViews];
    std::uint64_t viewUsed_[kViews] = {};
    std::uint64_t viewClock_ = 0;
};

/// Bytes held in memory by the caller, who keeps them alive as long as the source.
class MemoryByteSource final : public ByteSource {
  public:
    explicit MemoryByteSource(std::string_view bytes) : ByteSource(bytes.size()), bytes_(bytes) {}

  private:
    Block block(std::uint64_t, const char* const (&)[kKept]) override {
        return Block{bytes_.data(), 0, bytes_.size()};
    }

    std::string_view bytes_;
};

/// Blocks of a fixed size read on demand, a few of them kept (a set-associative cache: each block
/// has eight places, of which the one used longest ago is given up).
class BlockByteSource : public ByteSource {
  public:
    struct Window {
        std::size_t blockSize = std::size_t{4} << 10;
        /// Rounded up to a multiple of eight.
        std::size_t blocks = 2048;
    };

  protected:
    BlockByteSource(std::uint64_t size, Window window);

    /// Reads the `length` bytes from `at` into `out`; throws ByteSourceError.
    virtual void readBlock(std::uint64_t at, std::size_t length, char* out) = 0;

  private:
    Block block(std::uint64_t at, const char* const (&keep)[kKept]) override;

    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
    static constexpr std::size_t kWays = 8;
    std::uint64_t total_;
    std::size_t blockSize_;
    std::size_t sets_;
    bool shifted_ = false;
    unsigned blockShift_ = 0;
    std::uint64_t setMask_ = 0;
    std::vector<char> storage_;
    std::vector<std::uint64_t> slotBlock_;
    std::vector<std::uint64_t> slotUsed_;
    std::uint64_t clock_ = 0;
};

/// A regular file read a block at a time with pread. What was read is trusted only as long as
/// the file stays as it was when opened: a read that comes short throws, and unchanged() tells
/// a file that was replaced in place or grew.
class FileByteSource final : public BlockByteSource {
  public:
    /// The regular file at `location` (symbolic links followed); absent, with the reason in
    /// `error`, when it is no regular file or cannot be opened.
    static std::unique_ptr<FileByteSource> open(const std::filesystem::path& location,
                                                std::string* error, Window window = {});
    ~FileByteSource() override;

    /// Throws ByteSourceError when the file's size or modification time is no longer what it
    /// was when opened.
    void checkUnchanged() const;

  private:
    FileByteSource(int descriptor, std::uint64_t size, const struct timespec& modified,
                   Window window);
    void readBlock(std::uint64_t at, std::size_t length, char* out) override;

    int descriptor_;
    std::uint64_t openedSize_;
    struct timespec modified_;
};

/// The text a source gives when a file changes under its reader.
inline constexpr std::string_view kChangedWhileRead = "it changed while it was read";

}  // namespace noctivox
