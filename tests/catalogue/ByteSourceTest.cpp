// A file read a block at a time must give exactly its bytes wherever a reader looks, keep to its
// window, and never hand on bytes of a file that changed under it.

#include "catalogue/ByteSource.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include "CatalogueTestSupport.h"

namespace noctivox {
namespace {

using test::TemporaryFolder;

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    std::mt19937 random(5);
    for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
    return bytes;
}

// Random looks at every offset, spans and copies across block boundaries, with windows too small
// to hold the file, so that blocks are given up and read again; then the same after the front is
// dropped.
TEST(ByteSource, AFileReadInBlocksGivesItsBytesWhereverItIsRead) {
    TemporaryFolder folder;
    const std::string bytes = pattern(10'000);
    const auto location = folder.write("f.bin", bytes);
    for (const BlockByteSource::Window window :
         {BlockByteSource::Window{1, 4}, BlockByteSource::Window{7, 8},
          BlockByteSource::Window{64, 4}, BlockByteSource::Window{4096, 4},
          BlockByteSource::Window{1 << 16, 16}}) {
        std::string error;
        const auto file = FileByteSource::open(location, &error, window);
        ASSERT_TRUE(file) << error;
        std::string_view expected = bytes;
        std::mt19937 random(9);
        for (const std::uint64_t dropped : {0, 3}) {
            file->dropFront(dropped);
            expected.remove_prefix(dropped);
            ASSERT_EQ(file->size(), expected.size());
            for (int i = 0; i < 3000; ++i) {
                // Now anywhere, now back near where an earlier look was: a reader of a binary list
                // goes back and forth between its objects and their offsets.
                const std::size_t at =
                    i % 3 == 0 ? random() % expected.size() : (i / 3 * 5 + i % 3) % expected.size();
                const std::size_t length = random() % 40;
                ASSERT_EQ(file->byte(at), static_cast<unsigned char>(expected[at]))
                    << "block size " << window.blockSize << ", offset " << at;
                const std::size_t within = std::min(length, expected.size() - at);
                std::string copied;
                file->append(at, within, copied);
                ASSERT_EQ(copied, expected.substr(at, within));
                const std::string_view span = file->span(at, length + 1);
                ASSERT_FALSE(span.empty());
                ASSERT_LE(span.size(), length + 1);
                ASSERT_EQ(span, expected.substr(at, span.size()));
                ASSERT_TRUE(file->matches(at, expected.substr(at, within)));
                if (within > 0) {
                    std::string altered(expected.substr(at, within));
                    altered.back() = static_cast<char>(altered.back() ^ 1);
                    ASSERT_FALSE(file->matches(at, altered));
                }
            }
            // Bytes that reach past the end match nothing.
            EXPECT_FALSE(file->matches(expected.size() - 1,
                                       std::string(expected.substr(expected.size() - 1)) + "x"));
            file->checkUnchanged();
        }
    }
}

TEST(ByteSource, OpensOnlyRegularFilesWithTheReasonOtherwise) {
    TemporaryFolder folder;
    const auto fifo = folder.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::filesystem::path location;
        std::string reason;
    };
    const Case cases[] = {
        {folder.path() / "missing",
         std::make_error_code(std::errc::no_such_file_or_directory).message()},
        {folder.folder("d"), "not a regular file"},
        {fifo, "not a regular file"},  // and no wait for a writer
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(FileByteSource::open(c.location, &error), nullptr) << c.location;
        EXPECT_EQ(error, c.reason) << c.location;
    }
}

// Cut short, grown or rewritten in place after it was opened: either a read fails or the check
// afterwards does, with one reason.
TEST(ByteSource, AFileThatChangesWhileItIsReadIsNoLongerTrusted) {
    TemporaryFolder folder;
    const std::string bytes = pattern(100'000);
    enum class Change { CutShort, Grown, Rewritten };
    for (const Change change : {Change::CutShort, Change::Grown, Change::Rewritten}) {
        const auto location = folder.write("f.bin", bytes);
        // Written long ago, so that a rewrite now gives another modification time.
        const struct timespec old[2] = {{1'000'000, 0}, {1'000'000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, location.c_str(), old, 0), 0);
        std::string error;
        const auto file = FileByteSource::open(location, &error, {4096, 4});
        ASSERT_TRUE(file) << error;
        EXPECT_EQ(file->byte(0), static_cast<unsigned char>(bytes[0]));
        switch (change) {
            case Change::CutShort:
                std::filesystem::resize_file(location, 50'000);
                try {
                    file->byte(60'000);
                    ADD_FAILURE() << "a byte beyond the file's new end was read";
                } catch (const ByteSourceError& failure) {
                    EXPECT_EQ(std::string(failure.what()), kChangedWhileRead);
                }
                break;
            case Change::Grown:
                folder.write("f.bin", bytes + "more");
                break;
            case Change::Rewritten:
                folder.write("f.bin", pattern(100'000).replace(0, 1, "x"));
                break;
        }
        try {
            file->checkUnchanged();
            ADD_FAILURE() << "the change went unnoticed, case " << static_cast<int>(change);
        } catch (const ByteSourceError& failure) {
            EXPECT_EQ(std::string(failure.what()), kChangedWhileRead);
        }
    }
}

}  // namespace
}  // namespace noctivox
