/*
 * Reads a number that a model document holds as text, giving nothing for a missing value or
 * another kind.
 */
#include "identification/ModelDocument.h"

#include <charconv>
#include <system_error>

namespace noctivox::modelfile {

std::optional<double> decimalNumber(const Document& document, const Node* value) {
    if (value == nullptr || value->kind != Kind::String)
        return std::nullopt;
    const std::string_view text = document.string(*value);
    float number = 0.0f;
    const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // The whole text must be used up: "0.5x" stops at the x and fails.
    if (error != std::errc() || stop != text.data() + text.size())
        return std::nullopt;
    return static_cast<double>(number);
}

}  // namespace noctivox::modelfile
