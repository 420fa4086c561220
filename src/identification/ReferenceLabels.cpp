/*
 * Reads reference annotations from label files and finds the one that fits a detected call.
 * `readLabelFile` loads the text, and `parseLabelText` tells the form from the first line that is
 * not blank and passes the lines to the Raven, CSV or Audacity reader. The readers share the
 * checks for spans and labels, and the first bad line ends a reading with an error and no
 * annotations. They also mark whether times are file times and whether a label covers the whole
 * recording, which `bestAnnotation` relies on when it compares annotations with a call.
 */
#include "identification/ReferenceLabels.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include "identification/ScientificNames.h"

namespace noctivox {

namespace {

// Gives at least one field, and keeps empty ones so that columns stay in place: "a", two tabs and
// "b" make three fields. The fields are views into `line`.
std::vector<std::string_view> split(std::string_view line, char separator) {
    std::vector<std::string_view> fields;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = line.find(separator, from);
        fields.push_back(line.substr(from, at == std::string_view::npos ? line.npos : at - from));
        if (at == std::string_view::npos)
            return fields;
        from = at + 1;
    }
}

// A carriage return is dropped only at the end. The result is a view into `text`.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

/// The lines of `text` (line feed, CR LF or a lone CR), a leading byte-order mark dropped.
std::vector<std::string_view> linesOf(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    std::vector<std::string_view> lines;
    std::size_t from = 0;
    // Blank lines are kept as empty entries, so that entry n is line n + 1 of the file. A line
    // break at the very end adds no further entry.
    while (from <= text.size()) {
        std::size_t at = text.find_first_of("\r\n", from);
        if (at == std::string_view::npos) {
            if (from < text.size())
                lines.push_back(text.substr(from));
            break;
        }
        lines.push_back(text.substr(from, at - from));
        // CR LF counts as one break; taken as two, it would add an empty line each time and put
        // the line numbers in messages off.
        if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n')
            ++at;
        from = at + 1;
    }
    return lines;
}

/// A C-locale number filling the whole (trimmed) field; a decimal comma counts as a point
/// where the separator is not a comma.
std::optional<double> numberIn(std::string_view field) {
    std::string text(trimmed(field));
    // "12,5" is read as 12.5, while "1,234.5" becomes "1.234.5", stops at the second point and is
    // refused.
    std::replace(text.begin(), text.end(), ',', '.');
    double value = 0.0;
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, value);
    // `from_chars` also accepts "inf" and "nan", hence the test for a finite value.
    if (text.empty() || ec != std::errc() || stop != end || !std::isfinite(value))
        return std::nullopt;
    return value;
}

/// Comma-separated fields, with double quotes around a field that holds commas or quotes ("" is
/// a quote inside one).
std::vector<std::string> csvFields(std::string_view line) {
    // Starts with one field, so an empty line gives a single empty field. Each line is read by
    // itself: a quote left open runs to the end of the line, not into the next one.
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            // Has to be tested before the closing quote, or the first half of a doubled quote
            // would end the quoted part.
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                fields.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                fields.back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    // Trimming comes last and so also takes blanks at the ends of a quoted field.
    for (std::string& field : fields) field = std::string(trimmed(field));
    return fields;
}

// Trims as well as lowers. The lambda takes an unsigned char because `tolower` is undefined for
// negative values, which bytes above 127 can be as plain char.
std::string lowered(std::string_view text) {
    std::string lower(trimmed(text));
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

/// The name of a recording a Raven table or Audacity track is named after: the table's file
/// name without ".selections.txt" (or ".txt") and without a ".Table.N" Raven adds; a stem
/// that still ends in a recording's extension (".wav", ".raw") loses it too.
std::string recordingStemOf(std::string_view name) {
    // Worked through: "night1.wav.Table.1.selections.txt" loses ".selections.txt", then
    // ".Table.1", then ".wav", and "night1" is left.
    std::string stem(std::filesystem::path(std::string(name)).filename().string());
    const auto dropSuffix = [&stem](std::string_view suffix) {
        // The suffix must be given in lower case. The size test keeps a name that is nothing but
        // the suffix from becoming empty.
        if (stem.size() > suffix.size() && lowered(stem).ends_with(suffix)) {
            stem.resize(stem.size() - suffix.size());
            return true;
        }
        return false;
    };
    if (!dropSuffix(".selections.txt"))
        dropSuffix(".txt");
    // ".Table.1", ".Table.12": Raven's own addition.
    const std::size_t table = lowered(stem).rfind(".table.");
    // 7 is the length of ".table.". What follows must be a number, so a recording called
    // "my.table.north" keeps its whole name.
    if (table != std::string::npos &&
        numberIn(std::string_view(stem).substr(table + 7)).has_value())
        stem.resize(table);
    if (!dropSuffix(".wav"))
        dropSuffix(".raw");
    return stem;
}

/// Sets the hierarchy label of `annotation` from `text`, or says why it cannot.
bool setLabel(ReferenceAnnotation& annotation, std::string_view text, std::string& error) {
    // Stored before the lookup because the message quotes it. `origin` must be set by then too,
    // since it opens the message.
    annotation.text = std::string(trimmed(text));
    const std::string_view label = hierarchyLabelForName(annotation.text);
    if (label.empty()) {
        error = fmt::format("{}: unknown label \"{}\" (give a label of the hierarchy, a "
                            "scientific name, a six-letter code such as \"Pippip\", a genus "
                            "with \"sp.\" or \"noise\")",
                            annotation.origin, annotation.text);
        return false;
    }
    annotation.label = std::string(label);
    return true;
}

// Checks a span and stores it in milliseconds; `toMs` is 1000 for times in seconds and 1 for
// milliseconds. An end equal to the start passes, though `bestAnnotation` will not match such a
// span to a call. On failure the annotation's times are left as they were.
bool setSpan(ReferenceAnnotation& annotation, std::optional<double> start,
             std::optional<double> end, double toMs, std::string& error) {
    if (!start || !end || *start < 0.0 || *end < *start) {
        error = fmt::format("{}: the start and end must be times with the end not before the "
                            "start",
                            annotation.origin);
        return false;
    }
    annotation.startMs = *start * toMs;
    annotation.endMs = *end * toMs;
    return true;
}

// Finds its columns by their header names, so their order and further columns don't matter. Begin,
// end and label are required; selection number, file and frequencies are used where present.
LabelFileReading ravenTable(const std::vector<std::string_view>& lines, std::size_t headerLine,
                            std::string_view name, std::string_view labelColumn) {
    LabelFileReading reading;
    reading.form = LabelFileForm::RavenSelections;
    const std::vector<std::string_view> header = split(lines[headerLine], '\t');
    // Compares the trimmed name exactly, case included, and takes the first column that matches.
    const auto column = [&header](std::string_view wanted) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < header.size(); ++i) {
            if (trimmed(header[i]) == wanted)
                return i;
        }
        return std::nullopt;
    };
    const std::string_view labelName = labelColumn.empty() ? "Species" : labelColumn;
    const auto begin = column("Begin Time (s)");
    const auto end = column("End Time (s)");
    const auto low = column("Low Freq (Hz)");
    const auto high = column("High Freq (Hz)");
    const auto label = column(labelName);
    const auto selection = column("Selection");
    auto file = column("Begin File");
    // Either column will do, because only the file name of its value is kept below.
    if (!file)
        file = column("Begin Path");
    if (!begin || !end || !label) {
        reading.error = fmt::format(
            "{}: a Raven selection table needs the columns \"Begin Time (s)\", \"End Time (s)\" "
            "and \"{}\" (name the species column with --label-column)",
            name, labelName);
        return reading;
    }
    // Stands in for rows that name no file of their own.
    const std::string stem = recordingStemOf(name);
    // Raven lists a selection once per view (waveform, spectrogram) under one number.
    std::set<std::string, std::less<>> selectionsSeen;
    for (std::size_t n = headerLine + 1; n < lines.size(); ++n) {
        if (trimmed(lines[n]).empty())
            continue;
        const std::vector<std::string_view> fields = split(lines[n], '\t');
        // A missing column or a row that is too short reads as empty text. A required value then
        // fails its check with a message instead of being read past the end of the row.
        const auto field = [&fields](std::optional<std::size_t> i) {
            return i && *i < fields.size() ? trimmed(fields[*i]) : std::string_view();
        };
        if (selection) {
            const std::string number(field(selection));
            // The first row of a selection counts and later ones with its number are passed over,
            // even if their label differs. Rows without a number are all kept.
            if (!number.empty() && !selectionsSeen.insert(number).second)
                continue;
        }
        ReferenceAnnotation annotation;
        annotation.origin = fmt::format("{}:{}", name, n + 1);
        annotation.fileTime = true;
        if (!field(file).empty()) {
            annotation.recording =
                std::filesystem::path(std::string(field(file))).filename().string();
        } else {
            annotation.recording = stem;
            // Tells whoever matches the annotation to a recording that this name has had its
            // extension removed.
            annotation.recordingIsStem = true;
        }
        // Raven gives seconds, so 1.25 becomes 1250 ms. The label is looked at only when the span
        // is good, so `error` holds the first problem of the row.
        if (!setSpan(annotation, numberIn(field(begin)), numberIn(field(end)), 1000.0,
                     reading.error) ||
            !setLabel(annotation, field(label), reading.error)) {
            // Rows already read are dropped as well, so that a partly read table can't pass for a
            // complete one.
            reading.annotations.clear();
            return reading;
        }
        const std::optional<double> lowHz = numberIn(field(low));
        const std::optional<double> highHz = numberIn(field(high));
        // The band is optional: missing or reversed limits are no error and are not stored. Good
        // ones go from Hz to kHz, 45000 to 45.
        if (lowHz && highHz && *highHz > *lowHz) {
            annotation.lowKHz = *lowHz / 1000.0;
            annotation.highKHz = *highHz / 1000.0;
        }
        reading.annotations.push_back(std::move(annotation));
    }
    return reading;
}

// Reads both CSV forms, which differ in width: file, start, end and label, or only file and label.
// The label is the last field in both.
LabelFileReading csvTable(const std::vector<std::string_view>& lines, std::size_t headerLine,
                          std::string_view name, bool intervals) {
    LabelFileReading reading;
    reading.form = intervals ? LabelFileForm::CsvIntervals : LabelFileForm::CsvRecordings;
    const std::size_t width = intervals ? 4 : 2;
    for (std::size_t n = headerLine + 1; n < lines.size(); ++n) {
        if (trimmed(lines[n]).empty())
            continue;
        const std::vector<std::string> fields = csvFields(lines[n]);
        ReferenceAnnotation annotation;
        annotation.origin = fmt::format("{}:{}", name, n + 1);
        // The count must be exact. An unquoted 12,5 as a start time splits in two and makes five
        // fields, which is refused; in quotes it stays one field and reads as 12.5.
        if (fields.size() != width || fields.front().empty()) {
            reading.error = fmt::format("{}: expected {} comma-separated fields with the file "
                                        "first, found {}",
                                        annotation.origin, width, fields.size());
            reading.annotations.clear();
            return reading;
        }
        annotation.recording = fields[0];
        // Makes paths written with backslashes use one separator. Folders are kept here, unlike in
        // the Raven reader.
        std::replace(annotation.recording.begin(), annotation.recording.end(), '\\', '/');
        if (intervals) {
            // The times are in milliseconds already, hence the factor 1. `fileTime` is not set in
            // this form, as it is for Raven and Audacity labels.
            if (!setSpan(annotation, numberIn(fields[1]), numberIn(fields[2]), 1.0,
                         reading.error)) {
                reading.annotations.clear();
                return reading;
            }
        } else {
            // There is no span to check; `bestAnnotation` uses such an entry only when no timed
            // one fits.
            annotation.wholeRecording = true;
        }
        if (!setLabel(annotation, fields[width - 1], reading.error)) {
            reading.annotations.clear();
            return reading;
        }
        reading.annotations.push_back(std::move(annotation));
    }
    return reading;
}

// The form has no header, so reading starts at the first line, and no file column, so every label
// belongs to the recording the track is named after.
LabelFileReading audacityTrack(const std::vector<std::string_view>& lines, std::string_view name) {
    LabelFileReading reading;
    reading.form = LabelFileForm::AudacityLabels;
    const std::string stem = recordingStemOf(name);
    for (std::size_t n = 0; n < lines.size(); ++n) {
        if (trimmed(lines[n]).empty())
            continue;
        const std::vector<std::string_view> fields = split(lines[n], '\t');
        const std::string origin = fmt::format("{}:{}", name, n + 1);
        // A spectral label: a line "\ low high" (Hz) after its label's line.
        if (fields.front() == "\\") {
            std::optional<double> lowHz;
            std::optional<double> highHz;
            if (fields.size() > 2) {
                lowHz = numberIn(fields[1]);
                highHz = numberIn(fields[2]);
            }
            // The line describes the label read just before it, so one that comes first has
            // nothing to belong to.
            if (reading.annotations.empty() || !lowHz || !highHz) {
                reading.error = fmt::format("{}: a frequency line needs a label line before it "
                                            "and two frequencies",
                                            origin);
                reading.annotations.clear();
                return reading;
            }
            // Both values were checked above, so the fallback 0.0 is not used.
            const double low = lowHz.value_or(0.0);
            const double high = highHz.value_or(0.0);
            // A band without height is passed over without an error, and the label itself stays.
            if (high > low) {
                reading.annotations.back().lowKHz = low / 1000.0;
                reading.annotations.back().highKHz = high / 1000.0;
            }
            continue;
        }
        ReferenceAnnotation annotation;
        annotation.origin = origin;
        annotation.fileTime = true;
        annotation.recording = stem;
        annotation.recordingIsStem = true;
        // Fields after the third are ignored.
        if (fields.size() < 3) {
            reading.error = fmt::format("{}: expected start, end and label separated by tabs",
                                        origin);
            reading.annotations.clear();
            return reading;
        }
        if (!setSpan(annotation, numberIn(fields[0]), numberIn(fields[1]), 1000.0,
                     reading.error) ||
            !setLabel(annotation, fields[2], reading.error)) {
            reading.annotations.clear();
            return reading;
        }
        reading.annotations.push_back(std::move(annotation));
    }
    return reading;
}

}  // namespace

// Tries the forms from the most telling header to none at all: Raven by a column name, CSV by its
// full header, Audacity by a first line that starts with two numbers. The lines are views into
// `text`, which must stay alive for the whole call.
LabelFileReading parseLabelText(std::string_view text, std::string_view name,
                                std::string_view labelColumn) {
    const std::vector<std::string_view> lines = linesOf(text);
    const auto first = std::find_if(lines.begin(), lines.end(),
                                    [](std::string_view line) { return !trimmed(line).empty(); });
    if (first == lines.end()) {
        LabelFileReading empty;
        empty.error = fmt::format("{}: the label file is empty", name);
        return empty;
    }
    // Line numbers in messages count every line of the file, empty ones too.
    const auto headerLine = static_cast<std::size_t>(first - lines.begin());
    if (first->find("Begin Time (s)") != std::string_view::npos)
        return ravenTable(lines, headerLine, name, labelColumn);
    std::vector<std::string> header = csvFields(*first);
    // Upper and lower case don't matter in a CSV header, but the names and their order must match
    // in full.
    for (std::string& field : header) field = lowered(field);
    if (header == std::vector<std::string>{"file", "start_ms", "end_ms", "label"})
        return csvTable(lines, headerLine, name, true);
    if (header == std::vector<std::string>{"file", "label"})
        return csvTable(lines, headerLine, name, false);
    const std::vector<std::string_view> fields = split(*first, '\t');
    // A track whose first line is a frequency line is not recognised, since a backslash is not a
    // number.
    if (fields.size() >= 3 && numberIn(fields[0]) && numberIn(fields[1]))
        return audacityTrack(lines, name);
    LabelFileReading unknown;
    unknown.error = fmt::format(
        "{}: not a label file this tool reads (a Raven selection table, an Audacity label track, "
        "or a CSV table with the header \"file,start_ms,end_ms,label\" or \"file,label\")",
        name);
    return unknown;
}

LabelFileReading readLabelFile(const std::filesystem::path& file, std::string_view labelColumn) {
    // Binary mode leaves line ends as they are in the file; `linesOf` deals with each kind.
    std::ifstream in(file, std::ios::binary);
    std::string text;
    if (in)
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A file that can't be opened ends here. An empty one opens normally and gets its message from
    // `parseLabelText`.
    if (!in && !in.eof()) {
        LabelFileReading failed;
        failed.error = fmt::format("{}: cannot be read", file.string());
        return failed;
    }
    return parseLabelText(text, file.string(), labelColumn);
}

// Gives the index of the timed annotation that overlaps the call longest, else the first one for
// the whole recording, else nothing. The pointers must not be null, and `timeExpansion` must not
// be 0.
std::optional<std::size_t> bestAnnotation(std::span<const ReferenceAnnotation* const> annotations,
                                          const DetectedSpan& call, double timeExpansion) {
    std::optional<std::size_t> best;
    double longest = 0.0;
    std::optional<std::size_t> whole;
    for (std::size_t i = 0; i < annotations.size(); ++i) {
        const ReferenceAnnotation& annotation = *annotations[i];
        if (annotation.wholeRecording) {
            if (!whole)
                whole = i;
            continue;
        }
        // File times are brought to the call's scale. With an expansion of 10, 500 ms in the file
        // are 50 ms of the call's time, and 4.5 kHz in the file is 45 kHz.
        const double timeScale = annotation.fileTime ? 1.0 / timeExpansion : 1.0;
        const double frequencyScale = annotation.fileTime ? timeExpansion : 1.0;
        // An annotation without a band is judged by time alone. Bands that only touch don't match:
        // 40 to 50 kHz against a call of 50 to 60 gives 50 <= 50 and is skipped.
        if (annotation.highKHz > annotation.lowKHz) {
            const double low = annotation.lowKHz * frequencyScale;
            const double high = annotation.highKHz * frequencyScale;
            if (std::min(high, call.highKHz) <= std::max(low, call.lowKHz))
                continue;
        }
        // 100 to 140 ms against a call of 130 to 150 gives 140 - 130 = 10 ms. Spans that lie apart
        // give a negative value.
        const double overlap = std::min(annotation.endMs * timeScale, call.endMs) -
                               std::max(annotation.startMs * timeScale, call.startMs);
        // `longest` starts at 0, so spans that merely touch don't count, and among equal overlaps
        // the earlier annotation stays.
        if (overlap > longest) {
            longest = overlap;
            best = i;
        }
    }
    // A timed match wins over a whole-recording label however short its overlap.
    return best ? best : whole;
}

}  // namespace noctivox
