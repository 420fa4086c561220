/*
 * Feeds bytes to Nettle's SHA-256 context piece by piece and turns the final digest into
 * lower-case hex text.
 */
#include "batch/Sha256.h"

#include <array>
#include <cstdint>

namespace noctivox {

Sha256::Sha256() { sha256_init(&context_); }

void Sha256::add(const void* data, std::size_t size) {
    sha256_update(&context_, size, static_cast<const std::uint8_t*>(data));
}

std::string Sha256::hexDigest() {
    std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest{};
    sha256_digest(&context_, digest.size(), digest.data());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * digest.size());
    for (const std::uint8_t byte : digest) {
        // High half first: the byte 0x3f becomes "3f".
        text.push_back(kHex[byte >> 4]);
        text.push_back(kHex[byte & 0x0f]);
    }
    return text;
}

}  // namespace noctivox
