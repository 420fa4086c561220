#pragma once

#include <cstddef>
#include <span>
#include <string>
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

/// The parameters measured on the call itself, before the derived ones: "Dur", "Sfreq", "Efreq".
inline constexpr ParameterInfo kMeasuredParameters[] = {
    {"Dur", "ms", "call duration"},
    {"Sfreq", "kHz", "start frequency"},
    {"Efreq", "kHz", "end frequency"},
};

/// The parameters derived from a call's contour and shape values other than the X keys, in
/// table order ("NMod" ... "Typ").
inline constexpr ParameterInfo kShapeParameters[] = {
    {"NMod", "0.01 ms", "height of the frequency profile peak (time in the peak 1-kHz band)"},
    {"FMod", "kHz", "1-kHz band of the frequency profile peak"},
    {"FRmin", "kHz", "mean frequency of the flattest contour step"},
    {"Rmin", "kHz/ms", "absolute slope of the flattest contour step"},
    {"tRmin", "ms", "time value of the flattest contour step"},
    {"Rlastms", "kHz/ms", "mean slope over the contour points n - 12 ... n - 6"},
    {"Flastms", "kHz", "mean frequency over the contour points n - 12 ... n - 6"},
    {"Fknee", "kHz", "frequency at the knee"},
    {"Alphaknee", "degrees", "bend angle at the knee"},
    {"Rknee", "kHz per 0.1 ms", "smoothed slope at the knee"},
    {"ptknee", "fraction", "position of the knee as a fraction of the contour"},
    {"Fmk", "kHz", "frequency at the end bend"},
    {"Alphamk", "degrees", "bend angle at the end bend"},
    {"Rmk", "kHz per 0.1 ms", "smoothed slope at the end bend"},
    {"ptmk", "fraction", "position of the end bend as a fraction of the contour"},
    {"Fmed", "kHz", "median contour frequency"},
    {"Fmidt", "kHz", "contour frequency at mid-call"},
    {"Fmidf", "kHz", "frequency half-way between the lowest and highest contour value"},
    {"tmidf", "ms", "time at which the contour first reaches Fmidf"},
    {"ptmidf", "fraction", "tmidf as a fraction of the call duration"},
    {"PFmidt", "fraction",
     "position of Fmidt between the lowest (0) and highest (1) contour value"},
    {"Rmidt", "kHz per 0.1 ms", "smoothed slope at mid-call"},
    {"Rmed", "kHz per 0.1 ms", "median slope"},
    {"Rges", "kHz per 0.1 ms", "mean slope"},
    {"Dfm", "ms", "duration of the longest frequency-modulated stretch"},
    {"Dqcf", "ms", "duration of the longest quasi-constant-frequency stretch"},
    {"Typ", "", "call type: 1 quasi-constant frequency, 2 both, 3 frequency-modulated, 0 neither"},
};

/// A run of X keys: "X<band>" for band = first, first + width, ... last, each the time (0.01 ms)
/// the smoothed profile spends in the `width` 1-kHz bands ending at `band` (band - width + 1 up
/// to band + 1 kHz).
struct XBandRange {
    int first;
    int last;
    int width;

    constexpr int count() const { return (last - first) / width + 1; }
};

/// The X keys of 1-kHz bands: X10 ... X60.
inline constexpr XBandRange kSingleXBands{10, 60, 1};
/// The X keys of 2-kHz bands: X62, X64 ... X150 (the bands 61 to 63 kHz ... 149 to 151 kHz).
inline constexpr XBandRange kPairXBands{62, 150, 2};
/// Every X key, in table order.
inline constexpr XBandRange kXBandRanges[] = {kSingleXBands, kPairXBands};
inline constexpr int kXKeyCount = kSingleXBands.count() + kPairXBands.count();

/// The key of the X band `band` ("X62").
inline std::string xBandKey(int band) {
    std::string key = "X";
    key += std::to_string(band);
    return key;
}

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
