#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/AudioHeader.h"
#include "audio/GuanoMetadata.h"
#include "audio/RecordingTime.h"
#include "identification/RecordingIdentification.h"
#include "identification/VettingFile.h"
#include "measurements/ParameterRow.h"
#include "measurements/ParameterRowStore.h"
#include "settings/SettingsStore.h"

namespace noctivox {

/// One recording of a batch, in the order the sidebar lists it.
struct BatchRecording {
    std::filesystem::path url;
    /// The folder holding it, relative to the scanned folder with '/' between the names;
    /// "." for the scanned folder itself.
    std::string folder;
    /// Its file name; empty for a folder that could not be listed.
    std::string file;
    /// For a sub-folder that could not be listed (it stands in the batch where its recordings
    /// would have been, with `folder` its own path and no file): the system's reason.
    std::optional<std::string> listingError;

    /// "folder/file", or just the file name in the scanned folder itself: how messages name it
    /// ("folder/" for a folder that could not be listed).
    std::string displayName() const;
};

/// The recordings under `folder` as the sidebar lists them (same scan rules, each folder's
/// entries in name order, sub-folders depth first). Nothing when `folder` cannot be listed.
std::optional<std::vector<BatchRecording>> batchRecordings(const std::filesystem::path& folder);

/// Everything a batch reports about one recording.
struct RecordingAnalysis {
    /// The recording's header; absent when the file is not a recording the reader understands
    /// (its calls may still come from a call file or its rows from a parameter file).
    std::optional<audioHeader> header;
    /// The recorder's GUANO metadata, when the file has a readable "guan" chunk.
    std::optional<GuanoMetadata> guano;
    /// When it was recorded and where that came from; absent for a folder that cannot be
    /// listed (or a file that is gone).
    std::optional<RecordingTimestamp> timestamp;
    RowSource source = RowSource::CallFinder;
    /// The detection level (full scale) the call finder searched with: the sensitivity's table
    /// value, or the level derived from the recording for "Auto". Absent when the call finder
    /// did not run or the recording could not be loaded.
    std::optional<double> threshold;
    /// The bands "Auto" searched besides the whole recording, with their levels
    /// (describeSearchBands: "12-60:0.000244 35-90:0.000305 ..."); empty for a fixed level or
    /// when the call finder did not run.
    std::string bands;
    /// The parameter rows, one per call in call order (empty for a recording without calls or
    /// one that could not be read), held compactly: a recording may bring a hundred thousand.
    ParameterRowStore rows;
    /// The parameter file's column names when the rows came from one, else empty.
    std::vector<std::string> fileHeader;
    /// What each generation made of the rows (empty until classifyRecording ran, and for a
    /// recording without rows).
    GenerationIdentification classic;
    GenerationIdentification modern;
    /// Why the parameter file beside the recording could not be used, naming it (the rows then
    /// came from the call file or the call finder); empty when there is none or it was used.
    std::string parameterFileProblem;
    /// "ok", "no calls", or why the recording could not be read. A parameter file that could
    /// not be used replaces "ok" or "no calls" and counts as a failure, as an unreadable call
    /// file does, though the rows of the fallback are kept and classified.
    std::string status;
    /// True when the recording (or its call file) could not be read.
    bool failed = false;
    /// The diagnostic lines the analysis wrote, in order.
    std::vector<std::string> diagnostics;
    /// The user's word from the folder's vetting file: the recording's own row, and the manual
    /// identification of each call the file names, by call number (from 1). Empty where the
    /// file has none.
    std::optional<VettingEntry> vetting;
    std::map<std::size_t, std::string> callManualIds;
};

inline constexpr std::string_view kStatusOk = "ok";
inline constexpr std::string_view kStatusNoCalls = "no calls";

/// A recording is analysed as the recording view does, in two steps: readRecording gives its
/// parameter rows (parameter file, call file or call finder), classifyRecording adds the
/// classic and the 2024 pipeline with their tables. `settings` is only read (several threads
/// may share it as long as nobody writes to it); the models are those of `models`.
/// Neither step throws: an unexpected failure becomes the status text. The diagnostic lines
/// written on the calling thread meanwhile are collected in the analysis instead of reaching
/// the sink (see ThreadDiagnostics).

/// The first step, which needs no models: the header and the parameter rows, or the status
/// that ends the analysis there (unreadable, no calls). The recording's samples are let go
/// before it returns; what it gives holds only the rows.
RecordingAnalysis readRecording(const BatchRecording& recording, const SettingsStore& settings);

/// True while `analysis` has rows that classifyRecording has yet to classify (no status yet).
bool classificationDue(const RecordingAnalysis& analysis);

/// The second step: both generations over the rows, and the status. Does nothing when no
/// classification is due.
void classifyRecording(RecordingAnalysis& analysis, const SettingsStore& settings,
                       const std::shared_ptr<const ModelSet>& models);

/// While alive, diagnostic lines written on the constructing thread go to `lines`, provided the
/// diagnostic sink forwards them here (see `capture`). Scopes nest per thread.
class ThreadDiagnostics {
  public:
    explicit ThreadDiagnostics(std::vector<std::string>& lines);
    ~ThreadDiagnostics();
    ThreadDiagnostics(const ThreadDiagnostics&) = delete;
    ThreadDiagnostics& operator=(const ThreadDiagnostics&) = delete;

    /// For the diagnostic sink: keeps `line` when the calling thread has a scope open; false
    /// when it has none (the sink then shows the line itself).
    static bool capture(std::string_view line);

  private:
    std::vector<std::string>* previous_;
};

/// For a front end that shows each recording's lines itself (the window): installs, once, a
/// diagnostic sink that keeps the lines of a thread with a ThreadDiagnostics scope open and
/// writes every other line to standard output. Thread-safe.
void keepThreadDiagnostics();

}  // namespace noctivox
