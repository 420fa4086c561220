#include "callfinder/AutoBandSearch.h"

#include <algorithm>

#include "audio/MemoryReserve.h"
#include "callfinder/BandUpsampling.h"
#include "callfinder/BatCallFinder.h"
#include "callfinder/CallFinderDelegate.h"
#include "callfinder/CallFinderSensitivity.h"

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
        std::vector<double> levels = bandPassEachWithLevels(
            samples.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(count)),
            group, static_cast<double>(parameters.sampleFactor), channel, parameters.sampleFactor,
            kBandThresholdRule);
        // A band that caps its level's spread (SearchBand::quartileSpread) needs its windows in
        // time order, which the levels taken during the filter pass do not keep: its level is
        // taken again from the filtered band.
        for (std::size_t b = 0; b < group.size(); ++b) {
            if (group[b].quartileSpread > 0.0) {
                AutoThresholdRule rule = kBandThresholdRule;
                rule.quartileSpread = group[b].quartileSpread;
                levels[b] = autoThreshold(channel[b], parameters.sampleFactor, rule);
            }
        }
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
            BatCallFinder finder(bandParameters, &filtered);
            const auto times = static_cast<std::int64_t>(scale);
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
