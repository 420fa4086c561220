#include "callfinder/CallFinderParameters.h"

#include <string_view>

#include "settings/SettingsKeys.h"

namespace noctivox {

void CallFinderParameters::setSampleRate(std::int64_t effectiveRate) {
    samplerate = effectiveRate;
    if (samplerate > 0) {
        sampleFactor = samplerate / 1000;
        time_correct = 1.0 / static_cast<double>(sampleFactor);
    }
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

CallFilterParameters CallFinderParameters::filters() const {
    CallFilterParameters filters;
    filters.mincalllength = mincalllength;
    filters.mincalldist = mincalldist;
    filters.filterByLength = filterByLength;
    filters.lengthMinimumMs = lengthMinimumMs;
    filters.lengthMaximumMs = lengthMaximumMs;
    filters.adaptiveIntervals = adaptiveIntervals;
    filters.adaptiveFactor = adaptiveFactor;
    filters.qualityFilter = qualityFilter;
    filters.qualityByMedian = qualityByMedian;
    filters.qualityBandwidth = qualityBandwidth;
    return filters;
}

CallFinderParameters callFinderParameters(const SettingsStore& settings) {
    CallFinderParameters p;
    // Lengths given in time are converted with the built-in 500 samples per ms, before the
    // driver knows the recording's rate, and are not converted again.
    const double factor = static_cast<double>(p.sampleFactor);
    auto has = [&](std::string_view key) { return settings.contains(key); };

    if (has(keys::kZcWindowSize))
        p.zcwindowsize = factor * (settings.doubleValue(keys::kZcWindowSize) / 1000.0);
    if (has(keys::kZcMse))
        p.zcmse = settings.doubleValue(keys::kZcMse);
    if (has(keys::kCallFinderGeneralQuality))
        p.smooth = settings.doubleValue(keys::kCallFinderGeneralQuality);
    if (has(keys::kSampleHi))
        p.samplehi = settings.integerValue(keys::kSampleHi);
    if (has(keys::kCallFinderGeneralThreshold))
        p.zfthreshold = settings.doubleValue(keys::kCallFinderGeneralThreshold);
    if (has(keys::kCallFinderMinimumCallIntervall))
        p.mincalldist =
            settings.integerValue(keys::kCallFinderMinimumCallIntervall) * p.sampleFactor;
    if (has(keys::kMinCallLength))
        p.mincalllength = settings.doubleValue(keys::kMinCallLength);
    if (has(keys::kForMse))
        p.formse = settings.doubleValue(keys::kForMse);
    if (has(keys::kSrAhead))
        p.srahead = settings.integerValue(keys::kSrAhead);
    if (has(keys::kMinCallInt))
        p.mincallint = factor * settings.doubleValue(keys::kMinCallInt);
    if (has(keys::kHystThres))
        p.hystThres = settings.doubleValue(keys::kHystThres) / 100.0;
    if (has(keys::kUseHyst))
        p.useHyst = settings.boolValue(keys::kUseHyst);
    if (has(keys::kAmpThres))
        p.ampThres = settings.doubleValue(keys::kAmpThres) / 100.0;

    // The filter settings have their store defaults when absent.
    p.filterByLength = settings.boolValue(keys::kFilterCallsByLength);
    p.lengthMinimumMs = settings.doubleValue(keys::kFilterCallsByLengthMinimum);
    p.lengthMaximumMs = settings.doubleValue(keys::kFilterCallsByLengthMaximum);
    p.adaptiveIntervals = settings.boolValue(keys::kCallFinderUsesAdaptiveIntervalls);
    if (has(keys::kCallFinderUsesAdaptiveIntervallsFactor))
        p.adaptiveFactor = settings.doubleValue(keys::kCallFinderUsesAdaptiveIntervallsFactor);
    p.qualityFilter = settings.boolValue(keys::kCallFilterQualityCriterium);
    p.qualityByMedian = settings.integerValue(keys::kCallFilterQualityCriteriumSelector) == 1;
    p.qualityBandwidth = settings.integerValue(keys::kCallFilterQualityCriteriumBandwidth);
    return p;
}

}  // namespace noctivox
