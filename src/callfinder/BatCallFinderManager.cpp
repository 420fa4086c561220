#include "callfinder/BatCallFinderManager.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "callfinder/BatCallFinder.h"
#include "callfinder/CallFinderParameters.h"
#include "callfinder/CallFinderSensitivity.h"
#include "settings/SettingsKeys.h"

namespace noctivox {

namespace {

// Below this effective rate the finder would have no sample per millisecond.
constexpr std::int64_t kLowestSearchableRate = 1000;

// A band-passed copy of the searched channel (and, when that is the second, of the first one,
// whose start the finder's noise estimate reads), with its own chunk peaks, for the finder to
// read instead of the container. The buffers are kept for the thread's next recording: a
// night's analysis then asks the system for them once, not three times a recording.
class BandSamples : public CallFinderDelegate {
  public:
    void filter(std::span<const float> all, std::int64_t start, std::int64_t count, SearchBand band,
                double samplesPerMs) {
        const auto size = static_cast<std::int64_t>(all.size());
        start = std::clamp<std::int64_t>(start, 0, size);
        count = std::clamp<std::int64_t>(count, 0, size - start);
        std::vector<float>& samples = buffers().samples;
        if (samples.size() < static_cast<std::size_t>(start + count))
            samples.resize(static_cast<std::size_t>(start + count));
        view_ = std::span<const float>(samples).first(static_cast<std::size_t>(start + count));
        const auto pass = [&](std::int64_t first, std::int64_t length) {
            bandPass(all.subspan(static_cast<std::size_t>(first), static_cast<std::size_t>(length)),
                     band, samplesPerMs,
                     std::span<float>(samples).subspan(static_cast<std::size_t>(first),
                                                       static_cast<std::size_t>(length)));
        };
        if (start > 0)
            pass(0, start);
        pass(start, count);
    }

    /// Multiplies the filtered samples by `gain` and takes their chunk peaks.
    void amplify(float gain) {
        std::vector<float>& samples = buffers().samples;
        if (gain != 1.0f) {
            for (std::size_t i = 0; i < view_.size(); ++i) samples[i] *= gain;
        }
        chunkPeaksInto(view_, buffers().peaks);
        peaks_ = buffers().peaks;
    }

    std::span<const float> soundData() const override { return view_; }
    std::span<const float> chunkPeaks() const override { return peaks_; }

  private:
    struct Buffers {
        std::vector<float> samples;
        std::vector<float> peaks;
    };
    static Buffers& buffers() {
        thread_local Buffers kept;
        return kept;
    }

    std::span<const float> view_;
    std::span<const float> peaks_;
};

// The one diagnostic line of a search: the recording could not be loaded.
void reportLoadError(CallSearchResult& result, std::string_view text) {
    std::string line = "Error finding calls ";
    line += text;
    result.diagnostics.push_back(std::move(line));
    result.loadFailed = true;
}

}  // namespace

BatCallFinderManager::BatCallFinderManager(const SettingsStore& settings, FilterAlert* alert)
    : settings_(settings), alert_(alert) {}

std::span<const float> BatCallFinderManager::soundData() const {
    if (!mySoundContainer_) {
        return {};
    }
    return mySoundContainer_->soundData();
}

std::span<const float> BatCallFinderManager::chunkPeaks() const {
    if (!mySoundContainer_) {
        return {};
    }
    return mySoundContainer_->chunkPeaks();
}

std::span<const float> BatCallFinderManager::searchedChannel(std::int64_t start,
                                                             std::int64_t count) const {
    const std::span<const float> samples = soundData();
    const auto first = static_cast<std::size_t>(
        std::clamp<std::int64_t>(start, 0, static_cast<std::int64_t>(samples.size())));
    const std::size_t available = samples.size() - first;
    const std::size_t length =
        count > 0 ? std::min(available, static_cast<std::size_t>(count)) : std::size_t{0};
    return samples.subspan(first, length);
}

CallSearchResult BatCallFinderManager::findCalls(const std::filesystem::path& location,
                                                 DetectionLevel level, double smooth) {
    CallSearchResult result;
    fileURL_ = location;
    try {
        mySoundContainer_ = std::make_shared<BatSoundContainer>(location, settings_, alert_);
    } catch (AudioError error) {
        reportLoadError(result, toString(error));
        return result;
    } catch (const std::exception& error) {
        // Anything else that stops the loading (a file-system error) is reported the same way.
        reportLoadError(result, error.what());
        return result;
    }
    const std::optional<audioHeader>& header = mySoundContainer_->header();
    if (!header) {
        reportLoadError(result, toString(AudioError::FileFormat));
        return result;
    }

    CallFinderParameters parameters = callFinderParameters(settings_);
    parameters.setSampleRate(header->samplerate * header->timeExpansion);
    parameters.smooth = smooth;

    std::int64_t start = 0;
    if (header->channelCount == 2 &&
        settings_.integerValue(keys::kCallFinderPreferredChannel) == 1) {
        start = mySoundContainer_->sampleCount();
    }
    if (level.isDerived()) {
        parameters.zfthreshold =
            autoThreshold(searchedChannel(start, header->sampleCount), parameters.sampleFactor);
    } else {
        parameters.zfthreshold = *level.fixedLevel();
    }
    result.level = parameters.zfthreshold;
    if (parameters.samplerate < kLowestSearchableRate) {
        return result;
    }
    BatCallFinder finder(parameters, this);
    result.calls = finder.detectCalls(start, header->sampleCount);
    if (level.isDerived()) {
        result.calls =
            searchInBands(std::move(result.calls), parameters, start, header->sampleCount, result);
    }
    return result;
}

std::vector<CallMeasurements> BatCallFinderManager::searchInBands(
    std::vector<CallMeasurements> wholeChannel, const CallFinderParameters& parameters,
    std::int64_t start, std::int64_t count, CallSearchResult& result) {
    std::vector<std::vector<CallMeasurements>> searches;
    searches.push_back(std::move(wholeChannel));
    result.bands.push_back({true, {}, *result.level, 0});

    const std::int64_t samplesPerMs = parameters.sampleFactor;
    const std::vector<SearchBand> bands = searchBandsFor(samplesPerMs);
    if (!bands.empty()) {
        const std::span<const float> all = soundData();
        BandSamples filtered;
        for (const SearchBand& band : bands) {
            filtered.filter(all, start, count, band, static_cast<double>(samplesPerMs));
            CallFinderParameters bandParameters = parameters;
            const std::span<const float> channel =
                filtered.soundData().subspan(static_cast<std::size_t>(std::clamp<std::int64_t>(
                                                 start, 0, static_cast<std::int64_t>(all.size()))),
                                             searchedChannel(start, count).size());
            // The level in the recording's own scale is what is reported; the search runs on the
            // band brought up to kBandNoiseFloor.
            const double level = autoThreshold(channel, samplesPerMs, kBandThresholdRule);
            const double noise = level / kBandThresholdRule.factor;
            const double gain = noise > 0.0 ? std::max(1.0, kBandNoiseFloor / noise) : 1.0;
            filtered.amplify(static_cast<float>(gain));
            bandParameters.zfthreshold = std::min(level * gain, kAutoThresholdHighest);
            result.bands.push_back({false, band, level, 0});
            BatCallFinder finder(bandParameters, &filtered);
            std::vector<CallMeasurements> found = finder.detectCalls(start, count);
            std::erase_if(found, [&](const CallMeasurements& call) {
                return isBandNoise(call, band, channel, samplesPerMs);
            });
            searches.push_back(std::move(found));
        }
    }
    CallSpacing spacing;
    spacing.adaptive = parameters.filters.adaptiveIntervals;
    if (spacing.adaptive)
        spacing.factor = static_cast<float>(parameters.filters.adaptiveFactor);
    spacing.fixedSamples = static_cast<float>(parameters.mincalldist);
    return mergeBandCalls(std::move(searches), spacing, result.bands);
}

}  // namespace noctivox
