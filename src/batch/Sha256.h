#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace noctivox {

/// SHA-256 (FIPS 180-4) of a stream of bytes, fed in pieces of any size. One use: `add` any
/// number of times, then `hexDigest` once.
class Sha256 {
  public:
    Sha256();
    void add(const void* data, std::size_t size);
    void add(std::string_view text) { add(text.data(), text.size()); }
    /// The digest of everything added, as 64 lower-case hexadecimal digits.
    std::string hexDigest();

  private:
    void compress(const std::uint8_t* block);

    std::array<std::uint32_t, 8> state_;
    std::array<std::uint8_t, 64> buffer_{};
    std::size_t buffered_ = 0;
    std::uint64_t totalBytes_ = 0;
};

}  // namespace noctivox
