#include "identification/ModelDocument.h"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace noctivox::modelfile {

const Node* member(const Document& document, const Node* object, std::string_view key) {
    if (object == nullptr || object->kind != Kind::Object)
        return nullptr;
    const std::span<const Node> members = document.children(*object);
    const auto found = std::lower_bound(
        members.begin(), members.end(), key,
        [&document](const Node& m, std::string_view k) { return document.keyOf(m) < k; });
    return found != members.end() && document.keyOf(*found) == key ? &*found : nullptr;
}

bool isString(const Document& document, const Node* value, std::string_view text) {
    return value != nullptr && value->kind == Kind::String && document.string(*value) == text;
}

std::optional<std::int64_t> integerOf(const Node& value) {
    if (value.kind == Kind::Whole)
        return value.whole;
    return std::nullopt;
}

std::optional<std::int64_t> decimalParameter(const Document& document, const Node* value) {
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

std::optional<double> decimalNumber(const Document& document, const Node* value) {
    if (value == nullptr || value->kind != Kind::String)
        return std::nullopt;
    const std::string_view text = document.string(*value);
    float number = 0.0f;
    const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || stop != text.data() + text.size())
        return std::nullopt;
    return static_cast<double>(number);
}

}  // namespace noctivox::modelfile
