#pragma once

// The document a model file is read into, for its check and its binary form. Internal to the
// identification library.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace noctivox::modelfile {

enum class Kind : std::uint8_t { Null, Boolean, Whole, Float, String, Array, Object };

/// Where a container's children lie in Document::nodes, or a string's characters in
/// Document::text.
struct Range {
    std::uint32_t first;
    std::uint32_t count;
};

/// One value of the document. Whole numbers are those the reader took as integers (within 64
/// bits, signed); every number with a fraction or exponent is the 32-bit float nearest its text.
struct Node {
    union {
        std::int64_t whole;
        float number;
        Range range;  // Array and Object: children; String: characters
    };
    std::uint32_t key = 0;  // an object's member: its key, an index into Document::keys
    Kind kind = Kind::Null;
    bool flag = false;  // Boolean
};

/// A parsed document: every value one small node, the children of a container side by side,
/// an object's members in the order of their keys (as XGBoost and nlohmann's reader keep them),
/// every text in one store.
struct Document {
    std::vector<Node> nodes;
    std::vector<Range> keys;
    std::string text;

    const Node& root() const { return nodes.back(); }
    std::span<const Node> children(const Node& container) const {
        return {nodes.data() + container.range.first, container.range.count};
    }
    std::string_view characters(Range range) const {
        return std::string_view(text).substr(range.first, range.count);
    }
    std::string_view keyOf(const Node& member) const { return characters(keys[member.key]); }
    std::string_view string(const Node& value) const { return characters(value.range); }
};

/// The member `key` of `object`; null when `object` is null, not an object or has no such
/// member.
/// (Inline, as the other small queries: the check and the writer ask them for every node.)
inline const Node* member(const Document& document, const Node* object, std::string_view key) {
    if (object == nullptr || object->kind != Kind::Object)
        return nullptr;
    const std::span<const Node> members = document.children(*object);
    const auto found = std::lower_bound(
        members.begin(), members.end(), key,
        [&document](const Node& m, std::string_view k) { return document.keyOf(m) < k; });
    return found != members.end() && document.keyOf(*found) == key ? &*found : nullptr;
}

inline bool isString(const Document& document, const Node* value, std::string_view text) {
    return value != nullptr && value->kind == Kind::String && document.string(*value) == text;
}

/// A whole number of the document (all fit 64 bits).
inline std::optional<std::int64_t> integerOf(const Node& value) {
    if (value.kind == Kind::Whole)
        return value.whole;
    return std::nullopt;
}

/// XGBoost keeps its model parameters as texts: a whole number written in plain decimal digits.
inline std::optional<std::int64_t> decimalParameter(const Document& document, const Node* value) {
    if (value == nullptr || value->kind != Kind::String)
        return std::nullopt;
    const std::string_view text = document.string(*value);
    if (text.empty() || text.size() > 18)
        return std::nullopt;
    std::int64_t number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        number = number * 10 + (c - '0');
    }
    return number;
}

/// A model parameter that XGBoost keeps as a text holding a number ("5E-1"), as the 32-bit
/// float XGBoost makes of it.
std::optional<double> decimalNumber(const Document& document, const Node* value);

}  // namespace noctivox::modelfile
