#include "batch/Sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace noctivox {
namespace {

// The FIPS 180-4 examples and the edges of the padding: a message that leaves no room for the
// length in its last block (56 bytes) and one that ends exactly on a block (64 bytes).
TEST(Sha256, GivesTheStandardDigests) {
    const struct {
        std::string message;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        Sha256 whole;
        whole.add(c.message);
        EXPECT_EQ(whole.hexDigest(), c.digest) << c.message.size() << " bytes";
        // Fed in uneven pieces, across the block boundaries.
        Sha256 pieces;
        for (std::size_t at = 0, step = 1; at < c.message.size(); at += step, step = step % 97 + 13)
            pieces.add(std::string_view(c.message).substr(at, step));
        EXPECT_EQ(pieces.hexDigest(), c.digest) << c.message.size() << " bytes in pieces";
    }
}

}  // namespace
}  // namespace noctivox
