#include "cli/RecordingQuery.h"

#include <system_error>

#include "callfinder/BatCallFinderManager.h"
#include "cli/Commands.h"

namespace noctivox::cli {

RecordingQuery::RecordingQuery(const std::string& file, const SettingsStore& settings)
    : file_(file),
      node_(std::make_shared<URLItem>(file, false)),
      loadFailed_(std::make_shared<bool>(false)) {
    search_ = [&settings, loadFailed = loadFailed_](const std::filesystem::path& recording,
                                                    SearchLevel& level, double smooth) {
        BatCallFinderManager manager(settings);
        auto calls = manager.findCalls(recording, level.threshold, smooth);
        *loadFailed = manager.errorOccurred();
        reportSearchThreshold(manager, level);
        return calls;
    };
}

std::optional<std::string> RecordingQuery::problem() const {
    std::error_code ec;
    const std::filesystem::path callFile = node_->callFileLocation();
    if (std::filesystem::exists(callFile, ec)) {
        return callFile.string() + " is not a readable property list holding an array of calls";
    }
    if (*loadFailed_)
        return file_ + ": " + describeRecordingProblem(file_);
    return std::nullopt;
}

}  // namespace noctivox::cli
