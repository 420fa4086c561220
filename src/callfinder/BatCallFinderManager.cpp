/*
 * Takes a recording's location to a finished list of calls: load, parameters, channel, level,
 * search, and for a derived level a second round over frequency bands. The manager is itself the
 * delegate the finder reads from, so the container must be in place before a finder runs. The
 * level is stored in the result before any search, because the band round reads it back from
 * there. Load failures come back as a flagged result with a diagnostic line.
 */
#include "callfinder/BatCallFinderManager.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "callfinder/AutoBandSearch.h"
#include "callfinder/BatCallFinder.h"
#include "callfinder/CallFinderParameters.h"
#include "callfinder/CallFinderSensitivity.h"
#include "settings/SettingsKeys.h"

namespace noctivox {

namespace {

// Below this effective rate the finder would have no sample per millisecond.
constexpr std::int64_t kLowestSearchableRate = 1000;

// The one diagnostic line of a search: the recording could not be loaded.
void reportLoadError(CallSearchResult& result, std::string_view text) {
    // The flag set with the line tells a failed load from a recording that was searched and held
    // no calls.
    std::string line = "Error finding calls ";
    line += text;
    result.diagnostics.push_back(std::move(line));
    result.loadFailed = true;
}

}  // namespace

// The settings are kept by reference and read anew in each search, so a change applies from the
// next findCalls.
BatCallFinderManager::BatCallFinderManager(const SettingsStore& settings, FilterAlert* alert)
    : settings_(settings), alert_(alert) {}

// The span borrows the container's storage without owning it; a later findCalls that loads another
// recording replaces the container.
std::span<const float> BatCallFinderManager::soundData() const {
    if (!mySoundContainer_) {
        return {};
    }
    return mySoundContainer_->soundData();
}

// An empty span is a valid answer: the finder uses the peaks only when their number matches the
// sample count in whole chunks, and otherwise searches without them.
std::span<const float> BatCallFinderManager::chunkPeaks() const {
    if (!mySoundContainer_) {
        return {};
    }
    return mySoundContainer_->chunkPeaks();
}

// With 1000 samples held, start 600 and count 500 give the 400 samples from 600 on; a start past
// the end gives an empty span.
std::span<const float> BatCallFinderManager::searchedChannel(std::int64_t start,
                                                             std::int64_t count) const {
    const std::span<const float> samples = soundData();
    const auto first = static_cast<std::size_t>(
        std::clamp<std::int64_t>(start, 0, static_cast<std::int64_t>(samples.size())));
    const std::size_t available = samples.size() - first;
    // The sign is tested before the cast, since a negative count turned into an unsigned size
    // would be huge and select everything left.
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
    // The rate searched is the one before time expansion: 25000 Hz stored at a factor of 10 counts
    // as 250000 Hz. It also has to be set before the derived level below, which uses sampleFactor.
    parameters.setSampleRate(header->samplerate * header->timeExpansion);
    parameters.smooth = smooth;

    std::int64_t start = 0;
    if (header->channelCount == 2 &&
        settings_.integerValue(keys::kCallFinderPreferredChannel) == 1) {
        // The channels lie one after the other in the buffer, so the second starts where the first
        // one's samples end.
        start = mySoundContainer_->sampleCount();
    }
    if (level.isDerived()) {
        // The least distance between calls lasts as long at every rate: the built-in 25000
        // samples would be 100 ms at 250 kHz and hold back every other call of a pipistrelle
        // calling every 70 ms.
        parameters.rescaleTimeLengths(kBuiltInSamplesPerMs, parameters.sampleFactor);
        parameters.zfthreshold =
            autoThreshold(searchedChannel(start, header->sampleCount), parameters.sampleFactor);
        // Bats calling in other bands at the same time are not echoes of each other.
        parameters.filters.intervalsByFrequency = true;
    } else {
        parameters.zfthreshold = *level.fixedLevel();
    }
    result.level = parameters.zfthreshold;
    // Such a recording returns with its level set and no calls, and does not count as a failed
    // load.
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

    BandSearchSetup setup;
    setup.start = start;
    setup.count = count;
    setup.wholeChannel = searches.front();
    for (std::vector<CallMeasurements>& found :
         searchEachBand(parameters, soundData(), setup, result.bands))
        searches.push_back(std::move(found));
    // The merge spaces calls by the same rule as the finder's own filter, with mincalldist already
    // rescaled to this recording's rate by findCalls.
    CallSpacing spacing;
    spacing.adaptive = parameters.filters.adaptiveIntervals;
    if (spacing.adaptive)
        spacing.factor = static_cast<float>(parameters.filters.adaptiveFactor);
    spacing.fixedSamples = static_cast<float>(parameters.mincalldist);
    return mergeBandCalls(std::move(searches), spacing, result.bands);
}

}  // namespace noctivox
