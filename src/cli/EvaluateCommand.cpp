#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/CliArguments.h"
#include "cli/Commands.h"
#include "cli/QuietPipelines.h"
#include "identification/ClassifierModels.h"
#include "identification/ModelEvaluation.h"
#include "identification/ModelTraining.h"
#include "identification/ModelsDirectory.h"
#include "identification/ThresholdRecommendation.h"

namespace noctivox::cli {

namespace {

constexpr std::string_view kUsage =
    "Usage: noctivox-cli evaluate --rows ROWS.tsv --label-column NAME [--models DIR]\n"
    "           (--model NAME | --hierarchy classic|2024 [--group-column NAME])\n"
    "           [--format markdown|tsv]\n";

// What the pipeline, with the thresholds of the settings, makes of each recording and call.
std::string recordingsMarkdown(const std::vector<RecordingOutcome>& outcomes,
                               const CallOutcomes& calls) {
    std::size_t counts[4] = {0, 0, 0, 0};
    for (const RecordingOutcome& outcome : outcomes) ++counts[static_cast<int>(outcome.verdict)];
    const auto share = [](std::size_t part, std::size_t whole) {
        return whole > 0 ? fmt::format("{:.1f} %", 100.0 * static_cast<double>(part) /
                                                       static_cast<double>(whole))
                         : std::string("–");
    };
    const std::size_t total = outcomes.size();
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
    auto fail = [&](const std::string& message) {
        fmt::print(context.err, "noctivox-cli evaluate: {}\n{}", message, kUsage);
        return 1;
    };
    static constexpr std::array<OptionSpec, 7> specs{{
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
    if (model.has_value() == hierarchy.has_value())
        return fail("give either --model NAME or --hierarchy classic|2024");
    const std::string format = parsed->value("--format").value_or("markdown");
    if (format != "markdown" && format != "tsv")
        return fail(fmt::format("--format must be markdown or tsv, not \"{}\"", format));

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
    if (groupColumn && !generation)
        return fail("--group-column goes with --hierarchy");
    const std::optional<TrainingTable> table =
        readTrainingTable(*rowsFile, *labelColumn, error, groupColumn.value_or(std::string()));
    if (!table) {
        fmt::print(context.err, "noctivox-cli evaluate: {}\n", error);
        return 1;
    }

    ConfusionMatrix matrix;
    std::string title;
    if (generation) {
        const std::optional<ConfusionMatrix> result =
            evaluateHierarchy(*generation, directory, table->rows, table->labels, error);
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
        if (groupColumn) {
            const QuietPipelines quiet(context.err);
            CallOutcomes calls;
            const std::vector<RecordingOutcome> outcomes =
                classifyRecordings(*generation, directory, table->rows, table->labels,
                                   table->groups, context.settings, &calls);
            fmt::print(context.out, "{}", recordingsMarkdown(outcomes, calls));
        }
    } else {
        fmt::print(context.out, "{}", confusionMarkdown(matrix, title));
    }
    return 0;
}

}  // namespace noctivox::cli
