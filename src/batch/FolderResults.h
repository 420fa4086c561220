#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "identification/BatchEngine.h"
#include "settings/SettingsStore.h"

namespace noctivox {

/// How writing a folder's results ended.
struct FolderResultsOutcome {
    /// calls.csv, recordings.csv and parameters.tsv (and their manifest) were replaced.
    bool written = false;
    /// The sink called the run off: nothing in the output folder was replaced.
    bool cancelled = false;
    /// Why nothing was written, in words for the user (empty when written or cancelled).
    std::string error;
    std::size_t recordings = 0;
    std::size_t calls = 0;
    /// Recordings that could not be read (they have their status rows in recordings.csv).
    std::size_t failed = 0;
};

/// What one recording had to say during a run, on the run's thread: its name as the tables
/// give it (relative to the folder) and one line (a diagnostic, or why it could not be read).
using RecordingNote = std::function<void(const std::string& recording, const std::string& line)>;

/// The results of every recording under `folder` written into `outputFolder` (made when
/// missing), as `noctivox-cli analyze FOLDER --out OUTPUT --sensitivity S --jobs J` writes them,
/// with the same engine, files, lock and checks: the three files are replaced together or not
/// at all, a result name that is a symbolic link, a device or a folder is refused, and a
/// second run into the same folder is refused while one is writing there. `settings` is only
/// read (from several threads; the sensitivity `sensitivity` is laid over it); `sink` is told
/// the models' problems and how far the run has come, and may call it off. Blocks until the
/// run ends: call it from a thread of its own. `note` (when given) is told each recording's
/// diagnostic lines and why a recording could not be read; they are kept from standard output
/// when the diagnostic sink forwards them to ThreadDiagnostics::capture.
FolderResultsOutcome writeFolderResults(const std::filesystem::path& folder,
                                        const std::filesystem::path& outputFolder,
                                        SettingsStore& settings, std::int64_t sensitivity,
                                        const std::filesystem::path& modelsDirectory, unsigned jobs,
                                        ProgressSink& sink, const RecordingNote& note = {});

}  // namespace noctivox
