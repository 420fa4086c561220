#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace noctivox {

/// One parameter of a call's parameter row.
struct ParameterInfo {
    /// The key in parameter rows ("Dur", "FMod", "X62").
    std::string_view name;
    /// Unit as shown to the user ("ms", "kHz", "kHz/ms", "0.01 ms", "" for none).
    std::string_view unit;
    /// One-line meaning.
    std::string_view meaning;
};

/// Number of values the classifiers read per call.
inline constexpr std::size_t kClassifierFeatureCount = 125;

/// Every parameter key: the classifier inputs in their input order, then "X150" (derived but
/// read by no classifier), then "Start".
std::span<const ParameterInfo> parameterTable();

/// The classifier input names in order (the first `kClassifierFeatureCount` entries of the
/// table).
std::span<const std::string_view> classifierFeatureNames();

/// The table entry of `name`, or nullptr.
const ParameterInfo* findParameter(std::string_view name);

}  // namespace noctivox
