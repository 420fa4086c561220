#pragma once

#include <array>
#include <cstdint>
#include <string_view>

/// Every settings key the system reads or writes, in one place.
namespace noctivox::keys {

// Call finder sensitivity: the one value the application writes (0 low, 1 mid, 2 high, 3 auto).
inline constexpr std::string_view kCallFinderSensitivity = "callFinderSensitivity";
inline constexpr std::int64_t kCallFinderSensitivityDefault = 1;

// What the desktop window remembers between sessions: the folder last opened (UTF-8 path), the
// window's geometry and the state of its column splitter (both base64 of Qt's own encoding).
inline constexpr std::string_view kLastFolder = "window/lastFolder";
inline constexpr std::string_view kWindowGeometry = "window/geometry";
inline constexpr std::string_view kWindowSplitterState = "window/splitterState";

// Where the classifier models live (a folder); optional.
inline constexpr std::string_view kModelsDirectory = "ModelsDirectory";

// Pre-detection filters.
inline constexpr std::string_view kFilterLowpass = "FilterFilesLowpassBeforeCallFinding";
inline constexpr std::string_view kFilterLowpassType = "FilterLowpassType";
inline constexpr std::string_view kFilterLowpassCutoff = "FilterLowpassCutoff";
inline constexpr std::string_view kFilterLowpassQ = "FilterLowpassQ";
inline constexpr std::string_view kFilterHipass = "FilterFilesHipassBeforeCallFinding";
inline constexpr std::string_view kFilterHipassCutoff = "FilterHipassCutoff";
inline constexpr std::string_view kFilterHipassQ = "FilterHipassQ";

// Call finder parameters read at construction.
inline constexpr std::string_view kZcWindowSize = "zcwindowsize";
inline constexpr std::string_view kSrWindowSize = "srwindowsize";
inline constexpr std::string_view kZcMse = "zcmse";
inline constexpr std::string_view kCallFinderGeneralQuality = "CallFinderGeneralQuality";
inline constexpr std::string_view kSampleHi = "samplehi";
inline constexpr std::string_view kCallFinderGeneralThreshold = "CallFinderGeneralThreshold";
inline constexpr std::string_view kCallFinderMinimumCallIntervall = "CallFinderMinimumCallIntervall";
inline constexpr std::string_view kMinCallLength = "mincalllength";
inline constexpr std::string_view kBackMse = "backmse";
inline constexpr std::string_view kForMse = "formse";
inline constexpr std::string_view kSrAhead = "srahead";
inline constexpr std::string_view kMinCallInt = "mincallint";
inline constexpr std::string_view kHystThres = "hystThres";
inline constexpr std::string_view kUseHyst = "useHyst";
inline constexpr std::string_view kAmpThres = "ampThres";

// Channel choice of the call finding driver (0 first, 1 second channel of a stereo file).
inline constexpr std::string_view kCallFinderPreferredChannel = "CallFinderPreferredChannel";

// Call filters after detection.
inline constexpr std::string_view kFilterCallsByLength = "FilterCallsByLength";
inline constexpr std::string_view kFilterCallsByLengthMinimum = "FilterCallsByLengthMinimum";
inline constexpr std::string_view kFilterCallsByLengthMaximum = "FilterCallsByLengthMaximum";
inline constexpr std::string_view kCallFinderUsesAdaptiveIntervalls = "CallFinderUsesAdaptiveIntervalls";
inline constexpr std::string_view kCallFinderUsesAdaptiveIntervallsFactor =
    "CallFinderUsesAdaptiveIntervallsFactor";
inline constexpr std::string_view kCallFilterQualityCriterium = "CallFilterQualityCriterium";
inline constexpr std::string_view kCallFilterQualityCriteriumSelector =
    "CallFilterQualityCriteriumSelector";
inline constexpr std::string_view kCallFilterQualityCriteriumBandwidth =
    "CallFilterQualityCriteriumBandwidth";

/// A classification label with the keys of its call-level and final probability thresholds.
struct ThresholdKeys {
    std::string_view label;
    std::string_view callKey;
    std::string_view finalKey;
};

/// The 29 labels that have stored thresholds; any other label uses the built-in values below.
inline constexpr std::array<ThresholdKeys, 29> kThresholdKeys{{
    {"Nyctaloid", "ProbCallNyctaloid", "ProbFinalNyctaloid"},
    {"Myotis", "ProbCallMyotis", "ProbFinalMyotis"},
    {"Pipistrellus", "ProbCallPipistrellus", "ProbFinalPipistrellus"},
    {"Barbastella", "ProbCallBbar", "ProbFinalBbar"},
    {"Rhinolophus", "ProbCallRhinolophus", "ProbFinalRhinolophus"},
    {"Plecotus", "ProbCallPlecotus", "ProbFinalPlecotus"},
    {"Miniopterus", "ProbCallMisch", "ProbFinalMisch"},
    {"Hypsugo", "ProbCallHsav", "ProbFinalHsav"},
    {"Stoerung", "ProbCallStoerung", "ProbFinalStoerung"},
    {"Tadarida", "ProbCallTten", "ProbFinalTten"},
    {"Vespertilio", "ProbCallVmur", "ProbFinalVmur"},
    {"Nyctalus", "ProbCallNyct", "ProbFinalNyct"},
    {"Eptesicus", "ProbCallEpt", "ProbFinalEpt"},
    {"alcathoe", "ProbCallMalc", "ProbFinalMalc"},
    {"bart", "ProbCallMbart", "ProbFinalMbart"},
    {"bechsteinii", "ProbCallMbec", "ProbFinalMbec"},
    {"dasycneme", "ProbCallMdas", "ProbFinalMdas"},
    {"daubentonii", "ProbCallMdau", "ProbFinalMdau"},
    {"emarginatus", "ProbCallMema", "ProbFinalMema"},
    {"myotis", "ProbCallMmyo", "ProbFinalMmyo"},
    {"nattereri", "ProbCallMnat", "ProbFinalMnat"},
    {"noctula", "ProbCallNnoc", "ProbFinalNnoc"},
    {"leisleri", "ProbCallNlei", "ProbFinalNlei"},
    {"nilssonii", "ProbCallEnil", "ProbFinalEnil"},
    {"serotinus", "ProbCallEser", "ProbFinalEser"},
    {"pipistrellus", "ProbCallPpip", "ProbFinalPpip"},
    {"nathusii", "ProbCallPnat", "ProbFinalPnat"},
    {"kuhli", "ProbCallPkuh", "ProbFinalPkuh"},
    {"pygmaeus", "ProbCallPpyg", "ProbFinalPpyg"},
}};

/// Thresholds of labels that have no stored keys ("Nycmi", "medium", ...).
inline constexpr double kDefaultCallThreshold = 0.8;
inline constexpr double kDefaultFinalThreshold = 0.6;

/// The values a numeric setting may hold: from `lowest` to `highest` (both included), whole
/// numbers only when `whole`, in `unit` (as stored). A stored value outside, or one that is no
/// number, is refused: the command-line tool does not start, the window uses the built-in value
/// and says so. The ranges are wide enough for any sensible use and narrow enough that no value
/// in them makes the call finder loop for minutes, divide by zero or find nothing by
/// construction (a contour window of fewer than two points, a filter corner of 0 Hz).
struct NumericRange {
    std::string_view key;
    double lowest;
    double highest;
    bool whole;
    std::string_view unit;
};

inline constexpr NumericRange kNumericRanges[] = {
    {kCallFinderSensitivity, 0, 3, true, "0 low, 1 middle, 2 high, 3 auto"},
    {kFilterLowpassType, 0, 1, true, "1 twelve-pole, 0 second-order"},
    {kFilterLowpassCutoff, 0.01, 5000, false, "kHz"},
    {kFilterLowpassQ, 0.01, 100, false, "quality factor"},
    {kFilterHipassCutoff, 0.01, 5000, false, "kHz"},
    {kFilterHipassQ, 0.01, 100, false, "quality factor"},
    {kZcWindowSize, 10, 10000, false, "µs"},
    {kSrWindowSize, 10, 10000, false, "µs"},
    {kZcMse, 0, 10000, false, "samples²"},
    {kCallFinderGeneralQuality, 0, 1000, false, "samples"},
    {kSampleHi, 0, 1000, true, "samples"},
    {kCallFinderGeneralThreshold, 0, 1, false, "full scale"},
    {kCallFinderMinimumCallIntervall, 0, 10000, true, "ms"},
    {kMinCallLength, 0, 1000, false, "ms"},
    {kBackMse, 0, 10000, false, ""},
    {kForMse, 0, 10000, false, "kHz²"},
    {kSrAhead, 2, 1000, true, "contour points"},
    {kMinCallInt, 0, 1000, false, "ms"},
    {kHystThres, 0, 10000, false, "%"},
    {kAmpThres, 0, 100, false, "% of full scale"},
    {kCallFinderPreferredChannel, 0, 1, true, "0 first, 1 second channel"},
    {kFilterCallsByLengthMinimum, 0, 10000, false, "ms"},
    {kFilterCallsByLengthMaximum, 0, 10000, false, "ms"},
    {kCallFinderUsesAdaptiveIntervallsFactor, 0, 1000, false, "factor"},
    {kCallFilterQualityCriteriumSelector, 0, 1, true, "0 mean, 1 median"},
    {kCallFilterQualityCriteriumBandwidth, 0, 2, true, "0 ±25 %, 1 ±37.5 %, 2 −50 … +100 %"},
};

/// The range of every "ProbCall…" and "ProbFinal…" key of kThresholdKeys.
inline constexpr double kLowestThreshold = 0.0;
inline constexpr double kHighestThreshold = 1.0;

}  // namespace noctivox::keys
