/*
 * Builds the temporary folders and audio files that the audio tests read. WAV content comes by two
 * routes: laid out byte by byte, so that a test can put untrue values in the header, or written
 * through libsndfile, which makes the header itself. The byte route fills a buffer of fixed size
 * with put16 and put32, appends the sound and returns the bytes for the test to store with
 * writeBytes. Failures to create or write a file are thrown, which ends the test.
 */
#include "AudioTestFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace noctivox::test {

TempDir::TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "noctivox-audio-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so it needs a writable buffer, and path_ can take the
    // name only afterwards.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void writeBytes(const std::filesystem::path& file, const Bytes& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

void writeSparse(const std::filesystem::path& file, std::uint64_t size, const Bytes& head) {
    writeBytes(file, head);
    // Growing the file past head leaves zero bytes after it; a size below head's length would cut
    // head off.
    std::filesystem::resize_file(file, size);
}

void put16(Bytes& bytes, std::size_t at, std::uint32_t value) {
    // The buffer must already reach at + 1, as nothing is appended. Bits above the low 16 are
    // dropped.
    bytes[at] = static_cast<std::uint8_t>(value);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void put32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    // 500000 is 0x0007A120, so the bytes become 20 A1 07 00.
    put16(bytes, at, value & 0xFFFF);
    put16(bytes, at + 2, value >> 16);
}

Bytes samples16(const std::vector<std::int16_t>& values) {
    Bytes bytes(values.size() * 2);
    for (std::size_t i = 0; i < values.size(); ++i) {
        put16(bytes, 2 * i, static_cast<std::uint16_t>(values[i]));
    }
    return bytes;
}

Bytes samples16(std::initializer_list<int> values) {
    std::vector<std::int16_t> list;
    for (int value : values) list.push_back(static_cast<std::int16_t>(value));
    return samples16(list);
}

namespace {

Bytes wavHeader(const char* magic, std::uint32_t channels, std::uint32_t rate,
                std::uint32_t bitsPerSample, std::uint32_t dataSize, std::size_t soundBytes) {
    Bytes bytes(44);
    std::memcpy(bytes.data(), magic, 4);
    // The RIFF size leaves out the first 8 bytes: 1000 sound bytes give 1036 in a file of 1044. It
    // follows the real sound length, while the data chunk's own size may be set to something else.
    put32(bytes, 4, static_cast<std::uint32_t>(36 + soundBytes));
    std::memcpy(bytes.data() + 8, "WAVEfmt ", 8);
    put32(bytes, 16, 16);
    put16(bytes, 20, 1);
    put16(bytes, 22, channels);
    put32(bytes, 24, rate);
    put32(bytes, 28, rate * channels * bitsPerSample / 8);
    put16(bytes, 32, channels * bitsPerSample / 8);
    put16(bytes, 34, bitsPerSample);
    std::memcpy(bytes.data() + 36, "data", 4);
    put32(bytes, 40, dataSize);
    return bytes;
}

}  // namespace

Bytes refusedWav(std::uint32_t channels, std::uint32_t rate, std::uint32_t bitsPerSample,
                 const Bytes& sound) {
    Bytes bytes = wavHeader("NOPE", channels, rate, bitsPerSample,
                            static_cast<std::uint32_t>(sound.size()), sound.size());
    bytes.insert(bytes.end(), sound.begin(), sound.end());
    return bytes;
}

Bytes canonicalWav(std::uint32_t channels, std::uint32_t rate, std::uint32_t bitsPerSample,
                   std::uint32_t declaredDataSize, const Bytes& sound) {
    Bytes bytes = wavHeader("RIFF", channels, rate, bitsPerSample, declaredDataSize, sound.size());
    bytes.insert(bytes.end(), sound.begin(), sound.end());
    return bytes;
}

namespace {

SNDFILE* openForWriting(const std::filesystem::path& file, int format, int rate, int channels) {
    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* handle = sf_open(file.c_str(), SFM_WRITE, &info);
    if (handle == nullptr)
        throw std::runtime_error("libsndfile cannot write " + file.string());
    return handle;
}

}  // namespace

void writeSndfileRaw(const std::filesystem::path& file, int format, int rate, int channels,
                     const Bytes& raw) {
    SNDFILE* handle = openForWriting(file, format, rate, channels);
    const sf_count_t written =
        sf_write_raw(handle, raw.data(), static_cast<sf_count_t>(raw.size()));
    // Closed before the check, so that a short write does not leak the handle.
    sf_close(handle);
    if (written != static_cast<sf_count_t>(raw.size()))
        throw std::runtime_error("short write");
}

void writeSndfileFloat(const std::filesystem::path& file, int format, int rate, int channels,
                       const std::vector<float>& samples) {
    SNDFILE* handle = openForWriting(file, format, rate, channels);
    // libsndfile counts frames here, not values: 14 samples on 2 channels are 7 frames.
    const sf_count_t frames = static_cast<sf_count_t>(samples.size()) / channels;
    const sf_count_t written = sf_writef_float(handle, samples.data(), frames);
    sf_close(handle);
    if (written != frames)
        throw std::runtime_error("short write");
}

}  // namespace noctivox::test
