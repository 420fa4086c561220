#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "callfinder/CallFinderSensitivity.h"
#include "catalogue/URLItem.h"
#include "batch/BatchAnalysis.h"
#include "batch/BatchOutputFiles.h"
#include "batch/BatchTables.h"
#include "batch/ResultsJob.h"
#include "cli/CliArguments.h"
#include "cli/CliOutput.h"
#include "cli/Commands.h"
#include "cli/ShardManifest.h"
#include "identification/BatchEngine.h"
#include "identification/ModelsDirectory.h"
#include "batch/FolderVetting.h"
#include "identification/VettingFile.h"
#include "settings/Diagnostics.h"
#include "settings/MemorySettingsStore.h"
#include "settings/SettingsKeys.h"

namespace noctivox::cli {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kUsage =
    "Usage: noctivox-cli analyze FOLDER [--out DIR] [--jobs N] [--sensitivity 0|1|2|auto] "
    "[--models DIR] [--shard K/N] [--quiet]\n";

constexpr std::array<OptionSpec, 6> kOptions{{
    {"--out", true},
    {"--jobs", true},
    {"--sensitivity", true},
    {"--models", true},
    {"--shard", true},
    {"--quiet", false},
}};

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

struct Options {
    fs::path folder;
    fs::path out = ".";
    unsigned jobs = 1;
    std::int64_t sensitivity = keys::kCallFinderSensitivityDefault;
    std::optional<fs::path> models;
    std::optional<ShardSpec> shard;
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
        const std::optional<CallFinderSensitivity> value = parseSensitivity(*sensitivity);
        if (!value)
            return fail(
                fmt::format("--sensitivity must be 0, 1, 2 or auto (3), not \"{}\"", *sensitivity));
        options.sensitivity = storedValue(*value);
    }
    if (const auto models = parsed->value("--models")) {
        if (!fs::is_directory(*models, ec))
            return fail(fmt::format("--models {}: no such folder", *models));
        options.models = fs::path(*models);
    }
    if (const auto shard = parsed->value("--shard")) {
        options.shard = parseShardSpec(*shard);
        if (!options.shard)
            return fail(fmt::format(
                "--shard must be K/N with N from 1 to 1000000 and K from 0 to N-1, not \"{}\"",
                *shard));
    }
    options.quiet = parsed->has("--quiet");
    return options;
}

/// The batch's lines on standard error: the engine's messages with the tool's name, and on a
/// terminal the progress line.
class ConsoleProgress : public ProgressSink {
  public:
    explicit ConsoleProgress(Console& console) : console_(console) {}

    void message(std::string_view line) override {
        console_.line(fmt::format("noctivox-cli analyze: {}", line));
    }

    void progress(const BatchProgress& progress) override {
        const Clock::time_point now = Clock::now();
        // Drawn at the start and at the end, and in between at most ten times a second.
        const bool force = !started_ || progress.done == progress.total;
        if (!started_) {
            start_ = now;
            started_ = true;
        }
        if (!force && now - lastDrawn_ < std::chrono::milliseconds(100))
            return;
        lastDrawn_ = now;
        const double elapsed = std::chrono::duration<double>(now - start_).count();
        std::string text = fmt::format("{}/{} files, {} calls, {} elapsed", progress.done,
                                       progress.total, progress.calls, formatDuration(elapsed));
        if (progress.done > 0 && progress.done < progress.total) {
            const double remaining = elapsed / static_cast<double>(progress.done) *
                                     static_cast<double>(progress.total - progress.done);
            text += fmt::format(", about {} remaining", formatDuration(remaining));
        }
        console_.progress(std::move(text));
    }

    /// When the batch started writing.
    Clock::time_point start() const { return start_; }

  private:
    Console& console_;
    bool started_ = false;
    Clock::time_point start_;
    Clock::time_point lastDrawn_;
};

/// The folder's results as the core writes them, with every recording's lines on the console
/// and what a shard manifest needs noted.
class AnalyzeJob : public ResultsJob {
  public:
    /// `shardEntries`, when given, receives what every recording wrote, for the shard manifest.
    AnalyzeJob(const std::vector<BatchRecording>& recordings, const FolderVetting& vetting,
               const SettingsStore& settings, const ModelCheck& models, const Options& options,
               Console& console,
               std::vector<ShardEntry>* shardEntries = nullptr)
        : ResultsJob(recordings, settings, models, options.out, &vetting),
          shardEntries_(shardEntries),
          options_(options),
          console_(console) {}

  protected:
    void report(std::size_t index, const FinishedRecording& result) override {
        const BatchRecording& recording = recordings()[index];
        if (!options_.quiet) {
            for (const std::string& line : result.diagnostics) {
                console_.line(fmt::format("{}: {}", recording.displayName(), line));
            }
        }
        if (result.failed) {
            console_.line(fmt::format("noctivox-cli analyze: {}: {}", recording.displayName(),
                                      result.status));
        }
    }

    void written(std::size_t index, const FinishedRecording& result) override {
        if (shardEntries_ == nullptr)
            return;
        ShardEntry& entry = (*shardEntries_)[index];
        entry.callsBytes = result.callsBytes;
        entry.recordingsBytes = result.recordingsLine.size();
        entry.parameterRows = result.parameterRows;
        entry.extraColumns = result.extraColumns;
        entry.failed = result.failed;
    }

  private:
    std::vector<ShardEntry>* shardEntries_;
    const Options& options_;
    Console& console_;
};

}  // namespace

int runAnalyze(CommandContext& context) {
    const std::optional<Options> options = parseOptions(context);
    if (!options)
        return 1;

    // The user's own identifications go into the tables beside the models'; a damaged file
    // stops the run rather than leave them out unseen.
    std::string vettingError;
    std::optional<std::vector<VettingEntry>> vettingRows =
        readVettingFile(options->folder, vettingError);
    if (!vettingRows) {
        fmt::print(context.err,
                   "noctivox-cli analyze: {} (mend the file or move it out of the folder)\n",
                   vettingError);
        return 1;
    }
    const FolderVetting vetting(std::move(*vettingRows));

    Console console(context.err, !options->quiet && ::isatty(::fileno(context.err)) != 0);
    ConsoleProgress progress(console);
    prepareForBatch();
    const fs::path modelsDirectory =
        findModelsDirectory(options->models, modelsDirectorySetting(context.settings));
    // Parsing the models takes a noticeable part of a second: the workers read recordings and
    // find their calls meanwhile, and classify them once the models are there. Problems with the
    // models are still reported before anything else, and without usable ones the run stops
    // before it writes anything.
    const ModelCheck models(modelsDirectory, progress);
    // The shard records the models as they were when the run began, not as they may be after.
    std::string modelsError;
    const std::optional<std::string> modelsDigest =
        options->shard ? modelSetDigest(modelsDirectory, modelsError) : std::nullopt;
    if (options->shard && !modelsDigest) {
        fmt::print(context.err, "noctivox-cli analyze: {}\n", modelsError);
        return 1;
    }
    const auto noUsableModels = [&] {
        console.line(fmt::format(
            "noctivox-cli analyze: no usable genus/group models in {} (give the folder of the "
            "model files with --models DIR)",
            modelsDirectory.string()));
        return 1;
    };

    const std::optional<std::vector<BatchRecording>> scanned = batchRecordings(options->folder);
    if (!scanned) {
        if (!models.usable())
            return noUsableModels();
        fmt::print(context.err, "noctivox-cli analyze: {}: the folder cannot be listed\n",
                   options->folder.string());
        return 1;
    }
    // A shard analyses its share of the folder's recordings, in the folder's order, and notes
    // where each stands in the whole so that merge can put the rows back in that order.
    std::vector<BatchRecording> share;
    std::vector<ShardEntry> shardEntries;
    if (options->shard) {
        for (std::size_t position = 0; position < scanned->size(); ++position) {
            const BatchRecording& recording = (*scanned)[position];
            if (shardOf(recording, options->shard->count) != options->shard->index)
                continue;
            share.push_back(recording);
            ShardEntry entry;
            entry.position = position;
            entry.name = escapedName(recording.displayName());
            shardEntries.push_back(std::move(entry));
        }
    }
    const std::vector<BatchRecording>& recordings = options->shard ? share : *scanned;

    // The workers only read the settings. The sensitivity is laid over the user's store here,
    // before they start, so that nothing is written to a store while they read it.
    MemorySettingsStore runValues;
    runValues.setValue(keys::kCallFinderSensitivity, options->sensitivity);
    const LayeredSettingsStore settings(runValues, context.settings);

    const DiagnosticRouting routing(console, context.err, options->quiet);

    AnalyzeJob job(recordings, vetting, settings, models, *options, console,
                   options->shard ? &shardEntries : nullptr);
    const BatchOutcome outcome = runBatch(job, options->jobs, models, progress);
    const std::size_t total = recordings.size();
    switch (outcome) {
        case BatchOutcome::NoUsableModels:
            return noUsableModels();
        case BatchOutcome::NoWorkers:
            fmt::print(context.err, "noctivox-cli analyze: cannot start a worker thread\n");
            return 1;
        case BatchOutcome::Stopped:
            if (!job.output()) {
                fmt::print(context.err, "noctivox-cli analyze: {}\n", job.openError());
                return 1;
            }
            break;
        case BatchOutcome::Complete:
        case BatchOutcome::Cancelled:
            break;
    }
    console.finish();

    if (job.outOfMemory()) {
        fmt::print(context.err,
                   "noctivox-cli analyze: {}: not enough memory for its results; the results of "
                   "earlier runs were left as they were\n",
                   *job.outOfMemory());
        return 1;
    }
    if (job.writeFailed() || outcome != BatchOutcome::Complete || !job.output()->commit()) {
        fmt::print(context.err,
                   "noctivox-cli analyze: {}; the results of earlier runs were left as they "
                   "were\n",
                   job.output()->error());
        return 1;
    }
    if (options->shard) {
        ShardManifest manifest;
        manifest.shard = *options->shard;
        manifest.version = std::string(toolVersion());
        std::string error;
        const std::optional<std::string> results =
            sha256OfFile(options->out / std::string(kManifestFileName));
        manifest.models = *modelsDigest;
        manifest.settings = resultSettings(settings, options->sensitivity);
        manifest.vetting = vettingDigest(vetting.entries());
        manifest.folderRecordings = scanned->size();
        manifest.listing = listingDigest(*scanned);
        manifest.results = results.value_or("");
        manifest.recordings = std::move(shardEntries);
        if (!results)
            error = fmt::format("{}: cannot be read back", kManifestFileName);
        // Written while the folder is still locked. Until it is, an older shard.json no longer
        // matches results.sha256, and merge refuses the folder instead of mixing two runs.
        if (!results || !writeShardManifest(options->out, manifest, error)) {
            fmt::print(context.err,
                       "noctivox-cli analyze: the results are written, but not their {} ({}); "
                       "run the shard again\n",
                       kShardFileName, error);
            return 1;
        }
    }
    if (!options->quiet) {
        const double elapsed =
            std::chrono::duration<double>(Clock::now() - progress.start()).count();
        if (total == 0) {
            fmt::print(context.err, "noctivox-cli analyze: no recordings found in {}\n",
                       options->folder.string());
        }
        fmt::print(context.err, "{} recordings, {} calls in {}; results in {} ({}, {}, {})\n",
                   total, job.callCount(), formatDuration(elapsed), options->out.string(),
                   kCallsFileName, kRecordingsFileName, kParametersFileName);
    }
    if (job.failedCount() > 0) {
        fmt::print(context.err,
                   "noctivox-cli analyze: {} of {} recordings could not be read (listed above)\n",
                   job.failedCount(), total);
        return 2;
    }
    return 0;
}

}  // namespace noctivox::cli
