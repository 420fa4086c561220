#pragma once

#include <cstdint>
#include <string>

namespace noctivox::test {

/// `wav` (a canonical RIFF file) with a "guan" chunk of `text` appended (padded to an even
/// length) and the RIFF size mended: a recording with the recorder's GUANO metadata.
inline std::string withGuanoChunk(std::string wav, const std::string& text) {
    const auto put32 = [](std::string& bytes, std::uint32_t value) {
        for (int k = 0; k < 4; ++k) bytes += static_cast<char>((value >> (8 * k)) & 0xFF);
    };
    wav += "guan";
    put32(wav, static_cast<std::uint32_t>(text.size()));
    wav += text;
    if (text.size() % 2 != 0)
        wav += '\0';
    std::string size;
    put32(size, static_cast<std::uint32_t>(wav.size() - 8));
    wav.replace(4, 4, size);
    return wav;
}

}  // namespace noctivox::test
