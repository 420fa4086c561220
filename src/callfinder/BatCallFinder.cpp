#include "callfinder/BatCallFinder.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "audio/BatSoundContainer.h"
#include "callfinder/BandSearch.h"
#include "callfinder/CallFilters.h"
#include "callfinder/CoarseScan.h"
#include "callfinder/Contour.h"
#include "callfinder/ContourMeasurement.h"
#include "callfinder/Segmentation.h"

namespace noctivox {

BatCallFinder::BatCallFinder(const CallFinderParameters& parameters,
                             const CallFinderDelegate* delegate)
    : parameters_(parameters), delegate_(delegate) {}

std::vector<CallMeasurements> BatCallFinder::detectCalls(std::int64_t first, std::int64_t count) {
    const CallFinderParameters& p = parameters_;
    dataArray_.clear();

    // The search sees only the channel asked for, and never reads beyond the samples that
    // exist, whatever a header claimed.
    const std::span<const float> all =
        delegate_ != nullptr ? delegate_->soundData() : std::span<const float>();
    const auto available = static_cast<std::int64_t>(all.size());
    const std::int64_t channelFirst = std::clamp<std::int64_t>(first, 0, available);
    samples_ = all.data() + channelFirst;
    channelLength_ = std::clamp<std::int64_t>(count, 0, available - channelFirst);
    channelFirst_ = channelFirst;
    peaks_ = {};
    if (p.fastPaths && delegate_ != nullptr) {
        const std::span<const float> peaks = delegate_->chunkPeaks();
        constexpr std::int64_t chunk = BatSoundContainer::kPeakChunk;
        if (static_cast<std::int64_t>(peaks.size()) == (available + chunk - 1) / chunk)
            peaks_ = peaks;
    }

    // Below 1000 Hz there is not even one sample per millisecond: nothing can be measured.
    if (p.sampleFactor < 1) {
        return dataArray_;
    }

    const std::int64_t meanLength = std::min<std::int64_t>(channelLength_, 500000);
    double sum = 0.0;
    for (std::int64_t i = 0; i < meanLength; ++i) {
        sum += static_cast<double>(samples_[i]);
    }
    // An empty channel gives 0 ÷ 0: every comparison with the offset fails and nothing is found.
    offset_ = static_cast<float>(sum / static_cast<double>(meanLength));

    zeroThres_ = estimateZeroThreshold(p.hysteresis(samples_, channelLength_));
    if (zeroThres_ < 0.001) {
        zeroThres_ = 0.0;
    } else if (zeroThres_ > p.zfthreshold) {
        zeroThres_ = 0.02;
    }

    const CoarseScanChannel channel{samples_, channelLength_, offset_, peaks_, channelFirst_};
    scanForCandidates(channel, p.coarseScan(),
                      [this](std::int64_t regionFirst, std::int64_t regionLast) {
                          return analyseRegion(regionFirst, regionLast);
                      });
    if (p.filters.intervalsByFrequency) {
        // A call of other frequencies hard on another one is kept when it stands out of its
        // surroundings as a band search's call does.
        CallFilterParameters filters = p.filters;
        const std::span<const float> searched(samples_, static_cast<std::size_t>(channelLength_));
        filters.keepsCrowdedCall = [&](const CallMeasurements& call) {
            const auto valueAt = [&](const char* key) {
                const auto found = call.callData.find(key);
                return found == call.callData.end() ? 0.0f : found->second;
            };
            const auto callFirst = static_cast<std::int64_t>(valueAt("Startsample"));
            const auto callLength = static_cast<std::int64_t>(valueAt("Sizesample"));
            return bandContrast(searched, callFirst, callLength, p.sampleFactor) >=
                   kLeastBandContrast;
        };
        filterCalls(dataArray_, filters, p.mincalldist);
        return dataArray_;
    }
    filterCalls(dataArray_, p.filters, p.mincalldist);
    return dataArray_;
}

std::int64_t BatCallFinder::analyseRegion(std::int64_t first, std::int64_t last) {
    const CallFinderParameters& p = parameters_;
    zcTimeData_.clear();
    zcFreqData_.clear();

    std::int64_t result = 0;
    const std::int64_t base = positionBase(first, last);
    findPeriods(samples_, channelLength_, offset_, zeroThres_, first, last, base, p.fastPaths,
                periods_);
    if (periods_.size() > 1) {
        buildContour(periods_, p.contour(), wholeSamples_, zcTimeData_, zcFreqData_);
        const MeasurementParameters measurement = p.measurement();
        for (const CallSegment& segment :
             segmentContour(zcTimeData_, zcFreqData_, p.segmentation())) {
            std::optional<MeasuredCall> call =
                measureCall(zcTimeData_, zcFreqData_, segment, measurement, base);
            if (!call) {
                continue;
            }
            // The scan resumes from the call's end, truncated: the 32-bit sum of the record's
            // fields while the positions are the channel's own, the exact end beyond 2^22
            // where those fields hold a position only to half a sample or worse.
            if (base == 0) {
                const float callEnd = call->callData["Startsample"] + call->callData["Sizesample"];
                result = static_cast<std::int64_t>(callEnd);
            } else {
                result = static_cast<std::int64_t>(call->startSample + call->sizeSample);
            }
            dataArray_.emplace_back(std::move(call->callData), 0);
        }
    }

    zcTimeData_.clear();
    zcFreqData_.clear();
    return result;
}

}  // namespace noctivox
