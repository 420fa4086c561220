#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <filesystem>
#include <optional>

#include "cli/CliArguments.h"
#include "settings/SettingsStore.h"

namespace noctivox::cli {

/// What a subcommand receives: its own arguments (global options already removed) and the
/// settings (the user's store or `--settings FILE`, with `--set` values laid over it).
/// Results go to `out`, messages to `err` (standard output and error in the tool).
struct CommandContext {
    std::vector<std::string> args;
    SettingsStore& settings;
    std::FILE* out;
    std::FILE* err;
};

/// A subcommand: name, one-line synopsis, help text and entry point (returns the exit status).
struct Command {
    std::string_view name;
    std::string_view synopsis;
    std::string_view summary;
    int (*run)(CommandContext&);
};

/// All subcommands, in the order the help lists them.
const std::vector<Command>& commands();

/// `header FILE`: the recording's header as JSON (HeaderCommand.cpp).
int runHeader(CommandContext& context);
/// `samples FILE [--start N] [--count M]`: loaded, filtered samples as JSON (SamplesCommand.cpp).
int runSamples(CommandContext& context);
/// `find-calls FILE [--sensitivity 0|1|2|auto]`: the call finder's calls as JSON
/// (FindCallsCommand.cpp).
int runFindCalls(CommandContext& context);
/// Why the recording at `file` cannot be read or loaded, in words for an error message.
std::string describeRecordingProblem(const std::string& file);
/// `scan FOLDER`: the recording tree as the sidebar shows it (ScanCommand.cpp).
int runScan(CommandContext& context);
/// `calls FILE`: the calls the recording view shows, with shape and parameters, as JSON
/// (CallsCommand.cpp).
int runCalls(CommandContext& context);
/// `params FILE`: the recording's parameter rows as a parameter file (ParamsCommand.cpp).
int runParams(CommandContext& context);
/// `draw FILE --call N [--key KEY] --out F.pdf`: the single call drawing of call N (1-based) with
/// the marks of KEY as a one-page PDF, as the detail sheet saves it (DrawCommand.cpp).
int runDraw(CommandContext& context);
/// `train --rows ROWS.tsv --label-column NAME --model NAME --outputs Gruppe|Art --out DIR
/// [--rounds N --depth D --seed S --threads T]`: trains one classifier model (TrainCommand.cpp).
/// The models folder of a command: --models DIR when given (it must be a folder; otherwise
/// nothing, with the reason in `error`), else the "ModelsDirectory" setting, else the models
/// of the installation or source tree.
std::optional<std::filesystem::path> modelsFolderOption(const ParsedArguments& parsed,
                                                        const CommandContext& context,
                                                        std::string& error);

int runTrain(CommandContext& context);
/// `evaluate --rows ROWS.tsv --label-column NAME [--models DIR] (--model NAME | --hierarchy
/// classic|2024) [--format markdown|tsv]`: how well a model, or a generation's chain of models,
/// names the labelled calls (EvaluateCommand.cpp).
int runEvaluate(CommandContext& context);
/// calibrate: fits a model's probability calibration on held-out rows and stores it.
int runCalibrate(CommandContext& context);
/// thresholds: the call and final thresholds that reach a precision on held-out rows.
int runThresholds(CommandContext& context);
/// `identify FILE... [--models DIR] [--format json|tsv]`: both model generations' results per
/// recording (IdentifyCommand.cpp).
int runIdentify(CommandContext& context);
/// `describe CALLS.json`: shape, cached series, parameters and statistics of calls given as JSON
/// (DescribeCommand.cpp).
int runDescribe(CommandContext& context);
/// `synth --species LABEL --out FILE [...]`: a synthetic recording and its ground-truth table
/// FILE.truth.tsv (SynthCommand.cpp).
int runSynth(CommandContext& context);
/// `analyze FOLDER [--out DIR] [--jobs N] [--sensitivity 0|1|2|auto] [--models DIR] [--shard K/N]
/// [--quiet]`: every recording under FOLDER (or share K of N of them) with both model
/// generations, into DIR/calls.csv, recordings.csv and parameters.tsv (AnalyzeCommand.cpp).
int runAnalyze(CommandContext& context);
/// `merge DIR... --out DIR [--partial]`: the shards' outputs joined into one analyze's files
/// (MergeCommand.cpp).
int runMerge(CommandContext& context);
/// `examples --out DIR`: writes the example night folder of synthetic recordings into DIR, which
/// must be new or empty (ExamplesCommand.cpp).
int runExamples(CommandContext& context);
/// `report RESULTS_DIR --out DIR [--generation classic|2024]`: the bat passes per folder, night
/// and hour of an analyze output, as DIR/passes.csv and charts (ReportCommand.cpp).
int runReport(CommandContext& context);
/// `label-rows FOLDER --labels FILE|folders|guano --out ROWS.tsv [...]`: the calls of a
/// labelled reference library as labelled parameter rows for training (LabelRowsCommand.cpp).
int runLabelRows(CommandContext& context);

}  // namespace noctivox::cli
