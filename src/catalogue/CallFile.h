#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measurements/CallMeasurements.h"

namespace noctivox {

/// Builds call records from the bytes of a call file (extension "fdCalls"): an XML or binary
/// property list whose root is an array of one dictionary per call. A UTF-8 byte-order mark
/// before an XML property list is accepted.
///
/// Per dictionary: the numbers "Startsample", "Start", "SFreq", "EFreq", "Size", "Sizesample"
/// go into `callData` as 32-bit floats (left out when missing or not a number); the contour pairs
/// "Time<k>"/"Freq<k>" for k = 1, 2, ... until the first missing "Time<k>"; "DiscrProb" gives
/// `speciesProb` (else 0), "DiscrSpecies" `species` (else empty), the whole number "Call"
/// `callNumber`. Integers and reals count as numbers, booleans do not.
///
/// An element that is not a dictionary, lacks a whole-number "Call", has a "Time<k>" without
/// "Freq<k>" or a contour value that is not a number is skipped, with one diagnostic line naming
/// `fileName` and the element's index (from 0); the other calls keep their order. Calls whose
/// contour stops at a missing "Time<k>" while "Time<m>" or "Freq<m>" keys of m >= k are there
/// (points that are not read) are kept, with one diagnostic line for the file counting them.
/// Absent, with the reason in `error` when given, when the bytes are not a property list whose
/// root is an array, or nest arrays and dictionaries more than kCallFileMaxDepth deep (checked
/// before the property-list reader sees them). Thread-safe.
std::optional<std::vector<CallMeasurements>> parseCallFile(std::string_view bytes,
                                                           std::string_view fileName,
                                                           std::string* error = nullptr);

/// How deep a call file may nest arrays and dictionaries: the root array and its call
/// dictionaries, with room for values that other writers nest inside a call.
inline constexpr std::size_t kCallFileMaxDepth = 16;

/// Reads the call file at `location` with parseCallFile. Absent when it cannot be read or is
/// not a property-list array (with a diagnostic line naming the file).
std::optional<std::vector<CallMeasurements>> readCallFile(const std::filesystem::path& location);

/// readCallFile without keeping the calls: each is handed to `call` as soon as it is read, so
/// that memory holds one call (and a window of the file, never its whole bytes) rather than all
/// of them. False, after the diagnostic line, when the file cannot be read, also when it changed
/// while it was read ("it changed while it was read"); the calls handed on before are then no
/// calls of a readable file and are to be discarded.
bool readCallFileCalls(const std::filesystem::path& location,
                       const std::function<void(CallMeasurements&&)>& call);

}  // namespace noctivox
