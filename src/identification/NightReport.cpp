/*
 * Turns the text of a recordings table into counts of bat passes per folder, night and hour, and
 * writes those counts out as CSV. The text is first split into records; nightReport then checks
 * the header, sorts each row into passes or one of two rejected counts, and tallies the passes in
 * a map that is finally flattened into the report. Hours are kept as slots from noon to noon, so
 * that one night stays in one piece across midnight.
 */
#include "identification/NightReport.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "audio/RecordingTime.h"
#include "identification/FileResults.h"
#include "identification/ScientificNames.h"

namespace noctivox {

namespace {

// A field for the report's CSV, quoted as the analyze tables quote theirs.
std::string csvField(std::string_view text) {
    // Only a comma, a quote or a line break forces quoting. The field a"b comes out as "a""b", and
    // plain text is returned unchanged.
    if (text.find_first_of(",\"\r\n") == std::string_view::npos)
        return std::string(text);
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

}  // namespace

// Shifting by 12 modulo 24 undoes itself, which is why both directions use the same formula: slot
// 11 gives hour 23, and hour 23 gives slot 11. The argument must not be negative, or the remainder
// could be too.
int hourOfSlot(int slot) {
    return (slot + 12) % 24;
}

int slotOfHour(int hour) {
    return (hour + 12) % 24;
}

int PassSeries::total() const {
    int sum = 0;
    for (const int count : passes) sum += count;
    return sum;
}

int NightPasses::total() const {
    int sum = 0;
    for (const PassSeries& s : series) sum += s.total();
    return sum;
}

std::array<int, kHoursPerNight> NightPasses::perSlot() const {
    std::array<int, kHoursPerNight> sums{};
    for (const PassSeries& s : series) {
        for (int slot = 0; slot < kHoursPerNight; ++slot) sums[slot] += s.passes[slot];
    }
    return sums;
}

// Reads one character at a time, with `quoted` telling whether commas and line breaks are plain
// text. `fieldStarted` records that a field is due even when it is still empty, which matters only
// at the end of the text.
std::optional<std::vector<std::vector<std::string>>> parseCsvRecords(std::string_view text) {
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> record;
    std::string field;
    bool quoted = false;
    bool fieldStarted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"') {
                // Two quotes in a row stand for one quote in the field, so the second is skipped;
                // a quote on its own closes the quoted part.
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                field += c;
            }
            continue;
        }
        // A quote opens a quoted part only while the field is empty. Later in a field, as in a"b,
        // it is kept as an ordinary character.
        if (c == '"' && field.empty()) {
            quoted = true;
            fieldStarted = true;
        } else if (c == ',') {
            record.push_back(std::move(field));
            field.clear();
            // A comma promises another field, so the text "a," ends with two fields, the second
            // one empty.
            fieldStarted = true;
        } else if (c == '\n' || c == '\r') {
            // A carriage return followed by a line feed counts as one line end; otherwise an empty
            // record would appear between lines.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            record.push_back(std::move(field));
            field.clear();
            records.push_back(std::move(record));
            record.clear();
            fieldStarted = false;
        } else {
            field += c;
            fieldStarted = true;
        }
    }
    if (quoted)
        return std::nullopt;
    // Adds the last record when the text has no final line end. After a line end both conditions
    // are false, so no extra record appears.
    if (fieldStarted || !field.empty()) {
        record.push_back(std::move(field));
        records.push_back(std::move(record));
    }
    return records;
}

std::optional<NightReport> nightReport(std::string_view recordingsCsv, std::string_view generation,
                                       std::string& error) {
    const std::optional<std::vector<std::vector<std::string>>> records =
        parseCsvRecords(recordingsCsv);
    if (!records || records->empty()) {
        error = records ? "the table is empty" : "the table ends inside a quoted field";
        return std::nullopt;
    }
    const std::vector<std::string>& header = records->front();
    const std::string resultColumn = std::string(generation) + ".result";
    // The transparent comparison allows lookups by string_view. If a column name occurs twice,
    // emplace keeps the first.
    std::map<std::string, std::size_t, std::less<>> columns;
    for (std::size_t i = 0; i < header.size(); ++i) columns.emplace(header[i], i);
    for (const std::string_view name : {"folder", "status", "timestamp"}) {
        if (!columns.count(name)) {
            error = fmt::format("the table has no column \"{}\" (not a recordings.csv of "
                                "analyze, or one written before it had timestamps)",
                                name);
            return std::nullopt;
        }
    }
    if (!columns.count(resultColumn)) {
        error = fmt::format("the table has no column \"{}\"", resultColumn);
        return std::nullopt;
    }

    NightReport report;
    // Folders keep the table's order; nights and series are sorted within them.
    std::vector<std::string> folderOrder;
    std::map<std::pair<std::string, std::string>,
             std::map<std::tuple<std::string, std::string>, PassSeries>>
        tally;
    for (std::size_t r = 1; r < records->size(); ++r) {
        const std::vector<std::string>& row = (*records)[r];
        // Equal lengths make the column indices valid for this row. One row that differs,
        // including a blank line, fails the whole report. The number in the message counts
        // records, with the header as 1.
        if (row.size() != header.size()) {
            error = fmt::format("line {} has {} fields, the header {}", r + 1, row.size(),
                                header.size());
            return std::nullopt;
        }
        const std::string& folder = row[columns.at("folder")];
        const std::string& label = row[columns.at(resultColumn)];
        // Runs before the timestamp is looked at, so a row that is no bat and also has no usable
        // time is counted once, under `notBats`.
        if (row[columns.at("status")] != "ok" || label.empty() || label == kStoerungLabel ||
            label == kSpecLabel || genusLabelOf(label).empty()) {
            ++report.notBats;
            continue;
        }
        const std::optional<CivilTime> time = civilTime(row[columns.at("timestamp")]);
        if (!time) {
            ++report.withoutTime;
            continue;
        }
        // A folder is entered at its first counted pass, so one without passes has no place in the
        // report.
        if (std::find(folderOrder.begin(), folderOrder.end(), folder) == folderOrder.end())
            folderOrder.push_back(folder);
        const std::string group(genusLabelOf(label));
        // A label that is its own group leaves the species empty. The empty text sorts first,
        // which puts a group's own series ahead of its species.
        const std::string species = label == group ? std::string() : label;
        PassSeries& series = tally[{folder, nightOf(*time)}][{group, species}];
        // An empty group marks a series the map has just created; the filter above ensures that a
        // filled one has a group.
        if (series.group.empty()) {
            series.group = group;
            series.species = species;
            series.scientificName = std::string(scientificName(species.empty() ? group : species));
        }
        // A pass at 22:40 goes to slot 10 and one at 1:15 to slot 13, both in the same night.
        ++series.passes[static_cast<std::size_t>(slotOfHour(time->hour))];
        ++report.passes;
    }
    // The map is sorted by folder name, so it is searched once per folder to restore the table's
    // order. Within a folder its nights come out by ascending date.
    for (const std::string& folder : folderOrder) {
        for (auto& [key, seriesByLabel] : tally) {
            if (key.first != folder)
                continue;
            NightPasses night;
            night.folder = folder;
            night.night = key.second;
            // The series can be moved out because folder names are unique in `folderOrder`, so
            // each map entry is used once.
            for (auto& [labels, series] : seriesByLabel) night.series.push_back(std::move(series));
            report.nights.push_back(std::move(night));
        }
    }
    return report;
}

std::string nightReportCsv(const NightReport& report) {
    std::string text = "folder,night,hour,group,species,scientificName,passes\n";
    for (const NightPasses& night : report.nights) {
        // Slots form the outer loop, so the lines of a night run through the hours 12 to 23 and
        // then 0 to 11, with the series of one hour together.
        for (int slot = 0; slot < kHoursPerNight; ++slot) {
            for (const PassSeries& series : night.series) {
                const int count = series.passes[static_cast<std::size_t>(slot)];
                if (count == 0)
                    continue;
                text += fmt::format("{},{},{},{},{},{},{}\n", csvField(night.folder), night.night,
                                    hourOfSlot(slot), csvField(series.group),
                                    csvField(series.species), csvField(series.scientificName),
                                    count);
            }
        }
    }
    return text;
}

}  // namespace noctivox
