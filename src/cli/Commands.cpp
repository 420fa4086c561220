/*
 * Holds the table that ties each subcommand's name and help texts to the function that runs it,
 * and the lookup of the models folder that commands can share. A caller picks a row from
 * commands() and calls its run pointer with a CommandContext; the command then parses its own
 * arguments, as runDescribe() does with parseArguments(). A command that needs models passes the
 * parsed result on to modelsFolderOption(), where an explicit --models wins over the stored
 * setting. The table is built once and cannot be changed by its callers.
 */
#include "cli/Commands.h"

#include <fmt/format.h>

#include <system_error>

#include "identification/ModelsDirectory.h"

namespace noctivox::cli {

// The caller must have run parseArguments() with "--models" listed as an option that takes a
// value; otherwise the lookup below has nothing to find. A bad --models gives nothing and fills
// error, while findModelsDirectory() is not handed error, so whatever comes back from it leaves
// that string as it was. Passing in an empty error lets the caller tell the two cases apart.
std::optional<std::filesystem::path> modelsFolderOption(const ParsedArguments& parsed,
                                                        const CommandContext& context,
                                                        std::string& error) {
    // Stays empty when --models is absent, which is how findModelsDirectory() learns that no
    // folder was asked for by name.
    std::optional<std::filesystem::path> explicitModels;
    // With --models a --models b the last one, b, is taken, and a is not even checked.
    if (const auto given = parsed.value("--models")) {
        std::error_code ec;
        // The error_code overload reports a failed lookup as false instead of throwing, so a
        // missing path, a plain file and a path that cannot be examined all end in the same
        // message. Refusing here, rather than falling back to the setting, keeps a mistyped folder
        // from silently running with other models.
        if (!std::filesystem::is_directory(*given, ec)) {
            error = fmt::format("--models {}: no such folder", *given);
            return std::nullopt;
        }
        explicitModels = std::filesystem::path(*given);
    }
    // The setting is read on each call, so a value laid over the store with --set counts here too.
    return findModelsDirectory(explicitModels, modelsDirectorySetting(context.settings));
}

// The reference stays valid until the program ends. The vector is const and does not grow, so
// pointers to its rows stay valid too.
const std::vector<Command>& commands() {
    // Filled on the first call; the language makes that initialisation thread-safe. Each row
    // follows the member order of Command: name, synopsis, summary, run. The texts are string
    // views and need storage that outlives the table, such as literals. Neighbouring literals are
    // joined without a separator, so a text broken across lines needs its own space at the break,
    // as after "--out DIR " in train. Editing a synopsis changes no parsing: describe, for one,
    // accepts what runDescribe() passes to parseArguments(). A new command needs a declaration in
    // the header and a row here, placed where the help should list it.
    static const std::vector<Command> all = {
        {"header", "header FILE", "the recording's header as JSON", runHeader},
        {"samples", "samples FILE [--start N] [--count M]",
         "the loaded, filtered samples as JSON (channel after channel)", runSamples},
        {"find-calls", "find-calls FILE [--sensitivity 0|1|2|auto]",
         "the calls the call finder finds in the recording, as JSON", runFindCalls},
        {"scan", "scan FOLDER",
         "the recordings and sub-folders of FOLDER as a tree, as the sidebar shows them", runScan},
        {"calls", "calls FILE",
         "the calls shown for a recording (call file, else call finder), as JSON", runCalls},
        {"params", "params FILE",
         "the recording's parameter rows, tab-separated, as a parameter file", runParams},
        {"draw", "draw FILE --call N [--key KEY] --out F.pdf",
         "call N's drawing with the marks of KEY as a one-page PDF, as \"Save image\" writes it",
         runDraw},
        {"train",
         "train --rows ROWS.tsv --label-column NAME --model NAME --outputs Gruppe|Art --out DIR "
         "[--rounds N --depth D --seed S --threads T]",
         "trains one classifier model from a parameter table with a label column, writes "
         "DIR/NAME.json",
         runTrain},
        {"evaluate",
         "evaluate --rows ROWS.tsv --label-column NAME [--models DIR] "
         "(--model NAME [--folds K --group-column NAME [--rounds N --depth D --seed S "
         "--threads T]] | --hierarchy classic|2024 [--group-column NAME]) "
         "[--format markdown|tsv]",
         "accuracy and confusion matrix of one model, or of a generation's whole hierarchy, on "
         "labelled parameter rows; with --group-column (the recording of each row) also what "
         "the pipeline with the settings' thresholds makes of each recording and its calls; "
         "with --folds, the model cross-validated: trained K times, each time without the "
         "recordings of one fold, which it is then tested on, and the share of calls below "
         "the settings' call thresholds",
         runEvaluate},
        {"calibrate",
         "calibrate --rows ROWS.tsv --label-column NAME --model NAME [--models DIR] [--dry-run]",
         "fits the temperature that makes the model's probabilities say how often it is right "
         "on these (held-out) rows and stores it in the model file; prints the reliability "
         "table before and after",
         runCalibrate},
        {"thresholds",
         "thresholds --rows ROWS.tsv --label-column NAME --group-column NAME --out FILE.ini "
         "[--models DIR] [--precision P]",
         "the \"ProbCall...\" and \"ProbFinal...\" values at which held-out calls and recordings "
         "named with each label are right a share P of the time (default 0.95), written as a "
         "settings file for --settings",
         runThresholds},
        {"identify", "identify FILE... [--models DIR] [--format json|tsv]",
         "classifies every call of each recording with both model generations", runIdentify},
        {"describe", "describe CALLS.json",
         "shape values, parameters and statistics of calls given as JSON (callNumber, callData)",
         runDescribe},
        {"synth",
         "synth --species LABEL --out FILE [--format raw|wav] [--rate HZ] [--time-expansion 1|10] "
         "[--duration S] [--situation open|edge|clutter] [--seed N] [--snr DB | [--distance M] "
         "[--temperature C] [--humidity PERCENT] [--noise-floor DBFS] [--full-scale DB] "
         "[--extras auto|none]]",
         "writes a synthetic recording of LABEL (--species list: the labels) and its ground truth "
         "FILE.truth.tsv; without --snr a field pass: the bat flies past the microphone at "
         "--distance metres at its closest (default: drawn for the species and situation), its "
         "calls weakened by spreading, air absorption at --temperature and --humidity (default "
         "drawn: 5-25 C, 40-95 %), its beam and the microphone, over the recorder's own noise "
         "at --noise-floor dBFS (default drawn: -74 to -46), with --full-scale dB SPL reaching "
         "full scale (default drawn: 100-114); --extras auto (the default) mixes in now and "
         "then a second bat, insects, rain or electrical noise, --extras none never; --snr DB "
         "instead scales the loudest call to DB over white noise, as before",
         runSynth},
        {"analyze",
         "analyze FOLDER [--out DIR] [--jobs N] [--sensitivity 0|1|2|auto] [--models DIR] "
         "[--shard K/N] [--quiet]",
         "analyses every recording under FOLDER with both model generations on N threads "
         "(default: all cores) into DIR/calls.csv, recordings.csv and parameters.tsv; exit "
         "status 2 when some recordings could not be read; --shard K/N analyses only share K "
         "(0 to N-1) of the recordings and writes DIR/shard.json beside them, for merge",
         runAnalyze},
        {"merge", "merge DIR... --out DIR [--partial]",
         "joins the outputs of analyze --shard K/N (each a DIR with its shard.json) into the "
         "files one analyze of the whole folder writes, after checking that they cover every "
         "recording once with the same version, models and settings; --partial merges while "
         "some shards are missing and names them",
         runMerge},
        {"examples", "examples --out DIR",
         "writes the example night (synthetic recordings of a dozen species in sub-folders, with "
         "a call file, a parameter file and a csv companion) into DIR, which must be new or "
         "empty",
         runExamples},
        {"report", "report RESULTS_DIR --out DIR [--generation classic|2024]",
         "the bat passes of an analyze output per folder, night (noon to noon) and hour, per "
         "genus/group and species: DIR/passes.csv, a PDF per folder (one page a night) and a PNG "
         "per night",
         runReport},
        {"label-rows",
         "label-rows FOLDER --labels FILE|folders|guano [--label-column NAME] --out ROWS.tsv "
         "[--sensitivity LIST] [--jobs N] [--quiet]",
         "finds the calls of every labelled recording under FOLDER as analyze does (at each "
         "sensitivity of LIST, e.g. 1,2,auto; default the settings' one) and writes each call "
         "with the label of the annotation it overlaps most as ROWS.tsv (Leaf, Recording, "
         "Sensitivity, Pass, then the parameter columns); labels from a Raven selection table "
         "(or a folder of them), an Audacity label track, a CSV table file,start_ms,end_ms,label "
         "or file,label, the sub-folder names (folders) or the GUANO \"Species Manual ID\" "
         "(guano); --labels may be given more than once",
         runLabelRows},
    };
    return all;
}

}  // namespace noctivox::cli
