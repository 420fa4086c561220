#include "batch/BatchAnalysis.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

#include "audio/FDSoundFileSpecs.h"
#include "catalogue/URLItem.h"
#include "audio/RecordingProblem.h"
#include "settings/Diagnostics.h"

namespace noctivox {

namespace {

namespace fs = std::filesystem;

thread_local std::vector<std::string>* tCapturedLines = nullptr;

void collect(const URLItemList& items, const std::string& folder,
             std::vector<BatchRecording>& recordings) {
    for (const std::shared_ptr<URLItem>& item : items) {
        const std::string name = item->url.filename().string();
        if (!item->isFolder) {
            recordings.push_back(BatchRecording{item->url, folder, name, std::nullopt});
            continue;
        }
        const std::string path = folder == "." ? name : folder + "/" + name;
        if (item->listingError) {
            recordings.push_back(
                BatchRecording{item->url, path, std::string(), item->listingError});
            continue;
        }
        if (const std::optional<URLItemList> children = sortedRecordings(*item)) {
            collect(*children, path, recordings);
        }
    }
}

void readRows(const BatchRecording& recording, const SettingsStore& settings,
              RecordingAnalysis& analysis) {
    if (recording.listingError) {
        // Its recordings are unknown, and so counted as unread: a survey that reached only part
        // of its folders is not complete.
        analysis.status = "the folder cannot be listed (" + *recording.listingError + ")";
        analysis.failed = true;
        return;
    }
    analysis.header = FDSoundFileSpecs::readHeader(recording.url);
    GuanoReading guano = readGuano(recording.url);
    if (!guano.error.empty())
        diagnosticLine(guano.error);
    analysis.guano = std::move(guano.metadata);
    analysis.timestamp =
        recordingTimestamp(recording.url, analysis.guano ? &*analysis.guano : nullptr);

    // A fresh node per recording: the node caches its calls, and a batch must not keep the calls
    // of every recording it has seen.
    URLItem node(recording.url, false);
    bool loadFailed = false;
    const CallSearch search = [driver = callFinderDriver(settings), &loadFailed](
                                  const fs::path& location, DetectionLevel level, double smooth) {
        CallSearchResult result = driver(location, level, smooth);
        loadFailed = result.loadFailed;
        return result;
    };

    std::error_code ec;
    const bool hasCallFile = fs::exists(node.callFileLocation(), ec);
    std::string parameterFileProblem;
    // Row by row into the compact store: the rows are never all held as maps.
    analysis.fileHeader.clear();
    analysis.rows.clear();
    const bool haveRows = node.forEachParameterRow(
        settings, search,
        [&](const std::vector<std::string>& names) {
            analysis.rows.clear();
            analysis.fileHeader = names;
        },
        [&](ParameterRow&& row) { analysis.rows.push_back(row); }, &parameterFileProblem);
    if (!haveRows) {
        analysis.rows.clear();
        analysis.fileHeader.clear();
    }
    if (!parameterFileProblem.empty()) {
        analysis.parameterFileProblem = "the parameter file " +
                                        node.parameterFileLocation().filename().string() +
                                        " cannot be used: " + parameterFileProblem;
    }
    // A parameter file always has a header line; without one the rows came from the calls.
    if (!analysis.fileHeader.empty()) {
        analysis.source = RowSource::ParameterFile;
    } else {
        analysis.source = hasCallFile ? RowSource::CallFile : RowSource::CallFinder;
    }
    if (analysis.source == RowSource::CallFinder && !loadFailed) {
        analysis.threshold = node.lastThreshold();
        analysis.bands = node.lastBands();
    }

    if (!haveRows) {
        if (analysis.source == RowSource::CallFile) {
            analysis.status = "the call file " + node.callFileLocation().filename().string() +
                              " is not a readable property list holding an array of calls";
            analysis.failed = true;
        } else if (loadFailed) {
            analysis.status = describeRecordingProblem(recording.url.string());
            analysis.failed = true;
        } else {
            analysis.status = kStatusNoCalls;
        }
        return;
    }
    if (analysis.rows.empty())
        analysis.status = kStatusNoCalls;
}

void classify(const SettingsStore& settings, const std::shared_ptr<const ModelSet>& models,
              RecordingAnalysis& analysis) {
    RecordingIdentification identification = identifyStoredRows(analysis.rows, settings, models);
    analysis.classic = std::move(identification.classic);
    analysis.modern = std::move(identification.modern);
    analysis.status = kStatusOk;
}

// An unusable parameter file is reported as an unreadable call file is, in the status and the
// exit status, once the fallback has given its rows (or none).
void reportParameterFile(RecordingAnalysis& analysis) {
    if (analysis.parameterFileProblem.empty() || analysis.failed || analysis.status.empty())
        return;
    analysis.status = analysis.parameterFileProblem;
    analysis.failed = true;
}

/// Runs `step` with the diagnostic lines of this thread collected in `analysis`; an unexpected
/// failure (memory, most likely) becomes the status, keeping what the analysis knew so far.
template <typename Step>
void guarded(RecordingAnalysis& analysis, Step step) {
    ThreadDiagnostics diagnostics(analysis.diagnostics);
    try {
        step();
    } catch (const std::exception& error) {
        // One recording that breaks the analysis must not end the batch.
        RecordingAnalysis failed;
        failed.header = std::move(analysis.header);
        failed.guano = std::move(analysis.guano);
        failed.timestamp = std::move(analysis.timestamp);
        failed.source = analysis.source;
        try {
            failed.status = dynamic_cast<const std::bad_alloc*>(&error) != nullptr
                                ? "the analysis failed: not enough memory"
                                : std::string("the analysis failed: ") + error.what();
        } catch (const std::bad_alloc&) {
            // Too little memory even for the longer text; this one needs none of its own.
            failed.status = "no memory";
        }
        failed.failed = true;
        failed.diagnostics = std::move(analysis.diagnostics);
        analysis = std::move(failed);
    }
}

}  // namespace

std::string BatchRecording::displayName() const {
    return folder == "." ? file : folder + "/" + file;
}

std::optional<std::vector<BatchRecording>> batchRecordings(const fs::path& folder) {
    URLItemList items;
    if (!scanFolder(folder, items))
        return std::nullopt;
    std::vector<BatchRecording> recordings;
    collect(items, ".", recordings);
    return recordings;
}

RecordingAnalysis readRecording(const BatchRecording& recording, const SettingsStore& settings) {
    RecordingAnalysis analysis;
    guarded(analysis, [&] {
        readRows(recording, settings, analysis);
        reportParameterFile(analysis);
    });
    return analysis;
}

bool classificationDue(const RecordingAnalysis& analysis) {
    return analysis.status.empty();
}

void classifyRecording(RecordingAnalysis& analysis, const SettingsStore& settings,
                       const std::shared_ptr<const ModelSet>& models) {
    if (classificationDue(analysis)) {
        guarded(analysis, [&] {
            classify(settings, models, analysis);
            reportParameterFile(analysis);
        });
    }
}

ThreadDiagnostics::ThreadDiagnostics(std::vector<std::string>& lines) : previous_(tCapturedLines) {
    tCapturedLines = &lines;
}

ThreadDiagnostics::~ThreadDiagnostics() {
    tCapturedLines = previous_;
}

bool ThreadDiagnostics::capture(std::string_view line) {
    if (tCapturedLines == nullptr)
        return false;
    tCapturedLines->emplace_back(line);
    return true;
}

void keepThreadDiagnostics() {
    static std::once_flag once;
    std::call_once(once, [] {
        setDiagnosticSink([](std::string_view line) {
            if (ThreadDiagnostics::capture(line))
                return;
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fputc('\n', stdout);
            std::fflush(stdout);
        });
    });
}

}  // namespace noctivox
