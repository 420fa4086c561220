#include "batch/FolderResults.h"

#include <fmt/format.h>

#include <optional>
#include <system_error>
#include <vector>

#include "batch/BatchAnalysis.h"
#include "batch/FolderVetting.h"
#include "batch/ResultsJob.h"
#include "identification/VettingFile.h"
#include "settings/MemorySettingsStore.h"
#include "settings/SettingsKeys.h"

namespace noctivox {

namespace fs = std::filesystem;

namespace {

/// Hands each recording's lines to the caller, as analyze prints them.
class NotingJob : public ResultsJob {
  public:
    NotingJob(const std::vector<BatchRecording>& recordings, const SettingsStore& settings,
              const ModelCheck& models, fs::path outputFolder, const FolderVetting& vetting,
              const RecordingNote& note)
        : ResultsJob(recordings, settings, models, std::move(outputFolder), &vetting),
          note_(note) {}

  protected:
    void report(std::size_t index, const FinishedRecording& result) override {
        if (!note_)
            return;
        const std::string name = recordings()[index].displayName();
        for (const std::string& line : result.diagnostics) {
            // The loader's own code for a recording that could not be read: its status says
            // the same in words.
            if (result.failed && line.starts_with("Error finding calls "))
                continue;
            note_(name, line);
        }
        if (result.failed)
            note_(name, result.status);
    }

  private:
    const RecordingNote& note_;
};

}  // namespace

FolderResultsOutcome writeFolderResults(const fs::path& folder, const fs::path& outputFolder,
                                        SettingsStore& settings, std::int64_t sensitivity,
                                        const fs::path& modelsDirectory, unsigned jobs,
                                        ProgressSink& sink, const RecordingNote& note) {
    FolderResultsOutcome outcome;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        outcome.error = fmt::format("{}: {}", folder.string(),
                                    fs::exists(folder, ec) ? "is not a folder" : "no such folder");
        return outcome;
    }
    if (fs::exists(outputFolder, ec) && !fs::is_directory(outputFolder, ec)) {
        outcome.error = fmt::format("{}: is not a folder", outputFolder.string());
        return outcome;
    }
    // The user's own identifications go into the tables as analyze puts them there; a damaged
    // vetting file stops the export rather than leave them out unseen.
    std::string vettingError;
    std::optional<std::vector<VettingEntry>> vettingRows = readVettingFile(folder, vettingError);
    if (!vettingRows) {
        outcome.error = vettingError;
        return outcome;
    }
    const FolderVetting vetting(std::move(*vettingRows));
    prepareForBatch();
    const ModelCheck models(modelsDirectory, sink);
    const auto noUsableModels = [&] {
        outcome.error = fmt::format("no usable genus/group models in {}", modelsDirectory.string());
        return outcome;
    };
    const std::optional<std::vector<BatchRecording>> recordings = batchRecordings(folder);
    if (!recordings) {
        if (!models.usable())
            return noUsableModels();
        outcome.error = fmt::format("{}: the folder cannot be listed", folder.string());
        return outcome;
    }
    outcome.recordings = recordings->size();

    // One sensitivity for the whole run, laid over the store before any worker reads it.
    MemorySettingsStore runValues;
    runValues.setValue(keys::kCallFinderSensitivity, sensitivity);
    const LayeredSettingsStore runSettings(runValues, settings);

    NotingJob job(*recordings, runSettings, models, outputFolder, vetting, note);
    const BatchOutcome ran = runBatch(job, jobs, models, sink);
    outcome.calls = job.callCount();
    outcome.failed = job.failedCount();
    switch (ran) {
        case BatchOutcome::NoUsableModels:
            return noUsableModels();
        case BatchOutcome::NoWorkers:
            outcome.error = "cannot start a worker thread";
            return outcome;
        case BatchOutcome::Cancelled:
            // The temporary files go with the job; the previous results stay as they were.
            outcome.cancelled = true;
            return outcome;
        case BatchOutcome::Stopped:
            if (!job.output()) {
                outcome.error = job.openError();
                return outcome;
            }
            break;
        case BatchOutcome::Complete:
            break;
    }
    if (job.outOfMemory()) {
        outcome.error =
            fmt::format("{}: not enough memory for its results", *job.outOfMemory());
        return outcome;
    }
    if (job.writeFailed() || ran != BatchOutcome::Complete || !job.output()->commit()) {
        outcome.error = job.output()->error();
        return outcome;
    }
    outcome.written = true;
    return outcome;
}

}  // namespace noctivox
