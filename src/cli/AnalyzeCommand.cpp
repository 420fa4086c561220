#include <fmt/format.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#ifdef _OPENMP
#include <omp.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "audio/MemoryBudget.h"
#include "callfinder/CallFinderSensitivity.h"
#include "catalogue/URLItem.h"
#include "cli/BatchAnalysis.h"
#include "cli/BatchOutputFiles.h"
#include "cli/BatchTables.h"
#include "cli/CliArguments.h"
#include "cli/Commands.h"
#include "identification/ClassifierModels.h"
#include "identification/ModelsDirectory.h"
#include "settings/Diagnostics.h"
#include "settings/MemorySettingsStore.h"
#include "settings/SettingsKeys.h"

namespace noctivox::cli {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kUsage =
    "Usage: noctivox-cli analyze FOLDER [--out DIR] [--jobs N] [--sensitivity 0|1|2|auto] "
    "[--models DIR] [--quiet]\n";

constexpr std::array<OptionSpec, 5> kOptions{{
    {"--out", true},
    {"--jobs", true},
    {"--sensitivity", true},
    {"--models", true},
    {"--quiet", false},
}};

/// One recording's lines, made by a worker and written by the main thread in scan order.
struct FinishedRecording {
    std::string callsLines;
    std::string recordingsLine;
    ParameterLines parameterLines;
    std::size_t calls = 0;
    bool failed = false;
    std::string status;
    std::vector<std::string> diagnostics;
};

/// The lines of an analysed recording.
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
            // Not even its status row: left empty, which stops the run (see runAnalyze).
            finished.recordingsLine.clear();
        }
    }
    return finished;
}

/// OpenMP parallel regions started on the calling thread (XGBoost's) get one thread.
void oneOpenMPThread() {
#ifdef _OPENMP
    omp_set_num_threads(1);
#endif
}

/// Memory for a batch: every worker allocates and frees the same few large blocks recording
/// after recording. The allocator's defaults give each block back to the kernel and ask for it
/// again in small steps, and each of those steps stops the page faults of every other worker
/// for a moment; kept within the process, the blocks are simply reused. The process still
/// holds no more than its workers' largest recordings need at once.
///
/// The workers' first buffers are all faulted in at the start, side by side: with ordinary
/// pages that goes several times faster than with large ones (see setLargePageAdvice).
void batchMemorySettings() {
#if defined(__GLIBC__)
    constexpr int kMiB = 1 << 20;
    ::mallopt(M_MMAP_THRESHOLD, 32 * kMiB);   // blocks up to this size come from the heaps
    ::mallopt(M_TOP_PAD, 32 * kMiB);          // heaps grow in large steps
    ::mallopt(M_TRIM_THRESHOLD, 256 * kMiB);  // and are not shrunk for a little free space
#endif
    setLargePageAdvice(false);
}

std::string formatDuration(double seconds) {
    const auto whole = static_cast<std::int64_t>(seconds + 0.5);
    if (whole >= 3600) {
        return fmt::format("{}:{:02}:{:02}", whole / 3600, whole / 60 % 60, whole % 60);
    }
    return fmt::format("{}:{:02}", whole / 60, whole % 60);
}

/// Standard error during a batch: whole message lines, and on a terminal a progress line that
/// stays below them. Lines may come from any thread.
class Console {
  public:
    Console(std::FILE* err, bool showProgress) : err_(err), showProgress_(showProgress) {}

    void line(std::string_view text) {
        std::lock_guard lock(mutex_);
        clearProgress();
        fmt::print(err_, "{}\n", text);
        if (showProgress_ && !progress_.empty()) {
            fmt::print(err_, "{}", progress_);
            shown_ = true;
        }
        std::fflush(err_);
    }

    void progress(std::string text) {
        if (!showProgress_)
            return;
        std::lock_guard lock(mutex_);
        progress_ = std::move(text);
        // Carriage return and "erase to end of line" redraw the line in place.
        fmt::print(err_, "\r{}\x1b[K", progress_);
        shown_ = true;
        std::fflush(err_);
    }

    /// Removes the progress line for good.
    void finish() {
        std::lock_guard lock(mutex_);
        clearProgress();
        progress_.clear();
        std::fflush(err_);
    }

  private:
    void clearProgress() {
        if (shown_) {
            fmt::print(err_, "\r\x1b[K");
            shown_ = false;
        }
    }

    std::FILE* err_;
    bool showProgress_;
    std::mutex mutex_;
    std::string progress_;
    bool shown_ = false;
};

/// Routes diagnostic lines while a batch runs: lines written during a recording's analysis stay
/// with that recording (and are shown with its name), others go straight to the console.
class DiagnosticRouting {
  public:
    DiagnosticRouting(Console& console, std::FILE* err, bool quiet) : err_(err) {
        setDiagnosticSink([&console, quiet](std::string_view line) {
            if (!ThreadDiagnostics::capture(line) && !quiet)
                console.line(line);
        });
    }
    ~DiagnosticRouting() {
        // Back to what the tool does outside a batch: diagnostic lines on standard error.
        std::FILE* err = err_;
        setDiagnosticSink([err](std::string_view line) { fmt::print(err, "{}\n", line); });
    }
    DiagnosticRouting(const DiagnosticRouting&) = delete;
    DiagnosticRouting& operator=(const DiagnosticRouting&) = delete;

  private:
    std::FILE* err_;
};

/// Checks every model once before the run, which also parses them into the model cache: one
/// thread per model, since parsing is most of the start-up. False when a genus/group model is
/// unusable: without it a generation classifies nothing at all. Problems are reported in model
/// order.
bool checkModels(const fs::path& directory, Console& console) {
    struct Check {
        std::string_view name;
        ModelOutputNames outputs;
        bool required = false;
        std::string reason;
        bool loaded = false;
    };
    std::vector<Check> checks;
#define NOCTIVOX_CHECK_MODEL(Name, Outputs)                                             \
    checks.push_back(Check{models::Name::kName, models::Name::kOutputs,                 \
                           models::Name::kName == models::GeneraWithBad::kName ||       \
                               models::Name::kName == models::GeneraWithBad2024::kName, \
                           std::string(), false});
    NOCTIVOX_CLASSIFIER_MODELS(NOCTIVOX_CHECK_MODEL)
#undef NOCTIVOX_CHECK_MODEL
    {
        std::vector<std::jthread> threads;
        threads.reserve(checks.size());
        for (Check& check : checks) {
            threads.emplace_back([&directory, &check] {
                oneOpenMPThread();
                // An exception leaving a thread ends the process: a model that does not fit
                // in memory is one that cannot be loaded.
                try {
                    check.loaded =
                        ClassifierModel::load(directory, check.name, check.outputs, &check.reason)
                            .has_value();
                } catch (const std::exception&) {
                    // What an allocation that failed throws; a longer text might fail as well.
                    check.reason = "no memory";
                }
            });
        }
    }
    bool usable = true;
    for (const Check& check : checks) {
        if (check.loaded)
            continue;
        console.line(fmt::format("noctivox-cli analyze: {}: {}", check.name, check.reason));
        if (check.required)
            usable = false;
    }
    if (!usable) {
        console.line(fmt::format(
            "noctivox-cli analyze: no usable genus/group models in {} (give the folder of the "
            "model files with --models DIR)",
            directory.string()));
    }
    return usable;
}

struct Options {
    fs::path folder;
    fs::path out = ".";
    unsigned jobs = 1;
    std::int64_t sensitivity = keys::kCallFinderSensitivityDefault;
    std::optional<fs::path> models;
    bool quiet = false;
};

std::optional<Options> parseOptions(CommandContext& context) {
    const auto fail = [&](const std::string& message) -> std::optional<Options> {
        fmt::print(context.err, "noctivox-cli analyze: {}\n{}", message, kUsage);
        return std::nullopt;
    };
    std::string error;
    const auto parsed = parseArguments(context.args, kOptions, error);
    if (!parsed)
        return fail(error);
    if (parsed->positional.size() != 1)
        return fail(parsed->positional.empty() ? "FOLDER is missing" : "give one FOLDER only");

    Options options;
    options.folder = parsed->positional.front();
    std::error_code ec;
    if (!fs::is_directory(options.folder, ec)) {
        return fail(
            fmt::format("{}: {}", options.folder.string(),
                        fs::exists(options.folder, ec) ? "is not a folder" : "no such folder"));
    }
    if (const auto out = parsed->value("--out")) {
        if (out->empty())
            return fail("--out needs a folder");
        options.out = *out;
        if (fs::exists(options.out, ec) && !fs::is_directory(options.out, ec))
            return fail(fmt::format("--out {}: is not a folder", *out));
    }
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    options.jobs = cores;
    if (const auto jobs = parsed->value("--jobs")) {
        const std::optional<std::int64_t> value = parseInteger(*jobs);
        if (!value || *value < 1 || *value > 4096)
            return fail(
                fmt::format("--jobs must be a whole number from 1 to 4096, not \"{}\"", *jobs));
        options.jobs = static_cast<unsigned>(*value);
    }
    // Read once, before any thread starts: the run uses one sensitivity throughout.
    options.sensitivity = callFinderSensitivity(context.settings);
    if (const auto sensitivity = parsed->value("--sensitivity")) {
        const std::optional<std::int64_t> value = parseSensitivity(*sensitivity);
        if (!value)
            return fail(
                fmt::format("--sensitivity must be 0, 1, 2 or auto (3), not \"{}\"", *sensitivity));
        options.sensitivity = *value;
    }
    if (const auto models = parsed->value("--models")) {
        if (!fs::is_directory(*models, ec))
            return fail(fmt::format("--models {}: no such folder", *models));
        options.models = fs::path(*models);
    }
    options.quiet = parsed->has("--quiet");
    return options;
}

}  // namespace

int runAnalyze(CommandContext& context) {
    const std::optional<Options> options = parseOptions(context);
    if (!options)
        return 1;

    Console console(context.err, !options->quiet && ::isatty(::fileno(context.err)) != 0);
    // XGBoost parses a model with a team of threads as large as the machine, whatever the
    // model's own thread setting, and the team then busy-waits for more work: one thread per
    // job (this one while the models load, each worker afterwards) keeps the cores for the jobs.
    oneOpenMPThread();
    batchMemorySettings();
    const fs::path modelsDirectory =
        findModelsDirectory(options->models, modelsDirectorySetting(context.settings));
    // Parsing the models takes a noticeable part of a second: the workers read recordings and
    // find their calls meanwhile, and classify them once the models are there. Problems with the
    // models are still reported before anything else, and without usable ones the run stops
    // before it writes anything.
    std::promise<bool> modelsChecked;
    const std::shared_future<bool> modelsUsable = modelsChecked.get_future().share();
    const std::jthread checker([&modelsDirectory, &console, &modelsChecked] {
        bool usable = false;
        try {
            usable = checkModels(modelsDirectory, console);
        } catch (const std::exception& error) {
            console.line(
                fmt::format("noctivox-cli analyze: the models cannot be loaded: {}", error.what()));
        }
        modelsChecked.set_value(usable);
    });

    const std::optional<std::vector<BatchRecording>> scanned = batchRecordings(options->folder);
    if (!scanned) {
        if (!modelsUsable.get())
            return 1;
        fmt::print(context.err, "noctivox-cli analyze: {}: the folder cannot be listed\n",
                   options->folder.string());
        return 1;
    }
    const std::vector<BatchRecording>& recordings = *scanned;

    // The workers only read the settings. The sensitivity is laid over the user's store here,
    // before they start, so that nothing is written to a store while they read it.
    MemorySettingsStore runValues;
    runValues.setValue(keys::kCallFinderSensitivity, options->sensitivity);
    const LayeredSettingsStore settings(runValues, context.settings);

    const DiagnosticRouting routing(console, context.err, options->quiet);

    const std::size_t total = recordings.size();
    const std::size_t jobs = std::min<std::size_t>(options->jobs, std::max<std::size_t>(total, 1));
    // Workers may run this far ahead of the writer, which bounds the finished recordings held
    // in memory while one slow recording keeps the scan order from advancing. It also bounds
    // how far they read while the models load: eight recordings a job keep 15 jobs reading
    // for most of that time (with four they stood still for the last ~0.1 s), for about 4 MB
    // more a job.
    const std::size_t window = 8 * jobs;

    std::mutex mutex;
    std::condition_variable workAvailable;
    std::condition_variable recordingFinished;
    std::vector<std::optional<FinishedRecording>> finished(total);
    std::size_t next = 0;
    std::size_t written = 0;
    bool stopping = false;

    const auto modelsLoaded = [&modelsUsable] {
        return modelsUsable.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    const auto work = [&] {
        oneOpenMPThread();  // the setting belongs to each thread
        const auto publish = [&](std::size_t index, const RecordingAnalysis& analysis) {
            FinishedRecording result = finishRecording(recordings[index], analysis);
            {
                std::lock_guard lock(mutex);
                finished[index] = std::move(result);
            }
            recordingFinished.notify_one();
        };
        // A run without usable models writes nothing; its recordings are only marked.
        const auto classify = [&](RecordingAnalysis& analysis) {
            if (modelsUsable.get()) {
                classifyRecording(analysis, settings, modelsDirectory);
            } else {
                analysis.status = "the run was called off before the calls were classified";
                analysis.failed = true;
            }
        };
        // Recordings read while the models were still loading: the worker goes on reading
        // (within the window) instead of waiting, and classifies these once the models are
        // there. They hold only their parameter rows.
        std::vector<std::pair<std::size_t, RecordingAnalysis>> waiting;
        const auto classifyWaiting = [&] {
            for (auto& [index, analysis] : waiting) {
                classify(analysis);
                publish(index, analysis);
            }
            waiting.clear();
        };
        for (;;) {
            if (!waiting.empty() && modelsLoaded()) {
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
            RecordingAnalysis analysis = readRecording(recordings[index], settings);
            if (classificationDue(analysis)) {
                if (!modelsLoaded()) {
                    waiting.emplace_back(index, std::move(analysis));
                    continue;
                }
                classify(analysis);
            }
            publish(index, analysis);
        }
    };

    std::vector<std::thread> workers;
    workers.reserve(jobs);
    for (std::size_t i = 0; i < jobs; ++i) {
        try {
            workers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer threads than asked for still do the job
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
    if (!modelsUsable.get()) {
        stopWorkers();
        return 1;
    }
    if (workers.empty() && total > 0) {
        fmt::print(context.err, "noctivox-cli analyze: cannot start a worker thread\n");
        return 1;
    }
    std::string error;
    std::unique_ptr<BatchOutputFiles> output = BatchOutputFiles::open(options->out, error);
    if (!output) {
        stopWorkers();
        fmt::print(context.err, "noctivox-cli analyze: {}\n", error);
        return 1;
    }

    const Clock::time_point start = Clock::now();
    Clock::time_point lastDrawn = start - std::chrono::seconds(1);
    std::size_t callCount = 0;
    std::size_t failedCount = 0;
    bool writeFailed = false;
    // A recording whose row could not be made for lack of memory: the run stops without
    // replacing earlier results, as when a write fails.
    std::optional<std::string> outOfMemory;
    const auto drawProgress = [&](bool force) {
        const Clock::time_point now = Clock::now();
        if (!force && now - lastDrawn < std::chrono::milliseconds(100))
            return;
        lastDrawn = now;
        const double elapsed = std::chrono::duration<double>(now - start).count();
        std::string text = fmt::format("{}/{} files, {} calls, {} elapsed", written, total,
                                       callCount, formatDuration(elapsed));
        if (written > 0 && written < total) {
            const double remaining =
                elapsed / static_cast<double>(written) * static_cast<double>(total - written);
            text += fmt::format(", about {} remaining", formatDuration(remaining));
        }
        console.progress(std::move(text));
    };

    drawProgress(true);
    while (written < total && !writeFailed && !outOfMemory) {
        std::optional<FinishedRecording> result;
        {
            std::unique_lock lock(mutex);
            recordingFinished.wait_for(lock, std::chrono::milliseconds(250),
                                       [&] { return finished[written].has_value(); });
            if (finished[written]) {
                result = std::move(finished[written]);
                finished[written].reset();
            }
        }
        if (!result) {
            drawProgress(false);  // the clock goes on while a long recording is analysed
            continue;
        }
        const BatchRecording& recording = recordings[written];
        if (!options->quiet) {
            for (const std::string& line : result->diagnostics) {
                console.line(fmt::format("{}: {}", recording.displayName(), line));
            }
        }
        if (result->failed) {
            ++failedCount;
            console.line(fmt::format("noctivox-cli analyze: {}: {}", recording.displayName(),
                                     result->status));
        }
        callCount += result->calls;
        if (result->recordingsLine.empty()) {
            outOfMemory = recording.displayName();
        } else if (!output->append(result->callsLines, result->recordingsLine,
                                   result->parameterLines)) {
            writeFailed = true;
        }
        {
            std::lock_guard lock(mutex);
            ++written;
            if (writeFailed || outOfMemory)
                stopping = true;
        }
        workAvailable.notify_all();
        drawProgress(written == total);
    }
    for (std::thread& worker : workers) worker.join();
    console.finish();

    if (outOfMemory) {
        fmt::print(context.err,
                   "noctivox-cli analyze: {}: not enough memory for its results; the results of "
                   "earlier runs were left as they were\n",
                   *outOfMemory);
        return 1;
    }
    if (writeFailed || !output->commit()) {
        fmt::print(context.err,
                   "noctivox-cli analyze: {}; the results of earlier runs were left as they "
                   "were\n",
                   output->error());
        return 1;
    }
    if (!options->quiet) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (total == 0) {
            fmt::print(context.err, "noctivox-cli analyze: no recordings found in {}\n",
                       options->folder.string());
        }
        fmt::print(context.err, "{} recordings, {} calls in {}; results in {} ({}, {}, {})\n",
                   total, callCount, formatDuration(elapsed), options->out.string(), kCallsFileName,
                   kRecordingsFileName, kParametersFileName);
    }
    if (failedCount > 0) {
        fmt::print(context.err,
                   "noctivox-cli analyze: {} of {} recordings could not be read (listed above)\n",
                   failedCount, total);
        return 2;
    }
    return 0;
}

}  // namespace noctivox::cli
