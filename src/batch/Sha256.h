#pragma once

#include <nettle/sha2.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace noctivox {

/// SHA-256 (FIPS 180-4) of a stream of bytes, fed in pieces of any size; computed by Nettle.
/// One use: `add` any number of times, then `hexDigest` once.
class Sha256 {
  public:
    Sha256();
    void add(const void* data, std::size_t size);
    void add(std::string_view text) { add(text.data(), text.size()); }
    /// The digest of everything added, as 64 lower-case hexadecimal digits.
    std::string hexDigest();

  private:
    sha256_ctx context_;
};

}  // namespace noctivox
