#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "batch/BatchAnalysis.h"
#include "batch/BatchOutputFiles.h"
#include "batch/BatchTables.h"
#include "batch/FolderVetting.h"
#include "identification/BatchEngine.h"
#include "settings/SettingsStore.h"

namespace noctivox {

/// One recording's lines, made by a worker and written by the batch's thread in scan order.
struct FinishedRecording {
    std::string callsLines;
    std::string recordingsLine;
    ParameterLines parameterLines;
    std::size_t calls = 0;
    bool failed = false;
    std::string status;
    std::vector<std::string> diagnostics;
};

/// The lines of an analysed recording. When formatting runs out of memory the recording still
/// gets its status row ("no memory"); without even that, `recordingsLine` is empty.
FinishedRecording finishRecording(const BatchRecording& recording,
                                  const RecordingAnalysis& analysis);

/// The recordings of a folder, analysed by the batch engine's workers and written in scan order
/// into calls.csv, recordings.csv and parameters.tsv in `outputFolder` (see BatchOutputFiles:
/// nothing there is replaced until `output()->commit()`). The folder is opened and locked when
/// the engine begins writing. The rows of `vetting` (when given) go into the tables beside the
/// models' results. `recordings`, `settings` (only read, from several threads),
/// `models` (whose set classifies the calls) and `vetting` must outlive the job.
class ResultsJob : public BatchJob {
  public:
    ResultsJob(const std::vector<BatchRecording>& recordings, const SettingsStore& settings,
               const ModelCheck& models, std::filesystem::path outputFolder,
               const FolderVetting* vetting = nullptr);

    std::size_t size() const override { return recordings_.size(); }
    bool read(std::size_t index) override;
    void classify(std::size_t index, bool modelsUsable) override;
    void finish(std::size_t index) override;
    bool begin() override;
    bool write(std::size_t index, std::size_t& calls) override;

    /// Why `begin` said no; empty when it did not.
    const std::string& openError() const { return openError_; }
    /// The result files once `begin` opened them, else null.
    BatchOutputFiles* output() { return output_.get(); }
    /// A recording whose row could not be made for lack of memory: the run stopped there
    /// without replacing earlier results, as when a write fails.
    const std::optional<std::string>& outOfMemory() const { return outOfMemory_; }
    bool writeFailed() const { return writeFailed_; }
    /// Recordings written so far that could not be read, and their calls.
    std::size_t failedCount() const { return failedCount_; }
    std::size_t callCount() const { return callCount_; }

  protected:
    /// Before recording `index` is appended, on the batch's thread: its diagnostic lines and
    /// its failure are the caller's to show.
    virtual void report(std::size_t index, const FinishedRecording& result);
    /// After recording `index` was appended to the files.
    virtual void written(std::size_t index, const FinishedRecording& result);

    const std::vector<BatchRecording>& recordings() const { return recordings_; }

  private:
    const std::vector<BatchRecording>& recordings_;
    const SettingsStore& settings_;
    const ModelCheck& models_;
    std::filesystem::path outputFolder_;
    const FolderVetting* vetting_;
    std::vector<RecordingAnalysis> analyses_;
    std::vector<FinishedRecording> finished_;
    std::unique_ptr<BatchOutputFiles> output_;
    std::string openError_;
    std::optional<std::string> outOfMemory_;
    bool writeFailed_ = false;
    std::size_t failedCount_ = 0;
    std::size_t callCount_ = 0;
};

}  // namespace noctivox
