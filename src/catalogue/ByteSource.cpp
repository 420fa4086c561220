/*
 * Serves bytes by offset through layers of caches. An access that misses the current view goes to
 * fetch(), which searches the views served last and, failing that, asks block(). In
 * BlockByteSource that is a cache whose misses go on to readBlock(), which in FileByteSource reads
 * the opened descriptor. Views point straight into the cache's storage, so fetch() names the
 * blocks its other views still use and block() leaves those in place. Callers' offsets count from
 * origin_, those of block() and readBlock() from the start of the whole.
 */
#include "catalogue/ByteSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "catalogue/FileReading.h"

namespace noctivox {

void ByteSource::fetch(std::uint64_t at) {
    for (std::size_t i = 0; i < kViews; ++i) {
        // Unsigned subtraction tests both ends at once: an offset before the view wraps to a huge
        // number, and an empty view, with length 0, matches nothing.
        if (at - views_[i].start < views_[i].length) {
            current_ = views_[i];
            viewUsed_[i] = ++viewClock_;
            return;
        }
    }
    std::size_t replaced = 0;
    for (std::size_t i = 1; i < kViews; ++i) {
        if (viewUsed_[i] < viewUsed_[replaced])
            replaced = i;
    }
    const char* keep[kKept];
    for (std::size_t i = 0, k = 0; i < kViews; ++i) {
        if (i != replaced)
            keep[k++] = views_[i].data;
    }
    const Block found = block(origin_ + at, keep);
    // Bytes before the origin are no bytes of this view.
    const std::uint64_t skipped = found.start < origin_ ? origin_ - found.start : 0;
    // With 3 bytes dropped and a block that starts at 0 and holds 4096, skipped is 3 and the view
    // starts at 0 with 4093 bytes.
    views_[replaced] =
        View{found.data + skipped, found.start + skipped - origin_, found.length - skipped};
    viewUsed_[replaced] = ++viewClock_;
    current_ = views_[replaced];
}

void ByteSource::appendAcross(std::uint64_t at, std::size_t length, std::string& out) {
    while (length > 0) {
        // span() gives at least one byte, so the loop ends, and each part is copied before the
        // next access can invalidate it.
        const std::string_view part = span(at, length);
        out.append(part);
        at += part.size();
        length -= part.size();
    }
}

bool ByteSource::matchesAcross(std::uint64_t at, std::string_view text) {
    if (at > size_ || text.size() > size_ - at)
        return false;
    while (!text.empty()) {
        const std::string_view part = span(at, text.size());
        if (part != text.substr(0, part.size()))
            return false;
        at += part.size();
        text.remove_prefix(part.size());
    }
    return true;
}

void ByteSource::dropFront(std::uint64_t count) {
    count = std::min(count, size_);
    origin_ += count;
    size_ -= count;
    // The views hold offsets from the old origin, so they must go; blocks cached below are
    // numbered from the start of the whole and can serve again.
    current_ = View{};
    for (View& view : views_) view = View{};
}

BlockByteSource::BlockByteSource(std::uint64_t size, Window window)
    : ByteSource(size),
      total_(size),
      blockSize_(std::max<std::size_t>(window.blockSize, 1)),
      sets_(std::max<std::size_t>((window.blocks + kWays - 1) / kWays, 1)) {
    // No more places than the file has blocks: a small file costs no more than its size.
    const std::uint64_t fileBlocks = (size + blockSize_ - 1) / blockSize_;
    // A file of 10000 bytes has 3 blocks of 4096, so the default 256 sets shrink to one set of
    // eight places.
    if (fileBlocks < std::uint64_t{sets_} * kWays)
        sets_ =
            static_cast<std::size_t>(std::max<std::uint64_t>((fileBlocks + kWays - 1) / kWays, 1));
    // Shifts and masks where the sizes allow them: a reader of a binary list comes here at
    // almost every object.
    if ((blockSize_ & (blockSize_ - 1)) == 0) {
        while ((std::size_t{1} << blockShift_) < blockSize_) ++blockShift_;
        shifted_ = true;
    }
    // 256 sets give the mask 255; 3 sets give 0, and block() takes the remainder instead. One set
    // gives 0 too, which is why block() also asks for sets_ == 1.
    setMask_ = (sets_ & (sets_ - 1)) == 0 ? sets_ - 1 : 0;
    slotBlock_.assign(sets_ * kWays, kEmpty);
    slotUsed_.assign(sets_ * kWays, 0);
    storage_.resize(sets_ * kWays * blockSize_);
}

ByteSource::Block BlockByteSource::block(std::uint64_t at, const char* const (&keep)[kKept]) {
    const std::uint64_t index = shifted_ ? at >> blockShift_ : at / blockSize_;
    const std::size_t set =
        static_cast<std::size_t>(setMask_ != 0 || sets_ == 1 ? index & setMask_ : index % sets_);
    const std::size_t first = set * kWays;
    std::size_t slot = first;
    bool found = false;
    for (std::size_t way = first; way < first + kWays; ++way) {
        if (slotBlock_[way] == index) {
            slot = way;
            found = true;
            break;
        }
    }
    std::size_t oldest = first;
    if (!found) {
        // The places of the blocks the caller still reads from are not to be given up: of the
        // eight places of a set, three at least are free to take.
        bool kept[kWays] = {};
        // Compared as integers, since the pointers may be null or lie in other sets; those before
        // the set wrap to large offsets and fail the range test. A pointer may lie inside its
        // block: offset 8195 with blocks of 4096 marks place 2.
        const auto setBegin =
            reinterpret_cast<std::uintptr_t>(storage_.data() + first * blockSize_);
        for (const char* bytes : keep) {
            const std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(bytes) - setBegin;
            if (offset < kWays * blockSize_)
                kept[offset / blockSize_] = true;
        }
        while (kept[oldest - first]) ++oldest;
        for (std::size_t way = oldest + 1; way < first + kWays; ++way) {
            if (!kept[way - first] && slotUsed_[way] < slotUsed_[oldest])
                oldest = way;
        }
    }
    const std::uint64_t start = index * blockSize_;
    // The last block may be short: of 10000 bytes, block 2 starts at 8192 and holds 1808.
    const auto length =
        static_cast<std::size_t>(std::min<std::uint64_t>(blockSize_, total_ - start));
    char* data = storage_.data() + slot * blockSize_;
    if (!found) {
        slot = oldest;
        data = storage_.data() + slot * blockSize_;
        // Forgotten first: a read that fails leaves no half-read block behind.
        slotBlock_[slot] = kEmpty;
        readBlock(start, length, data);
        slotBlock_[slot] = index;
    }
    // Reads that a view answers never come here, so the stamp of a block in constant use can be
    // old; only keep holds such a block in place.
    slotUsed_[slot] = ++clock_;
    return Block{data, start, length};
}

namespace {

[[noreturn]] void throwErrno() {
    throw ByteSourceError(std::strerror(errno));
}

}  // namespace

std::unique_ptr<FileByteSource> FileByteSource::open(const std::filesystem::path& location,
                                                     std::string* error, Window window) {
    auto fail = [&](std::string reason) -> std::unique_ptr<FileByteSource> {
        if (error != nullptr)
            *error = std::move(reason);
        return nullptr;
    };
    if (std::optional<std::string> problem = notAFileToRead(location))
        return fail(std::move(*problem));
    // Without blocking, and checked again once open: a pipe put in the file's place after the
    // check above must not hold the reader.
    const int descriptor = ::open(location.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0)
        return fail(std::strerror(errno));
    struct stat info {};
    if (::fstat(descriptor, &info) != 0) {
        // close() may set errno itself, so the reason is saved first.
        const int saved = errno;
        ::close(descriptor);
        return fail(std::strerror(saved));
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(descriptor);
        return fail("not a regular file");
    }
    return std::unique_ptr<FileByteSource>(new FileByteSource(
        descriptor, static_cast<std::uint64_t>(info.st_size), info.st_mtim, window));
}

FileByteSource::FileByteSource(int descriptor, std::uint64_t size, const struct timespec& modified,
                               Window window)
    : BlockByteSource(size, window),
      descriptor_(descriptor),
      openedSize_(size),
      modified_(modified) {}

FileByteSource::~FileByteSource() {
    ::close(descriptor_);
}

void FileByteSource::readBlock(std::uint64_t at, std::size_t length, char* out) {
    while (length > 0) {
        // pread may return fewer bytes than asked, so the loop goes on behind what came; an
        // interrupted call read nothing and is repeated as it was.
        const ssize_t count = ::pread(descriptor_, out, length, static_cast<off_t>(at));
        if (count < 0) {
            if (errno == EINTR)
                continue;
            throwErrno();
        }
        // The end came before the size the file had: it was cut short while being read.
        if (count == 0)
            throw ByteSourceError(std::string(kChangedWhileRead));
        out += count;
        at += static_cast<std::uint64_t>(count);
        length -= static_cast<std::size_t>(count);
    }
}

void FileByteSource::checkUnchanged() const {
    struct stat info {};
    // Asks the descriptor, not the path, so the answer is about the file that was opened. Growth
    // shows only here, since block() never asks for bytes past the opened size.
    if (::fstat(descriptor_, &info) != 0)
        throwErrno();
    if (static_cast<std::uint64_t>(info.st_size) != openedSize_ ||
        info.st_mtim.tv_sec != modified_.tv_sec || info.st_mtim.tv_nsec != modified_.tv_nsec) {
        throw ByteSourceError(std::string(kChangedWhileRead));
    }
}

}  // namespace noctivox
