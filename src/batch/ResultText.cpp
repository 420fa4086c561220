/*
 * Turns numbers and raw bytes into text for results. validUtf8 and escapedName both walk their
 * input through utf8SequenceLength, taking one whole sequence or one bad byte per step; the first
 * loses the bad byte's value, the second spells it out. tsvField looks only at separators and
 * passes malformed bytes through.
 */
#include "batch/ResultText.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace noctivox {

namespace {

// Formats in the caller's own type: 0.1f gives "0.1", but widened to double it would give
// "0.10000000149011612".
template <typename T>
std::string formatShortest(T value) {
    // Drops the sign a NaN may carry.
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    return fmt::format("{}", value);
}

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0.
std::size_t utf8SequenceLength(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Needs non-empty text; both callers loop only while some is left.
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    // Smallest code that needs this length: C0 80 decodes to 0, below 0x80, and is refused.
    std::uint32_t lowest = 0;
    std::uint32_t code = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        lowest = 0x80;
        code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        lowest = 0x800;
        code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        lowest = 0x10000;
        code = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
        code = (code << 6) | (byte(i) & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and values beyond Unicode are not UTF-8.
    if (code < lowest || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
        return 0;
    return length;
}

}  // namespace

std::string validUtf8(std::string_view text) {
    // Most text is ASCII, which needs no look at its sequences.
    if (std::all_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const std::size_t length = utf8SequenceLength(text);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            // Skipping one byte only lets reading resume early: E2 82 41 becomes two U+FFFD and
            // then "A".
            text.remove_prefix(1);
        } else {
            out.append(text.substr(0, length));
            text.remove_prefix(length);
        }
    }
    return out;
}

std::string tsvField(std::string_view text) {
    std::string field(text);
    for (char& c : field) {
        if (c == '\t' || c == '\n' || c == '\r')
            c = ' ';
    }
    return field;
}

std::string escapedName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    while (!name.empty()) {
        const std::size_t length = utf8SequenceLength(name);
        if (length == 0) {
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(name.front()));
            name.remove_prefix(1);
        } else {
            // Doubled so that a literal backslash in a name can't pass for an escaped byte.
            if (name.front() == '\\')
                out += '\\';
            out.append(name.substr(0, length));
            name.remove_prefix(length);
        }
    }
    return out;
}

std::string formatFloat(float value) { return formatShortest(value); }
std::string formatDouble(double value) { return formatShortest(value); }

}  // namespace noctivox
