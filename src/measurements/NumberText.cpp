#include "measurements/NumberText.h"

#include <charconv>
#include <cmath>

namespace noctivox {

std::string positionalDecimal(float value) {
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value < 0.0f ? "-inf" : "inf";
    // The largest float has 39 integer digits; the smallest subnormal needs 45 decimals + 2.
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    std::string text(buffer, result.ptr);
    if (text.find('.') == std::string::npos)
        text += ".0";
    return text;
}

}  // namespace noctivox
