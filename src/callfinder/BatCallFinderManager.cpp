#include "callfinder/BatCallFinderManager.h"

#include <algorithm>
#include <exception>
#include <string>

#include "callfinder/BatCallFinder.h"
#include "callfinder/CallFinderSensitivity.h"
#include "settings/Diagnostics.h"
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

void reportLoadError(std::string_view text) {
    std::string line = "Error finding calls ";
    line += text;
    diagnosticLine(line);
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

std::optional<std::vector<CallMeasurements>> BatCallFinderManager::findCalls(
    const std::filesystem::path& location, std::optional<double> threshold, double smooth) {
    fileURL_ = location;
    searchThreshold_.reset();
    searchBands_.clear();
    try {
        mySoundContainer_ = std::make_shared<BatSoundContainer>(location, settings_, alert_);
    } catch (AudioError error) {
        reportLoadError(toString(error));
        errorOccurred_ = true;
        return std::nullopt;
    } catch (const std::exception& error) {
        // Anything else that stops the loading (a file-system error) is reported the same way.
        reportLoadError(error.what());
        errorOccurred_ = true;
        return std::nullopt;
    }
    const std::optional<audioHeader>& header = mySoundContainer_->header();
    if (!header) {
        reportLoadError(toString(AudioError::FileFormat));
        errorOccurred_ = true;
        return std::nullopt;
    }

    BatCallFinder finder(settings_);
    finder.setSampleRate(header->samplerate * header->timeExpansion);
    finder.delegate = this;
    finder.smooth = smooth;

    std::int64_t start = 0;
    if (header->channelCount == 2 &&
        settings_.integerValue(keys::kCallFinderPreferredChannel) == 1) {
        start = mySoundContainer_->sampleCount();
    }
    const bool automatic = threshold && *threshold == kDerivedThreshold;
    if (automatic) {
        finder.zfthreshold =
            autoThreshold(searchedChannel(start, header->sampleCount), finder.sampleFactor);
    } else if (threshold) {
        finder.zfthreshold = *threshold;
    }
    searchThreshold_ = finder.zfthreshold;
    if (finder.samplerate < kLowestSearchableRate) {
        return std::nullopt;
    }
    std::vector<CallMeasurements> calls = finder.detectCalls(start, header->sampleCount);
    if (automatic)
        calls = searchInBands(std::move(calls), finder, start, header->sampleCount, smooth);
    if (calls.empty()) {
        return std::nullopt;
    }
    return calls;
}

std::vector<CallMeasurements> BatCallFinderManager::searchInBands(
    std::vector<CallMeasurements> wholeChannel, const BatCallFinder& wholeChannelFinder,
    std::int64_t start, std::int64_t count, double smooth) {
    std::vector<std::vector<CallMeasurements>> searches;
    searches.push_back(std::move(wholeChannel));
    searchBands_.push_back({true, {}, *searchThreshold_, 0});

    const std::int64_t sampleRate = wholeChannelFinder.samplerate;
    const std::int64_t samplesPerMs = wholeChannelFinder.sampleFactor;
    const std::vector<SearchBand> bands = searchBandsFor(samplesPerMs);
    if (!bands.empty()) {
        const std::span<const float> all = soundData();
        BandSamples filtered;
        for (const SearchBand& band : bands) {
            filtered.filter(all, start, count, band, static_cast<double>(samplesPerMs));
            BatCallFinder finder(settings_);
            finder.setSampleRate(sampleRate);
            finder.delegate = &filtered;
            finder.smooth = smooth;
            const std::span<const float> channel =
                filtered.soundData().subspan(static_cast<std::size_t>(std::clamp<std::int64_t>(
                                                 start, 0, static_cast<std::int64_t>(all.size()))),
                                             searchedChannel(start, count).size());
            // The level in the recording's own scale is what is reported; the search runs on the
            // band brought up to kBandNoiseFloor.
            AutoThresholdRule rule = kBandThresholdRule;
            rule.quartileSpread = band.quartileSpread;
            const double level = autoThreshold(channel, finder.sampleFactor, rule);
            const double noise = level / rule.factor;
            const double gain = noise > 0.0 ? std::max(1.0, kBandNoiseFloor / noise) : 1.0;
            filtered.amplify(static_cast<float>(gain));
            finder.zfthreshold = std::min(level * gain, kAutoThresholdHighest);
            searchBands_.push_back({false, band, level, 0});
            std::vector<CallMeasurements> found = finder.detectCalls(start, count);
            std::erase_if(found, [&](const CallMeasurements& call) {
                return isBandNoise(call, band, channel, samplesPerMs);
            });
            searches.push_back(std::move(found));
        }
    }
    CallSpacing spacing;
    spacing.adaptive = settings_.boolValue(keys::kCallFinderUsesAdaptiveIntervalls);
    if (spacing.adaptive && settings_.contains(keys::kCallFinderUsesAdaptiveIntervallsFactor))
        spacing.factor = static_cast<float>(
            settings_.doubleValue(keys::kCallFinderUsesAdaptiveIntervallsFactor));
    spacing.fixedSamples = static_cast<float>(wholeChannelFinder.mincalldist);
    return mergeBandCalls(std::move(searches), spacing, searchBands_);
}

}  // namespace noctivox
