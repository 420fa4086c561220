#include "identification/BatchEngine.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#ifdef _OPENMP
#include <omp.h>
#endif

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "audio/MemoryBudget.h"
#include "identification/ClassifierModels.h"

namespace noctivox {

namespace {

/// OpenMP parallel regions started on the calling thread (XGBoost's) get one thread. The thread
/// is readied for classifying first (prepareClassifierThread); a thread that could not be gets
/// no setting (which needs memory) and refuses its models and predictions for lack of memory.
void oneOpenMPThread() {
    if (!prepareClassifierThread())
        return;
#ifdef _OPENMP
    omp_set_num_threads(1);
#endif
}

/// Loads the models of `directory` and reports every one that cannot be loaded, in model
/// order.
std::shared_ptr<const ModelSet> loadAllModels(const std::filesystem::path& directory,
                                              ProgressSink& sink) {
    std::shared_ptr<const ModelSet> models = ModelSet::load(directory);
    for (const PipelineModel& model : kPipelineModels) {
        if (models->model(model.name) == nullptr)
            sink.message(fmt::format("{}: {}", model.name, models->problem(model.name)));
    }
    return models;
}

}  // namespace

double BatchProgress::fraction() const {
    return total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
}

void prepareForBatch() {
    // XGBoost parses a model with a team of threads as large as the machine, whatever the
    // model's own thread setting, and the team then busy-waits for more work: one thread per
    // job (this one while the models load, each worker afterwards) keeps the cores for the jobs.
    oneOpenMPThread();
    // Memory for a batch: every worker allocates and frees the same few large blocks recording
    // after recording. The allocator's defaults give each block back to the kernel and ask for
    // it again in small steps, and each of those steps stops the page faults of every other
    // worker for a moment; kept within the process, the blocks are simply reused. The process
    // still holds no more than its workers' largest recordings need at once.
    //
    // The workers' first buffers are all faulted in at the start, side by side: with ordinary
    // pages that goes several times faster than with large ones (see setLargePageAdvice).
#if defined(__GLIBC__)
    constexpr int kMiB = 1 << 20;
    ::mallopt(M_MMAP_THRESHOLD, 32 * kMiB);   // blocks up to this size come from the heaps
    ::mallopt(M_TOP_PAD, 32 * kMiB);          // heaps grow in large steps
    ::mallopt(M_TRIM_THRESHOLD, 256 * kMiB);  // and are not shrunk for a little free space
#endif
    setLargePageAdvice(false);
}

struct ModelCheck::State {
    std::promise<bool> checked;
    std::shared_future<bool> result = checked.get_future().share();
    std::shared_ptr<const ModelSet> models;  // set before `checked`
    std::once_flag joined;
    std::jthread checker;
};

ModelCheck::ModelCheck(std::filesystem::path directory, ProgressSink& sink)
    : directory_(std::move(directory)), state_(std::make_unique<State>()) {
    state_->checker = std::jthread([this, &sink] {
        bool usable = false;
        try {
            state_->models = loadAllModels(directory_, sink);
            usable = state_->models->usable();
        } catch (const std::exception& error) {
            // An exception leaving the thread ends the process; the text needs memory too.
            try {
                sink.message(fmt::format("the models cannot be loaded: {}", error.what()));
            } catch (const std::exception&) {
            }
        }
        state_->checked.set_value(usable);
    });
}

ModelCheck::~ModelCheck() = default;

bool ModelCheck::done() const {
    return state_->result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

bool ModelCheck::usable() const {
    return state_->result.get();
}

std::shared_ptr<const ModelSet> ModelCheck::models() const {
    state_->result.wait();
    return state_->models;
}

void ModelCheck::joinChecker() const {
    std::call_once(state_->joined, [this] {
        if (state_->checker.joinable())
            state_->checker.join();
    });
}

BatchOutcome runBatch(BatchJob& job, unsigned jobCount, const ModelCheck& models,
                      ProgressSink& sink) {
    const std::size_t total = job.size();
    const std::size_t jobs = std::min<std::size_t>(jobCount, std::max<std::size_t>(total, 1));
    // Workers may run this far ahead of the writer, which bounds the finished recordings held
    // in memory while one slow recording keeps the scan order from advancing. It also bounds
    // how far they read while the models load: eight recordings a job keep 15 jobs reading
    // for most of that time (with four they stood still for the last ~0.1 s), for about 4 MB
    // more a job.
    const std::size_t window = 8 * jobs;

    std::mutex mutex;
    std::condition_variable workAvailable;
    std::condition_variable recordingFinished;
    std::vector<char> finished(total, 0);
    std::size_t next = 0;
    std::size_t written = 0;
    bool stopping = false;

    const auto work = [&] {
        oneOpenMPThread();  // the setting belongs to each thread
        const auto publish = [&](std::size_t index) {
            job.finish(index);
            {
                std::lock_guard lock(mutex);
                finished[index] = 1;
            }
            recordingFinished.notify_one();
        };
        // A run without usable models writes nothing; its recordings are only marked.
        const auto classify = [&](std::size_t index) { job.classify(index, models.usable()); };
        // Recordings read while the models were still loading: the worker goes on reading
        // (within the window) instead of waiting, and classifies these once the models are
        // there. They hold only their parameter rows.
        std::vector<std::size_t> waiting;
        const auto classifyWaiting = [&] {
            for (const std::size_t index : waiting) {
                classify(index);
                publish(index);
            }
            waiting.clear();
        };
        for (;;) {
            if (!waiting.empty() && models.done()) {
                classifyWaiting();
                continue;
            }
            std::size_t index = 0;
            {
                std::unique_lock lock(mutex);
                const auto mayTake = [&] {
                    return stopping || next >= total || next < written + window;
                };
                // A worker holding recordings never waits for the window: the writer may be
                // waiting for exactly those.
                if (!waiting.empty() && (!mayTake() || next >= total) && !stopping) {
                    lock.unlock();
                    classifyWaiting();
                    continue;
                }
                workAvailable.wait(lock, mayTake);
                if (stopping || next >= total)
                    return;
                index = next++;
            }
            if (job.read(index)) {
                if (!models.done()) {
                    waiting.push_back(index);
                    continue;
                }
                classify(index);
            }
            publish(index);
        }
    };

    std::vector<std::thread> workers;
    workers.reserve(jobs);
    for (std::size_t i = 0; i < jobs; ++i) {
        try {
            workers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer threads than asked for still do the job
        } catch (const std::bad_alloc&) {
            break;  // no memory for the thread's state: as little as no room for its stack
        }
    }
    const auto stopWorkers = [&] {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        workAvailable.notify_all();
        for (std::thread& worker : workers) worker.join();
    };
    if (!models.usable()) {
        stopWorkers();
        return BatchOutcome::NoUsableModels;
    }
    if (workers.empty() && total > 0) {
        // The check's threads may have held the room a worker's stack needs (under an
        // address-space limit with large stacks): with them gone there may be room again.
        models.joinChecker();
        try {
            workers.emplace_back(work);
        } catch (const std::system_error&) {
        } catch (const std::bad_alloc&) {
        }
    }
    if (workers.empty() && total > 0)
        return BatchOutcome::NoWorkers;
    if (!job.begin()) {
        stopWorkers();
        return BatchOutcome::Stopped;
    }

    BatchProgress progress{0, total, 0};
    BatchOutcome outcome = BatchOutcome::Complete;
    sink.progress(progress);
    while (written < total && outcome == BatchOutcome::Complete) {
        bool ready = false;
        {
            std::unique_lock lock(mutex);
            ready = recordingFinished.wait_for(lock, std::chrono::milliseconds(250),
                                               [&] { return finished[written] != 0; });
        }
        if (!ready) {
            sink.progress(progress);  // the clock goes on while a long recording is analysed
            if (sink.cancelled())
                outcome = BatchOutcome::Cancelled;
            continue;
        }
        if (sink.cancelled()) {
            outcome = BatchOutcome::Cancelled;
            break;
        }
        std::size_t calls = 0;
        if (!job.write(written, calls))
            outcome = BatchOutcome::Stopped;
        progress.calls += calls;
        {
            std::lock_guard lock(mutex);
            ++written;
            if (outcome != BatchOutcome::Complete)
                stopping = true;
        }
        workAvailable.notify_all();
        progress.done = written;
        sink.progress(progress);
    }
    if (outcome != BatchOutcome::Complete) {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    workAvailable.notify_all();
    for (std::thread& worker : workers) worker.join();
    return outcome;
}

}  // namespace noctivox
