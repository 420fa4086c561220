/*
 * Turns the CSV text of a vetting file into entries and back, and carries out an edit as a full
 * cycle: read the whole file, change one row in memory, write everything out again. Text passes
 * through two stages, first split into raw records with their line numbers, then checked column by
 * column into entries. One check of an entry's values serves reading, writing and updating, so
 * what is written meets the rules the next read applies. The functions share no state: each
 * returns an empty result or false on failure and puts the reason in the caller's error string.
 */
#include "identification/VettingFile.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <system_error>
#include <tuple>

#include "audio/GuanoMetadata.h"
#include "audio/RecordingTime.h"
#include "identification/ScientificNames.h"

namespace noctivox {

namespace {

namespace fs = std::filesystem;

// The number of names in kVettingHeader. Rows are read by fixed index 0 to 5 once their count
// equals this, so a change to the header has to change this number, the indices in
// parseVettingFile and the order in formatVettingFile together.
constexpr std::size_t kFieldCount = 6;
// A survey's vetting file holds a line or two per recording; anything near this is no such
// file, and reading it whole would only cost memory.
constexpr std::uintmax_t kLargestVettingFile = 64U << 20U;

// Quotes only a field that holds a comma, a quote or a line break, and doubles each quote inside:
// the note say "hi", twice becomes "say ""hi"", twice". records undoes exactly this.
std::string csvField(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos)
        return std::string(text);
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

std::optional<std::string> fileProblem(std::string_view file) {
    if (file.empty())
        return "the file is missing";
    if (!isValidUtf8(file))
        return fmt::format("the file \"{}\" is not UTF-8", file);
    if (file.front() == '/')
        return fmt::format("the file \"{}\" is outside the folder (an absolute path)", file);
    // Each name between the slashes must be a name: "..", "." or an empty one would lead out
    // of the folder or never match the path the folder scan gives.
    std::size_t start = 0;
    // The test is <= so that a name after a final slash is looked at too: for "forest/" start
    // becomes 7, the size, the last name is empty and the path is refused. For "a.wav" start
    // becomes 6, past the size of 5, and the loop ends.
    while (start <= file.size()) {
        std::size_t end = file.find('/', start);
        if (end == std::string_view::npos)
            end = file.size();
        const std::string_view name = file.substr(start, end - start);
        if (name == "..")
            return fmt::format("the file \"{}\" is outside the folder", file);
        if (name.empty() || name == ".")
            return fmt::format("the file \"{}\" is not a path relative to the folder", file);
        start = end + 1;
    }
    return std::nullopt;
}

// from_chars skips no spaces and takes no sign for an unsigned type, and the end must be reached,
// so " 3", "+3" and "3a" are refused, as is a number too large for size_t. Leading zeros pass:
// "007" is call 7.
std::optional<std::size_t> parseCall(std::string_view text) {
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value == 0)
        return std::nullopt;
    return value;
}

// One record of the file: its fields and the line it starts on.
struct Record {
    std::vector<std::string> fields;
    // Needed because a quoted field may hold line feeds and empty lines are dropped, so a record's
    // index does not give its line.
    std::size_t line = 0;
};

// RFC 4180, strictly: a quote opens a field only at its start and must be followed by a comma
// or the end of the line when it closes it. A file that breaks this was damaged or edited
// wrongly, and reading on would shift fields into the wrong columns.
std::optional<std::vector<Record>> records(std::string_view text, std::string& error) {
    std::vector<Record> result;
    std::size_t line = 1;
    std::size_t i = 0;
    // The byte-order mark would otherwise become part of the first header name, and the header
    // would not match.
    if (text.starts_with("\xEF\xBB\xBF"))
        i = 3;
    while (i < text.size()) {
        Record record;
        record.line = line;
        std::string field;
        bool endOfRecord = false;
        // Each pass reads one field, with i at its first character. The loop ends on a flag and
        // not on the end of the text, so that a comma at the very end still yields the empty field
        // after it: "a," gives two fields.
        while (!endOfRecord) {
            if (i < text.size() && text[i] == '"') {
                // line moves on with each line feed inside the quotes; the message for an unclosed
                // field has to name the line where it opened.
                const std::size_t opened = line;
                ++i;
                bool closed = false;
                while (i < text.size()) {
                    const char c = text[i++];
                    if (c == '"') {
                        // Two quotes in a row stand for one and the field goes on; a single one
                        // closes it.
                        if (i < text.size() && text[i] == '"') {
                            field += '"';
                            ++i;
                            continue;
                        }
                        closed = true;
                        break;
                    }
                    if (c == '\n')
                        ++line;
                    field += c;
                }
                if (!closed) {
                    error = fmt::format("line {}: a quoted field is not closed", opened);
                    return std::nullopt;
                }
                if (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
                    error = fmt::format("line {}: text after the closing quote of a field", line);
                    return std::nullopt;
                }
            } else {
                while (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
                    if (text[i] == '"') {
                        error = fmt::format(
                            "line {}: a double quote inside a field that is not quoted", line);
                        return std::nullopt;
                    }
                    field += text[i++];
                }
            }
            record.fields.push_back(std::move(field));
            // A moved-from string has an unspecified value, so it is emptied before the next field
            // is gathered.
            field.clear();
            if (i >= text.size()) {
                endOfRecord = true;
            } else if (text[i] == ',') {
                ++i;
            } else {
                // CR LF is one line end and counts as one line; a CR alone also ends the record.
                if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                    ++i;
                ++i;
                ++line;
                endOfRecord = true;
            }
        }
        // A line with nothing on it is no row (an editor may leave one at the end).
        if (record.fields.size() == 1 && record.fields.front().empty())
            continue;
        // The line count has already moved past any skipped empty line, so later messages still
        // name the right one.
        result.push_back(std::move(record));
    }
    return result;
}

std::string callText(const std::optional<std::size_t>& call) {
    return call ? fmt::format(" (call {})", *call) : std::string();
}

}  // namespace

std::optional<std::string> vettingEntryProblem(const VettingEntry& entry) {
    if (std::optional<std::string> problem = fileProblem(entry.file))
        return problem;
    // parseCall already refuses 0 in a file's text; this catches entries built in memory.
    if (entry.call && *entry.call == 0)
        return std::string("calls are counted from 1");
    // An empty manualId passes, since a row may hold only a note or the unsure mark. The value is
    // quoted in the message only when it is valid UTF-8, which keeps the message itself valid.
    if (!entry.manualId.empty() && hierarchyLabelForName(entry.manualId).empty())
        return fmt::format("\"{}\" is no label of the hierarchy and no name of one",
                           isValidUtf8(entry.manualId) ? entry.manualId : "(not UTF-8)");
    if (!isValidUtf8(entry.note))
        return std::string("the note is not UTF-8");
    if (!entry.time.empty() && !isoTimestamp(entry.time))
        return fmt::format("the time \"{}\" is not ISO 8601 (2024-06-12T23:05:41Z)",
                           isValidUtf8(entry.time) ? entry.time : "(not UTF-8)");
    return std::nullopt;
}

// The first bad row refuses the whole text. Dropping it and going on would lose it for good,
// because an edit writes back just the entries that were read.
std::optional<std::vector<VettingEntry>> parseVettingFile(std::string_view text,
                                                          std::string& error) {
    const std::optional<std::vector<Record>> rows = records(text, error);
    if (!rows)
        return std::nullopt;
    if (rows->empty()) {
        error = "the file is empty: its header is missing";
        return std::nullopt;
    }
    std::string header;
    for (const std::string& name : rows->front().fields) {
        header += (header.empty() ? "" : ",") + name;
    }
    // The count is compared as well as the joined text: the header
    // "file,call",manualId,unsure,note,time, with its first two names in one quoted field, joins
    // to the same text but has only five fields.
    if (rows->front().fields.size() != kFieldCount || header != kVettingHeader) {
        error =
            fmt::format("line {}: the header is not \"{}\"", rows->front().line, kVettingHeader);
        return std::nullopt;
    }
    std::vector<VettingEntry> entries;
    // Runs parallel to entries: lines[k] is the line on which entries[k] starts, so both are
    // pushed together.
    std::vector<std::size_t> lines;
    for (std::size_t r = 1; r < rows->size(); ++r) {
        const Record& record = (*rows)[r];
        const auto refuse = [&](const std::string& why) {
            error = fmt::format("line {}: {}", record.line, why);
            return std::nullopt;
        };
        if (record.fields.size() != kFieldCount)
            return refuse(fmt::format("{} fields where the header has {}", record.fields.size(),
                                      kFieldCount));
        VettingEntry entry;
        entry.file = record.fields[0];
        // An empty field means the whole recording and leaves call without a value.
        if (!record.fields[1].empty()) {
            entry.call = parseCall(record.fields[1]);
            if (!entry.call)
                return refuse(
                    fmt::format("the call \"{}\" is not a number from 1 (or empty for "
                                "the whole recording)",
                                isValidUtf8(record.fields[1]) ? record.fields[1] : ""));
        }
        entry.manualId = record.fields[2];
        if (record.fields[3] != "0" && record.fields[3] != "1")
            return refuse(fmt::format("unsure is \"{}\", not 0 or 1",
                                      isValidUtf8(record.fields[3]) ? record.fields[3] : ""));
        entry.unsure = record.fields[3] == "1";
        entry.note = record.fields[4];
        entry.time = record.fields[5];
        if (const std::optional<std::string> problem = vettingEntryProblem(entry))
            return refuse(*problem);
        // Two absent calls compare equal, so a second row for the recording itself is refused as
        // well. With one row per file and call, findVetting can stop at its first match.
        for (std::size_t k = 0; k < entries.size(); ++k) {
            if (entries[k].file == entry.file && entries[k].call == entry.call)
                return refuse(fmt::format("a second row for {}{}; the first is on line {}",
                                          entry.file, callText(entry.call), lines[k]));
        }
        entries.push_back(std::move(entry));
        lines.push_back(record.line);
    }
    return entries;
}

// Takes its own copy, so the sort leaves the caller's order alone. Call 3 of "forest/02.wav",
// marked unsure as "Myotis" without a note or a time, becomes the line forest/02.wav,3,Myotis,1,,
std::string formatVettingFile(std::vector<VettingEntry> entries) {
    // The recording's own row (no call) sorts before its calls'.
    std::sort(entries.begin(), entries.end(), [](const VettingEntry& a, const VettingEntry& b) {
        // Calls compare as numbers, so call 2 comes before call 10. The 0 only fills the place of
        // an absent call; the flag before it has already decided the order.
        return std::make_tuple(std::string_view(a.file), a.call.has_value(), a.call.value_or(0)) <
               std::make_tuple(std::string_view(b.file), b.call.has_value(), b.call.value_or(0));
    });
    std::string text(kVettingHeader);
    text += '\n';
    for (const VettingEntry& entry : entries) {
        text += csvField(entry.file);
        text += ',';
        if (entry.call)
            text += std::to_string(*entry.call);
        text += ',';
        text += csvField(entry.manualId);
        text += entry.unsure ? ",1," : ",0,";
        text += csvField(entry.note);
        text += ',';
        text += csvField(entry.time);
        text += '\n';
    }
    return text;
}

std::optional<std::vector<VettingEntry>> readVettingFile(const fs::path& folder,
                                                         std::string& error) {
    const fs::path path = folder / kVettingFileName;
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // Tested before ec, which may be set for a missing file too. A folder that does not exist also
    // gives an empty list.
    if (status.type() == fs::file_type::not_found)
        return std::vector<VettingEntry>{};
    if (ec) {
        error = fmt::format("{}: {}", path.string(), ec.message());
        return std::nullopt;
    }
    // Opening a named pipe or a device for reading could wait for ever or read without end.
    if (status.type() != fs::file_type::regular) {
        error = fmt::format("{}: it is not a file", path.string());
        return std::nullopt;
    }
    const std::uintmax_t size = fs::file_size(path, ec);
    // When the size cannot be found, file_size returns the largest value of its type, which would
    // pass for a huge file; hence the look at ec first.
    if (!ec && size > kLargestVettingFile) {
        error =
            fmt::format("{}: it is too large for a vetting file ({} bytes)", path.string(), size);
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    std::string text;
    if (in)
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) {
        error = fmt::format("{}: it cannot be read", path.string());
        return std::nullopt;
    }
    std::string why;
    std::optional<std::vector<VettingEntry>> entries = parseVettingFile(text, why);
    if (!entries)
        error = fmt::format("{}: {}", path.string(), why);
    return entries;
}

bool writeVettingFile(const fs::path& folder, const std::vector<VettingEntry>& entries,
                      std::string& error) {
    const fs::path path = folder / kVettingFileName;
    // Every entry is checked before the disk is touched, so a refusal leaves the old file as it
    // was.
    for (const VettingEntry& entry : entries) {
        if (const std::optional<std::string> problem = vettingEntryProblem(entry)) {
            error = fmt::format("{}: not written: {}", path.string(), *problem);
            return false;
        }
    }
    // The rename would replace a link or a device with a file, or fail on a folder: either
    // way what stands there was not put there by this program and is left alone.
    std::error_code ec;
    // symlink_status looks at the link itself, where status would report on its target.
    const fs::file_status existing = fs::symlink_status(path, ec);
    mode_t mode = 0644;
    if (existing.type() == fs::file_type::symlink) {
        error = fmt::format("{}: not written: it is a symbolic link", path.string());
        return false;
    }
    if (existing.type() != fs::file_type::not_found) {
        struct stat info {};
        if (existing.type() != fs::file_type::regular || ::lstat(path.c_str(), &info) != 0) {
            error = fmt::format("{}: not written: it is not a file", path.string());
            return false;
        }
        // The new file takes over the old one's permission bits; the mask drops the file type that
        // st_mode also holds. A first file gets 0644, since mkstemp creates with access for the
        // owner alone.
        mode = info.st_mode & 07777;
    }

    const std::string text = formatVettingFile(entries);
    // Placed in the same folder because rename cannot cross file systems. mkstemp replaces the X's
    // in this string, which from then on holds the real name.
    std::string temporary = (folder / ("." + std::string(kVettingFileName) + ".XXXXXX")).string();
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        error = fmt::format("{}: not written: {}", path.string(), std::strerror(errno));
        return false;
    }
    // The error code comes in as an argument because close and unlink may overwrite errno before
    // the message is made.
    const auto fail = [&](int code) {
        ::close(fd);
        ::unlink(temporary.c_str());
        error = fmt::format("{}: not written: {}", path.string(), std::strerror(code));
        return false;
    };
    std::size_t written = 0;
    // write may take fewer bytes than offered, so each pass goes on from what is already written;
    // a call interrupted by a signal is repeated.
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno);
        }
        written += static_cast<std::size_t>(n);
    }
    // Flushed before the rename, so that a crash cannot leave the name on an empty file.
    if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0)
        return fail(errno);
    // From here on fail must not be used: it would close the descriptor a second time.
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        error = fmt::format("{}: not written: {}", path.string(), std::strerror(code));
        return false;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        error = fmt::format("{}: not written: {}", path.string(), std::strerror(code));
        return false;
    }
    // The rename reaches the disk with the folder.
    const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new file is already in place, so a folder that cannot be opened or flushed does not turn
    // the result into a failure.
    if (folderFd >= 0) {
        ::fsync(folderFd);
        ::close(folderFd);
    }
    return true;
}

namespace {

// Shared by update and removal: a null replacement means that the row is only taken out. The
// returned list has a new row at its end, while the file is sorted, since formatVettingFile sorts
// a copy.
std::optional<std::vector<VettingEntry>> replaceRow(const fs::path& folder, std::string_view file,
                                                    std::optional<std::size_t> call,
                                                    const VettingEntry* replacement,
                                                    std::string& error) {
    std::optional<std::vector<VettingEntry>> entries = readVettingFile(folder, error);
    if (!entries)
        return std::nullopt;
    const auto same = [&](const VettingEntry& e) { return e.file == file && e.call == call; };
    // Must be known before the erase. When there was nothing to remove, the function returns
    // without writing, so no file is created or rewritten for it.
    const bool had = std::any_of(entries->begin(), entries->end(), same);
    // Taking the old row out before the new one is added keeps one row per file and call, without
    // which the next read would refuse the file.
    entries->erase(std::remove_if(entries->begin(), entries->end(), same), entries->end());
    if (replacement != nullptr)
        entries->push_back(*replacement);
    else if (!had)
        return entries;
    if (!writeVettingFile(folder, *entries, error))
        return std::nullopt;
    return entries;
}

}  // namespace

std::optional<std::vector<VettingEntry>> updateVettingFile(const fs::path& folder,
                                                           const VettingEntry& entry,
                                                           std::string& error) {
    // Checked before the read, so a bad entry is reported even when the file is damaged too.
    if (const std::optional<std::string> problem = vettingEntryProblem(entry)) {
        error = fmt::format("{}: not written: {}", (folder / kVettingFileName).string(), *problem);
        return std::nullopt;
    }
    return replaceRow(folder, entry.file, entry.call, &entry, error);
}

std::optional<std::vector<VettingEntry>> removeFromVettingFile(const fs::path& folder,
                                                               std::string_view file,
                                                               std::optional<std::size_t> call,
                                                               std::string& error) {
    return replaceRow(folder, file, call, nullptr, error);
}

// The pointer leads into entries and holds only until that vector is changed or destroyed.
const VettingEntry* findVetting(const std::vector<VettingEntry>& entries, std::string_view file,
                                std::optional<std::size_t> call) {
    for (const VettingEntry& entry : entries) {
        if (entry.file == file && entry.call == call)
            return &entry;
    }
    return nullptr;
}

// gmtime_r fills a local tm, where gmtime would use a buffer shared between threads. The text has
// 20 characters for a four-digit year, well within the 32.
std::string vettingTimeNow() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(text, length);
}

}  // namespace noctivox
