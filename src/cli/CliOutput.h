#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch/ResultText.h"

namespace noctivox::cli {

// The texts of the result tables, shared with the window's export.
using noctivox::escapedName;
using noctivox::formatDouble;
using noctivox::formatFloat;
using noctivox::tsvField;
using noctivox::validUtf8;

/// A JSON string literal (quoted, escaped); bytes that are not UTF-8 become U+FFFD.
std::string jsonQuoted(std::string_view text);

/// Streaming JSON text builder with the tool's number conventions: finite numbers bare,
/// non-finite ones as the quoted strings "nan", "inf", "-inf". Commas are placed automatically.
/// Pretty-prints with two-space indentation when `indent` is true.
class JsonWriter {
public:
    explicit JsonWriter(bool indent = true) : indent_(indent) {}

    JsonWriter& beginObject();
    JsonWriter& endObject();
    JsonWriter& beginArray();
    JsonWriter& endArray();
    /// The key of the next value inside an object.
    JsonWriter& key(std::string_view name);

    JsonWriter& value(float number);
    JsonWriter& value(double number);
    JsonWriter& value(std::int64_t number);
    JsonWriter& value(int number) { return value(static_cast<std::int64_t>(number)); }
    JsonWriter& value(bool flag);
    JsonWriter& value(std::string_view text);
    JsonWriter& value(const char* text) { return value(std::string_view(text)); }
    JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
    JsonWriter& null();
    /// Pre-formatted JSON (a number, or a value made by another writer).
    JsonWriter& raw(std::string_view json);

    template <typename T>
    JsonWriter& value(const std::optional<T>& maybe) {
        return maybe ? value(*maybe) : null();
    }

    /// The text written so far.
    const std::string& str() const { return out_; }

private:
    void beforeValue();
    void newline();

    struct Level {
        bool isObject;
        bool empty;
    };
    bool indent_;
    bool afterKey_ = false;
    std::vector<Level> levels_;
    std::string out_;
};

}  // namespace noctivox::cli
