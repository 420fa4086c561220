#include "callfinder/AutoBandSearch.h"

#include <algorithm>

#include "audio/MemoryReserve.h"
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
            if (kept.size() < end)
                kept.resize(end);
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
            BandSamples filtered(std::span<float>(buffers.samples[b]).first(end), buffers.peaks);
            CallFinderParameters bandParameters = parameters;
            const double level = levels[b];
            const double noise = level / kBandThresholdRule.factor;
            const double gain = noise > 0.0 ? std::max(1.0, kBandNoiseFloor / noise) : 1.0;
            filtered.amplify(static_cast<float>(gain));
            bandParameters.zfthreshold = std::min(level * gain, kAutoThresholdHighest);
            reports.push_back({false, band, level, 0});
            BatCallFinder finder(bandParameters, &filtered);
            std::vector<CallMeasurements> found = finder.detectCalls(setup.start, setup.count);
            std::erase_if(found, [&](const CallMeasurements& call) {
                return isBandNoise(call, band, channel[b], parameters.sampleFactor);
            });
            searches.push_back(std::move(found));
        }
    }
    return searches;
}

}  // namespace noctivox
