/*
 * Loads one recording, chooses the channel and the coarse threshold, and runs a single-use
 * `BatCallFinder` over it. The manager is itself the finder's delegate, so the finder reads its
 * samples through the container that `findCalls` has just stored. A failed load, a rate too low to
 * search and a search without calls all return no value; only the load failures also set
 * `errorOccurred_`.
 */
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
    // Clamping keeps `subspan` in range: a start past the end gives an empty span. With 1000
    // samples, start 900 and count 300, the last 100 are returned.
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
    // Cleared first, so a failed load leaves no threshold from an earlier search.
    searchThreshold_.reset();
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
    // Must precede the threshold choice, because `autoThreshold` takes the `sampleFactor` computed
    // here.
    finder.setSampleRate(header->samplerate * header->timeExpansion);
    finder.delegate = this;
    finder.smooth = smooth;

    std::int64_t start = 0;
    if (header->channelCount == 2 &&
        settings_.integerValue(keys::kCallFinderPreferredChannel) == 1) {
        // The channels lie one after the other in the buffer, so the second starts after one
        // channel's worth of samples.
        start = mySoundContainer_->sampleCount();
    }
    // Without a threshold argument, the finder keeps the value its constructor set.
    if (threshold && *threshold == kDerivedThreshold) {
        finder.zfthreshold =
            autoThreshold(searchedChannel(start, header->sampleCount), finder.sampleFactor);
    } else if (threshold) {
        finder.zfthreshold = *threshold;
    }
    // Stored before the early returns below, so it is available even when no calls come back.
    searchThreshold_ = finder.zfthreshold;
    if (finder.samplerate < kLowestSearchableRate) {
        return std::nullopt;
    }
    std::vector<CallMeasurements> calls = finder.detectCalls(start, header->sampleCount);
    if (calls.empty()) {
        return std::nullopt;
    }
    return calls;
}

}  // namespace noctivox
