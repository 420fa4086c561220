/*
 * Builds JSON text in one growing string, with no document tree behind it. Each begin, key, value,
 * null and raw call first passes beforeValue(), which places the comma and line break from the
 * innermost level's state; key() sets afterKey_ so that the value after it stays on its line.
 * Begin and end calls must pair up, because the end calls read the innermost level without
 * checking that one exists.
 */
#include "cli/CliOutput.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace noctivox::cli {

namespace {

template <typename T>
std::string jsonNumber(T value) {
    std::string text;
    // A float has its own formatter, because widening it to double could bring out digits nobody
    // wrote: 0.1f widened is 0.10000000149011612.
    if constexpr (std::is_same_v<T, float>)
        text = formatFloat(value);
    else
        text = formatDouble(value);
    if (!std::isfinite(value)) {
        return "\"" + text + "\"";
    }
    return text;
}

}  // namespace

std::string jsonQuoted(std::string_view text) {
    // JSON is UTF-8: text from a file in another encoding would make the whole document
    // unreadable to a strict reader.
    const std::string valid = validUtf8(text);
    std::string out;
    out.reserve(valid.size() + 2);
    out.push_back('"');
    // Read as unsigned char so that UTF-8 bytes from 0x80 up do not turn negative and pass the c <
    // 0x20 test below.
    for (unsigned char c : valid) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    out += fmt::format("\\u{:04x}", c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

void JsonWriter::newline() {
    if (!indent_) return;
    out_.push_back('\n');
    out_.append(levels_.size() * 2, ' ');
}

void JsonWriter::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    // At the top level nothing is separated, so a second root value would run straight on from the
    // first.
    if (!levels_.empty()) {
        if (!levels_.back().empty) out_.push_back(',');
        levels_.back().empty = false;
        newline();
    }
}

JsonWriter& JsonWriter::beginObject() {
    beforeValue();
    out_.push_back('{');
    levels_.push_back({true, true});
    return *this;
}

JsonWriter& JsonWriter::endObject() {
    const bool empty = levels_.back().empty;
    levels_.pop_back();
    // The level is already popped, so the closing brace lines up with its parent; an empty object
    // stays on one line as {}.
    if (!empty) newline();
    out_.push_back('}');
    return *this;
}

JsonWriter& JsonWriter::beginArray() {
    beforeValue();
    out_.push_back('[');
    levels_.push_back({false, true});
    return *this;
}

JsonWriter& JsonWriter::endArray() {
    const bool empty = levels_.back().empty;
    levels_.pop_back();
    if (!empty) newline();
    out_.push_back(']');
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    beforeValue();
    out_ += jsonQuoted(name);
    out_ += indent_ ? ": " : ":";
    afterKey_ = true;
    return *this;
}

JsonWriter& JsonWriter::value(float number) { return raw(jsonNumber(number)); }
JsonWriter& JsonWriter::value(double number) { return raw(jsonNumber(number)); }
JsonWriter& JsonWriter::value(std::int64_t number) { return raw(fmt::format("{}", number)); }
JsonWriter& JsonWriter::value(bool flag) { return raw(flag ? "true" : "false"); }
JsonWriter& JsonWriter::value(std::string_view text) { return raw(jsonQuoted(text)); }
JsonWriter& JsonWriter::null() { return raw("null"); }

JsonWriter& JsonWriter::raw(std::string_view json) {
    beforeValue();
    out_ += json;
    return *this;
}

}  // namespace noctivox::cli
