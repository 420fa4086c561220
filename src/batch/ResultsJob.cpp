#include "batch/ResultsJob.h"

#include <exception>
#include <utility>

namespace noctivox {

FinishedRecording finishRecording(const BatchRecording& recording,
                                  const RecordingAnalysis& analysis) {
    FinishedRecording finished;
    try {
        finished.callsLines = callsLines(recording, analysis);
        finished.recordingsLine = recordingsLine(recording, analysis);
        finished.parameterLines = parameterLines(recording, analysis);
        finished.calls = analysis.rows.size();
        finished.failed = analysis.failed;
        finished.status = analysis.status;
        finished.diagnostics = analysis.diagnostics;
    } catch (const std::exception&) {
        // Formatting ran out of memory: the recording still gets its status row, with a status
        // short enough to need no memory of its own.
        RecordingAnalysis failed;
        failed.failed = true;
        failed.status = "no memory";
        finished = FinishedRecording{};
        finished.failed = true;
        finished.status = failed.status;
        try {
            finished.recordingsLine = recordingsLine(recording, failed);
        } catch (const std::exception&) {
            // Not even its status row: left empty, which stops the run.
            finished.recordingsLine.clear();
        }
    }
    return finished;
}

ResultsJob::ResultsJob(const std::vector<BatchRecording>& recordings,
                       const SettingsStore& settings,
                       const ModelCheck& models,
                       std::filesystem::path outputFolder, const FolderVetting* vetting)
    : recordings_(recordings),
      settings_(settings),
      models_(models),
      outputFolder_(std::move(outputFolder)),
      vetting_(vetting),
      analyses_(recordings.size()),
      finished_(recordings.size()) {}

bool ResultsJob::read(std::size_t index) {
    analyses_[index] = readRecording(recordings_[index], settings_);
    return classificationDue(analyses_[index]);
}

void ResultsJob::classify(std::size_t index, bool modelsUsable) {
    if (modelsUsable) {
        classifyRecording(analyses_[index], settings_, models_.models());
    } else {
        analyses_[index].status = "the run was called off before the calls were classified";
        analyses_[index].failed = true;
    }
}

void ResultsJob::finish(std::size_t index) {
    if (vetting_ != nullptr)
        vetting_->apply(recordings_[index], analyses_[index]);
    finished_[index] = finishRecording(recordings_[index], analyses_[index]);
    // Only the lines wait for the writer.
    analyses_[index] = RecordingAnalysis{};
}

bool ResultsJob::begin() {
    std::string error;
    output_ = BatchOutputFiles::open(outputFolder_, error);
    if (!output_) {
        openError_ = error;
        return false;
    }
    return true;
}

bool ResultsJob::write(std::size_t index, std::size_t& calls) {
    const FinishedRecording result = std::move(finished_[index]);
    finished_[index] = FinishedRecording{};
    report(index, result);
    if (result.failed)
        ++failedCount_;
    calls = result.calls;
    callCount_ += result.calls;
    if (result.recordingsLine.empty()) {
        outOfMemory_ = recordings_[index].displayName();
        return false;
    }
    if (!output_->append(result.callsLines, result.recordingsLine, result.parameterLines)) {
        writeFailed_ = true;
        return false;
    }
    written(index, result);
    return true;
}

void ResultsJob::report(std::size_t, const FinishedRecording&) {}

void ResultsJob::written(std::size_t, const FinishedRecording&) {}

}  // namespace noctivox
