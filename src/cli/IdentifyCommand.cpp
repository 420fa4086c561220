/*
 * Runs the classifiers over the calls of each given recording and prints the results of both
 * generations, as JSON or as a tab-separated table. The options are checked first and the models
 * loaded once; then each file is queried for its parameter rows, identified and kept as one
 * result. Results are printed only after the last recording, so the messages on the error stream
 * come before them. A missing genus model or a recording with a problem makes the return value 1,
 * but the results are still printed.
 */
#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "cli/CliArguments.h"
#include "cli/CliOutput.h"
#include "cli/Commands.h"
#include "cli/RecordingQuery.h"
#include "identification/ClassifierModels.h"
#include "identification/ModelSet.h"
#include "identification/ModelsDirectory.h"
#include "identification/RecordingIdentification.h"
#include "identification/RecordingTables.h"

namespace noctivox::cli {

namespace {

constexpr std::string_view kUsage =
    "Usage: noctivox-cli identify FILE... [--models DIR] [--format json|tsv]\n";

// What both output forms need from one recording, gathered before anything is printed. The summary
// line is made from the classic generation only.
struct RecordingResult {
    std::string file;
    std::string summaryLine;
    RecordingIdentification identification;
};

// Gives an array of pairs, result then probability, in table order. An empty table becomes an
// empty array, so the key written by the caller still has a value.
void writeCells(JsonWriter& json, const ResultTable& table) {
    json.beginArray();
    for (std::size_t i = 0; i < table.size(); ++i) {
        const ResultTable::Cell cell = table[i];
        json.beginArray().value(cell.result).value(cell.probability).endArray();
    }
    json.endArray();
}

// The summary rows become objects with named fields, while the tables become bare pairs whose
// position tells the call: entry 0 is the call that the TSV form numbers 1.
void writeGeneration(JsonWriter& json, const GenerationIdentification& result) {
    json.beginObject();
    json.key("summary").beginArray();
    for (const ResultItem& row : result.summary) {
        json.beginObject();
        json.key("result").value(row.result);
        json.key("probability").value(row.probability);
        json.key("count").value(row.count);
        json.endObject();
    }
    json.endArray();
    json.key("genus");
    writeCells(json, result.tables.genus);
    json.key("species");
    writeCells(json, result.tables.species);
    json.key("speciesOnly");
    writeCells(json, result.tables.speciesOnly);
    json.key("discr").beginArray();
    for (std::size_t i = 0; i < result.discrimination.size(); ++i) {
        json.beginArray()
            .value(result.discrimination.species(i))
            .value(result.discrimination.probability(i))
            .endArray();
    }
    json.endArray();
    json.endObject();
}

// Writes a header line and then one line per call. Each line has 19 fields: file, call and
// summaryLine, then eight for each of the two generations. The loops that fill a line must go
// through generations and columns in the same order as the header loops, since nothing else ties a
// value to its name. A recording without calls gives no line.
void writeTsv(std::FILE* out, const std::vector<RecordingResult>& recordings) {
    std::string header = "file\tcall\tsummaryLine";
    for (std::string_view generation : {"classic", "2024"}) {
        for (std::string_view column :
             {"genus", "genusProbability", "species", "speciesProbability", "speciesOnly",
              "speciesOnlyProbability", "DiscrSpecies", "DiscrProb"}) {
            header += fmt::format("\t{}.{}", generation, column);
        }
    }
    fmt::print(out, "{}\n", header);
    for (const RecordingResult& recording : recordings) {
        // The call count sets the number of lines, not the length of a table, so a shorter table
        // leaves blanks. The index i = 0 is written as call 1.
        for (std::size_t i = 0; i < recording.identification.callCount; ++i) {
            std::string line = fmt::format("{}\t{}\t{}", tsvField(recording.file), i + 1,
                                           tsvField(recording.summaryLine));
            for (const GenerationIdentification* generation :
                 {&recording.identification.classic, &recording.identification.modern}) {
                for (const auto* list : {&generation->tables.genus, &generation->tables.species,
                                         &generation->tables.speciesOnly}) {
                    if (i < list->size()) {
                        line += fmt::format("\t{}\t{}", tsvField((*list)[i].result),
                                            formatDouble((*list)[i].probability));
                    } else {
                        // Two tabs stand for two empty fields, the result and its probability.
                        // Without them the later columns of this line would move to the left.
                        line += "\t\t";
                    }
                }
                const DiscriminationColumn& discrimination = generation->discrimination;
                const bool hasDiscr = i < discrimination.size();
                // The tab is written whether or not a value follows, which keeps the columns in
                // place. Species and probability are tested separately, so one can be blank while
                // the other is filled.
                line += "\t";
                if (const auto species = hasDiscr ? discrimination.species(i) : std::nullopt) {
                    line += tsvField(*species);
                }
                line += "\t";
                if (const auto probability =
                        hasDiscr ? discrimination.probability(i) : std::nullopt) {
                    line += formatFloat(*probability);
                }
            }
            fmt::print(out, "{}\n", line);
        }
    }
}

}  // namespace

int runIdentify(CommandContext& context) {
    static constexpr std::array<OptionSpec, 2> specs{{{"--models", true}, {"--format", true}}};
    std::string error;
    const auto parsed = parseArguments(context.args, specs, error);
    if (!parsed) {
        fmt::print(context.err, "noctivox-cli identify: {}\n{}", error, kUsage);
        return 1;
    }
    if (parsed->positional.empty()) {
        fmt::print(context.err, "{}", kUsage);
        return 1;
    }
    // The format is settled before the models are loaded, so a mistyped name ends the run before
    // any real work.
    const std::string format = parsed->value("--format").value_or("json");
    if (format != "json" && format != "tsv") {
        fmt::print(context.err, "noctivox-cli identify: --format must be json or tsv, not \"{}\"\n",
                   format);
        return 1;
    }
    const std::optional<std::filesystem::path> models = modelsFolderOption(*parsed, context, error);
    if (!models) {
        fmt::print(context.err, "noctivox-cli identify: {}\n", error);
        return 1;
    }
    const std::filesystem::path& modelsDirectory = *models;

    int status = 0;
    // Problem texts already printed in this run. The same model error can come back with every
    // recording and in both generations, and the set lets each distinct text through once.
    std::set<std::string> reported;
    // The models are loaded once for every recording of the run.
    const std::shared_ptr<const ModelSet> modelSet = ModelSet::load(modelsDirectory);
    // Without its genus model a generation classifies nothing; say so even when no recording
    // has calls.
    for (const std::string_view name : kGenusModels) {
        if (modelSet->model(name) == nullptr) {
            const std::string problem = fmt::format("{}: {}", name, modelSet->problem(name));
            fmt::print(context.err, "noctivox-cli identify: {}\n", problem);
            reported.insert(problem);
            // The run goes on after this, because the other generation may still have its genus
            // model; only the return value records the failure.
            status = 1;
        }
    }
    std::vector<RecordingResult> recordings;
    for (const std::string& file : parsed->positional) {
        RecordingQuery query(file, context.settings);
        const std::optional<std::vector<ParameterRow>> rows =
            query.node().parameterRows(context.settings, query.search());
        // Missing rows count as a failure only when the query names a problem. In both cases the
        // recording goes on with an empty row list, so it keeps its place in the order the files
        // were given.
        if (!rows) {
            if (const std::optional<std::string> problem = query.problem()) {
                fmt::print(context.err, "noctivox-cli identify: {}\n", *problem);
                status = 1;
            }
        }
        // This reference holds only until the vector grows again at the next recording, so it must
        // not be kept past this pass of the loop.
        RecordingResult& recording = recordings.emplace_back();
        recording.file = file;
        recording.identification =
            identifyRecording(rows.value_or(std::vector<ParameterRow>{}), context.settings,
                              modelSet);
        recording.summaryLine = summaryLine(recording.identification.classic.summary);
        for (const GenerationIdentification* generation :
             {&recording.identification.classic, &recording.identification.modern}) {
            for (const std::string& problem : generation->modelErrors) {
                // The second member tells whether the text was new. A genus model problem printed
                // before the loop stays silent here when its text is the same.
                if (reported.insert(problem).second) {
                    fmt::print(context.err, "noctivox-cli identify: {}\n", problem);
                }
            }
        }
    }

    if (format == "tsv") {
        writeTsv(context.out, recordings);
        return status;
    }
    JsonWriter json;
    json.beginArray();
    // A recording whose call count is 0 still gets its object here, unlike in the TSV form, where
    // it leaves no trace.
    for (const RecordingResult& recording : recordings) {
        json.beginObject();
        json.key("file").value(recording.file);
        json.key("calls").value(static_cast<std::int64_t>(recording.identification.callCount));
        json.key("summaryLine").value(recording.summaryLine);
        json.key("classic");
        writeGeneration(json, recording.identification.classic);
        json.key("2024");
        writeGeneration(json, recording.identification.modern);
        json.endObject();
    }
    json.endArray();
    fmt::print(context.out, "{}\n", json.str());
    return status;
}

}  // namespace noctivox::cli
