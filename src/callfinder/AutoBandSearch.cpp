#include "callfinder/AutoBandSearch.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "audio/MemoryReserve.h"
#include "callfinder/BandUpsampling.h"
#include "callfinder/BatCallFinder.h"
#include "callfinder/CallFinderDelegate.h"
#include "callfinder/CallFinderSensitivity.h"
#include "callfinder/CoarseScan.h"

namespace noctivox {

namespace {

// One band-passed copy of the recording up to the end of the searched channel, with its own
// chunk peaks, for a finder to read instead of the container.
class BandSamples : public CallFinderDelegate {
  public:
    BandSamples(std::span<float> samples, std::vector<float>& peaks)
        : samples_(samples), peaks_(peaks) {}

    std::span<float> samples() const { return samples_; }

    /// Multiplies the filtered samples by `gain` and takes their chunk peaks.
    void amplify(float gain) {
        amplifyWithPeaks(samples_, gain, peaks_);
        view_ = peaks_;
    }

    std::span<const float> soundData() const override { return samples_; }
    std::span<const float> chunkPeaks() const override { return view_; }

  private:
    std::span<float> samples_;
    std::vector<float>& peaks_;
    std::span<const float> view_;
};

// A whole-recording call standing this many times above its surroundings (bandContrast) comes
// through every band's filter slopes whole: each band that hears it measures it alike (a sweep
// from 80 to 40 kHz at 40 dB over the noise: the same length and frequencies to within 0.1 ms
// and 1 kHz in each band). Chosen by the sensitivity evaluation (bench/): at 20, a horseshoe
// bat calling under a pipistrelle lost calls of its own.
constexpr double kHeardWholeContrast = 50.0;

// How far (ms) a region's tonal blocks may lie outside such a call and still be that call.
constexpr double kCallMarginMs = 2.0;

// How far (kHz) a tonal block's crossing frequency may lie outside such a call's frequencies.
constexpr double kCallMarginKHz = 5.0;

// A loud call of the whole-recording search, and the one band that measures it again.
struct HeardCall {
    std::int64_t first = 0;  // channel samples
    std::int64_t end = 0;
    double lowKHz = 0.0;
    double highKHz = 0.0;
    std::size_t home = 0;  // index among the run's bands
};

// The band of `bands` that holds the widest part of `lowKHz`…`highKHz` (the first of equals).
std::size_t homeBand(std::span<const SearchBand> bands, double lowKHz, double highKHz) {
    std::size_t home = 0;
    double widest = -std::numeric_limits<double>::infinity();
    for (std::size_t b = 0; b < bands.size(); ++b) {
        const double inside =
            std::min(highKHz, bands[b].highKHz) - std::max(lowKHz, bands[b].lowKHz);
        if (inside > widest) {
            widest = inside;
            home = b;
        }
    }
    return home;
}

// The loud calls of `calls` (the whole-recording search over `channel`), in time order.
std::vector<HeardCall> heardWhole(std::span<const CallMeasurements> calls,
                                  std::span<const float> channel, std::int64_t samplesPerMs,
                                  std::span<const SearchBand> bands) {
    std::vector<HeardCall> heard;
    for (const CallMeasurements& call : calls) {
        const auto at = call.callData.find("Startsample");
        const auto size = call.callData.find("Sizesample");
        if (at == call.callData.end() || size == call.callData.end())
            continue;
        const auto first = static_cast<std::int64_t>(at->second);
        const auto length = static_cast<std::int64_t>(size->second);
        const CallSpan span = callSpanOf(call);
        if (!(span.lowKHz <= span.highKHz) ||
            !(bandContrast(channel, first, length, samplesPerMs) >= kHeardWholeContrast))
            continue;
        heard.push_back({first, first + length, span.lowKHz, span.highKHz,
                         homeBand(bands, span.lowKHz, span.highKHz)});
    }
    std::stable_sort(heard.begin(), heard.end(),
                     [](const HeardCall& a, const HeardCall& b) { return a.first < b.first; });
    return heard;
}

// A band's finder that leaves a candidate region to the band a loud call belongs to: when
// every tonal block of the region lies within such a call of the whole-recording search, in
// time and in crossing frequency, and the call is not this band's own, the band could only
// measure that call again, as its own band does. A block of another bat (another frequency,
// or outside the call's time) keeps the region.
class BandFinder : public BatCallFinder {
  public:
    BandFinder(const CallFinderParameters& parameters, const CallFinderDelegate* delegate,
               std::int64_t channelFirst, std::size_t band, const SearchBand& range,
               std::span<const HeardCall> heard)
        : BatCallFinder(parameters, delegate), delegate_(delegate), channelFirst_(channelFirst) {
        for (const HeardCall& call : heard) {
            if (call.home != band && !(call.highKHz < range.lowKHz) &&
                !(call.lowKHz > range.highKHz)) {
                heard_.push_back(call);
                longest_ = std::max(longest_, call.end - call.first);
            }
        }
    }

    std::int64_t analyseRegion(std::int64_t first, std::int64_t last) override {
        const std::int64_t resume = heardCallEnd(first, last);
        return resume > 0 ? resume : BatCallFinder::analyseRegion(first, last);
    }

  private:
    // The end of the last heard call the region's tonal blocks lie within (where the scan
    // resumes, as after measuring it), or 0 when a block lies within none or there is none.
    std::int64_t heardCallEnd(std::int64_t first, std::int64_t last) const {
        if (heard_.empty())
            return 0;
        const CallFinderParameters& p = parameters();
        const auto margin =
            static_cast<std::int64_t>(kCallMarginMs * static_cast<double>(p.sampleFactor));
        // The calls that may hold a block of the region, by their first sample.
        const auto from = std::lower_bound(
            heard_.begin(), heard_.end(), first - margin - longest_,
            [](const HeardCall& call, std::int64_t at) { return call.first < at; });
        const auto to = std::upper_bound(
            from, heard_.end(), last + margin,
            [](std::int64_t at, const HeardCall& call) { return at < call.first; });
        if (from == to)
            return 0;
        // The coarse scan's tonal test at its quantised level; the band has no DC offset.
        const float level = static_cast<float>(std::trunc(p.zfthreshold * 32768.0) * 0x1p-15);
        const std::span<const float> all = delegate_->soundData();
        const float* samples = all.data() + channelFirst_;
        const auto length = static_cast<std::int64_t>(all.size()) - channelFirst_;
        std::int64_t resume = 0;
        for (std::int64_t g = first; g <= last && g + kScanBlockLength + 1 <= length;
             g += kScanBlockLength) {
            const CrossingBlock block = scanBlock(samples + g, 0.0f, level);
            if (block.intervalCount < 7 || !(static_cast<float>(p.smooth) >= block.roughness) ||
                !(block.span >= static_cast<float>(p.samplehi)))
                continue;
            const double kHz = static_cast<double>(p.sampleFactor) *
                               static_cast<double>(block.intervalCount) /
                               static_cast<double>(block.span);
            const auto holds = [&](const HeardCall& call) {
                return g >= call.first - margin && g + kScanBlockLength <= call.end + margin &&
                       kHz >= call.lowKHz - kCallMarginKHz && kHz <= call.highKHz + kCallMarginKHz;
            };
            const auto holding = std::find_if(from, to, holds);
            if (holding == to)
                return 0;
            resume = std::max(resume, holding->end);
        }
        return resume > 0 ? std::clamp<std::int64_t>(resume, first + 1, last) : 0;
    }

    const CallFinderDelegate* delegate_;
    std::int64_t channelFirst_;
    std::vector<HeardCall> heard_;  // the loud calls of other bands this band hears, by time
    std::int64_t longest_ = 0;
};

struct Buffers {
    std::vector<float> samples[std::size(kAutoSearchBands)];
    std::vector<float> peaks;
};

Buffers& keptBuffersOfThread() {
    thread_local Buffers kept;
    return kept;
}

/// Made on the memory reserve the first time in each thread (see threadLocalOnReserve).
Buffers& keptBuffers() {
    return threadLocalOnReserve<keptBuffersOfThread>();
}

}  // namespace

std::vector<std::vector<CallMeasurements>> searchEachBand(const CallFinderParameters& parameters,
                                                          std::span<const float> samples,
                                                          const BandSearchSetup& setup,
                                                          std::vector<BandSearchReport>& reports) {
    std::vector<std::vector<CallMeasurements>> searches;
    const std::vector<SearchBand> bands = searchBandsFor(parameters.sampleFactor);
    if (bands.empty())
        return searches;
    const auto size = static_cast<std::int64_t>(samples.size());
    const std::int64_t start = std::clamp<std::int64_t>(setup.start, 0, size);
    const std::int64_t count = std::clamp<std::int64_t>(setup.count, 0, size - start);
    const auto end = static_cast<std::size_t>(start + count);

    // The bands are filtered side by side (one pass over the samples for all three) while their
    // copies stay small; a long recording takes them one after the other, so a thread keeps one
    // copy of it rather than three (a minute at 500 kHz: 120 MB instead of 360 MB).
    const std::size_t together = end <= setup.bandsTogetherSamples ? bands.size() : 1;
    const std::vector<HeardCall> heard = heardWhole(
        setup.wholeChannel,
        samples.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(count)),
        parameters.sampleFactor, bands);
    Buffers& buffers = keptBuffers();
    for (std::size_t first = 0; first < bands.size(); first += together) {
        const std::size_t last = std::min(bands.size(), first + together);
        const std::span<const SearchBand> group =
            std::span<const SearchBand>(bands).subspan(first, last - first);
        std::vector<std::span<float>> before;
        std::vector<std::span<float>> channel;
        for (std::size_t b = 0; b < group.size(); ++b) {
            std::vector<float>& kept = buffers.samples[b];
            // Room for the copy at twice the rate when the band is searched so.
            const std::size_t room =
                needsTwiceTheRate(group[b], parameters.sampleFactor) ? 2 * end : end;
            if (kept.size() < room)
                kept.resize(room);
            const std::span<float> all = std::span<float>(kept).first(end);
            before.push_back(all.first(static_cast<std::size_t>(start)));
            channel.push_back(all.subspan(static_cast<std::size_t>(start)));
        }
        if (start > 0)
            bandPassEach(samples.first(static_cast<std::size_t>(start)), group,
                         static_cast<double>(parameters.sampleFactor), before);
        // The level in the recording's own scale is what is reported; the search runs on the
        // band brought up to kBandNoiseFloor.
        const std::vector<double> levels = bandPassEachWithLevels(
            samples.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(count)),
            group, static_cast<double>(parameters.sampleFactor), channel, parameters.sampleFactor,
            kBandThresholdRule);
        for (std::size_t b = 0; b < group.size(); ++b) {
            const SearchBand& band = group[b];
            // Too few samples a period at the band's upper edge: its copy is searched at twice
            // the rate, and its calls' sample positions brought back to the recording's.
            const bool twice = needsTwiceTheRate(band, parameters.sampleFactor);
            const std::size_t scale = twice ? 2 : 1;
            if (twice)
                upsampleTwiceInPlace(buffers.samples[b], end);
            const std::span<float> copy = std::span<float>(buffers.samples[b]).first(scale * end);
            BandSamples filtered(copy, buffers.peaks);
            CallFinderParameters bandParameters = twice ? atTwiceTheRate(parameters) : parameters;
            const double level = levels[b];
            const double noise = level / kBandThresholdRule.factor;
            const double gain = noise > 0.0 ? std::max(1.0, kBandNoiseFloor / noise) : 1.0;
            filtered.amplify(static_cast<float>(gain));
            bandParameters.zfthreshold = std::min(level * gain, kAutoThresholdHighest);
            reports.push_back({false, band, level, 0});
            reports.back().twiceTheRate = twice;
            const auto times = static_cast<std::int64_t>(scale);
            // The loud whole-recording calls in the copy's own samples.
            std::vector<HeardCall> heardHere = heard;
            for (HeardCall& call : heardHere) {
                call.first *= times;
                call.end *= times;
            }
            BandFinder finder(bandParameters, &filtered, times * start, first + b, band,
                              heardHere);
            std::vector<CallMeasurements> found =
                finder.detectCalls(times * setup.start, times * setup.count);
            const std::span<const float> searched = copy.subspan(
                scale * static_cast<std::size_t>(start), scale * static_cast<std::size_t>(count));
            std::erase_if(found, [&](const CallMeasurements& call) {
                return (twice && isShortPieceAtTwiceTheRate(call, band)) ||
                       isBandNoise(call, band, searched, bandParameters.sampleFactor);
            });
            if (twice) {
                for (CallMeasurements& call : found) toRecordingRate(call);
            }
            searches.push_back(std::move(found));
        }
    }
    return searches;
}

}  // namespace noctivox
