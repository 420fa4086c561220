#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace noctivox {

/// The encoding `decodeText` settled on.
enum class TextEncoding { Utf8, Utf16LE, Utf16BE, Utf32LE, Utf32BE, Windows1252 };

/// Text converted to UTF-8, with the encoding it was read in.
struct DecodedText {
    std::string utf8;
    TextEncoding encoding;
};

/// Reads the bytes of a text file as UTF-8 text, in this order: a byte-order mark selects UTF-8,
/// UTF-16 or UTF-32 (little or big endian) and is removed; otherwise bytes that are valid UTF-8 are
/// taken as they are; otherwise they are read as Windows-1252 (which accepts every byte). Absent
/// when the byte-order mark promises an encoding that the rest of the bytes break (an odd length,
/// an unpaired surrogate, a code point beyond U+10FFFF, a malformed UTF-8 sequence).
/// Independent of the user's locale; thread-safe.
std::optional<DecodedText> decodeText(std::string_view bytes);

/// True when `bytes` are well-formed UTF-8 (no overlong forms, no surrogates, nothing beyond
/// U+10FFFF, no truncated sequence).
bool isValidUtf8(std::string_view bytes);

}  // namespace noctivox
