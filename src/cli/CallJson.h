#pragma once

#include "cli/CliOutput.h"
#include "measurements/CallMeasurements.h"

namespace noctivox::cli {

/// How much of a call record goes into its JSON object.
enum class CallJsonDetail {
    /// "callNumber" and "callData" only.
    Measurements,
    /// Also the identification fields, the shape values and "identData" (null when absent).
    WithShape,
};

/// Writes one call as a JSON object. "callData" lists "Start", "Startsample", "Size",
/// "Sizesample", "SFreq", "EFreq", "IPI", then the contour "Freq1"... and "Time1"... by number,
/// then any other key by name; "identData" lists its keys in parameter-table order, then the rest.
void writeCallJson(JsonWriter& json, const CallMeasurements& call, CallJsonDetail detail);

/// Writes a parameter row as a JSON object: its keys in parameter-table order, then the rest by
/// name.
void writeParametersJson(JsonWriter& json, const FloatMap& parameters);

/// A JSON array of `calls`.
void writeCallsJson(JsonWriter& json, const std::vector<CallMeasurements>& calls,
                    CallJsonDetail detail);

}  // namespace noctivox::cli
