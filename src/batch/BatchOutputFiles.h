#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "batch/BatchTables.h"
#include "batch/SpillFile.h"

namespace noctivox {

inline constexpr std::string_view kCallsFileName = "calls.csv";
inline constexpr std::string_view kRecordingsFileName = "recordings.csv";
inline constexpr std::string_view kParametersFileName = "parameters.tsv";
/// The manifest of the three results, in the format of `sha256sum`: one line per file, its
/// SHA-256 in hexadecimal, two spaces and its name. Written last; while it is missing, or where
/// it does not match, the three files are not one run's complete results.
inline constexpr std::string_view kManifestFileName = "results.sha256";
/// Beside the results of `analyze --shard`: which share of the folder they hold and what made
/// them (see ShardManifest.h). Written after the manifest.
inline constexpr std::string_view kShardFileName = "shard.json";
/// The unnamed file in which a run sets aside the lines of recordings that wait for their turn
/// (see SpillFile) takes this name for a moment where the file system cannot make one unnamed.
inline constexpr std::string_view kSpillFileName = "results.spill";
/// The lock file that keeps a second run from writing into the same output folder.
inline constexpr std::string_view kLockFileName = ".noctivox-analyze.lock";

/// The SHA-256 of the file at `path` in lower-case hexadecimal; nothing when it cannot be read.
std::optional<std::string> sha256OfFile(const std::filesystem::path& path);

/// The three result files of a batch. They are written under hidden temporary names in the
/// output folder and renamed into place only by `commit`, so that a run that fails or is
/// interrupted leaves the results of the previous run as they were. The temporary files are
/// removed when the object goes without a commit, and also when the process is ended by
/// SIGINT, SIGTERM or SIGHUP meanwhile; those of a run that was killed outright are removed by
/// the next run into the folder.
///
/// The three renames are separate steps, so the set is vouched for by the manifest: the old one
/// is removed before the first rename and the new one takes its place after the last, and a run
/// ended in between leaves no manifest. The output folder is locked (flock on kLockFileName)
/// from `open` until the object goes, so that two runs cannot mix their files.
///
/// Not thread-safe: one writer at a time (threads that take turns order their calls themselves).
/// Rows are appended in the order they are to appear.
class BatchOutputFiles {
  public:
    /// Creates `directory` when it is missing, locks it, removes what killed runs left there and
    /// opens the temporary files, with the header lines of calls.csv and recordings.csv
    /// written. Nothing, with the reason in `error`, when that fails (also when another run
    /// holds the folder).
    static std::unique_ptr<BatchOutputFiles> open(const std::filesystem::path& directory,
                                                  std::string& error);

    ~BatchOutputFiles();
    BatchOutputFiles(const BatchOutputFiles&) = delete;
    BatchOutputFiles& operator=(const BatchOutputFiles&) = delete;

    /// Appends one recording's lines to the three files. False (see `error`) once a write
    /// failed; nothing more is written then.
    bool append(std::string_view callsLines, std::string_view recordingsLine,
                const ParameterLines& parameters);

    /// The same in pieces, for a recording too large to hold its lines at once: `beginRecording`
    /// with its number of parameter rows and its columns beyond the parameter table, then its
    /// lines in any number of `writeLines` (each part in order, every piece whole lines), then
    /// `endRecording` with its line of recordings.csv. False (see `error`) once a write failed.
    enum class Part { Calls, ParameterRows, ExtraValues };
    bool beginRecording(std::size_t parameterRows, const std::vector<std::string>& extraColumns);
    bool writeLines(Part part, std::string_view lines);
    bool endRecording(std::string_view recordingsLine);

    /// Makes `reason` the error, unless there is one already: what is written after it fails.
    void fail(std::string reason);

    /// A spill file in the output folder for lines that wait (see SpillFile); nothing, with the
    /// reason in `error`, when it cannot be made. Safe to call while another thread writes.
    std::unique_ptr<SpillFile> openSpillFile(std::string& error) const;

    /// Finishes the files (parameters.tsv gets its header with every column any recording
    /// had), flushes them to disk, renames them over the old results and writes the manifest.
    /// False, with the temporary files removed, when that fails.
    bool commit();

    /// Why the last write or the commit failed.
    const std::string& error() const { return error_; }

  private:
    struct File {
        std::filesystem::path temporary;
        std::filesystem::path final;
        std::FILE* stream = nullptr;
        std::size_t unsentBytes = 0;  // written since the last writeback began
    };

    BatchOutputFiles() = default;
    bool lock();
    void unlock();
    void removeLeftovers();
    bool writeManifest();
    bool openFile(File& file, const std::filesystem::path& directory, std::string_view name,
                  std::string_view suffix);
    bool write(File& file, std::string_view text);
    bool finish(File& file);
    bool writeParameters();
    void removeTemporaries();

    std::filesystem::path directory_;
    File calls_;
    File recordings_;
    // The parameter lines are kept in a file of their own until the end, since the header of
    // parameters.tsv can only be written once every recording's columns are known.
    File parameterRows_;
    File parameters_;
    File manifest_;
    std::filesystem::path lockPath_;
    int lockFd_ = -1;
    // The values of columns beyond the parameter table wait in a file of their own as well, a
    // line per row of the recordings that have such columns, each in its recording's order.
    File extraValues_;
    std::vector<std::string> extraColumns_;
    // Name → position in extraColumns_.
    std::unordered_map<std::string, std::size_t> extraColumnPositions_;
    // The rows of a recording with extra columns: where they begin and where each of its
    // columns stands in extraColumns_.
    struct ExtraRows {
        std::size_t firstRow = 0;
        std::size_t rows = 0;
        std::vector<std::size_t> positions;
    };
    std::vector<ExtraRows> extraRows_;
    std::size_t parameterRowCount_ = 0;
    std::string error_;
    bool committed_ = false;
};

}  // namespace noctivox
