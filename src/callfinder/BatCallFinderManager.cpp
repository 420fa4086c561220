#include "callfinder/BatCallFinderManager.h"

#include <algorithm>
#include <exception>
#include <string>

#include "callfinder/AutoBandSearch.h"
#include "callfinder/BatCallFinder.h"
#include "callfinder/CallFinderSensitivity.h"
#include "settings/Diagnostics.h"
#include "settings/SettingsKeys.h"

namespace noctivox {

namespace {

// Below this effective rate the finder would have no sample per millisecond.
constexpr std::int64_t kLowestSearchableRate = 1000;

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

    BandSearchSetup setup;
    setup.sampleRate = wholeChannelFinder.samplerate;
    setup.samplesPerMs = wholeChannelFinder.sampleFactor;
    setup.start = start;
    setup.count = count;
    setup.smooth = smooth;
    for (std::vector<CallMeasurements>& found :
         searchEachBand(settings_, soundData(), setup, searchBands_))
        searches.push_back(std::move(found));
    CallSpacing spacing;
    spacing.adaptive = settings_.boolValue(keys::kCallFinderUsesAdaptiveIntervalls);
    if (spacing.adaptive && settings_.contains(keys::kCallFinderUsesAdaptiveIntervallsFactor))
        spacing.factor = static_cast<float>(
            settings_.doubleValue(keys::kCallFinderUsesAdaptiveIntervallsFactor));
    spacing.fixedSamples = static_cast<float>(wholeChannelFinder.mincalldist);
    return mergeBandCalls(std::move(searches), spacing, searchBands_);
}

}  // namespace noctivox
