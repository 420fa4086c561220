#include "catalogue/URLItem.h"

#include <system_error>
#include <utility>

#include "callfinder/CallFinderSensitivity.h"
#include "catalogue/CallFile.h"
#include "catalogue/ParameterFile.h"
#include "measurements/CallCSVExporter.h"
#include "settings/SettingsKeys.h"

namespace noctivox {

namespace {

namespace fs = std::filesystem;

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
    ParameterRow row = call.identData.value_or(ParameterRow{});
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
    if (parameterFileProblem != nullptr)
        parameterFileProblem->clear();
    if (std::optional<ParameterFileContents> contents =
            readParameterFile(parameterFileLocation(), parameterFileProblem)) {
        if (fileHeader != nullptr)
            *fileHeader = std::move(contents->header);
        return std::move(contents->rows);
    }
    return parameterRowsFromCalls(settings, search);
}

std::optional<std::vector<ParameterRow>> URLItem::parameterRowsFromCalls(
    const SettingsStore& settings, const CallSearch& search) {
    std::optional<std::vector<CallMeasurements>> calls;
    const fs::path callFile = callFileLocation();
    if (fileExists(callFile)) {
        // A call file that cannot be read hides the recording's own calls on purpose: it was
        // put there to replace them.
        calls = readCallFile(callFile);
    } else {
        // A copy: the cached list keeps no parameters.
        calls = detectedCalls(settings, search);
    }
    if (!calls)
        return std::nullopt;

    CallCSVExporter exporter;
    exporter.deriveParameters(*calls, /*shortMode=*/false);
    std::vector<ParameterRow> rows;
    rows.reserve(calls->size());
    for (const CallMeasurements& call : *calls) rows.push_back(parameterRow(call));
    return rows;
}

std::optional<std::vector<CallMeasurements>> URLItem::displayCalls(const SettingsStore& settings,
                                                                   const CallSearch& search) {
    const fs::path callFile = callFileLocation();
    if (!fileExists(callFile))
        return detectedCalls(settings, search);
    std::optional<std::vector<CallMeasurements>> calls = readCallFile(callFile);
    if (!calls)
        return std::nullopt;
    CallCSVExporter exporter;
    exporter.deriveParameters(*calls, /*shortMode=*/true);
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
    double threshold = thresholdForSensitivity(sensitivity);
    std::optional<std::vector<CallMeasurements>> found = run(url, threshold, kCallFinderSmooth);
    if (threshold == kDerivedThreshold) {
        lastThreshold_.reset();
    } else {
        lastThreshold_ = threshold;
    }
    // A failed search leaves the earlier list in place; with `lastCallFinder_` already moved on,
    // the next request at this sensitivity returns that list instead of searching again.
    if (!found)
        return std::nullopt;
    internalCallsStorage_ = std::move(found);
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

}  // namespace noctivox
