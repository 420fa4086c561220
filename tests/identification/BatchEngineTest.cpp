#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestModels.h"
#include "identification/BatchEngine.h"
#include "identification/ClassifierModel.h"

namespace noctivox {
namespace {

using testing::TemporaryFolder;

/// Records what the engine tells it; calls the batch off once `cancelAt` recordings are
/// written (0: never).
class RecordingSink : public ProgressSink {
  public:
    void message(std::string_view line) override {
        std::lock_guard lock(mutex);
        messages.emplace_back(line);
    }
    void progress(const BatchProgress& progress) override { reports.push_back(progress); }
    bool cancelled() override {
        return cancelAt != 0 && !reports.empty() && reports.back().done >= cancelAt;
    }

    std::mutex mutex;
    std::vector<std::string> messages;
    std::vector<BatchProgress> reports;
    std::size_t cancelAt = 0;
};

/// Recordings whose analysis takes longer the earlier they come, so that later ones finish
/// first; recording i has i calls, and every third needs no classification.
class SlowFirstJob : public BatchJob {
  public:
    explicit SlowFirstJob(std::size_t size) : size_(size), state_(size) {}

    std::size_t size() const override { return size_; }
    bool read(std::size_t index) override {
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (size_ - index)));
        state_[index] = "read";
        return index % 3 != 0;
    }
    void classify(std::size_t index, bool modelsUsable) override {
        state_[index] += modelsUsable ? "+classified" : "+called off";
    }
    void finish(std::size_t index) override { state_[index] += "+finished"; }
    bool begin() override {
        begun = true;
        return true;
    }
    bool write(std::size_t index, std::size_t& calls) override {
        written.push_back(index);
        states.push_back(state_[index]);
        calls = index;
        return stopAt == 0 || written.size() < stopAt;
    }

    bool begun = false;
    std::vector<std::size_t> written;
    std::vector<std::string> states;
    std::size_t stopAt = 0;

  private:
    std::size_t size_;
    std::vector<std::string> state_;
};

class BatchEngineTest : public testing::TrainedModelsTest {};

TEST_F(BatchEngineTest, WritesInOrderWhateverOrderTheWorkersFinishIn) {
    for (const unsigned jobs : {1u, 4u}) {
        SCOPED_TRACE(jobs);
        RecordingSink sink;
        const ModelCheck check(models(), sink);
        SlowFirstJob job(12);
        EXPECT_EQ(runBatch(job, jobs, check, sink), BatchOutcome::Complete);
        EXPECT_TRUE(job.begun);
        std::vector<std::size_t> order(12);
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        EXPECT_EQ(job.written, order);
        EXPECT_EQ(job.states[0], "read+finished");
        EXPECT_EQ(job.states[1], "read+classified+finished");
        EXPECT_TRUE(sink.messages.empty());
        // From the start to the end, never backwards, the calls summed on the way.
        ASSERT_FALSE(sink.reports.empty());
        EXPECT_EQ(sink.reports.front().done, 0u);
        EXPECT_EQ(sink.reports.back().done, 12u);
        EXPECT_EQ(sink.reports.back().calls, 66u);
        EXPECT_EQ(sink.reports.back().fraction(), 1.0);
        for (std::size_t i = 1; i < sink.reports.size(); ++i)
            EXPECT_GE(sink.reports[i].done, sink.reports[i - 1].done);
    }
}

TEST_F(BatchEngineTest, StopsWhereTheSinkOrTheWriterSays) {
    {
        RecordingSink sink;
        sink.cancelAt = 3;
        const ModelCheck check(models(), sink);
        SlowFirstJob job(40);
        EXPECT_EQ(runBatch(job, 4, check, sink), BatchOutcome::Cancelled);
        EXPECT_EQ(job.written.size(), 3u);
    }
    {
        RecordingSink sink;
        const ModelCheck check(models(), sink);
        SlowFirstJob job(40);
        job.stopAt = 5;
        EXPECT_EQ(runBatch(job, 4, check, sink), BatchOutcome::Stopped);
        EXPECT_EQ(job.written.size(), 5u);
    }
}

TEST_F(BatchEngineTest, WithoutGenusModelsNothingIsWrittenAndEveryModelIsNamed) {
    TemporaryFolder partial;
    std::filesystem::copy_file(ClassifierModel::modelFile(models(), "GeneraWithBad"),
                               ClassifierModel::modelFile(partial.path(), "GeneraWithBad"));
    RecordingSink sink;
    const ModelCheck check(partial.path(), sink);
    SlowFirstJob job(6);
    EXPECT_EQ(runBatch(job, 2, check, sink), BatchOutcome::NoUsableModels);
    EXPECT_FALSE(job.begun);
    EXPECT_TRUE(job.written.empty());
    EXPECT_FALSE(check.usable());
    // Twelve models are missing, in model order, the 2024 genus model among them.
    ASSERT_EQ(sink.messages.size(), 12u);
    EXPECT_EQ(sink.messages[0].rfind("NyctaloidmitMi: ", 0), 0u);
    bool named = false;
    for (const std::string& line : sink.messages) named |= line.rfind("GeneraWithBad2024: ", 0) == 0;
    EXPECT_TRUE(named);
}

// The test's seam (see operator new below): on a thread that sets it, how many more blocks
// larger than a few bytes operator new gives, as a process out of memory does once only the
// smallest blocks are left to reuse. Unlimited while not set.
constexpr std::size_t kSmallBlock = 32;
thread_local bool tGated = false;
thread_local std::size_t tLargeBlocksLeft = 0;

/// Writes two recordings without allocating on the writing thread; its size, the first thing
/// the engine asks, leaves that thread `largeBlocks` blocks beyond the small ones its own
/// bookkeeping takes before it starts the workers.
class NoMemoryForThreadsJob : public SlowFirstJob {
  public:
    explicit NoMemoryForThreadsJob(std::size_t largeBlocks)
        : SlowFirstJob(2), largeBlocks_(largeBlocks) {}

    std::size_t size() const override {
        tGated = true;
        tLargeBlocksLeft = largeBlocks_;
        return SlowFirstJob::size();
    }
    bool write(std::size_t, std::size_t& calls) override {
        ++writtenCount;
        calls = 0;
        return true;
    }

    std::size_t writtenCount = 0;

  private:
    std::size_t largeBlocks_;
};

class QuietSink : public ProgressSink {
  public:
    void message(std::string_view) override {}
    void progress(const BatchProgress&) override {}
};

TEST_F(BatchEngineTest, AWorkerThatCannotBeGivenItsStateIsMetLikeOneThatCannotStart) {
    // The fault: std::thread takes the thread's state with operator new before it asks for a
    // stack, and the std::bad_alloc of that left the engine (std::terminate, with a worker
    // started). Now the batch runs on the workers it has; without any, it says so.
    struct Case {
        std::size_t threadStates;
        BatchOutcome outcome;
        std::size_t written;
    };
    for (const Case& c : {Case{1, BatchOutcome::Complete, 2}, Case{0, BatchOutcome::NoWorkers, 0}}) {
        SCOPED_TRACE(c.threadStates);
        EXPECT_EXIT(
            {
                QuietSink sink;
                const ModelCheck check(models(), sink);
                if (!check.usable())
                    std::_Exit(10);
                check.joinChecker();
                NoMemoryForThreadsJob job(c.threadStates);
                const BatchOutcome outcome = runBatch(job, 2, check, sink);
                tGated = false;
                std::_Exit(outcome == c.outcome && job.writtenCount == c.written ? 0 : 11);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
}  // namespace noctivox

// The program's operator new, as the standard library's, but for the limit the thread-start
// test sets on its thread.
void* operator new(std::size_t bytes) {
    if (noctivox::tGated && bytes > noctivox::kSmallBlock) {
        if (noctivox::tLargeBlocksLeft == 0)
            throw std::bad_alloc();
        --noctivox::tLargeBlocksLeft;
    }
    for (;;) {
        if (void* block = std::malloc(bytes == 0 ? 1 : bytes))
            return block;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr)
            throw std::bad_alloc();
        handler();
    }
}

// The nothrow form on the same malloc (the standard library's temporary buffers take it and give
// the block back through the plain operator delete below).
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(bytes);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Blocks of the operator new above go back to malloc's free; GCC takes that for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* block) noexcept {
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}

void operator delete(void* block, const std::nothrow_t&) noexcept {
    std::free(block);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
