#pragma once

#include <sndfile.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace noctivox::test {

/// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

using Bytes = std::vector<std::uint8_t>;

void writeBytes(const std::filesystem::path& file, const Bytes& bytes);
/// A file of `size` bytes that takes no disk space (a hole), optionally starting with `head`.
void writeSparse(const std::filesystem::path& file, std::uint64_t size, const Bytes& head = {});

void put16(Bytes& bytes, std::size_t at, std::uint32_t value);
void put32(Bytes& bytes, std::size_t at, std::uint32_t value);
/// The little-endian bytes of signed 16-bit samples.
Bytes samples16(std::initializer_list<int> values);
Bytes samples16(const std::vector<std::int16_t>& values);

/// A WAV file libsndfile refuses (it starts with "NOPE" instead of "RIFF") that the chunk scan
/// understands: "fmt " at byte 12 (channels at 22, rate at 24, bits at 34), "data" at 36, sound
/// from byte 44 on.
Bytes refusedWav(std::uint32_t channels, std::uint32_t rate, std::uint32_t bitsPerSample,
                 const Bytes& sound);
/// A canonical 44-byte-header PCM WAV with `sound` after the header and the data chunk size
/// field set to `declaredDataSize` (0: what an abruptly stopped recorder leaves).
Bytes canonicalWav(std::uint32_t channels, std::uint32_t rate, std::uint32_t bitsPerSample,
                   std::uint32_t declaredDataSize, const Bytes& sound);

/// Writes a file through libsndfile with `format` (major | subtype); `raw` is written as the
/// file's sample bytes exactly (sf_write_raw).
void writeSndfileRaw(const std::filesystem::path& file, int format, int rate, int channels,
                     const Bytes& raw);
/// Writes 32-bit float samples (interleaved) through libsndfile.
void writeSndfileFloat(const std::filesystem::path& file, int format, int rate, int channels,
                       const std::vector<float>& samples);

}  // namespace noctivox::test
