/*
 * Measures how well classifiers label the calls of a table whose true labels are known, and prints
 * the figures as Markdown or TSV. Options are checked first and select one of three paths: a
 * stored single model, a stored hierarchy of models, or cross-validation, which trains temporary
 * models and tests each on the fold it has not seen. Each path fills a confusion matrix that the
 * printing code turns into text. A hierarchy with a group column is also run through the pipeline
 * per recording, using the thresholds of the settings.
 */
#include <fmt/format.h>

#include <stdlib.h>

#include <array>
#include <cstdint>
#include <limits>
#include <set>
#include <system_error>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/CliArguments.h"
#include "cli/Commands.h"
#include "cli/QuietPipelines.h"
#include "identification/ClassifierModels.h"
#include "identification/ModelEvaluation.h"
#include "identification/ModelSet.h"
#include "identification/ModelTraining.h"
#include "identification/ModelsDirectory.h"
#include "identification/PipelineStages.h"
#include "identification/ThresholdRecommendation.h"

namespace noctivox::cli {

namespace {

// Ends with its own newline, because the fail helper prints it last and adds none.
constexpr std::string_view kUsage =
    "Usage: noctivox-cli evaluate --rows ROWS.tsv --label-column NAME [--models DIR]\n"
    "           (--model NAME | --hierarchy classic|2024 [--group-column NAME])\n"
    "           [--format markdown|tsv]\n"
    "       noctivox-cli evaluate --rows ROWS.tsv --label-column NAME --model NAME\n"
    "           --folds K --group-column NAME [--rounds N --depth D --seed S --threads T]\n"
    "           [--format markdown|tsv]\n";

/// What cross-validation gave: every call predicted by the model trained without its fold.
struct CrossValidation {
    // Holds predicted calls whether or not they reach their threshold; calls the model gave no
    // prediction for are entered as skipped.
    ConfusionMatrix matrix;
    // Distinct groups in the whole table, including those whose fold could not be trained.
    std::size_t groups = 0;
    /// Predicted calls whose probability stays below the settings' call threshold of the
    /// label given, and how many of the others were right.
    std::size_t unidentified = 0;
    std::size_t identifiedRight = 0;
    /// Calls of folds that could not be trained (left out of the figures).
    std::size_t untrained = 0;
};

/// Trains `model` K times, each time on the calls of the other folds, with the trainer of
/// `train`, and predicts the calls of the fold left out. A fold whose other folds hold fewer
/// than two labels cannot be trained: its calls are left out, with a line on `err`.
std::optional<CrossValidation> crossValidate(const TrainingTable& table, const std::string& model,
                                             ModelOutputNames outputs, std::size_t folds,
                                             const TrainingOptions& options,
                                             const SettingsStore& settings, std::FILE* err,
                                             std::string& error) {
    // One fold number per row, parallel to the table's rows. With folds 0, 1, 0, 2 for four rows,
    // round 0 tests rows 0 and 2 and trains on rows 1 and 3.
    const std::vector<std::size_t> foldOf = groupFolds(table.groups, folds);
    CrossValidation result;
    result.groups = std::set<std::string>(table.groups.begin(), table.groups.end()).size();
    const ThresholdMap thresholds = detail::readThresholds(settings, false);
    std::error_code ec;
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and the
    // pointer it returns points into that string. The path below takes its own copy.
    std::string pattern =
        (std::filesystem::temp_directory_path(ec) / "noctivox-folds-XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) {
        error = "cannot make a temporary folder for the fold models";
        return std::nullopt;
    }
    const std::filesystem::path directory(made);
    for (std::size_t fold = 0; fold < folds; ++fold) {
        std::vector<ParameterRow> trainRows;
        std::vector<std::string> trainLabels;
        std::vector<std::size_t> testPositions;
        for (std::size_t i = 0; i < table.rows.size(); ++i) {
            if (foldOf[i] == fold) {
                testPositions.push_back(i);
            } else {
                trainRows.push_back(table.rows[i]);
                trainLabels.push_back(table.labels[i]);
            }
        }
        // Happens when there are fewer groups than folds. There is nothing to test, so no model is
        // trained for this round.
        if (testPositions.empty())
            continue;
        std::string reason;
        const bool trained = trainClassifierModel(trainRows, trainLabels, model, outputs,
                                                  directory, options, reason)
                                 .has_value();
        // Each round uses the same folder and model name. Loading only after a successful training
        // keeps a failed round from picking up the model of an earlier one, which has seen the
        // calls now being tested.
        std::optional<ClassifierModel> loaded;
        if (trained)
            loaded = ClassifierModel::load(directory, model, outputs, &reason);
        // A model that trains but cannot be loaded is treated like one that could not be trained:
        // the reason is printed, its calls are counted as untrained, and the remaining folds still
        // run.
        if (!loaded) {
            fmt::print(err, "noctivox-cli evaluate: fold {} of {}: not trained ({}); its {} calls "
                            "are left out\n",
                       fold + 1, folds, reason, testPositions.size());
            result.untrained += testPositions.size();
            continue;
        }
        // Results are parallel to testPositions, not to the table: predicted[k] belongs to table
        // row testPositions[k].
        const auto predicted = predictRows(*loaded, table.rows, testPositions);
        for (std::size_t k = 0; k < testPositions.size(); ++k) {
            const std::string& truth = table.labels[testPositions[k]];
            if (!predicted[k]) {
                result.matrix.addSkipped(truth);
                continue;
            }
            const std::string& label = predicted[k]->label();
            result.matrix.add(truth, label);
            // A label without a probability counts as 0, which is below any positive threshold.
            // The threshold is that of the predicted label, not the true one, and a probability
            // equal to it counts as identified.
            const double probability = predicted[k]->probability(label).value_or(0.0);
            if (probability < detail::callThresholdFor(thresholds, label)) {
                ++result.unidentified;
            } else if (label == truth) {
                ++result.identifiedRight;
            }
        }
    }
    // A folder that cannot be removed does not spoil the figures, so this error is dropped. The
    // loop above leaves a round only by continue, so a failed fold still reaches this cleanup.
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
    return result;
}

// What the pipeline, with the thresholds of the settings, makes of each recording and call.
std::string recordingsMarkdown(const std::vector<RecordingOutcome>& outcomes,
                               const CallOutcomes& calls) {
    std::size_t counts[4] = {0, 0, 0, 0};
    // The verdict's numeric value is the index. The text below reads slots 0 to 3 as right, too
    // coarse, wrong and no bat named, so reordering that enumeration would silently swap the
    // printed figures.
    for (const RecordingOutcome& outcome : outcomes) ++counts[static_cast<int>(outcome.verdict)];
    // An empty whole gives a dash instead of a division by zero; 3 of 8 gives "37.5 %".
    const auto share = [](std::size_t part, std::size_t whole) {
        return whole > 0 ? fmt::format("{:.1f} %", 100.0 * static_cast<double>(part) /
                                                       static_cast<double>(whole))
                         : std::string("–");
    };
    const std::size_t total = outcomes.size();
    // Coarse calls count in this total but not in the last share printed. With 6 right, 2 coarse
    // and 2 wrong, 60.0 % are named right, while the named ones are right 75.0 %.
    const std::size_t callTotal = calls.right + calls.coarse + calls.wrong;
    return fmt::format(
        "\n**Recordings**, the summary's first result with the thresholds of the settings: "
        "{} recordings; right {} ({}), too coarse {} ({}), wrong {} ({}), no bat named {} ({})\n"
        "\n**Calls** after the pipeline: {} calls; named right {} ({}), left at the genus/group "
        "or unnamed {} ({}), named wrong {} ({}); the named ones are right {}\n",
        total, counts[0], share(counts[0], total), counts[1], share(counts[1], total), counts[2],
        share(counts[2], total), counts[3], share(counts[3], total), callTotal, calls.right,
        share(calls.right, callTotal), calls.coarse, share(calls.coarse, callTotal), calls.wrong,
        share(calls.wrong, callTotal), share(calls.right, calls.right + calls.wrong));
}

}  // namespace

int runEvaluate(CommandContext& context) {
    // For mistakes in the command line, so the usage follows the message. Problems with the table,
    // the models folder or the models themselves are printed below without it.
    auto fail = [&](const std::string& message) {
        fmt::print(context.err, "noctivox-cli evaluate: {}\n{}", message, kUsage);
        return 1;
    };
    static constexpr std::array<OptionSpec, 12> specs{{
        {"--folds", true},
        {"--rounds", true},
        {"--depth", true},
        {"--seed", true},
        {"--threads", true},
        {"--group-column", true},
        {"--rows", true},
        {"--label-column", true},
        {"--models", true},
        {"--model", true},
        {"--hierarchy", true},
        {"--format", true},
    }};
    std::string error;
    const auto parsed = parseArguments(context.args, specs, error);
    if (!parsed)
        return fail(error);
    if (!parsed->positional.empty())
        return fail(fmt::format("unexpected argument \"{}\"", parsed->positional.front()));
    const auto rowsFile = parsed->value("--rows");
    const auto labelColumn = parsed->value("--label-column");
    if (!rowsFile || !labelColumn)
        return fail("--rows and --label-column are required");
    const auto model = parsed->value("--model");
    const auto hierarchy = parsed->value("--hierarchy");
    // Equal means both were given or neither was; past this point exactly one of the two is set.
    if (model.has_value() == hierarchy.has_value())
        return fail("give either --model NAME or --hierarchy classic|2024");
    const std::string format = parsed->value("--format").value_or("markdown");
    if (format != "markdown" && format != "tsv")
        return fail(fmt::format("--format must be markdown or tsv, not \"{}\"", format));

    // Exactly one of these is filled below: generation for a hierarchy, outputs for a single
    // model. Later code uses generation to tell the modes apart and reads outputs without a check
    // in the other case.
    std::optional<ModelGeneration> generation;
    std::optional<ModelOutputNames> outputs;
    if (hierarchy) {
        if (*hierarchy == "classic") {
            generation = ModelGeneration::Classic;
        } else if (*hierarchy == "2024") {
            generation = ModelGeneration::Generation2024;
        } else {
            return fail(fmt::format("--hierarchy must be classic or 2024, not \"{}\"", *hierarchy));
        }
    } else {
        outputs = outputsOfModel(*model);
        if (!outputs) {
            return fail(fmt::format("\"{}\" is not one of the models the pipelines run", *model));
        }
    }

    const std::optional<std::filesystem::path> models = modelsFolderOption(*parsed, context, error);
    if (!models) {
        fmt::print(context.err, "noctivox-cli evaluate: {}\n", error);
        return 1;
    }
    const std::filesystem::path& directory = *models;

    const std::optional<std::string> groupColumn = parsed->value("--group-column");
    std::optional<std::size_t> folds;
    TrainingOptions training;
    if (const auto text = parsed->value("--folds")) {
        const std::optional<std::int64_t> value = parseInteger(*text);
        if (!value || *value < 2 || *value > 1000)
            return fail(fmt::format("--folds needs a whole number from 2 to 1000, not \"{}\"",
                                    *text));
        // Requiring --model also rules out --hierarchy, since only one of them can be present. It
        // guarantees that the model, its outputs and the group column all hold values when
        // cross-validation starts.
        if (!model || !groupColumn)
            return fail("--folds goes with --model NAME and --group-column NAME (the recording "
                        "of each row, which keeps its calls in one fold)");
        folds = static_cast<std::size_t>(*value);
        struct NumberOption {
            std::string_view name;
            std::int64_t minimum;
            std::int64_t maximum;
            int* target;
        };
        // The table below writes through int pointers, while the seed in the training options is
        // converted to 64 bits afterwards. The upper limit of 32 bits keeps the value within int,
        // and without --seed the options receive 0.
        int seed = 0;
        const NumberOption numbers[] = {
            {"--rounds", 1, 100000, &training.rounds},
            {"--depth", 1, 32, &training.maxDepth},
            {"--seed", 0, std::numeric_limits<std::int32_t>::max(), &seed},
            {"--threads", 1, 1024, &training.threads},
        };
        // An option that was not given leaves its target alone, so rounds, depth and threads keep
        // the defaults of TrainingOptions.
        for (const NumberOption& option : numbers) {
            const std::optional<std::string> given = parsed->value(option.name);
            if (!given)
                continue;
            const std::optional<std::int64_t> number = parseInteger(*given);
            if (!number || *number < option.minimum || *number > option.maximum)
                return fail(fmt::format("{} needs a whole number from {} to {}", option.name,
                                        option.minimum, option.maximum));
            *option.target = static_cast<int>(*number);
        }
        training.seed = static_cast<std::uint64_t>(seed);
    } else {
        // Without --folds nothing is trained, so these options are refused rather than silently
        // ignored. The same goes for a group column given with a single stored model.
        for (std::string_view option : {"--rounds", "--depth", "--seed", "--threads"}) {
            if (parsed->has(option))
                return fail(fmt::format("{} goes with --folds", option));
        }
        if (groupColumn && !generation)
            return fail("--group-column goes with --hierarchy or --folds");
    }
    // Read only after the options have been checked, so a mistyped option is reported before the
    // table is opened.
    const std::optional<TrainingTable> table =
        readTrainingTable(*rowsFile, *labelColumn, error, groupColumn.value_or(std::string()));
    if (!table) {
        fmt::print(context.err, "noctivox-cli evaluate: {}\n", error);
        return 1;
    }

    if (folds) {
        const std::optional<CrossValidation> result = crossValidate(
            *table, *model, *outputs, *folds, training, context.settings, context.err, error);
        if (!result) {
            fmt::print(context.err, "noctivox-cli evaluate: {}\n", error);
            return 1;
        }
        // TSV output carries the accuracy table alone, leaving out the unidentified and left-out
        // figures; notices about untrained folds have already gone to the error stream.
        if (format == "tsv") {
            fmt::print(context.out, "{}", accuracyTable(result->matrix));
            return 0;
        }
        const std::size_t predicted = result->matrix.total();
        const auto share = [](std::size_t part, std::size_t whole) {
            return whole > 0 ? fmt::format("{:.1f} %", 100.0 * static_cast<double>(part) /
                                                           static_cast<double>(whole))
                             : std::string("–");
        };
        fmt::print(context.out, "{}",
                   confusionMarkdown(result->matrix,
                                     fmt::format("{}, {}-fold cross-validation by {} ({} groups)",
                                                 *model, *folds, *groupColumn, result->groups)));
        // The second share is taken over identified calls only. With 200 predicted, 50
        // unidentified and 120 identified right, it prints 25.0 % and then 120 of 150, 80.0 %.
        fmt::print(context.out,
                   "\n**Unidentified** at the settings' call thresholds: {} of {} calls ({}); the "
                   "identified ones are right {}\n",
                   result->unidentified, predicted, share(result->unidentified, predicted),
                   share(result->identifiedRight, predicted - result->unidentified));
        if (result->untrained > 0) {
            fmt::print(context.out,
                       "\n{} calls of folds whose other folds hold fewer than two labels are left "
                       "out\n",
                       result->untrained);
        }
        return 0;
    }

    ConfusionMatrix matrix;
    std::string title;
    // Declared outside the branch because the recordings section further down hands the same
    // loaded set to the pipeline.
    std::shared_ptr<const ModelSet> modelSet;
    if (generation) {
        modelSet = ModelSet::load(directory);
        const std::optional<ConfusionMatrix> result =
            evaluateHierarchy(*generation, *modelSet, table->rows, table->labels, error);
        if (!result) {
            fmt::print(context.err, "noctivox-cli evaluate: {}\n", error);
            return 1;
        }
        matrix = *result;
        title = fmt::format("{} hierarchy", *hierarchy);
    } else {
        const std::optional<ClassifierModel> loaded =
            ClassifierModel::load(directory, *model, *outputs, &error);
        if (!loaded) {
            fmt::print(context.err, "noctivox-cli evaluate: {}: {}\n", *model, error);
            return 1;
        }
        matrix = evaluateModel(*loaded, table->rows, table->labels);
        title = *model;
    }

    if (format == "tsv") {
        fmt::print(context.out, "{}", accuracyTable(matrix));
    } else if (generation) {
        fmt::print(context.out, "{}", perLabelMarkdown(matrix, title));
        // A second pass over the same rows: the matrix above judges the hierarchy call by call,
        // while this one judges whole recordings, with the group column telling which rows belong
        // together. TSV output never gets here.
        if (groupColumn) {
            // Needs to be a named variable: it lives to the end of this block and so spans the
            // classification, whereas an unnamed temporary would be destroyed before that begins.
            const QuietPipelines quiet(context.err);
            // Filled by classifyRecordings through the pointer, so it must be passed on to the
            // Markdown only after that call.
            CallOutcomes calls;
            const std::vector<RecordingOutcome> outcomes =
                classifyRecordings(*generation, modelSet, table->rows, table->labels,
                                   table->groups, context.settings, &calls);
            fmt::print(context.out, "{}", recordingsMarkdown(outcomes, calls));
        }
    } else {
        fmt::print(context.out, "{}", confusionMarkdown(matrix, title));
    }
    return 0;
}

}  // namespace noctivox::cli
