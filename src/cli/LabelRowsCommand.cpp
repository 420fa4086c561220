// label-rows: a reference library (recordings and their labels, in the forms the field's tools
// write them) turned into the labelled parameter rows that tools/build-models trains on.

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "callfinder/CallFinderSensitivity.h"
#include "catalogue/ParameterFile.h"
#include "catalogue/URLItem.h"
#include "batch/BatchAnalysis.h"
#include "cli/CliArguments.h"
#include "cli/CliOutput.h"
#include "cli/Commands.h"
#include "batch/OutputFileCheck.h"
#include "identification/ReferenceLabels.h"
#include "identification/ScientificNames.h"
#include "settings/Diagnostics.h"
#include "settings/MemorySettingsStore.h"
#include "settings/SettingsKeys.h"

namespace noctivox::cli {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUsage =
    "Usage: noctivox-cli label-rows FOLDER --labels FILE|folders|guano [--label-column NAME]\n"
    "           --out ROWS.tsv [--sensitivity LIST] [--jobs N] [--quiet]\n";

// The options marked true are read with their value below; --quiet is only tested for being
// present.
constexpr std::array<OptionSpec, 6> kOptions{{
    {"--labels", true},
    {"--label-column", true},
    {"--out", true},
    {"--sensitivity", true},
    {"--jobs", true},
    {"--quiet", false},
}};

/// The labels of one recording of the library.
struct LabelledRecording {
    // This counts all entries of the batch, including those with an empty file that are skipped
    // when labels are gathered, so it can index the batch directly.
    std::size_t recording = 0;  ///< index into the batch
    std::vector<ReferenceAnnotation> annotations;
};

/// Where the recordings of the batch are found by the names label files give them.
class RecordingNames {
  public:
    // Files each recording under three keys, so that a label file may name it by its display name,
    // its file name or its file name without the extension. The maps hold indices, so the batch
    // passed to find must be the same one, in the same order.
    explicit RecordingNames(const std::vector<BatchRecording>& recordings) {
        for (std::size_t i = 0; i < recordings.size(); ++i) {
            // An entry without a file cannot be named by a label, and leaving it out keeps an
            // empty key from matching.
            if (recordings[i].file.empty())
                continue;
            paths_[recordings[i].displayName()].push_back(i);
            names_[recordings[i].file].push_back(i);
            // Only the last extension is cut off: "a.b.wav" is found as "a.b". The files "a.wav"
            // and "a.flac" share the stem "a", and a label that uses it is then turned down as
            // ambiguous.
            stems_[fs::path(recordings[i].file).stem().string()].push_back(i);
        }
    }

    /// The recording `annotation` names, or why there is none.
    std::optional<std::size_t> find(const ReferenceAnnotation& annotation,
                                    const std::vector<BatchRecording>& recordings,
                                    const fs::path& folder, std::string& error) const {
        // A path from the library's folder first, then a bare file name; a label file that names
        // its recording only by its own name is matched by the name without extension too.
        const std::vector<std::size_t>* found = nullptr;
        // Tries one map, and does nothing once an earlier map has matched. The order of the calls
        // below is therefore the order of preference, and hits from different maps are never
        // mixed.
        const auto look = [&annotation, &found](const auto& map) {
            if (found == nullptr) {
                const auto at = map.find(annotation.recording);
                if (at != map.end())
                    found = &at->second;
            }
        };
        if (annotation.recordingIsStem) {
            look(stems_);
        } else {
            look(paths_);
        }
        // The file name is the last resort for both kinds of annotation, so a label marked as a
        // stem can still match a full file name.
        look(names_);
        if (found == nullptr) {
            error = fmt::format("{}: no recording \"{}\" under {}", annotation.origin,
                                annotation.recording, folder.string());
            return std::nullopt;
        }
        // A name shared by several recordings is an error and not a guess, since a wrong choice
        // would put a label on the wrong calls. Two of the matches are shown, enough to prove the
        // clash.
        if (found->size() > 1) {
            error = fmt::format("{}: \"{}\" names several recordings under {} ({}, {}); give its "
                                "path from there",
                                annotation.origin, annotation.recording, folder.string(),
                                recordings[(*found)[0]].displayName(),
                                recordings[(*found)[1]].displayName());
            return std::nullopt;
        }
        return found->front();
    }

  private:
    // Each name keeps a list of recordings and not just one, which is how find can tell a unique
    // name from a shared one.
    std::map<std::string, std::vector<std::size_t>, std::less<>> paths_;
    std::map<std::string, std::vector<std::size_t>, std::less<>> names_;
    std::map<std::string, std::vector<std::size_t>, std::less<>> stems_;
};

/// A whole-recording annotation from a name (a folder's, the metadata's).
std::optional<ReferenceAnnotation> recordingLabel(std::string_view text, std::string origin,
                                                  std::string& error) {
    // Builds an annotation without times or frequencies: it is marked as covering the whole
    // recording. The text keeps the name as it was given, while the label holds the form that the
    // hierarchy uses. A name the hierarchy does not know gives no annotation, and the error lists
    // the accepted forms.
    ReferenceAnnotation annotation;
    annotation.wholeRecording = true;
    annotation.text = std::string(text);
    annotation.origin = std::move(origin);
    const std::string_view label = hierarchyLabelForName(text);
    if (label.empty()) {
        error = fmt::format("{}: unknown label \"{}\" (give a label of the hierarchy, a "
                            "scientific name, a six-letter code such as \"Pippip\", a genus with "
                            "\"sp.\" or \"noise\")",
                            annotation.origin, text);
        return std::nullopt;
    }
    annotation.label = std::string(label);
    return annotation;
}

/// The labelled recordings, in batch order, for the label sources given; `unlabelled` counts
/// the recordings no source labels.
std::optional<std::vector<LabelledRecording>> gatherLabels(
    const std::vector<std::string>& sources, std::string_view labelColumn,
    const std::vector<BatchRecording>& recordings, const fs::path& folder, std::size_t& unlabelled,
    std::string& error) {
    // One list per batch entry, under the same index. Every source adds to these lists, so a
    // recording can collect labels from several sources, and reading them out by index at the end
    // restores batch order whatever order the sources came in.
    std::vector<std::vector<ReferenceAnnotation>> byRecording(recordings.size());
    const RecordingNames names(recordings);
    for (const std::string& source : sources) {
        // The two words are tested before the file system is asked, so a directory that is itself
        // called "folders" has to be given as "./folders".
        if (source == "folders" || source == "guano") {
            for (std::size_t i = 0; i < recordings.size(); ++i) {
                const BatchRecording& recording = recordings[i];
                if (recording.file.empty())
                    continue;
                std::optional<ReferenceAnnotation> annotation;
                if (source == "folders") {
                    // A recording directly in the library's folder has no species folder above it.
                    // It gets no label from this source, but another source may still label it.
                    if (recording.folder == ".")
                        continue;
                    // The library's first level names the species: FOLDER/Myotis daubentonii/...
                    const std::string top = recording.folder.substr(0, recording.folder.find('/'));
                    // For the folder "Myotis daubentonii/2019" the name looked up is "Myotis
                    // daubentonii". Without a slash the search gives npos and the whole folder
                    // name is used.
                    annotation = recordingLabel(
                        top, fmt::format("{} (folder name)", (folder / top).string()), error);
                } else {
                    const GuanoReading guano = readGuano(recording.url);
                    const std::string* value =
                        guano.metadata ? guano.metadata->value("Species Manual ID") : nullptr;
                    // A recording without metadata or with an empty field is passed over as
                    // unlabelled. A field that is filled but not understood is an error, and ends
                    // the gathering below.
                    if (value == nullptr || value->empty())
                        continue;
                    annotation = recordingLabel(
                        *value,
                        fmt::format("{} (GUANO \"Species Manual ID\")", recording.displayName()),
                        error);
                }
                if (!annotation)
                    return std::nullopt;
                byRecording[i].push_back(std::move(*annotation));
            }
            continue;
        }
        std::vector<fs::path> files;
        std::error_code ec;
        if (fs::is_directory(source, ec)) {
            // A folder of Raven tables: every "*.selections.txt" under it.
            for (fs::recursive_directory_iterator it(source, ec), end; !ec && it != end;
                 it.increment(ec)) {
                if (it->is_regular_file(ec) && it->path().filename().string().ends_with(
                                                   ".selections.txt"))
                    files.push_back(it->path());
            }
            // The directory walk has no fixed order. Sorting makes the annotations of a recording,
            // and the first error reported, come in the same order on every run.
            std::sort(files.begin(), files.end());
        } else if (!fs::exists(source, ec)) {
            error = fmt::format("--labels {}: no such file (give a label file, \"folders\" or "
                                "\"guano\")",
                                source);
            return std::nullopt;
        } else {
            files.emplace_back(source);
        }
        for (const fs::path& file : files) {
            LabelFileReading reading = readLabelFile(file, labelColumn);
            if (!reading.error.empty()) {
                error = reading.error;
                return std::nullopt;
            }
            for (ReferenceAnnotation& annotation : reading.annotations) {
                // A label that matches no recording, or more than one, stops the whole command.
                // This happens before any recording is analysed, so a faulty label file costs
                // little time.
                const std::optional<std::size_t> index =
                    names.find(annotation, recordings, folder, error);
                if (!index)
                    return std::nullopt;
                byRecording[*index].push_back(std::move(annotation));
            }
        }
    }
    std::vector<LabelledRecording> labelled;
    unlabelled = 0;
    for (std::size_t i = 0; i < recordings.size(); ++i) {
        if (recordings[i].file.empty())
            continue;
        // A recording that no source labels is counted for the closing summary and gets no job, so
        // it is never analysed.
        if (byRecording[i].empty()) {
            ++unlabelled;
            continue;
        }
        // The display name is written unquoted into two columns of the table, Recording and Pass.
        // A tab would add a column and a line break would split the row, so such a name is refused
        // before the analysis starts.
        if (recordings[i].displayName().find_first_of("\t\n\r") != std::string::npos) {
            error = fmt::format("{}: a tab or line break in the name cannot stand in a table",
                                escapedName(recordings[i].displayName()));
            return std::nullopt;
        }
        labelled.push_back(LabelledRecording{i, std::move(byRecording[i])});
    }
    return labelled;
}

/// One recording analysed at one sensitivity.
struct Job {
    // This indexes the list from gatherLabels, not the batch. The batch entry is reached in a
    // second step, through the recording index stored there.
    std::size_t labelled = 0;  ///< index into the labelled recordings
    std::int64_t sensitivity = 1;
};

/// What one job gave.
struct JobResult {
    // Rows and leaves run in parallel: the label of rows[k] is leaves[k], so the two must be added
    // to together. Both stay empty when the analysis failed.
    std::vector<ParameterRow> rows;
    std::vector<std::string> leaves;
    std::size_t dropped = 0;
    bool failed = false;
    std::string status;
    std::vector<std::string> diagnostics;
};

float valueOr(const ParameterRow& row, std::string_view key, float fallback) {
    const auto at = row.find(key);
    return at != row.end() ? at->second : fallback;
}

/// Labels the rows of `analysis` from the recording's annotations.
void labelRows(RecordingAnalysis& analysis, const LabelledRecording& labels, JobResult& result) {
    // The pointers refer into the caller's labels and keep their order, so the index that
    // bestAnnotation returns fits this list.
    std::vector<const ReferenceAnnotation*> annotations;
    for (const ReferenceAnnotation& annotation : labels.annotations)
        annotations.push_back(&annotation);
    // A missing header or a factor that is zero or negative falls back to 1, which leaves the
    // times unscaled.
    const double timeExpansion =
        analysis.header && analysis.header->timeExpansion > 0
            ? static_cast<double>(analysis.header->timeExpansion)
            : 1.0;
    for (std::size_t index = 0; index < analysis.rows.size(); ++index) {
        ParameterRow row = analysis.rows.row(index);
        DetectedSpan span;
        // The span comes from four row values, with 0 for a missing one. A row with Start 120, Dur
        // 5, Sfreq 80 and Efreq 45 gives the times 120 to 125 and the frequencies 45 to 80.
        span.startMs = valueOr(row, "Start", 0.0f);
        span.endMs = span.startMs + valueOr(row, "Dur", 0.0f);
        const float start = valueOr(row, "Sfreq", 0.0f);
        const float end = valueOr(row, "Efreq", 0.0f);
        // A call can sweep downwards or upwards, so the start frequency may be the higher or the
        // lower one. Sorting the pair keeps lowKHz at or below highKHz.
        span.lowKHz = std::min(start, end);
        span.highKHz = std::max(start, end);
        const std::optional<std::size_t> best = bestAnnotation(annotations, span, timeExpansion);
        if (!best) {
            // A detection that fits no annotation is left out of the rows altogether and not given
            // a default label. The count goes into the closing summary.
            ++result.dropped;
            continue;
        }
        result.leaves.push_back(annotations[*best]->label);
        result.rows.push_back(std::move(row));
    }
}

std::string formatElapsed(double seconds) {
    // Rounds to the nearest second before splitting, so the seconds never show as 60: 59.6 becomes
    // 60 and prints as 1:00, and 125.2 prints as 2:05.
    const auto whole = static_cast<long long>(seconds + 0.5);
    return fmt::format("{}:{:02}", whole / 60, whole % 60);
}

/// Writes `text` to `path` whole or not at all.
bool writeWhole(const fs::path& path, const std::string& text, std::string& error) {
    // The temporary file stands beside the target because a rename cannot cross file systems. The
    // process id keeps two runs that write the same target from sharing it.
    const fs::path temporary = path.string() + fmt::format(".tmp-{}", ::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        // Flushing before the test brings out errors that buffered output would otherwise hide,
        // such as a full disk. The inner block then closes the stream before the file is renamed.
        out.flush();
        if (!out) {
            error = fmt::format("cannot write {}", path.string());
            std::error_code ignored;
            fs::remove(temporary, ignored);
            return false;
        }
    }
    std::error_code ec;
    // The rename replaces an existing target in one step, so a reader finds either the old table
    // or the complete new one.
    fs::rename(temporary, path, ec);
    if (ec) {
        // The message is built before the clean-up, because remove writes its own outcome into the
        // same ec.
        error = fmt::format("cannot write {}: {}", path.string(), ec.message());
        fs::remove(temporary, ec);
        return false;
    }
    return true;
}

}  // namespace

int runLabelRows(CommandContext& context) {
    // Two ways to end with 1: this one is for bad arguments and repeats the usage, while stop is
    // for trouble with the data or the output and tells the user that no table was written.
    const auto fail = [&](const std::string& message) {
        fmt::print(context.err, "noctivox-cli label-rows: {}\n{}", message, kUsage);
        return 1;
    };
    const auto stop = [&](const std::string& message) {
        fmt::print(context.err, "noctivox-cli label-rows: {}; nothing was written\n", message);
        return 1;
    };
    std::string error;
    const auto parsed = parseArguments(context.args, kOptions, error);
    if (!parsed)
        return fail(error);
    if (parsed->positional.size() != 1)
        return fail(parsed->positional.empty() ? "FOLDER is missing" : "give one FOLDER only");
    const fs::path folder = parsed->positional.front();
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return fail(fmt::format("{}: no such folder", folder.string()));
    const std::vector<std::string> sources = parsed->values("--labels");
    const std::optional<std::string> out = parsed->value("--out");
    if (sources.empty() || !out || out->empty())
        return fail("--labels and --out are required");
    // The output path is tested before the analysis, which can take long, so an unusable target is
    // reported at once and not after all the work.
    if (const std::optional<std::string> problem = outputFileProblem(*out))
        return fail(fmt::format("--out {}: cannot replace ({})", *out, *problem));

    std::vector<std::int64_t> sensitivities;
    if (const auto list = parsed->value("--sensitivity")) {
        std::size_t from = 0;
        for (;;) {
            const std::size_t comma = list->find(',', from);
            // After the last comma the search gives npos, and the oversized length makes substr
            // take the rest of the text. The list "0,2" gives the items "0" and "2".
            const std::string item = list->substr(from, comma - from);
            const std::optional<CallFinderSensitivity> parsedValue = parseSensitivity(item);
            if (!parsedValue)
                return fail(fmt::format(
                    "--sensitivity takes 0, 1, 2 or auto (3), or several separated by commas, "
                    "not \"{}\"",
                    item));
            const std::int64_t value = storedValue(*parsedValue);
            // A value given twice is kept once, since a repeat would analyse every recording again
            // and double its rows: "1,2,1" leaves 1 and 2. The order of first mention is kept and
            // decides the order of the passes.
            if (std::find(sensitivities.begin(), sensitivities.end(), value) ==
                sensitivities.end())
                sensitivities.push_back(value);
            if (comma == std::string::npos)
                break;
            from = comma + 1;
        }
    } else {
        sensitivities.push_back(callFinderSensitivity(context.settings));
    }
    // The library may return 0 when it cannot tell the number of processors, so at least one job
    // is assumed.
    unsigned jobs = std::max(1U, std::thread::hardware_concurrency());
    if (const auto given = parsed->value("--jobs")) {
        const std::optional<std::int64_t> value = parseInteger(*given);
        if (!value || *value < 1 || *value > 4096)
            return fail(
                fmt::format("--jobs must be a whole number from 1 to 4096, not \"{}\"", *given));
        jobs = static_cast<unsigned>(*value);
    }
    const bool quiet = parsed->has("--quiet");

    const std::optional<std::vector<BatchRecording>> scanned = batchRecordings(folder);
    if (!scanned)
        return stop(fmt::format("{}: the folder cannot be listed", folder.string()));
    const std::vector<BatchRecording>& recordings = *scanned;
    std::size_t unlabelled = 0;
    const std::optional<std::vector<LabelledRecording>> labelled =
        gatherLabels(sources, parsed->value("--label-column").value_or(std::string()), recordings,
                     folder, unlabelled, error);
    if (!labelled)
        return stop(error);

    // One settings layer per sensitivity, made before any worker reads them.
    std::vector<MemorySettingsStore> values(sensitivities.size());
    std::vector<std::unique_ptr<LayeredSettingsStore>> settings;
    for (std::size_t s = 0; s < sensitivities.size(); ++s) {
        values[s].setValue(keys::kCallFinderSensitivity, sensitivities[s]);
        settings.push_back(std::make_unique<LayeredSettingsStore>(values[s], context.settings));
    }
    // Recordings run in the outer loop and sensitivities in the inner one. With sensitivities 1
    // and 2, jobs 0 and 1 are the two passes of the first recording and job 2 starts the second.
    // This is also the order of the rows written.
    std::vector<Job> work;
    for (std::size_t r = 0; r < labelled->size(); ++r) {
        for (const std::int64_t sensitivity : sensitivities) work.push_back(Job{r, sensitivity});
    }

    // Lines the call finder writes while a recording is analysed stay with that recording.
    std::mutex console;
    // A line that the thread's own capture takes is printed later with its recording. Other lines
    // go straight to the error stream, under the mutex so that they do not run into the progress
    // line. The sink refers to local variables and has to be replaced before this function
    // returns.
    setDiagnosticSink([&console, &context, quiet](std::string_view line) {
        if (ThreadDiagnostics::capture(line) || quiet)
            return;
        std::lock_guard lock(console);
        fmt::print(context.err, "{}\n", line);
    });
    // Created at full size before the threads start. Each worker writes only to the element of the
    // job it took, so the results need no lock.
    std::vector<JobResult> results(work.size());
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    const auto worker = [&] {
        // The atomic increment hands each index to exactly one worker. A worker leaves its loop
        // when the index it draws is past the end, so quick jobs do not leave a thread idle while
        // others wait.
        for (std::size_t i = next++; i < work.size(); i = next++) {
            const LabelledRecording& labels = (*labelled)[work[i].labelled];
            const std::size_t s = static_cast<std::size_t>(
                std::find(sensitivities.begin(), sensitivities.end(), work[i].sensitivity) -
                sensitivities.begin());
            RecordingAnalysis analysis = readRecording(recordings[labels.recording], *settings[s]);
            JobResult& result = results[i];
            result.failed = analysis.failed;
            result.status = analysis.status;
            result.diagnostics = std::move(analysis.diagnostics);
            if (!analysis.failed)
                labelRows(analysis, labels, result);
            // Counted for failed analyses too, since the progress loop waits until this number
            // reaches the number of jobs.
            ++done;
        }
    };
    // The progress line uses carriage returns and escape codes, which would only clutter a log
    // file, so it is shown on a terminal only.
    const bool showProgress = !quiet && ::isatty(::fileno(context.err)) != 0;
    const auto started = std::chrono::steady_clock::now();
    {
        // The threads join when this block ends, and that is what makes it valid to read the
        // results after it. Without a progress line the block does nothing but start them and
        // wait.
        std::vector<std::jthread> threads;
        // There are never more threads than jobs: with 3 jobs and 8 allowed, 3 are started. An
        // empty job list still starts one thread, which finds nothing and ends.
        const std::size_t count = std::min<std::size_t>(jobs, std::max<std::size_t>(work.size(), 1));
        for (std::size_t t = 0; t < count; ++t) threads.emplace_back(worker);
        while (showProgress && done < work.size()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const double elapsed =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            std::lock_guard lock(console);
            fmt::print(context.err, "\r{}/{} recordings, {} elapsed\x1b[K", done.load(),
                       work.size(), formatElapsed(elapsed));
            std::fflush(context.err);
        }
    }
    if (showProgress) {
        fmt::print(context.err, "\r\x1b[K");
        std::fflush(context.err);
    }
    {
        std::FILE* err = context.err;
        // Replaces the sink that refers to the local mutex. This one copies the stream pointer, so
        // it does not depend on this function's variables, and no worker is left that could call
        // it at the same time.
        setDiagnosticSink([err](std::string_view line) { fmt::print(err, "{}\n", line); });
    }

    std::vector<ParameterRow> rows;
    std::vector<std::string> prefixes;
    std::size_t dropped = 0;
    std::size_t failed = 0;
    // Results are collected in job order, not in the order the threads finished, so the table does
    // not depend on the number of jobs or on timing.
    for (std::size_t i = 0; i < work.size(); ++i) {
        JobResult& result = results[i];
        const BatchRecording& recording = recordings[(*labelled)[work[i].labelled].recording];
        if (!quiet) {
            for (const std::string& line : result.diagnostics)
                fmt::print(context.err, "{}: {}\n", recording.displayName(), line);
        }
        if (result.failed) {
            ++failed;
            // Printed even with --quiet, because the rows of this analysis will be missing from
            // the table.
            fmt::print(context.err, "noctivox-cli label-rows: {}: {}\n", recording.displayName(),
                       result.status);
            continue;
        }
        dropped += result.dropped;
        // Names one recording at one sensitivity, for example "a/b.wav@1", so rows of the same
        // recording from different sensitivities can be told apart by a single column.
        const std::string pass =
            fmt::format("{}@{}", recording.displayName(), work[i].sensitivity);
        for (std::size_t k = 0; k < result.rows.size(); ++k) {
            // One prefix is added for each row, in step with rows, and ends in a tab so that the
            // parameter columns can follow directly. The row is moved out, so the result must not
            // be read for it again.
            prefixes.push_back(fmt::format("{}\t{}\t{}\t{}\t", result.leaves[k],
                                           recording.displayName(), work[i].sensitivity, pass));
            rows.push_back(std::move(result.rows[k]));
        }
    }

    // The columns are worked out from all the rows together, which is why nothing can be formatted
    // before every result is in.
    const std::string table =
        formatParameterFile(rows, parameterFileColumns(rows, {}), &formatFloat);
    std::string text;
    text.reserve(table.size() + 64 * rows.size() + 64);
    std::size_t line = 0;
    for (std::size_t from = 0; from < table.size();) {
        const std::size_t end = table.find('\n', from);
        text += line == 0 ? std::string("Leaf\tRecording\tSensitivity\tPass\t") : prefixes[line - 1];
        text.append(table, from, end - from + 1);
        from = end + 1;
        ++line;
    }
    if (!writeWhole(*out, text, error))
        return stop(error);
    if (!quiet) {
        fmt::print(context.err,
                   "{} labelled recordings ({} without a label), {} calls labelled, {} "
                   "detections outside every annotation dropped; rows in {}\n",
                   labelled->size(), unlabelled, rows.size(), dropped, *out);
    }
    if (failed > 0) {
        fmt::print(context.err,
                   "noctivox-cli label-rows: {} of {} analyses could not read their recording "
                   "(listed above)\n",
                   failed, work.size());
        // A separate value for a partial result: the table has been written, but it lacks the rows
        // of the failed analyses. Callers can tell this from 1, where no table was written.
        return 2;
    }
    return 0;
}

}  // namespace noctivox::cli
