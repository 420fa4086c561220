#pragma once

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "batch/BatchAnalysis.h"
#include "batch/BatchOutputFiles.h"
#include "batch/BatchTables.h"
#include "batch/FolderVetting.h"
#include "batch/SpillFile.h"
#include "identification/BatchEngine.h"
#include "settings/SettingsStore.h"

namespace noctivox {

/// What one recording gave the tables, made by a worker and written by the batch's thread in
/// scan order. Its lines of calls.csv and parameters.tsv are not here: the job hands them on
/// as they are made (see ResultsJob).
struct FinishedRecording {
    /// Its line of recordings.csv; empty when not even that could be made for lack of memory.
    std::string recordingsLine;
    std::size_t calls = 0;
    bool failed = false;
    std::string status;
    std::vector<std::string> diagnostics;
    /// The bytes of its lines in calls.csv, its lines in parameters.tsv and its columns beyond
    /// the parameter table there (what a shard's manifest notes).
    std::size_t callsBytes = 0;
    std::size_t parameterRows = 0;
    std::vector<std::string> extraColumns;
};

/// The recordings of a folder, analysed by the batch engine's workers and written in scan order
/// into calls.csv, recordings.csv and parameters.tsv in `outputFolder` (see BatchOutputFiles:
/// nothing there is replaced until `output()->commit()`). The folder is opened and locked when
/// the engine begins writing.
///
/// A recording's lines are made on its worker, piece by piece: those of the recording the writer
/// waits for go straight into the files, those of the others wait in memory, as long as all
/// that waits stays within kHeldLineBytes, and beyond that in an unnamed spill file in the
/// output folder. When formatting runs out of memory before any of a recording's lines reached
/// the files, it still gets its status row ("no memory"); after that, the run stops there
/// (outOfMemory) without replacing earlier results.
///
/// The rows of `vetting` (when given) go into the tables beside the models' results.
/// `recordings`, `settings` (only read, from several threads), `models` (whose set classifies
/// the calls) and `vetting` must outlive the job.
class ResultsJob : public BatchJob {
  public:
    /// What the lines of recordings that wait for the writer may hold in memory together.
    static constexpr std::size_t kHeldLineBytes = std::size_t{16} << 20;

    /// `heldLineBytes`: what the lines that wait may hold in memory (kHeldLineBytes).
    ResultsJob(const std::vector<BatchRecording>& recordings, const SettingsStore& settings,
               const ModelCheck& models, std::filesystem::path outputFolder,
               const FolderVetting* vetting = nullptr,
               std::size_t heldLineBytes = kHeldLineBytes);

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
    class LineSink;
    struct Piece {
        BatchOutputFiles::Part part = BatchOutputFiles::Part::Calls;
        std::string text;  // held in memory, or
        std::optional<SpillFile::Range> spilled;
    };
    // The lines of a recording that have not reached the files yet.
    struct PendingLines {
        std::vector<Piece> pieces;
        std::size_t heldBytes = 0;
        std::size_t parameterRows = 0;
        std::vector<std::string> extraColumns;
        bool begun = false;  // some went straight into the files
        std::optional<std::string> lost;  // why a piece could not be set aside
    };
    enum class OutputState { Undecided, Open, Closed };

    void deliver(std::size_t index, BatchOutputFiles::Part part, std::string& text);
    bool writePieces(PendingLines& pending);

    const std::vector<BatchRecording>& recordings_;
    const SettingsStore& settings_;
    const ModelCheck& models_;
    std::filesystem::path outputFolder_;
    const FolderVetting* vetting_;
    std::vector<RecordingAnalysis> analyses_;
    std::vector<FinishedRecording> finished_;
    // Guards pending_, the state of the output, which recording the writer is at, and what is
    // held in memory. The files themselves are written by one thread at a time by turns: the
    // worker of the recording the writer waits for, or the writer.
    std::mutex mutex_;
    std::condition_variable outputDecided_;
    OutputState outputState_ = OutputState::Undecided;
    std::size_t writerAt_ = 0;
    std::size_t heldBytes_ = 0;
    std::size_t heldLineBytes_;
    std::vector<PendingLines> pending_;
    std::unique_ptr<SpillFile> spill_;
    std::optional<std::string> spillError_;
    std::unique_ptr<BatchOutputFiles> output_;
    std::string openError_;
    std::optional<std::string> outOfMemory_;
    bool writeFailed_ = false;
    std::size_t failedCount_ = 0;
    std::size_t callCount_ = 0;
};

}  // namespace noctivox
