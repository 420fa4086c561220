#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

/// decodeText in pieces, for text too large to hold twice: the encoding is chosen from the first
/// bytes and, without a byte-order mark, from a first pass over all of them (`isValidUtf8` of
/// the whole text, which Utf8Check gives piece by piece); the pieces then decode to the same
/// UTF-8 as decodeText gives for the whole. Not thread-safe; one text per object.
class PieceDecoder {
  public:
    /// The encoding and the length of the byte-order mark that `start` (the text's first bytes,
    /// four of them when there are) begins with; nothing when it begins with none.
    static std::optional<std::pair<TextEncoding, std::size_t>> byteOrderMark(
        std::string_view start);

    explicit PieceDecoder(TextEncoding encoding) : encoding_(encoding) {}

    /// Appends the UTF-8 of the next bytes (after the byte-order mark) to `out`. False when
    /// they break the encoding that a byte-order mark promised; `out` is then incomplete.
    bool decode(std::string_view bytes, std::string& out);
    /// False when the text ended inside a character of the promised encoding.
    bool finish() const { return held_.empty(); }

  private:
    TextEncoding encoding_;
    std::string held_;  // the start of a character that the next piece completes
};

/// isValidUtf8 of a text given in pieces. Not thread-safe.
class Utf8Check {
  public:
    /// False as soon as the pieces so far cannot be the start of well-formed UTF-8.
    bool add(std::string_view bytes);
    /// True when all the pieces together are well-formed UTF-8.
    bool finish() const { return valid_ && held_.empty(); }

  private:
    bool valid_ = true;
    std::string held_;
};

/// True when `bytes` are well-formed UTF-8 (no overlong forms, no surrogates, nothing beyond
/// U+10FFFF, no truncated sequence).
bool isValidUtf8(std::string_view bytes);

}  // namespace noctivox
