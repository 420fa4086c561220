#include "catalogue/URLItem.h"

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>
#include <utility>

#include "audio/FDSoundFileSpecs.h"
#include "callfinder/CallFinderSensitivity.h"
#include "catalogue/CallFile.h"
#include "catalogue/ParameterFile.h"
#include "measurements/CallCSVExporter.h"
#include "settings/Diagnostics.h"
#include "settings/SettingsKeys.h"

namespace noctivox {

namespace {

namespace fs = std::filesystem;

// Milliseconds for a message: to 0.001 ms, without trailing zeros, in any locale.
std::string formatMs(double ms) {
    char buffer[64];
    const auto [end, status] =
        std::to_chars(buffer, buffer + sizeof buffer, ms, std::chars_format::fixed, 3);
    if (status != std::errc{})
        return "?";
    std::string text(buffer, end);
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.')
        text.pop_back();
    return text;
}

fs::path withExtension(fs::path location, const char* extension) {
    location.replace_extension(extension);
    return location;
}

bool fileExists(const fs::path& location) {
    std::error_code ec;
    return fs::exists(location, ec);
}

// A call's parameter row. A call without parameters (no contour within its duration) still gets
// the four keys it has, so that rows and calls stay paired by index.
ParameterRow parameterRow(const CallMeasurements& call) {
    // Room for the four keys from the start: a copy has no spare room, and the first key put
    // in would double the row's memory for good (rows of a large call file are kept by the
    // hundred thousand).
    ParameterRow row;
    if (call.identData) {
        row.reserve(call.identData->size() + 4);
        for (const auto& [key, value] : *call.identData) row.emplace(key, value);
    }
    const std::pair<const char*, const char*> copied[] = {
        {"Dur", "Size"}, {"Sfreq", "SFreq"}, {"Efreq", "EFreq"}, {"Start", "Start"}};
    for (const auto& [rowKey, callKey] : copied) {
        auto it = call.callData.find(callKey);
        if (it != call.callData.end()) {
            row[rowKey] = it->second;
        } else {
            row.erase(rowKey);
        }
    }
    return row;
}

// Calls that a call file places beyond the end of the recording belong to another recording,
// or the file is damaged: they are kept, as the file gives them, but never without a word (one
// line per file). A call may end a little after the last sample, where the call finder's
// analysis window reaches over the edge. Calls are noted one by one, as they are read.
class RecordingEndCheck {
  public:
    RecordingEndCheck(const fs::path& recording, const fs::path& callFile)
        : recording_(recording), callFile_(callFile) {}

    void note(const CallMeasurements& call) {
        if (!durationMs_) {
            // The recording's length, read at the first call.
            const std::optional<audioHeader> header = FDSoundFileSpecs::readHeader(recording_);
            durationMs_ = header && header->samplerate > 0 && header->timeExpansion > 0
                              ? static_cast<double>(header->sampleCount) * 1000.0 /
                                    (static_cast<double>(header->samplerate) *
                                     static_cast<double>(header->timeExpansion))
                              : -1.0;  // no length to hold the calls against
        }
        if (*durationMs_ < 0)
            return;
        constexpr double kSlackMs = 1.0;
        const auto start = call.callData.find("Start");
        if (start == call.callData.end() || !std::isfinite(start->second))
            return;
        const auto size = call.callData.find("Size");
        const double startMs = start->second;
        const double endMs =
            startMs +
            (size != call.callData.end() && std::isfinite(size->second) ? size->second : 0.0);
        if (startMs < *durationMs_ && endMs <= *durationMs_ + kSlackMs)
            return;
        if (beyond_++ == 0) {
            first_ = "\"Call\" " + std::to_string(call.callNumber) + ", at " + formatMs(startMs) +
                     " to " + formatMs(endMs) + " ms";
        }
    }

    void report() const {
        if (beyond_ == 0)
            return;
        diagnosticLine("Call file " + callFile_.string() + ": " + std::to_string(beyond_) +
                       (beyond_ == 1 ? " call lies" : " calls lie") +
                       " beyond the end of the recording, which is " + formatMs(*durationMs_) +
                       " ms long (the first: " + first_ + ")");
    }

  private:
    const fs::path& recording_;
    const fs::path& callFile_;
    std::optional<double> durationMs_;
    std::size_t beyond_ = 0;
    std::string first_;
};

}  // namespace

std::int64_t callFinderSensitivity(const SettingsStore& settings) {
    if (!settings.contains(keys::kCallFinderSensitivity)) {
        return keys::kCallFinderSensitivityDefault;
    }
    return settings.integerValue(keys::kCallFinderSensitivity);
}

URLItem::URLItem(fs::path url, bool isFolder, int numberOfCalls, std::optional<fs::path> urlForID,
                 std::optional<URLItemList> recordings)
    : url(std::move(url)),
      isFolder(isFolder),
      numberOfCalls(numberOfCalls),
      urlForID(std::move(urlForID)),
      recordings(std::move(recordings)) {}

fs::path URLItem::callFileLocation() const {
    return withExtension(url, ".fdCalls");
}

fs::path URLItem::parameterFileLocation() const {
    return withExtension(url, ".noctivox2");
}

std::optional<std::vector<ParameterRow>> URLItem::parameterRows(
    const SettingsStore& settings, const CallSearch& search, std::vector<std::string>* fileHeader,
    std::string* parameterFileProblem) {
    if (fileHeader != nullptr)
        fileHeader->clear();
    std::vector<ParameterRow> rows;
    std::vector<std::string> header;
    if (!forEachParameterRow(
            settings, search,
            [&](const std::vector<std::string>& names) {
                rows.clear();
                header = names;
            },
            [&](ParameterRow&& row) { rows.push_back(std::move(row)); }, parameterFileProblem)) {
        return std::nullopt;
    }
    if (fileHeader != nullptr)
        *fileHeader = std::move(header);
    return rows;
}

bool URLItem::forEachParameterRow(const SettingsStore& settings, const CallSearch& search,
                                  const std::function<void(const std::vector<std::string>&)>& begin,
                                  const std::function<void(ParameterRow&&)>& row,
                                  std::string* parameterFileProblem) {
    if (parameterFileProblem != nullptr)
        parameterFileProblem->clear();
    if (readParameterFileRows(parameterFileLocation(), parameterFileProblem, begin, row))
        return true;
    begin({});
    return forEachRowFromCalls(settings, search, row);
}

std::optional<std::vector<ParameterRow>> URLItem::parameterRowsFromCalls(
    const SettingsStore& settings, const CallSearch& search) {
    std::vector<ParameterRow> rows;
    if (!forEachRowFromCalls(settings, search,
                             [&](ParameterRow&& row) { rows.push_back(std::move(row)); })) {
        return std::nullopt;
    }
    return rows;
}

bool URLItem::forEachRowFromCalls(const SettingsStore& settings, const CallSearch& search,
                                  const std::function<void(ParameterRow&&)>& row) {
    const fs::path callFile = callFileLocation();
    if (fileExists(callFile)) {
        // A call file that cannot be read hides the recording's own calls on purpose: it was
        // put there to replace them. Its calls are turned into rows as they are read, with one
        // exporter for all as for a list, so that a file of many calls is never held as calls.
        CallCSVExporter exporter;
        RecordingEndCheck endCheck(url, callFile);
        std::vector<CallMeasurements> one;
        const bool read = readCallFileCalls(callFile, [&](CallMeasurements&& call) {
            endCheck.note(call);
            one.clear();
            one.push_back(std::move(call));
            exporter.deriveParameters(one, /*shortMode=*/false);
            row(parameterRow(one.front()));
        });
        if (!read)
            return false;
        endCheck.report();
        return true;
    }
    // A copy: the cached list keeps no parameters.
    std::optional<std::vector<CallMeasurements>> calls = detectedCalls(settings, search);
    if (!calls)
        return false;

    CallCSVExporter exporter;
    exporter.deriveParameters(*calls, /*shortMode=*/false);
    for (const CallMeasurements& call : *calls) row(parameterRow(call));
    return true;
}

std::optional<std::vector<CallMeasurements>> URLItem::displayCalls(const SettingsStore& settings,
                                                                   const CallSearch& search) {
    const fs::path callFile = callFileLocation();
    if (!fileExists(callFile))
        return detectedCalls(settings, search);
    RecordingEndCheck endCheck(url, callFile);
    std::vector<CallMeasurements> calls;
    if (!readCallFileCalls(callFile, [&](CallMeasurements&& call) {
            endCheck.note(call);
            calls.push_back(std::move(call));
        })) {
        return std::nullopt;
    }
    endCheck.report();
    CallCSVExporter exporter;
    exporter.deriveParameters(calls, /*shortMode=*/true);
    return calls;
}

std::optional<std::vector<CallMeasurements>> URLItem::detectedCalls(const SettingsStore& settings,
                                                                    const CallSearch& search) {
    const std::int64_t sensitivity = callFinderSensitivity(settings);
    // Held through the search: a second thread asking for the same node waits and then finds
    // the fresh list instead of searching the recording again.
    std::lock_guard lock(cacheMutex_);
    if (internalCallsStorage_ && lastCallFinder_ == sensitivity)
        return internalCallsStorage_;

    lastCallFinder_ = sensitivity;
    const CallSearch& run = search ? search : callFinderDriver(settings);
    const DetectionLevel asked = detectionLevelFor(sensitivityFromStored(sensitivity));
    CallSearchResult found = run(url, asked, kCallFinderSmooth);
    // A search that reports no level (the recording failed to load) leaves the fixed level asked
    // for, and no level for "Auto".
    if (found.level) {
        lastThreshold_ = found.level;
        lastBands_ = describeSearchBands(found.bands);
    } else {
        lastThreshold_ = asked.fixedLevel();
        lastBands_.clear();
    }
    // A failed search leaves the earlier list in place; with `lastCallFinder_` already moved on,
    // the next request at this sensitivity returns that list instead of searching again.
    if (found.calls.empty())
        return std::nullopt;
    internalCallsStorage_ = std::move(found.calls);
    return internalCallsStorage_;
}

std::optional<std::vector<CallMeasurements>> URLItem::internalCallsStorage() const {
    std::lock_guard lock(cacheMutex_);
    return internalCallsStorage_;
}

std::int64_t URLItem::lastCallFinder() const {
    std::lock_guard lock(cacheMutex_);
    return lastCallFinder_;
}

std::optional<double> URLItem::lastThreshold() const {
    std::lock_guard lock(cacheMutex_);
    return lastThreshold_;
}

std::string URLItem::lastBands() const {
    std::lock_guard lock(cacheMutex_);
    return lastBands_;
}

}  // namespace noctivox
