#pragma once

#include <functional>
#include <map>
#include <string>

namespace noctivox {

/// Map from a measurement or parameter key ("SFreq", "Freq12", "X62", ...) to a 32-bit value.
/// Ordered so that every listing of it is reproducible.
using FloatMap = std::map<std::string, float, std::less<>>;

/// The classification parameters of one call: the derived keys plus "Dur", "Sfreq", "Efreq"
/// and "Start". Lists of rows are in call order: row i describes call i.
using ParameterRow = FloatMap;

}  // namespace noctivox
