/*
 * Turns stored settings into the parameters of one call search and hands each search stage its
 * share. Reading the settings uses the built-in rate; setting the real rate afterwards changes
 * only the rate fields, and rescaling adapts two of the lengths as a separate step. The stage
 * shares are built from the current fields on each call, so they must be taken after those steps.
 */
#include "callfinder/CallFinderParameters.h"

#include <string_view>

#include "settings/SettingsKeys.h"

namespace noctivox {

void CallFinderParameters::setSampleRate(std::int64_t effectiveRate) {
    samplerate = effectiveRate;
    if (samplerate > 0) {
        // Whole samples per ms: 44100 Hz gives 44, and `time_correct` becomes 1 ÷ 44, so both
        // conversions agree with each other rather than with the exact rate.
        sampleFactor = samplerate / 1000;
        time_correct = 1.0 / static_cast<double>(sampleFactor);
    }
}

void CallFinderParameters::rescaleTimeLengths(std::int64_t fromSamplesPerMs,
                                              std::int64_t toSamplesPerMs) {
    // Also keeps the divisions below from dividing by zero.
    if (fromSamplesPerMs < 1 || fromSamplesPerMs == toSamplesPerMs)
        return;
    // A stored interval of v ms is v × 500 samples, so this gives exactly v × `toSamplesPerMs`.
    mincalldist = mincalldist * toSamplesPerMs / fromSamplesPerMs;
    // Computed in floating point, as this length may be fractional: 550 samples at 500 per ms
    // become 275 at 250. The integer length above multiplies first, since 250 / 500 alone would
    // truncate to 0.
    mincallint = mincallint * static_cast<double>(toSamplesPerMs) /
                 static_cast<double>(fromSamplesPerMs);
}

// The values here and in the next four methods are matched by position, so their order must follow
// the target struct's.
CoarseScanParameters CallFinderParameters::coarseScan() const {
    return {zfthreshold, smooth, samplehi, sampleFactor, mincalldist};
}

HysteresisInput CallFinderParameters::hysteresis(const float* samples, std::int64_t length) const {
    return {samples, length, sampleFactor, useHyst, hystThres, ampThres, zfthreshold};
}

ContourParameters CallFinderParameters::contour() const {
    return {zcwindowsize, zcmse, time_correct, fastPaths};
}

SegmentationParameters CallFinderParameters::segmentation() const {
    return {srahead, formse, mincallint};
}

MeasurementParameters CallFinderParameters::measurement() const {
    return {sampleFactor, time_correct, zcwindowsize};
}

CallFinderParameters callFinderParameters(const SettingsStore& settings) {
    CallFinderParameters p;
    // Lengths given in time are converted with the built-in 500 samples per ms, before the
    // driver knows the recording's rate, and are not converted again.
    const double factor = static_cast<double>(p.sampleFactor);
    // A stored value replaces the built-in one, through `convert`.
    const auto same = [](auto value) { return value; };
    // The key is checked first because reading an absent one would put the store's default over
    // the built-in value.
    const auto number = [&](std::string_view key, double& field, auto convert) {
        if (settings.contains(key))
            field = convert(settings.doubleValue(key));
    };
    const auto whole = [&](std::string_view key, std::int64_t& field, auto convert) {
        if (settings.contains(key))
            field = convert(settings.integerValue(key));
    };

    // Stored in thousandths of a ms: 300 becomes 0.3 ms, or 150 samples.
    number(keys::kZcWindowSize, p.zcwindowsize, [&](double v) { return factor * (v / 1000.0); });
    number(keys::kZcMse, p.zcmse, same);
    number(keys::kCallFinderGeneralQuality, p.smooth, same);
    whole(keys::kSampleHi, p.samplehi, same);
    number(keys::kCallFinderGeneralThreshold, p.zfthreshold, same);
    whole(keys::kCallFinderMinimumCallIntervall, p.mincalldist,
          [&](std::int64_t v) { return v * p.sampleFactor; });
    number(keys::kMinCallLength, p.filters.mincalllength, same);
    number(keys::kForMse, p.formse, same);
    whole(keys::kSrAhead, p.srahead, same);
    number(keys::kMinCallInt, p.mincallint, [&](double v) { return factor * v; });
    // Stored as a percentage: 40 becomes a factor of 0.4.
    number(keys::kHystThres, p.hystThres, [](double v) { return v / 100.0; });
    if (settings.contains(keys::kUseHyst))
        p.useHyst = settings.boolValue(keys::kUseHyst);
    number(keys::kAmpThres, p.ampThres, [](double v) { return v / 100.0; });

    // The filter settings have their store defaults when absent.
    CallFilterParameters& filters = p.filters;
    filters.filterByLength = settings.boolValue(keys::kFilterCallsByLength);
    filters.lengthMinimumMs = settings.doubleValue(keys::kFilterCallsByLengthMinimum);
    filters.lengthMaximumMs = settings.doubleValue(keys::kFilterCallsByLengthMaximum);
    filters.adaptiveIntervals = settings.boolValue(keys::kCallFinderUsesAdaptiveIntervalls);
    // Unlike its neighbours, the factor keeps the built-in 5 when nothing is stored.
    number(keys::kCallFinderUsesAdaptiveIntervallsFactor, filters.adaptiveFactor, same);
    filters.qualityFilter = settings.boolValue(keys::kCallFilterQualityCriterium);
    // Any selector other than 1 means the average.
    filters.qualityByMedian = settings.integerValue(keys::kCallFilterQualityCriteriumSelector) == 1;
    // Taken over unchecked; filterCalls treats values it does not know like 0.
    filters.qualityBandwidth = settings.integerValue(keys::kCallFilterQualityCriteriumBandwidth);
    return p;
}

}  // namespace noctivox
