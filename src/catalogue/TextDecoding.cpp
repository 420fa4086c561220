/*
 * Turns bytes of UTF-8, UTF-16, UTF-32 or Windows-1252 text into UTF-8, either whole or piece by
 * piece. Both routes test the byte-order marks in the same order and share the same decoders,
 * which give up on the first malformed character instead of substituting one. Whole text without a
 * mark is tried as UTF-8 and falls back to Windows-1252, which cannot fail. In pieces, the caller
 * settles the encoding first; each call then decodes up to the last complete character and keeps
 * the remaining bytes in `held_`, to be put before the next piece. An empty `held_` at the end
 * means the text did not stop inside a character.
 */
#include "catalogue/TextDecoding.h"

#include <array>
#include <cstdint>

namespace noctivox {

namespace {

// Picks the shortest form that fits: 0x20AC is below 0x10000, so it becomes the three bytes E2 82
// AC. The code point is not checked here; the UTF-16 and UTF-32 decoders refuse surrogates and
// values beyond U+10FFFF before calling.
void appendUtf8(std::string& out, char32_t codePoint) {
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

// `substr` clamps its length, so input shorter than the prefix compares unequal instead of being
// read past its end.
bool startsWith(std::string_view bytes, std::string_view prefix) {
    return bytes.substr(0, prefix.size()) == prefix;
}

// Builds the value from the most significant byte down, so little-endian input is read from its
// last byte backwards: 3D D8 gives 0xD83D. The caller must make sure that `width` bytes exist at
// `at`.
std::uint32_t readUnit(std::string_view bytes, std::size_t at, std::size_t width, bool bigEndian) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        // The cast to an unsigned byte comes first, since a negative `char` would otherwise spread
        // its sign bits over the whole value.
        const auto byte = static_cast<std::uint8_t>(bytes[at + (bigEndian ? i : width - 1 - i)]);
        value = (value << 8) | byte;
    }
    return value;
}

std::optional<std::string> decodeUtf16(std::string_view bytes, bool bigEndian) {
    if (bytes.size() % 2 != 0)
        return std::nullopt;
    std::string out;
    // An estimate, not a bound: a unit from 0x800 up takes two bytes here and three in UTF-8, and
    // the string then grows.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        const std::uint32_t unit = readUnit(bytes, i, 2, bigEndian);
        // A low surrogate is consumed together with its lead below, so one met here has no
        // partner.
        if (unit >= 0xDC00 && unit <= 0xDFFF)
            return std::nullopt;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 4 > bytes.size())
                return std::nullopt;
            const std::uint32_t low = readUnit(bytes, i + 2, 2, bigEndian);
            if (low < 0xDC00 || low > 0xDFFF)
                return std::nullopt;
            // Each surrogate carries ten bits of the value above 0x10000: D83D DE00 gives 0x10000
            // + 0xF400 + 0x200 = 0x1F600.
            appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            // Skips the low surrogate; the loop's own step skips the lead.
            i += 2;
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

std::optional<std::string> decodeUtf32(std::string_view bytes, bool bigEndian) {
    if (bytes.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        const std::uint32_t codePoint = readUnit(bytes, i, 4, bigEndian);
        if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            return std::nullopt;
        }
        appendUtf8(out, codePoint);
    }
    return out;
}

// Bytes 0x80 to 0x9F of Windows-1252. The five bytes the code page leaves undefined (0x81, 0x8D,
// 0x8F, 0x90, 0x9D) keep their Latin-1 meaning, C1 control characters, so that no byte is lost.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

std::string decodeWindows1252(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        const auto byte = static_cast<std::uint8_t>(c);
        // Outside this range a Windows-1252 byte equals its code point: E9 is U+00E9 and becomes
        // C3 A9.
        if (byte >= 0x80 && byte <= 0x9F) {
            appendUtf8(out, kWindows1252High[byte - 0x80]);
        } else {
            appendUtf8(out, byte);
        }
    }
    return out;
}

}  // namespace

// The lead byte fixes the sequence length and, for four special leads, a narrower range for the
// second byte. That range is enough to refuse E0 80 80 (overlong), ED A0 80 (U+D800) and F4 90 80
// 80 (U+110000). Empty input is valid.
bool isValidUtf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<std::uint8_t>(bytes[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint8_t low = 0x80;  // permitted range of the second byte
        std::uint8_t high = 0xBF;
        // C0 and C1 are left out because they could only start overlong forms of ASCII.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;  // overlong
            if (lead == 0xED)
                high = 0x9F;  // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;  // overlong
            if (lead == 0xF4)
                high = 0x8F;  // beyond U+10FFFF
        } else {
            return false;
        }
        // Must come before the reads below, which index up to `i + length - 1`.
        if (i + length > bytes.size())
            return false;
        const auto second = static_cast<std::uint8_t>(bytes[i + 1]);
        if (second < low || second > high)
            return false;
        for (std::size_t k = 2; k < length; ++k) {
            const auto next = static_cast<std::uint8_t>(bytes[i + k]);
            if (next < 0x80 || next > 0xBF)
                return false;
        }
        i += length;
    }
    return true;
}

namespace {

// How many bytes the UTF-8 sequence led by `lead` takes; 1 for a byte no sequence starts with
// (which the check then refuses).
std::size_t sequenceLength(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 1;
}

// Where the last, possibly unfinished, sequence of `bytes` starts: bytes.size() when the last
// one is complete.
std::size_t unfinishedFrom(std::string_view bytes) {
    // Three bytes back are enough: a lead four back has its whole sequence, as none is longer. For
    // E2 82 the lead is two back and needs three bytes, so the sequence is unfinished. An invalid
    // byte counts as length 1 and stays in the part that gets validated.
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((byte & 0xC0U) == 0x80U)
            continue;  // a continuation byte: the lead is further back
        return sequenceLength(byte) > back ? bytes.size() - back : bytes.size();
    }
    return bytes.size();
}

}  // namespace

std::optional<std::pair<TextEncoding, std::size_t>> PieceDecoder::byteOrderMark(
    std::string_view start) {
    using namespace std::string_view_literals;
    // UTF-32LE's mark begins with UTF-16LE's, so it is tested first, as decodeText does.
    if (startsWith(start, "\xEF\xBB\xBF"sv))
        return std::make_pair(TextEncoding::Utf8, std::size_t{3});
    // The `sv` suffix keeps the zero bytes in the literal; as a plain C string it would end after
    // FF FE. UTF-16LE text whose first character is U+0000 therefore reads as UTF-32LE.
    if (startsWith(start, "\xFF\xFE\x00\x00"sv))
        return std::make_pair(TextEncoding::Utf32LE, std::size_t{4});
    if (startsWith(start, "\x00\x00\xFE\xFF"sv))
        return std::make_pair(TextEncoding::Utf32BE, std::size_t{4});
    if (startsWith(start, "\xFF\xFE"sv))
        return std::make_pair(TextEncoding::Utf16LE, std::size_t{2});
    if (startsWith(start, "\xFE\xFF"sv))
        return std::make_pair(TextEncoding::Utf16BE, std::size_t{2});
    return std::nullopt;
}

// After a false result `held_` is empty, so finish() no longer tells anything about the text; the
// caller has to act on the false itself.
bool PieceDecoder::decode(std::string_view bytes, std::string& out) {
    std::string joined;
    if (!held_.empty()) {
        joined = held_ + std::string(bytes);
        // `bytes` now points into `joined`, not into `held_`, which can therefore be cleared and
        // reassigned below.
        bytes = joined;
        held_.clear();
    }
    switch (encoding_) {
        // Every byte is a character of its own, so nothing is ever held.
        case TextEncoding::Windows1252:
            out += decodeWindows1252(bytes);
            return true;
        case TextEncoding::Utf8: {
            const std::size_t complete = unfinishedFrom(bytes);
            if (!isValidUtf8(bytes.substr(0, complete)))
                return false;
            out.append(bytes.substr(0, complete));
            held_.assign(bytes.substr(complete));
            return true;
        }
        case TextEncoding::Utf16LE:
        case TextEncoding::Utf16BE: {
            const bool bigEndian = encoding_ == TextEncoding::Utf16BE;
            // Up to three bytes can be held: a lead surrogate and half of the next unit.
            // Little-endian 3D D8 00 is held whole, and a following DE completes U+1F600.
            std::size_t complete = bytes.size() - bytes.size() % 2;
            // A lead surrogate at the end waits for its partner.
            if (complete >= 2) {
                const std::uint32_t last = readUnit(bytes, complete - 2, 2, bigEndian);
                if (last >= 0xD800 && last <= 0xDBFF)
                    complete -= 2;
            }
            const std::optional<std::string> text =
                decodeUtf16(bytes.substr(0, complete), bigEndian);
            if (!text)
                return false;
            out += *text;
            held_.assign(bytes.substr(complete));
            return true;
        }
        case TextEncoding::Utf32LE:
        case TextEncoding::Utf32BE: {
            // Units have a fixed width, so only the zero to three bytes after the last full unit
            // wait.
            const std::size_t complete = bytes.size() - bytes.size() % 4;
            const std::optional<std::string> text =
                decodeUtf32(bytes.substr(0, complete), encoding_ == TextEncoding::Utf32BE);
            if (!text)
                return false;
            out += *text;
            held_.assign(bytes.substr(complete));
            return true;
        }
    }
    return false;
}

bool Utf8Check::add(std::string_view bytes) {
    if (!valid_)
        return false;
    std::string joined;
    if (!held_.empty()) {
        joined = held_ + std::string(bytes);
        bytes = joined;
    }
    const std::size_t complete = unfinishedFrom(bytes);
    // Once false, `valid_` stays false, because later calls return before reaching this line.
    valid_ = isValidUtf8(bytes.substr(0, complete));
    held_.assign(bytes.substr(complete));
    return valid_;
}

std::optional<DecodedText> decodeText(std::string_view bytes) {
    using namespace std::string_view_literals;
    // UTF-32LE's mark begins with UTF-16LE's, so it is tested first.
    if (startsWith(bytes, "\xEF\xBB\xBF"sv)) {
        bytes.remove_prefix(3);
        if (!isValidUtf8(bytes))
            return std::nullopt;
        return DecodedText{std::string(bytes), TextEncoding::Utf8};
    }
    if (startsWith(bytes, "\xFF\xFE\x00\x00"sv)) {
        auto text = decodeUtf32(bytes.substr(4), false);
        if (!text)
            return std::nullopt;
        return DecodedText{std::move(*text), TextEncoding::Utf32LE};
    }
    if (startsWith(bytes, "\x00\x00\xFE\xFF"sv)) {
        auto text = decodeUtf32(bytes.substr(4), true);
        if (!text)
            return std::nullopt;
        return DecodedText{std::move(*text), TextEncoding::Utf32BE};
    }
    if (startsWith(bytes, "\xFF\xFE"sv)) {
        auto text = decodeUtf16(bytes.substr(2), false);
        if (!text)
            return std::nullopt;
        return DecodedText{std::move(*text), TextEncoding::Utf16LE};
    }
    if (startsWith(bytes, "\xFE\xFF"sv)) {
        auto text = decodeUtf16(bytes.substr(2), true);
        if (!text)
            return std::nullopt;
        return DecodedText{std::move(*text), TextEncoding::Utf16BE};
    }
    // Plain ASCII and empty input end here and are reported as UTF-8.
    if (isValidUtf8(bytes))
        return DecodedText{std::string(bytes), TextEncoding::Utf8};
    return DecodedText{decodeWindows1252(bytes), TextEncoding::Windows1252};
}

}  // namespace noctivox
