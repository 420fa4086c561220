#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace noctivox {

/// Order of parameter keys in the full parameter list: compared in lower case, with runs of
/// digits compared by their numeric value ("X20" before "X100", "Fmk" before "FMod" before
/// "FRmin"). Keys equal under this order compare as not less.
bool parameterKeyLess(std::string_view a, std::string_view b);

/// `keys` sorted by parameterKeyLess; keys equal under it keep their given order.
std::vector<std::string> sortedParameterKeys(std::vector<std::string> keys);

}  // namespace noctivox
