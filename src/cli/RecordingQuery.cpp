/*
 * Runs a recording's call search through a wrapper that notes failed loads, and turns that note or
 * a leftover call file into an error message.
 */
#include "cli/RecordingQuery.h"

#include <system_error>

#include "cli/Commands.h"

namespace noctivox::cli {

RecordingQuery::RecordingQuery(const std::string& file, const SettingsStore& settings)
    : file_(file),
      node_(std::make_shared<URLItem>(file, false)),
      loadFailed_(std::make_shared<bool>(false)) {
    // The lambda shares ownership of the flag, so copies of the search still report to this query.
    search_ = [driver = callFinderDriver(settings), loadFailed = loadFailed_](
                  const std::filesystem::path& recording, DetectionLevel level, double smooth) {
        CallSearchResult result = driver(recording, level, smooth);
        *loadFailed = result.loadFailed;
        return result;
    };
}

std::optional<std::string> RecordingQuery::problem() const {
    std::error_code ec;
    const std::filesystem::path callFile = node_->callFileLocation();
    // An existing call file is blamed first; the load flag counts only without one.
    if (std::filesystem::exists(callFile, ec)) {
        return callFile.string() + " is not a readable property list holding an array of calls";
    }
    if (*loadFailed_)
        return file_ + ": " + describeRecordingProblem(file_);
    return std::nullopt;
}

}  // namespace noctivox::cli
