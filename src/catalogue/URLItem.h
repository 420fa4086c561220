#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/FilterAlert.h"
#include "callfinder/CallFinderSensitivity.h"
#include "callfinder/CallSearchResult.h"
#include "measurements/CallMeasurements.h"
#include "measurements/ParameterRow.h"
#include "settings/SettingsStore.h"

namespace noctivox {

class URLItem;

/// A list of catalogue nodes (the top level of a scan, or a folder's entries).
using URLItemList = std::vector<std::shared_ptr<URLItem>>;

/// One call search on a recording: its location, the detection level asked for and the
/// smoothing value; returns what the search found (an empty list when the recording could not
/// be loaded or no call survived). Lets tests count and script searches; an empty function
/// stands for the call finding driver (see callFinderDriver).
using CallSearch = std::function<CallSearchResult(const std::filesystem::path& recording,
                                                  DetectionLevel level, double smooth)>;

/// The call finder sensitivity the user chose: the stored value of the setting
/// "callFinderSensitivity" (0 low, 1 middle, 2 high, 3 "Auto"; see sensitivityFromStored for
/// other values), 1 when unset. Read live, so every node sees the same shared value.
std::int64_t callFinderSensitivity(const SettingsStore& settings);

/// The call finding driver as a CallSearch: a fresh BatCallFinderManager with `settings` and
/// `alert` (nullptr: the diagnostic-line alert) for every search, whose diagnostic lines are
/// written with diagnosticLine. Both must outlive the returned function; a shared `alert` must
/// cope with being told from several threads.
CallSearch callFinderDriver(const SettingsStore& settings, FilterAlert* alert = nullptr);

/// A node of the recording catalogue: a folder, whose entries are found by scanning it, or a
/// recording file ("raw" or "wav"), which also caches the calls the call finder found in it.
///
/// Held by std::shared_ptr and shared by the tree and the views. Two nodes are equal, and hash
/// alike, when their locations (`url`) are equal.
///
/// Threads: `url`, `isFolder`, `numberOfCalls`, `urlForID`, `recordings` and `listingError` are
/// set by the scan
/// and only read afterwards. The providers below may run on worker threads, for different nodes
/// or for the same one; the call cache is guarded, and two threads asking one node for its calls
/// at the same sensitivity run one search between them.
class URLItem {
  public:
    /// The scan passes 0 for `numberOfCalls` and nothing for `recordings`.
    URLItem(std::filesystem::path url, bool isFolder, int numberOfCalls = 0,
            std::optional<std::filesystem::path> urlForID = std::nullopt,
            std::optional<URLItemList> recordings = std::nullopt);

    URLItem(const URLItem&) = delete;
    URLItem& operator=(const URLItem&) = delete;

    /// The folder or recording file.
    const std::filesystem::path url;
    /// True for a folder node.
    const bool isFolder;
    /// 0 when the node is created.
    int numberOfCalls;
    /// For a recording: the file with the same name and the extension "csv" beside it, if it was
    /// reachable at scan time. Noted only; never read.
    std::optional<std::filesystem::path> urlForID;
    /// For a folder: its recordings and sub-folders in scan order; absent until the scan finds
    /// the first entry (an empty or unreadable folder keeps it absent).
    std::optional<URLItemList> recordings;
    /// For a folder the scan could not list (completely): the system's reason ("Permission
    /// denied"); `recordings` then stay absent. Set by the scan, only read afterwards.
    std::optional<std::string> listingError;

    /// The call file beside the recording: `url` with the extension "fdCalls".
    std::filesystem::path callFileLocation() const;
    /// The parameter file beside the recording: `url` with the extension "noctivox2".
    std::filesystem::path parameterFileLocation() const;

    /// The recording's parameter rows, one per call in call order: the rows of the parameter
    /// file when there is a readable, valid one (an empty list for a header-only file), otherwise
    /// parameterRowsFromCalls. When the rows come from a parameter file and `fileHeader` is
    /// given, it receives the file's column names in file order (it is cleared otherwise).
    /// When there is a parameter file that cannot be used and `parameterFileProblem` is given,
    /// it receives why (it is cleared otherwise): the rows then come from the calls.
    std::optional<std::vector<ParameterRow>> parameterRows(
        const SettingsStore& settings, const CallSearch& search = {},
        std::vector<std::string>* fileHeader = nullptr,
        std::string* parameterFileProblem = nullptr);

    /// parameterRows without keeping the rows, so that a recording of many calls is never held
    /// as rows: `begin` gets the column names of the rows' source (the parameter file's, none
    /// for rows from the calls) before its first row, `row` every row in call order as soon as
    /// it is made. A parameter file that fails after handing on rows (a read that fails further
    /// on) gives way to the calls, and `begin` is called again: the rows before it are to be
    /// discarded. False when parameterRows would be absent; rows handed on are then to be
    /// discarded too. `parameterFileProblem` as for parameterRows.
    bool forEachParameterRow(const SettingsStore& settings, const CallSearch& search,
                             const std::function<void(const std::vector<std::string>&)>& begin,
                             const std::function<void(ParameterRow&&)>& row,
                             std::string* parameterFileProblem = nullptr);

    /// Parameter rows derived from the calls of the call file, or of detectedCalls when there is
    /// no call file: each call's complete-mode parameters with "Dur", "Sfreq", "Efreq" and
    /// "Start" taken from its "Size", "SFreq", "EFreq" and "Start". A call that yields no
    /// parameters still gives a row with those four keys (a key is left out when the call lacks
    /// its source), so that row i always describes call i. Absent when the call file cannot be
    /// read or the call finder gives nothing.
    std::optional<std::vector<ParameterRow>> parameterRowsFromCalls(const SettingsStore& settings,
                                                                    const CallSearch& search = {});

    /// The calls to show: those of the call file, with their short-mode parameters in
    /// `identData`, when there is a call file (absent when it cannot be read); otherwise
    /// detectedCalls unchanged (no `identData`).
    std::optional<std::vector<CallMeasurements>> displayCalls(const SettingsStore& settings,
                                                              const CallSearch& search = {});

    /// The calls the call finder finds in the recording, cached per sensitivity: the cached list
    /// when it was made with the current "callFinderSensitivity"; otherwise one search with that
    /// sensitivity's threshold and smoothing 20.0 ("Auto" is a sensitivity of its own: its
    /// list is cached under 3 and the search derives the level). A search that gives nothing
    /// returns absent and keeps the earlier list, which the next request at the same sensitivity
    /// then returns.
    std::optional<std::vector<CallMeasurements>> detectedCalls(const SettingsStore& settings,
                                                               const CallSearch& search = {});

    /// The cached call finder result (a copy); absent until a search gave a list.
    std::optional<std::vector<CallMeasurements>> internalCallsStorage() const;
    /// The sensitivity of the last search; -1 before the first.
    std::int64_t lastCallFinder() const;
    /// The detection level (full scale) the last search used, whether or not it found calls:
    /// the one the search reports, else the table value of a fixed sensitivity. Absent before
    /// the first search, and after an "Auto" search that did not report its level (a recording
    /// that failed to load).
    std::optional<double> lastThreshold() const;
    /// The bands the last search reported besides its level (an "Auto" search, as
    /// describeSearchBands writes them); empty before the first search, after one at a fixed
    /// level and after one that reported no level.
    std::string lastBands() const;

    /// Equal when the locations are equal.
    bool operator==(const URLItem& other) const { return url == other.url; }
    /// The hash of the location.
    std::size_t hash() const { return std::filesystem::hash_value(url); }

  private:
    /// parameterRowsFromCalls, handing each row to `row` as it is made; false when it would be
    /// absent (rows handed on are then to be discarded).
    bool forEachRowFromCalls(const SettingsStore& settings, const CallSearch& search,
                             const std::function<void(ParameterRow&&)>& row);

    mutable std::mutex cacheMutex_;
    std::optional<std::vector<CallMeasurements>> internalCallsStorage_;
    std::int64_t lastCallFinder_ = -1;
    std::optional<double> lastThreshold_;
    std::string lastBands_;
};

/// Hash of a shared node by its location, for unordered containers of URLItemList entries.
struct URLItemHash {
    std::size_t operator()(const std::shared_ptr<URLItem>& item) const {
        return item ? item->hash() : 0;
    }
};

/// Equality of shared nodes by location (two null pointers are equal).
struct URLItemEqual {
    bool operator()(const std::shared_ptr<URLItem>& a, const std::shared_ptr<URLItem>& b) const {
        return a && b ? *a == *b : a == b;
    }
};

/// Orders file names as the catalogue lists them: by Unicode code point (the UTF-8 bytes of the
/// names compared as unsigned values), so upper case comes before lower case.
bool fileNameLess(const std::filesystem::path& a, const std::filesystem::path& b);

/// Lists `folder` into `items`, recursively: recordings (extension exactly "raw" or "wav") with
/// their "csv" companion noted, and sub-folders, which are scanned depth first; hidden entries
/// and every other file are skipped; each folder's entries in fileNameLess order of their names.
/// A symbolic link counts as what it points to; a linked folder that leads back to a folder on
/// the path being scanned is listed but not scanned. A folder that cannot be listed adds
/// nothing (one diagnostic line) and the rest of the scan goes on. Returns false when `folder`
/// itself could not be listed.
bool scanFolder(const std::filesystem::path& folder, URLItemList& items);

/// Fills `folder.recordings` by scanning its location as scanFolder does, appending to the list
/// (created on the first entry found). Returns false when the folder could not be listed.
bool scanRecordings(URLItem& folder);

/// A copy of `node.recordings` ordered by the names of their locations (fileNameLess); absent
/// when `recordings` is absent.
std::optional<URLItemList> sortedRecordings(const URLItem& node);

}  // namespace noctivox

template <>
struct std::hash<noctivox::URLItem> {
    std::size_t operator()(const noctivox::URLItem& item) const { return item.hash(); }
};
