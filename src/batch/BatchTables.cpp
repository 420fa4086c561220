/*
 * Turns one recording's analysis into the text of calls.csv, recordings.csv and parameters.tsv.
 * Two lists of columns, each built once on first use, drive both the header and the lines of their
 * CSV table, so names and values stay in step as long as both walk the same list. The parameter
 * table takes its fixed columns from the parameter-file writer instead, and a recording's further
 * columns travel as a separate stream of lines that is joined on at the end of the run. Lines for
 * calls and parameters go to a sink in pieces of whole lines, so a long recording need not be held
 * as text at once, while the recordings line is returned as one string.
 */
#include "batch/BatchTables.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "catalogue/ParameterFile.h"
#include "identification/ScientificNames.h"
#include "batch/ResultText.h"

namespace noctivox {

namespace {

// The tables are driven by these column lists, so that a new column is one entry: its header
// name and how its text is made.
struct CallColumn {
    // Goes into the header as it stands, without csvField, so it must hold no comma, quote or line
    // break.
    std::string name;
    // `row` counts from zero. The text is joined into the line as returned, so an entry whose text
    // may hold a comma or quote has to pass it through csvField itself.
    std::function<std::string(const RecordingAnalysis& analysis, std::size_t row)> value;
};

struct RecordingColumn {
    std::string name;
    std::function<std::string(const RecordingAnalysis& analysis)> value;
};

// A parameter the row does not have gives an empty field, not a zero, so that a missing
// measurement cannot be read as a measured one.
std::string rowValue(const RecordingAnalysis& analysis, std::size_t row, std::string_view key) {
    const std::optional<float> value = analysis.rows.find(row, key);
    return value ? formatFloat(*value) : std::string();
}

// A call a level did not record has no entry there: spreadsheets and R read an empty field as
// missing, where "---" with probability 0 would read as a label and a number.
std::optional<ResultTable::Cell> tableEntry(const ResultTable& table, std::size_t row) {
    // The size is tested first, since a table may have fewer entries than the recording has calls
    // and must not be indexed past its end.
    if (row >= table.size() || table[row].result == kNoResultLabel)
        return std::nullopt;
    return table[row];
}

// The name of the finest level that recorded the call; a "Spec" there leaves the level above.
std::string finestScientificName(const RecordingTables& tables, std::size_t row) {
    // The order is the rule here: finest level first. With no entry in speciesOnly and a "Spec" in
    // species, the genus entry supplies the name; if that is missing too, the field stays empty.
    for (const ResultTable* table : {&tables.speciesOnly, &tables.species, &tables.genus}) {
        const std::optional<ResultTable::Cell> entry = tableEntry(*table, row);
        if (!entry || entry->result == kSpecLabel)
            continue;
        // The first usable entry ends the search, whatever scientificName makes of it; a coarser
        // level is not tried after that.
        return csvField(scientificName(entry->result));
    }
    return std::string();
}

// The null case is a recording whose summary is empty (see `top` in recordingColumns). The
// overloads below do the same for a call without a table entry.
std::string label(const ResultItem* entry) {
    return entry != nullptr ? csvField(entry->result) : std::string();
}

std::string probability(const ResultItem* entry) {
    return entry != nullptr ? formatDouble(entry->probability) : std::string();
}

std::string label(const std::optional<ResultTable::Cell>& entry) {
    return entry ? csvField(entry->result) : std::string();
}

std::string probability(const std::optional<ResultTable::Cell>& entry) {
    return entry ? formatDouble(entry->probability) : std::string();
}

using Generation = GenerationIdentification RecordingAnalysis::*;
using Table = ResultTable RecordingTables::*;

// Both column lists loop over this array, so its order is the order of the column groups in
// calls.csv and recordings.csv, and each prefix becomes part of the header names that readers of
// the files look up.
constexpr std::pair<std::string_view, Generation> kGenerations[] = {
    {"classic", &RecordingAnalysis::classic},
    {"2024", &RecordingAnalysis::modern},
};

const std::vector<CallColumn>& callColumns() {
    // A local static is initialised once even when several threads arrive together, and the list
    // is const from then on, so callers may keep the reference.
    static const std::vector<CallColumn> columns = [] {
        std::vector<CallColumn> list = {
            {"call", [](const RecordingAnalysis&, std::size_t i) { return std::to_string(i + 1); }},
            {"startMs",
             [](const RecordingAnalysis& a, std::size_t i) { return rowValue(a, i, "Start"); }},
            {"durationMs",
             [](const RecordingAnalysis& a, std::size_t i) { return rowValue(a, i, "Dur"); }},
            {"startFrequencyKHz",
             [](const RecordingAnalysis& a, std::size_t i) { return rowValue(a, i, "Sfreq"); }},
            {"endFrequencyKHz",
             [](const RecordingAnalysis& a, std::size_t i) { return rowValue(a, i, "Efreq"); }},
        };
        // Each generation gets seven columns: a label and a probability for each of these three
        // tables, then one scientific name. For the first prefix they run from "classic.genus" and
        // "classic.genusProbability" to "classic.scientificName".
        constexpr std::pair<std::string_view, Table> tables[] = {
            {"genus", &RecordingTables::genus},
            {"species", &RecordingTables::species},
            {"speciesOnly", &RecordingTables::speciesOnly},
        };
        for (const auto& [prefix, generation] : kGenerations) {
            for (const auto& [name, table] : tables) {
                // The member pointers are copied into the lambdas, because the column list
                // outlives the loop and the local `tables` array.
                list.push_back({fmt::format("{}.{}", prefix, name),
                                [generation = generation, table = table](const RecordingAnalysis& a,
                                                                         std::size_t i) {
                                    return label(tableEntry((a.*generation).tables.*table, i));
                                }});
                list.push_back({fmt::format("{}.{}Probability", prefix, name),
                                [generation = generation, table = table](const RecordingAnalysis& a,
                                                                         std::size_t i) {
                                    return probability(
                                        tableEntry((a.*generation).tables.*table, i));
                                }});
            }
            list.push_back({fmt::format("{}.scientificName", prefix),
                            [generation = generation](const RecordingAnalysis& a, std::size_t i) {
                                return finestScientificName((a.*generation).tables, i);
                            }});
        }
        list.push_back({"DiscrSpecies", [](const RecordingAnalysis& a, std::size_t i) {
                            const DiscriminationColumn& column = a.classic.discrimination;
                            // The discrimination column can be shorter than the list of calls; a
                            // call beyond its end gets an empty field, as does one without a
                            // species.
                            const auto species =
                                i < column.size() ? column.species(i) : std::nullopt;
                            return species ? csvField(*species) : std::string();
                        }});
        list.push_back({"DiscrProb", [](const RecordingAnalysis& a, std::size_t i) {
                            const DiscriminationColumn& column = a.classic.discrimination;
                            const auto probability =
                                i < column.size() ? column.probability(i) : std::nullopt;
                            return probability ? formatFloat(*probability) : std::string();
                        }});
        // The user's own identification of the call, after everything the models said.
        list.push_back({"manualId", [](const RecordingAnalysis& a, std::size_t i) {
                            // The map is keyed by the number shown in the "call" column, which
                            // counts from one: row 0 is looked up under 1.
                            const auto found = a.callManualIds.find(i + 1);
                            return found != a.callManualIds.end() ? csvField(found->second)
                                                                  : std::string();
                        }});
        return list;
    }();
    return columns;
}

const std::vector<RecordingColumn>& recordingColumns() {
    static const std::vector<RecordingColumn> columns = [] {
        std::vector<RecordingColumn> list = {
            {"kind",
             [](const RecordingAnalysis& a) {
                 return a.header ? std::string(toString(a.header->fileType)) : std::string();
             }},
            {"sampleRateHz",
             [](const RecordingAnalysis& a) {
                 return a.header ? std::to_string(a.header->samplerate) : std::string();
             }},
            {"timeExpansion",
             [](const RecordingAnalysis& a) {
                 return a.header ? std::to_string(a.header->timeExpansion) : std::string();
             }},
            {"durationS",
             [](const RecordingAnalysis& a) {
                 // Real time, as the call times are: a recording slowed down tenfold lasts a
                 // tenth of its playing time.
                 if (!a.header || a.header->samplerate <= 0 || a.header->timeExpansion <= 0)
                     return std::string();
                 // Both factors are above zero here, so the division is defined. They are cast
                 // before the product, which is thus formed in floating point. For example,
                 // 3,000,000 samples at 30,000 Hz with a time expansion of 10 give a rate of
                 // 300,000 and 10 s, where playing takes 100 s.
                 const double rate = static_cast<double>(a.header->samplerate) *
                                     static_cast<double>(a.header->timeExpansion);
                 return formatDouble(static_cast<double>(a.header->sampleCount) / rate);
             }},
            {"calls",
             [](const RecordingAnalysis& a) {
                 // Unknown, not none, when the recording could not be read.
                 return a.failed ? std::string() : std::to_string(a.rows.size());
             }},
            {"source", [](const RecordingAnalysis& a) { return std::string(toString(a.source)); }},
            {"threshold",
             [](const RecordingAnalysis& a) {
                 return a.threshold ? formatDouble(*a.threshold) : std::string();
             }},
            {"bands", [](const RecordingAnalysis& a) { return a.bands; }},
            {"summaryLine",
             [](const RecordingAnalysis& a) {
                 return csvField(summaryLine(a.classic.summary, "."));
             }},
        };
        for (const auto& [prefix, generation] : kGenerations) {
            // The first item of the summary stands for the whole recording, so the order of the
            // summary decides the result. The pointer leads into the analysis passed in and must
            // not be kept beyond the call.
            const auto top = [generation =
                                  generation](const RecordingAnalysis& a) -> const ResultItem* {
                const std::vector<ResultItem>& summary = (a.*generation).summary;
                return summary.empty() ? nullptr : &summary.front();
            };
            list.push_back({fmt::format("{}.result", prefix),
                            [top](const RecordingAnalysis& a) { return label(top(a)); }});
            list.push_back({fmt::format("{}.scientificName", prefix),
                            [top](const RecordingAnalysis& a) {
                                const ResultItem* row = top(a);
                                return row != nullptr ? csvField(scientificName(row->result))
                                                      : std::string();
                            }});
            list.push_back({fmt::format("{}.probability", prefix),
                            [top](const RecordingAnalysis& a) { return probability(top(a)); }});
            list.push_back({fmt::format("{}.count", prefix), [top](const RecordingAnalysis& a) {
                                const ResultItem* row = top(a);
                                return row != nullptr ? std::to_string(row->count) : std::string();
                            }});
        }
        list.push_back({"status", [](const RecordingAnalysis& a) { return csvField(a.status); }});
        // What the recorder says about the recording, after everything that was there before.
        list.push_back({"timestamp", [](const RecordingAnalysis& a) {
                            return a.timestamp ? a.timestamp->iso : std::string();
                        }});
        list.push_back({"timestampSource", [](const RecordingAnalysis& a) {
                            return a.timestamp ? std::string(toString(a.timestamp->source))
                                               : std::string();
                        }});
        // Shared by the two columns below, so that both are empty when the recording has no GUANO
        // data or the data has no position.
        const auto position = [](const RecordingAnalysis& a) -> std::optional<GeoPosition> {
            return a.guano ? a.guano->position() : std::nullopt;
        };
        list.push_back({"latitude", [position](const RecordingAnalysis& a) {
                            const std::optional<GeoPosition> p = position(a);
                            return p ? p->latitudeText : std::string();
                        }});
        list.push_back({"longitude", [position](const RecordingAnalysis& a) {
                            const std::optional<GeoPosition> p = position(a);
                            return p ? p->longitudeText : std::string();
                        }});
        for (const char* key : {"Make", "Model"}) {
            std::string name(key);
            // Lowers the first letter to match the other column names: 'M' - 'A' + 'a' is 'm', so
            // "Make" becomes "make". The lookup still uses `key` with its capital.
            name.front() = static_cast<char>(name.front() - 'A' + 'a');
            list.push_back({name, [key](const RecordingAnalysis& a) {
                                const std::string* value = a.guano ? a.guano->value(key) : nullptr;
                                return value != nullptr ? csvField(*value) : std::string();
                            }});
        }
        // The user's word on the recording, from the folder's vetting file.
        list.push_back({"manualId", [](const RecordingAnalysis& a) {
                            return a.vetting ? csvField(a.vetting->manualId) : std::string();
                        }});
        list.push_back({"unsure", [](const RecordingAnalysis& a) {
                            // Three states: "1" and "0" come from a vetting entry, while an empty
                            // field means there is none for this recording.
                            return a.vetting ? std::string(a.vetting->unsure ? "1" : "0")
                                             : std::string();
                        }});
        return list;
    }();
    return columns;
}

// Folder and file names in the tab-separated table, escaped so that they still name the file:
// a tab or line break would shift the columns or split the line.
std::string tsvName(std::string_view name) {
    const std::string escaped = escapedName(name);
    std::string field;
    field.reserve(escaped.size());
    // Going byte by byte does not damage UTF-8, since no byte of a multi-byte character equals a
    // tab or a line break.
    for (const char c : escaped) {
        switch (c) {
            case '\t': field += "\\t"; break;
            case '\n': field += "\\n"; break;
            case '\r': field += "\\r"; break;
            default: field += c;
        }
    }
    return field;
}

// Must give the two fields that both CSV headers begin with, "folder,file". Quoting comes last, so
// that the quotes it adds are not themselves changed by the escaping.
std::string locationFields(const BatchRecording& recording) {
    return csvField(escapedName(recording.folder)) + ',' + csvField(escapedName(recording.file));
}

}  // namespace

// Quotes are added only where the text needs them, judged after validUtf8 has made its changes.
// The text a "b", c becomes "a ""b"", c" with the outer quotes included, while plain text is
// returned without any.
std::string csvField(std::string_view text) {
    std::string field = validUtf8(text);
    if (field.find_first_of(",\"\r\n") == std::string::npos)
        return field;
    std::string quoted = "\"";
    for (char c : field) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string callsHeader() {
    std::string line = "folder,file";
    for (const CallColumn& column : callColumns()) {
        line += ',';
        line += column.name;
    }
    line += '\n';
    return line;
}

// Each piece handed to the sink is made of whole lines, as BatchOutputFiles::writeLines asks. A
// recording without calls gives no piece at all.
void makeCallsLines(const BatchRecording& recording, const RecordingAnalysis& analysis,
                    TableLineSink& sink) {
    const std::string location = locationFields(recording);
    std::string lines;
    for (std::size_t i = 0; i < analysis.rows.size(); ++i) {
        lines += location;
        for (const CallColumn& column : callColumns()) {
            lines += ',';
            lines += column.value(analysis, i);
        }
        lines += '\n';
        // The size is looked at after a full line, so a piece may run over kTablePieceBytes by
        // part of a line. The last row sends whatever is left, however short.
        if (lines.size() >= kTablePieceBytes || i + 1 == analysis.rows.size()) {
            sink.calls(lines);
            // The buffer is used again for the next piece, so the sink has to be done with the
            // text when its call returns.
            lines.clear();
        }
    }
}

std::string recordingsHeader() {
    std::string line = "folder,file";
    for (const RecordingColumn& column : recordingColumns()) {
        line += ',';
        line += column.name;
    }
    line += '\n';
    return line;
}

// Gives one line even for a recording that failed or has no calls; such columns as "calls" and
// "status" tell these cases apart.
std::string recordingsLine(const BatchRecording& recording, const RecordingAnalysis& analysis) {
    std::string line = locationFields(recording);
    for (const RecordingColumn& column : recordingColumns()) {
        line += ',';
        line += column.value(analysis);
    }
    line += '\n';
    return line;
}

// The header, the lines and parameterExtraColumns all rely on this one list, for its order as well
// as its length.
const std::vector<std::string>& parameterTableColumns() {
    // With no rows and no file header, the parameter-file writer's columns are the table's.
    static const std::vector<std::string> columns = parameterFileColumns({}, {});
    return columns;
}

std::vector<std::string> parameterExtraColumns(const RecordingAnalysis& analysis) {
    const std::vector<std::string>& table = parameterTableColumns();
    const std::vector<std::string> columns =
        storedParameterFileColumns(analysis.rows, analysis.fileHeader);
    // The writer puts the table's columns first, so whatever follows them is the recording's own.
    return std::vector<std::string>(columns.begin() + static_cast<std::ptrdiff_t>(table.size()),
                                    columns.end());
}

// `extraColumns` has to be the list given to BatchOutputFiles::beginRecording, in the same order,
// since the extra lines carry no names. Nor do they carry the folder or file: writeParameters
// pairs them with the rows by counting lines.
void makeParameterLines(const BatchRecording& recording, const RecordingAnalysis& analysis,
                        const std::vector<std::string>& extraColumns, TableLineSink& sink) {
    const std::vector<std::string>& table = parameterTableColumns();
    const std::string location = tsvName(recording.folder) + '\t' + tsvName(recording.file);
    // Each row's line as the parameter-file writer writes it (formatParameterFile), so that the
    // numbers are written exactly as `noctivox-cli params` writes them.
    std::string lines;
    std::string extras;
    const std::size_t rows = analysis.rows.size();
    for (std::size_t row = 0; row < rows; ++row) {
        lines += location;
        for (const std::string& name : table) {
            // The tab is written whether or not the row has the value, so a missing one leaves an
            // empty field and the later columns keep their places.
            lines += '\t';
            if (const std::optional<float> value = analysis.rows.find(row, name))
                lines += formatFloat(*value);
        }
        lines += '\n';
        if (!extraColumns.empty()) {
            for (std::size_t k = 0; k < extraColumns.size(); ++k) {
                // No tab before the first value, unlike the table's columns above: writeParameters
                // puts one before each field when it joins the two. A row with none of three extra
                // values still gets its line, holding two tabs, as a skipped line would shift the
                // values of the rows after it.
                if (k > 0)
                    extras += '\t';
                if (const std::optional<float> value = analysis.rows.find(row, extraColumns[k]))
                    extras += formatFloat(*value);
            }
            extras += '\n';
        }
        const bool last = row + 1 == rows;
        // The two buffers fill at different speeds and are sent separately, so a piece of
        // parameters and a piece of extra values need not end at the same row. What must agree is
        // the number of lines by the end of the recording.
        if (lines.size() >= kTablePieceBytes || last) {
            sink.parameters(lines);
            lines.clear();
        }
        // Without extra columns nothing may be sent here, not even an empty piece:
        // BatchOutputFiles::writeLines reports an error for extra values when no file was opened
        // for them.
        if (!extraColumns.empty() && (extras.size() >= kTablePieceBytes || last)) {
            sink.extraValues(extras);
            extras.clear();
        }
    }
}

// Used twice in a run: with an empty `extra` when the rows file is opened, then, if recordings
// brought further columns, with all of them for the final file. `extra` must be in the order in
// which writeParameters lays out the fields of each line.
std::string parametersHeader(const std::vector<std::string>& extra) {
    std::string line = "folder\tfile";
    for (const std::string& name : parameterTableColumns()) {
        line += '\t';
        line += tsvField(validUtf8(name));
    }
    for (const std::string& name : extra) {
        line += '\t';
        line += tsvField(validUtf8(name));
    }
    line += '\n';
    return line;
}

}  // namespace noctivox
