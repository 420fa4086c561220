#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "identification/ModelSet.h"

namespace noctivox {

/// How far a batch has come: recordings written in order, of all, and their calls.
struct BatchProgress {
    std::size_t done = 0;
    std::size_t total = 0;
    std::size_t calls = 0;

    /// done / total; 1 for an empty batch.
    double fraction() const;
};

/// Where long batch work reports to: lines for the user, how far it has come, and whether the
/// user has called it off. `message` may be called from any thread at any time; `progress`
/// and `cancelled` only from the thread that runs the batch.
class ProgressSink {
  public:
    virtual ~ProgressSink() = default;
    /// One whole line for the user (a model that cannot be loaded).
    virtual void message(std::string_view line) = 0;
    /// Called when the batch starts writing, after each recording written, and every quarter
    /// of a second while one recording keeps the others waiting.
    virtual void progress(const BatchProgress& progress) = 0;
    /// True once the batch is to stop; the recordings not yet written are left out.
    virtual bool cancelled() { return false; }
};

/// The work of a batch of `size()` recordings, in two steps per recording: `read` (which
/// needs no models) and `classify`, then `write` in recording order. The engine calls `read`
/// and `classify` of one recording on one worker thread, never two at once for the same
/// recording, and `write` on the thread that runs it after both; so whatever a job keeps per
/// recording between the steps needs no lock of its own.
class BatchJob {
  public:
    virtual ~BatchJob() = default;
    virtual std::size_t size() const = 0;
    /// The first step of recording `index`. True when it still has to be classified.
    virtual bool read(std::size_t index) = 0;
    /// The second step; `modelsUsable` false when the run is being called off for want of
    /// models (nothing will be written then).
    virtual void classify(std::size_t index, bool modelsUsable) = 0;
    /// After the last step, still on the worker: the recording made ready for `write`.
    virtual void finish(std::size_t index) = 0;
    /// Once every worker is running and the models are usable, before the first `write`:
    /// false stops the run (the job says why).
    virtual bool begin() = 0;
    /// Writes recording `index` on the thread that runs the batch, in recording order. Gives
    /// its number of calls through `calls`; false stops the run (the job says why).
    virtual bool write(std::size_t index, std::size_t& calls) = 0;
};

/// How a batch ended.
enum class BatchOutcome {
    /// Every recording was written.
    Complete,
    /// A genus/group model cannot be loaded: nothing was read to the end or written.
    NoUsableModels,
    /// Not a single worker thread could be started.
    NoWorkers,
    /// `begin` or a `write` said no.
    Stopped,
    /// The sink called it off.
    Cancelled,
};

/// Sets the allocator and XGBoost's threads for batch work (one OpenMP thread per thread that
/// asks) for the rest of the process; the calling thread first.
void prepareForBatch();

/// Loads the model set of a folder for a batch (ModelSet::load: one thread per model), on a
/// thread of its own from construction on, since parsing is most of a batch's start. Reports
/// every model that cannot be loaded to the sink ("NAME: reason"), in model order. Not usable
/// when a genus/group model is not: without it a generation classifies nothing at all.
class ModelCheck {
  public:
    ModelCheck(std::filesystem::path directory, ProgressSink& sink);
    ~ModelCheck();
    ModelCheck(const ModelCheck&) = delete;
    ModelCheck& operator=(const ModelCheck&) = delete;

    const std::filesystem::path& directory() const { return directory_; }
    /// True once the check has ended.
    bool done() const;
    /// Waits for the check to end; true when both genus/group models are usable.
    bool usable() const;
    /// Waits for the check to end; the models it loaded (null only when none could be).
    std::shared_ptr<const ModelSet> models() const;
    /// Waits for the check's thread to be gone, its stack with it (the check may have ended
    /// while the thread still ran). Thread-safe.
    void joinChecker() const;

  private:
    struct State;
    std::filesystem::path directory_;
    std::unique_ptr<State> state_;
};

/// Runs `job` on `jobs` worker threads (fewer when the system gives fewer), the models of
/// `models` being checked meanwhile: the workers read recordings while the models load and
/// classify them once they are there. Workers run at most eight recordings a job ahead of the
/// writer, which bounds what waits in memory. Call prepareForBatch first.
BatchOutcome runBatch(BatchJob& job, unsigned jobs, const ModelCheck& models,
                      ProgressSink& sink);

}  // namespace noctivox
