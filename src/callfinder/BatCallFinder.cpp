#include "callfinder/BatCallFinder.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "audio/BatSoundContainer.h"
#include "callfinder/CallFilters.h"
#include "callfinder/ContourMeasurement.h"
#include "callfinder/Segmentation.h"
#include "settings/SettingsKeys.h"

namespace noctivox {

BatCallFinder::BatCallFinder(const SettingsStore& settings) : settings_(settings) {
    // Lengths given in time are converted with the built-in 500 samples per ms here, before the
    // driver knows the recording's rate, and are not converted again: the default windows are
    // fixed sample counts at every rate.
    const double factor = static_cast<double>(sampleFactor);
    auto has = [&](std::string_view key) { return settings.contains(key); };

    zcwindowsize = has(keys::kZcWindowSize)
                       ? factor * (settings.doubleValue(keys::kZcWindowSize) / 1000.0)
                       : 0.3 * factor;
    srwindowsize = has(keys::kSrWindowSize)
                       ? factor * (settings.doubleValue(keys::kSrWindowSize) / 1000.0)
                       : 0.2 * factor;
    zcmse = has(keys::kZcMse) ? settings.doubleValue(keys::kZcMse) : 2.0;
    smooth = has(keys::kCallFinderGeneralQuality)
                 ? settings.doubleValue(keys::kCallFinderGeneralQuality)
                 : 2.0;
    samplehi = has(keys::kSampleHi) ? settings.integerValue(keys::kSampleHi) : 200;
    zfthreshold = has(keys::kCallFinderGeneralThreshold)
                      ? settings.doubleValue(keys::kCallFinderGeneralThreshold)
                      : 0.015625;
    mincalldist = has(keys::kCallFinderMinimumCallIntervall)
                      ? settings.integerValue(keys::kCallFinderMinimumCallIntervall) * sampleFactor
                      : 50 * sampleFactor;
    mincalllength = has(keys::kMinCallLength) ? settings.doubleValue(keys::kMinCallLength) : 0.75;
    backmse = has(keys::kBackMse) ? settings.doubleValue(keys::kBackMse) : 0.16;
    formse = has(keys::kForMse) ? settings.doubleValue(keys::kForMse) : 0.06;
    srahead = has(keys::kSrAhead) ? settings.integerValue(keys::kSrAhead) : 8;
    mincallint =
        has(keys::kMinCallInt) ? factor * settings.doubleValue(keys::kMinCallInt) : 1.1 * factor;
    hystThres = has(keys::kHystThres) ? settings.doubleValue(keys::kHystThres) / 100.0 : 0.4;
    useHyst = has(keys::kUseHyst) ? settings.boolValue(keys::kUseHyst) : true;
    ampThres = has(keys::kAmpThres) ? settings.doubleValue(keys::kAmpThres) / 100.0 : 0.003;
}

void BatCallFinder::setSampleRate(std::int64_t effectiveRate) {
    samplerate = effectiveRate;
    if (samplerate > 0) {
        sampleFactor = samplerate * delayFactor / 1000;
        time_correct = 1.0 / static_cast<double>(sampleFactor);
    }
}

std::vector<CallMeasurements> BatCallFinder::detectCalls(std::int64_t first, std::int64_t count) {
    sampleStart = first;
    sampleCount = count;
    dataArray.clear();

    // The search sees only the channel asked for, and never reads beyond the samples that
    // exist, whatever a header claimed.
    const std::span<const float> all =
        delegate != nullptr ? delegate->soundData() : std::span<const float>();
    const auto available = static_cast<std::int64_t>(all.size());
    const std::int64_t channelFirst = std::clamp<std::int64_t>(first, 0, available);
    samples_ = all.data() + channelFirst;
    channelLength_ = std::clamp<std::int64_t>(count, 0, available - channelFirst);
    channelFirst_ = channelFirst;
    peaks_ = {};
    if (fastPaths && delegate != nullptr) {
        const std::span<const float> peaks = delegate->chunkPeaks();
        constexpr std::int64_t chunk = BatSoundContainer::kPeakChunk;
        if (static_cast<std::int64_t>(peaks.size()) == (available + chunk - 1) / chunk)
            peaks_ = peaks;
    }

    // Below 1000 Hz there is not even one sample per millisecond: nothing can be measured.
    if (sampleFactor < 1) {
        return dataArray;
    }

    const std::int64_t meanLength = std::min<std::int64_t>(channelLength_, 500000);
    double sum = 0.0;
    for (std::int64_t i = 0; i < meanLength; ++i) {
        sum += static_cast<double>(samples_[i]);
    }
    // An empty channel gives 0 ÷ 0: every comparison with the offset fails and nothing is found.
    offset = static_cast<float>(sum / static_cast<double>(meanLength));

    estimateZeroThreshold();
    if (zeroThres < 0.001) {
        zeroThres = 0.0;
    } else if (zeroThres > zfthreshold) {
        zeroThres = 0.02;
    }

    scanForCandidates();
    filterCalls();
    return dataArray;
}

void BatCallFinder::estimateZeroThreshold() {
    zeroThres = noctivox::estimateZeroThreshold(
        {samples_, channelLength_, sampleFactor, useHyst, hystThres, ampThres, zfthreshold});
}

BatCallFinder::CrossingBlock BatCallFinder::scanBlock(const float* samples, float offset,
                                                      float level) {
    return noctivox::scanBlock(samples, offset, level);
}

void BatCallFinder::scanForCandidates() {
    CoarseScanInput input;
    input.samples = samples_;
    input.length = channelLength_;
    input.offset = offset;
    input.peaks = peaks_;
    input.channelFirst = channelFirst_;
    input.threshold = zfthreshold;
    input.smooth = smooth;
    input.samplehi = samplehi;
    input.sampleFactor = sampleFactor;
    input.mincalldist = mincalldist;
    noctivox::scanForCandidates(input, [this](std::int64_t first, std::int64_t last) {
        return analyseRegion(first, last);
    });
}

std::int64_t BatCallFinder::analyseRegion(std::int64_t first, std::int64_t last) {
    zcTimeData.clear();
    zcFreqData.clear();

    std::int64_t result = 0;
    findPeriods(samples_, channelLength_, offset, zeroThres, first, last, fastPaths, periods_);
    if (periods_.size() > 1) {
        buildContour(periods_, {zcwindowsize, zcmse, time_correct, fastPaths}, wholeSamples_,
                     zcTimeData, zcFreqData);
        const MeasurementParameters measurement{sampleFactor, time_correct, zcwindowsize};
        for (const CallSegment& segment :
             segmentContour(zcTimeData, zcFreqData, {srahead, formse, mincallint})) {
            std::optional<FloatMap> callData =
                measureCall(zcTimeData, zcFreqData, segment, measurement);
            if (!callData) {
                continue;
            }
            // 32-bit sum, truncated: the scan resumes from this sample.
            const float callEnd = (*callData)["Startsample"] + (*callData)["Sizesample"];
            result = static_cast<std::int64_t>(callEnd);
            dataArray.emplace_back(std::move(*callData), 0);
        }
    }

    zcTimeData.clear();
    zcFreqData.clear();
    return result;
}

double BatCallFinder::fitPeriodWindow(std::span<const PeriodEntry> window) const {
    return noctivox::fitPeriodWindow(window, zcmse, zcwindowsize);
}

BatCallFinder::ContourLine BatCallFinder::fitContourSegment(std::int64_t first,
                                                            std::int64_t last) const {
    return noctivox::fitContourSegment(zcTimeData, zcFreqData, first, last);
}

void BatCallFinder::filterCalls() {
    CallFilterParameters parameters;
    parameters.mincalllength = mincalllength;
    parameters.mincalldist = mincalldist;
    parameters.filterByLength = settings_.boolValue(keys::kFilterCallsByLength);
    parameters.lengthMinimumMs = settings_.doubleValue(keys::kFilterCallsByLengthMinimum);
    parameters.lengthMaximumMs = settings_.doubleValue(keys::kFilterCallsByLengthMaximum);
    parameters.adaptiveIntervals = settings_.boolValue(keys::kCallFinderUsesAdaptiveIntervalls);
    parameters.adaptiveFactor =
        settings_.contains(keys::kCallFinderUsesAdaptiveIntervallsFactor)
            ? settings_.doubleValue(keys::kCallFinderUsesAdaptiveIntervallsFactor)
            : 5.0;
    parameters.qualityFilter = settings_.boolValue(keys::kCallFilterQualityCriterium);
    parameters.qualityByMedian =
        settings_.integerValue(keys::kCallFilterQualityCriteriumSelector) == 1;
    parameters.qualityBandwidth =
        settings_.integerValue(keys::kCallFilterQualityCriteriumBandwidth);
    noctivox::filterCalls(dataArray, parameters);
}

}  // namespace noctivox
