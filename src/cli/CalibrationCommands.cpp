// calibrate: fits a model's probability calibration on held-out rows and stores it in the
// model file. thresholds: the "ProbCall…" and "ProbFinal…" values at which held-out calls and
// recordings reach a stated precision, written as a settings file.

#include <fmt/format.h>

#include <QString>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/CliArguments.h"
#include "cli/Commands.h"
#include "batch/OutputFileCheck.h"
#include "cli/QuietPipelines.h"
#include "identification/ClassifierModel.h"
#include "identification/ClassifierModels.h"
#include "identification/ModelCalibration.h"
#include "identification/ModelEvaluation.h"
#include "identification/ModelHierarchy.h"
#include "identification/ModelSet.h"
#include "identification/ModelTraining.h"
#include "identification/ModelsDirectory.h"
#include "identification/ThresholdRecommendation.h"
#include "settings/MemorySettingsStore.h"
#include "settings/QSettingsStore.h"
#include "settings/SettingsKeys.h"

namespace noctivox::cli {

namespace {

// Two commands work from a table of labelled rows and a folder of models. The first runs one model
// over the rows, fits a single temperature to its uncalibrated probabilities, prints stated
// against observed rates before and after, and then, unless it is a dry run, stores the
// temperature in the model file. The second runs both model generations, chooses the call
// thresholds, classifies the recordings with those in force, chooses the final thresholds from the
// outcomes, and writes both kinds to a settings file before it prints them. Both commands return 0
// on success and 1 on failure.
constexpr std::string_view kCalibrateUsage =
    "Usage: noctivox-cli calibrate --rows ROWS.tsv --label-column NAME --model NAME "
    "[--models DIR] [--dry-run]\n";
constexpr std::string_view kThresholdsUsage =
    "Usage: noctivox-cli thresholds --rows ROWS.tsv --label-column NAME --group-column NAME "
    "--out FILE.ini [--models DIR] [--precision P]\n";

// Builds one Markdown row per probability bucket, pairing the two tables by index. The range in
// the first column is read from `before` alone, so both tables must be cut at the same bounds; if
// their lengths differ, the surplus buckets of the longer one are left out.
std::string reliabilityMarkdown(const std::vector<ReliabilityBucket>& before,
                                const std::vector<ReliabilityBucket>& after) {
    std::string text =
        "| stated probability | calls before | right before | calls after | right after |\n"
        "|---|---:|---:|---:|---:|\n";
    // Fills two columns at once, which is why the text holds a separator of its own. A bucket of
    // 40 calls with observed 0.9 and stated 0.85 gives "40 | 90.0 % (said 85.0 %)". An empty
    // bucket gives two blank cells, since it has no rate to show.
    auto cell = [](const ReliabilityBucket& bucket) {
        return bucket.calls == 0 ? std::string(" | ")
                                 : fmt::format("{} | {:.1f} % (said {:.1f} %)", bucket.calls,
                                               100.0 * bucket.observed, 100.0 * bucket.stated);
    };
    for (std::size_t k = 0; k < before.size() && k < after.size(); ++k) {
        text += fmt::format("| {:.1f}–{:.1f} | {} | {} |\n", before[k].low, before[k].high,
                            cell(before[k]), cell(after[k]));
    }
    return text;
}

}  // namespace

// Checks the command line first, then reads the rows, then loads the model, so that a mistyped
// option is reported before any file is read. The model file is touched only at the very end,
// after the report is printed.
int runCalibrate(CommandContext& context) {
    // For mistakes on the command line: the usage text follows the message. Problems with files or
    // data further down are printed without it.
    auto fail = [&](const std::string& message) {
        fmt::print(context.err, "noctivox-cli calibrate: {}\n{}", message, kCalibrateUsage);
        return 1;
    };
    static constexpr std::array<OptionSpec, 5> specs{{
        {"--rows", true},
        {"--label-column", true},
        {"--model", true},
        {"--models", true},
        {"--dry-run", false},
    }};
    std::string error;
    const auto parsed = parseArguments(context.args, specs, error);
    if (!parsed)
        return fail(error);
    if (!parsed->positional.empty())
        return fail(fmt::format("unexpected argument \"{}\"", parsed->positional.front()));
    const auto rowsFile = parsed->value("--rows");
    const auto labelColumn = parsed->value("--label-column");
    const auto model = parsed->value("--model");
    if (!rowsFile || !labelColumn || !model)
        return fail("--rows, --label-column and --model are required");
    // The loader needs the output names that belong to the model, so the name is resolved here,
    // and an unknown one counts as a command-line mistake.
    const std::optional<ModelOutputNames> outputs = outputsOfModel(*model);
    if (!outputs)
        return fail(fmt::format("\"{}\" is not one of the models the pipelines run", *model));
    const std::optional<std::filesystem::path> directory =
        modelsFolderOption(*parsed, context, error);
    if (!directory) {
        fmt::print(context.err, "noctivox-cli calibrate: {}\n", error);
        return 1;
    }
    const std::optional<TrainingTable> table = readTrainingTable(*rowsFile, *labelColumn, error);
    if (!table) {
        fmt::print(context.err, "noctivox-cli calibrate: {}\n", error);
        return 1;
    }
    const std::optional<ClassifierModel> loaded =
        ClassifierModel::load(*directory, *model, *outputs, &error);
    if (!loaded) {
        fmt::print(context.err, "noctivox-cli calibrate: {}: {}\n", *model, error);
        return 1;
    }

    // The probabilities as trained: a calibration already in the file is taken back out, so
    // that fitting again starts from the model's own output.
    std::vector<std::size_t> positions(table->rows.size());
    // Selects every row: position i is simply row i.
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = i;
    const std::vector<std::optional<ModelPrediction>> predictions =
        predictRows(*loaded, table->rows, positions);
    const std::optional<ProbabilityCalibration> stored = loaded->calibration();
    // Maps a label's text to its index in the model's own label order, the order in which `truth`
    // must count to match the class probabilities.
    std::map<std::string, std::size_t> classOf;
    for (std::size_t k = 0; k < loaded->labels().size(); ++k) classOf[loaded->labels()[k]] = k;
    std::vector<std::vector<double>> probabilities;
    std::vector<std::size_t> truth;
    // `probabilities` and `truth` grow together, so entry k of both belongs to the same row. Rows
    // without a prediction, or whose label the model does not know, go into neither and do not
    // count in the report.
    for (std::size_t i = 0; i < predictions.size(); ++i) {
        const auto found = classOf.find(table->labels[i]);
        if (!predictions[i] || found == classOf.end())
            continue;
        // A copy, because the stored calibration is taken out of it in place. Temperatures
        // multiply when applied in turn, so the reciprocal cancels the stored one: 2.0 is undone
        // by 0.5.
        std::vector<double> p = predictions[i]->classProbabilities();
        if (stored)
            applyCalibration({1.0 / stored->temperature}, p);
        probabilities.push_back(std::move(p));
        truth.push_back(found->second);
    }
    // With no usable row there is nothing to fit or to average over, so the run ends before the
    // fit and leaves the model file as it is.
    if (probabilities.empty()) {
        fmt::print(context.err, "noctivox-cli calibrate: {}: no row with a label of the model\n",
                   *rowsFile);
        return 1;
    }
    const ProbabilityCalibration fitted{fitTemperature(probabilities, truth)};
    // "Before" means the model without any calibration, not with the one its file may hold now.
    // Both tables use the same rows, so they differ only by the fitted temperature.
    const auto before = reliabilityTable(probabilities, truth);
    const auto after = reliabilityTable(probabilities, truth, fitted);
    fmt::print(context.out,
               "**{}**: {} calls, temperature **{:.3f}**; negative log-likelihood {:.4f} → "
               "{:.4f}; expected calibration error {:.1f} % → {:.1f} %\n\n{}",
               *model, probabilities.size(), fitted.temperature,
               meanNegativeLogLikelihood(probabilities, truth),
               meanNegativeLogLikelihood(probabilities, truth, fitted),
               100.0 * expectedCalibrationError(before), 100.0 * expectedCalibrationError(after),
               reliabilityMarkdown(before, after));
    // The dry run ends after the full report, so its figures are the same as those of a run that
    // writes.
    if (parsed->has("--dry-run"))
        return 0;
    if (!writeCalibration(ClassifierModel::modelFile(*directory, *model), fitted, error)) {
        fmt::print(context.err, "noctivox-cli calibrate: {}\n", error);
        return 1;
    }
    return 0;
}

// The order of the steps matters: final thresholds are chosen on recordings classified with the
// call thresholds already applied, so the call thresholds must be settled first.
int runThresholds(CommandContext& context) {
    auto fail = [&](const std::string& message) {
        fmt::print(context.err, "noctivox-cli thresholds: {}\n{}", message, kThresholdsUsage);
        return 1;
    };
    static constexpr std::array<OptionSpec, 6> specs{{
        {"--rows", true},
        {"--label-column", true},
        {"--group-column", true},
        {"--out", true},
        {"--models", true},
        {"--precision", true},
    }};
    std::string error;
    const auto parsed = parseArguments(context.args, specs, error);
    if (!parsed)
        return fail(error);
    if (!parsed->positional.empty())
        return fail(fmt::format("unexpected argument \"{}\"", parsed->positional.front()));
    const auto rowsFile = parsed->value("--rows");
    const auto labelColumn = parsed->value("--label-column");
    const auto groupColumn = parsed->value("--group-column");
    const auto out = parsed->value("--out");
    if (!rowsFile || !labelColumn || !groupColumn || !out || out->empty())
        return fail("--rows, --label-column, --group-column and --out are required");
    double precision = 0.95;
    if (const auto text = parsed->value("--precision")) {
        const auto value = parseNumber(*text);
        // Written as a negated range test so that NaN, which fails both comparisons, is refused
        // too. The bounds 0 and 1 themselves are also refused.
        if (!value || !(*value > 0.0 && *value < 1.0))
            return fail(
                fmt::format("--precision must be a number between 0 and 1, not \"{}\"", *text));
        precision = *value;
    }
    // Asked before the models are loaded and run, so that an unusable output path is reported at
    // once and not after the long part of the work.
    if (const std::optional<std::string> problem = outputFileProblem(*out))
        return fail(fmt::format("{}: cannot replace ({})", *out, *problem));
    const std::optional<std::filesystem::path> directory =
        modelsFolderOption(*parsed, context, error);
    if (!directory) {
        fmt::print(context.err, "noctivox-cli thresholds: {}\n", error);
        return 1;
    }
    // The group column tells which rows form one recording; the per-recording step below reads it
    // as `table->groups`.
    const std::optional<TrainingTable> table =
        readTrainingTable(*rowsFile, *labelColumn, error, *groupColumn);
    if (!table) {
        fmt::print(context.err, "noctivox-cli thresholds: {}\n", error);
        return 1;
    }

    const QuietPipelines quiet(context.err);
    // Both generations read the same settings: each label's value is chosen on the answers of
    // both together, which calibration has made comparable (a probability means the same in
    // either).
    std::map<std::string, ThresholdChoice> callChoices;
    std::map<std::string, ThresholdChoice> finalChoices;
    std::vector<LabelDecision> finalAnswers;
    std::vector<LabelDecision> callAnswers;
    const std::shared_ptr<const ModelSet> models = ModelSet::load(*directory);
    for (const ModelGeneration generation :
         {ModelGeneration::Classic, ModelGeneration::Generation2024}) {
        const auto decisions =
            stageDecisions(generation, *models, table->rows, table->labels, error);
        if (!decisions) {
            fmt::print(context.err, "noctivox-cli thresholds: {}\n", error);
            return 1;
        }
        // Calls get a threshold where their label is a final answer (a species, or a genus
        // without species models); a group's calls go on to its species models, and what
        // the summary says of the group is held by its final threshold instead: a call-level
        // cut there would leave faint recordings with no name at all.
        for (const LabelDecision& decision : *decisions) {
            if (stageAfterLabel(generation, decision.label) == nullptr)
                callAnswers.push_back(decision);
        }
    }
    for (const ThresholdChoice& choice : chooseThresholds(callAnswers, precision, false))
        callChoices.emplace(choice.label, choice);
    // Holds the call thresholds just chosen and nothing else, for the classification below. A
    // label without a choice gets no key here.
    MemorySettingsStore callLevel;
    for (const keys::ThresholdKeys& entry : keys::kThresholdKeys) {
        if (const auto found = callChoices.find(std::string(entry.label));
            found != callChoices.end())
            callLevel.setValue(entry.callKey, found->second.threshold);
    }
    for (const ModelGeneration generation :
         {ModelGeneration::Classic, ModelGeneration::Generation2024}) {
        for (const RecordingOutcome& outcome : classifyRecordings(
                 generation, models, table->rows, table->labels, table->groups, callLevel)) {
            // A recording that ends without a first name says nothing about any label's threshold
            // and is left out. A name that is right but too coarse counts as right, as an exact
            // one does.
            if (!outcome.first.empty()) {
                finalAnswers.push_back({outcome.first, outcome.probability,
                                        outcome.verdict == SummaryVerdict::Right ||
                                            outcome.verdict == SummaryVerdict::TooCoarse});
            }
        }
    }
    for (const ThresholdChoice& choice : chooseThresholds(finalAnswers, precision, true, 10))
        finalChoices.emplace(choice.label, choice);

    // The settings file, through the store the application reads it with.
    {
        // The old file goes first, so that a label which gets no threshold this time does not keep
        // a value from an earlier run.
        std::error_code ignored;
        std::filesystem::remove(*out, ignored);
        QSettingsStore file(QString::fromStdString(*out));
        // Goes by the table of known keys, so a choice for a label without an entry there is not
        // written. A threshold that missed the precision is written like the others; only the
        // printed table marks it.
        for (const keys::ThresholdKeys& entry : keys::kThresholdKeys) {
            if (const auto found = callChoices.find(std::string(entry.label));
                found != callChoices.end())
                file.setValue(entry.callKey, found->second.threshold);
            if (const auto found = finalChoices.find(std::string(entry.label));
                found != finalChoices.end())
                file.setValue(entry.finalKey, found->second.threshold);
        }
        // Forces the values out to disk before the check, so that a failed write is reported here
        // and no table is printed for it.
        file.sync();
        if (!file.ok()) {
            fmt::print(context.err, "noctivox-cli thresholds: cannot write {}\n", *out);
            return 1;
        }
    }

    fmt::print(context.out,
               "Thresholds for {:.0f} % precision, per label (both generations' answers "
               "together):\n\n"
               "| label | \"ProbCall…\" | calls given it | named | right | \"ProbFinal…\" | "
               "recordings given it first | named | right |\n"
               "|---|---:|---:|---:|---:|---:|---:|---:|---:|\n",
               100.0 * precision);
    // Gives "–" when there is nothing to divide by, such as the right share of a label that was
    // never named.
    auto share = [](std::size_t part, std::size_t whole) {
        return whole > 0 ? fmt::format("{:.0f} %", 100.0 * static_cast<double>(part) /
                                                       static_cast<double>(whole))
                         : std::string("–");
    };
    for (const keys::ThresholdKeys& entry : keys::kThresholdKeys) {
        const auto call = callChoices.find(std::string(entry.label));
        const auto last = finalChoices.find(std::string(entry.label));
        if (call == callChoices.end() && last == finalChoices.end())
            continue;
        // Fills four of the nine columns, also when the label has no choice. The shares have
        // different bases: with 200 decisions, 150 named and 144 right, the cells read 75 % named
        // and 96 % right. "never" before the threshold means the precision was not reached.
        auto cells = [&](const auto& found, const auto& end) {
            if (found == end)
                return std::string("unset | | | ");
            const ThresholdChoice& c = found->second;
            return fmt::format("{}{:.3f} | {} | {} | {}", c.reached ? "" : "never ", c.threshold,
                               c.decisions, share(c.named, c.decisions), share(c.right, c.named));
        };
        fmt::print(context.out, "| {} | {} | {} |\n", entry.label, cells(call, callChoices.end()),
                   cells(last, finalChoices.end()));
    }
    return 0;
}

}  // namespace noctivox::cli
