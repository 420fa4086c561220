#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace noctivox {

/// The file in a recordings folder that keeps what the user made of its recordings.
inline constexpr std::string_view kVettingFileName = "noctivox-vetting.csv";
/// Its header line, without the line feed.
inline constexpr std::string_view kVettingHeader = "file,call,manualId,unsure,note,time";

/// One row of the vetting file: the user's word on a recording, or on one of its calls.
struct VettingEntry {
    /// The recording's path relative to the folder, '/' between the names, as the folder scan
    /// and analyze name it ("forest/02.wav"); never absolute, never through "..".
    std::string file;
    /// The call's number (1 for the first, as calls.csv counts them); none for the recording.
    std::optional<std::size_t> call;
    /// The identification: a label of the hierarchy ("pipistrellus", "Myotis") or a name that
    /// stands for one ("Pipistrellus pipistrellus"); empty when the row holds only a note or
    /// the "unsure" mark.
    std::string manualId;
    bool unsure = false;
    std::string note;
    /// When it was written, ISO 8601 ("2024-06-12T23:05:41Z"); may be empty in a file written
    /// by hand.
    std::string time;

    friend bool operator==(const VettingEntry&, const VettingEntry&) = default;
};

/// Why `entry` may not be written to or read from a vetting file, or nothing when it may: a
/// file name that is empty, absolute, leads out of the folder ("..") or is not UTF-8; a call
/// number of 0; a manualId that names nothing of the hierarchy; a note that is not UTF-8; a
/// time that is not ISO 8601.
std::optional<std::string> vettingEntryProblem(const VettingEntry& entry);

/// The rows of a vetting file's text (UTF-8 CSV, RFC 4180 quoting, line feeds or CR LF, a
/// leading byte-order mark allowed). Nothing, with the reason naming the line in `error`, when
/// the text is not one: another header, a row with too few or too many fields, a quote left
/// open, an entry vettingEntryProblem refuses, or two rows for the same recording and call.
std::optional<std::vector<VettingEntry>> parseVettingFile(std::string_view text,
                                                          std::string& error);

/// The text of a vetting file: the header, then one line per entry sorted by file and call
/// (the recording's own row before those of its calls), fields quoted where they must be.
std::string formatVettingFile(std::vector<VettingEntry> entries);

/// The vetting file of `folder` read: no rows when there is none. Nothing, with a message
/// naming the file (and the line) in `error`, when it cannot be read or is damaged.
std::optional<std::vector<VettingEntry>> readVettingFile(const std::filesystem::path& folder,
                                                         std::string& error);

/// Writes `entries` as the vetting file of `folder`, whole or not at all: into a temporary
/// file beside it, flushed to the disk, then renamed over the old one. Refuses (false, the
/// reason in `error`, nothing changed) an entry vettingEntryProblem refuses and a vetting file
/// that is a symbolic link or no regular file.
bool writeVettingFile(const std::filesystem::path& folder, const std::vector<VettingEntry>& entries,
                      std::string& error);

/// Puts `entry` into the vetting file of `folder` as it is on the disk now, in place of the
/// row for the same recording and call: what another window or an editor wrote meanwhile is
/// kept. A damaged file is left as it is (false, with the reason). Returns the rows written.
std::optional<std::vector<VettingEntry>> updateVettingFile(const std::filesystem::path& folder,
                                                           const VettingEntry& entry,
                                                           std::string& error);

/// Takes the row for `file` and `call` out of the vetting file of `folder` as it is on the
/// disk now (nothing to do when there is none), as updateVettingFile puts one in. Returns the
/// rows left.
std::optional<std::vector<VettingEntry>> removeFromVettingFile(const std::filesystem::path& folder,
                                                               std::string_view file,
                                                               std::optional<std::size_t> call,
                                                               std::string& error);

/// The row for `file` and `call` (none: the recording's own row) in `entries`, or nullptr.
const VettingEntry* findVetting(const std::vector<VettingEntry>& entries, std::string_view file,
                                std::optional<std::size_t> call = std::nullopt);

/// The current time in UTC as the vetting file writes it: "2024-06-12T23:05:41Z".
std::string vettingTimeNow();

}  // namespace noctivox
