#pragma once

#include <string>

namespace noctivox {

/// The shortest decimal that reads back to the same 32-bit value, in positional notation
/// (never an exponent), with ".0" added to whole numbers: "12.0", "3.25", "0.0001".
/// Non-finite values are "nan", "inf" and "-inf".
std::string positionalDecimal(float value);

}  // namespace noctivox
