#pragma once

#include <array>
#include <cstdint>
#include <string_view>

/// Every settings key the system reads or writes, in one place.
namespace noctivox::keys {

// Call finder sensitivity: the one value the application writes (0 low, 1 mid, 2 high, 3 auto).
inline constexpr std::string_view kCallFinderSensitivity = "callFinderSensitivity";
inline constexpr std::int64_t kCallFinderSensitivityDefault = 1;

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

}  // namespace noctivox::keys
