/*
 * Measures how well a classifier, or a whole hierarchy of classifiers, labels a table of rows
 * whose true labels are known. The options decide between the two modes and leave exactly one of
 * generation and outputs filled; the rest of the run branches on generation. Both branches end in
 * a ConfusionMatrix and a title, which the chosen format turns into text on context.out. Options
 * are checked before the models folder is looked up and the table is read, so a mistyped option
 * fails without that work.
 */
#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/CliArguments.h"
#include "cli/Commands.h"
#include "identification/ClassifierModels.h"
#include "identification/ModelEvaluation.h"
#include "identification/ModelTraining.h"
#include "identification/ModelsDirectory.h"

namespace noctivox::cli {

namespace {

constexpr std::string_view kUsage =
    "Usage: noctivox-cli evaluate --rows ROWS.tsv --label-column NAME [--models DIR]\n"
    "           (--model NAME | --hierarchy classic|2024) [--format markdown|tsv]\n";

/// The output names of a shipped model, or nothing for another name.
std::optional<ModelOutputNames> outputsOfModel(std::string_view name) {
    // Stays empty unless one of the listed models has exactly this name.
    std::optional<ModelOutputNames> outputs;
// Expands to one comparison per entry of NOCTIVOX_CLASSIFIER_MODELS, so a model added to that list
// is recognised here without a change to this function.
#define NOCTIVOX_MODEL_OUTPUTS(Name, Outputs) \
    if (name == models::Name::kName)          \
        outputs = models::Name::kOutputs;
    NOCTIVOX_CLASSIFIER_MODELS(NOCTIVOX_MODEL_OUTPUTS)
#undef NOCTIVOX_MODEL_OUTPUTS
    return outputs;
}

}  // namespace

int runEvaluate(CommandContext& context) {
    // For mistakes in the arguments: the message is followed by the usage text. Later failures,
    // such as an unreadable table, print directly and leave the usage out, since the command line
    // was well formed.
    auto fail = [&](const std::string& message) {
        fmt::print(context.err, "noctivox-cli evaluate: {}\n{}", message, kUsage);
        return 1;
    };
    static constexpr std::array<OptionSpec, 6> specs{{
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
    // Equal states mean that both options were given or neither was; one message covers both
    // cases.
    if (model.has_value() == hierarchy.has_value())
        return fail("give either --model NAME or --hierarchy classic|2024");
    const std::string format = parsed->value("--format").value_or("markdown");
    if (format != "markdown" && format != "tsv")
        return fail(fmt::format("--format must be markdown or tsv, not \"{}\"", format));

    // Exactly one of these two is filled below: generation for --hierarchy, outputs for --model.
    // The evaluation step relies on this when it tests generation and dereferences outputs in the
    // other branch.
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

    std::optional<std::filesystem::path> explicitModels;
    // A folder named by the user must exist, and the message names it. Without the option
    // explicitModels stays empty, and the lookup below gets that together with the folder from the
    // settings.
    if (const auto given = parsed->value("--models")) {
        if (!std::filesystem::is_directory(*given)) {
            fmt::print(context.err, "noctivox-cli evaluate: --models {}: no such folder\n", *given);
            return 1;
        }
        explicitModels = *given;
    }
    const std::filesystem::path directory =
        findModelsDirectory(explicitModels, modelsDirectorySetting(context.settings));

    // Rows and labels come from one table and are handed to the evaluation together, the labels
    // taken from the column named by --label-column.
    const std::optional<TrainingTable> table =
        readTrainingTable(*rowsFile, *labelColumn, error);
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
        // The model is loaded with the output names found for it earlier. Only loading can fail
        // here; evaluateModel returns its matrix directly, unlike evaluateHierarchy, which may
        // return nothing.
        const std::optional<ClassifierModel> loaded =
            ClassifierModel::load(directory, *model, *outputs, &error);
        if (!loaded) {
            fmt::print(context.err, "noctivox-cli evaluate: {}: {}\n", *model, error);
            return 1;
        }
        matrix = evaluateModel(*loaded, table->rows, table->labels);
        title = *model;
    }

    // The tsv form is the same accuracy table in both modes and carries no title. In markdown a
    // hierarchy is reported per label and a single model as a confusion table.
    if (format == "tsv") {
        fmt::print(context.out, "{}", accuracyTable(matrix));
    } else if (generation) {
        fmt::print(context.out, "{}", perLabelMarkdown(matrix, title));
    } else {
        fmt::print(context.out, "{}", confusionMarkdown(matrix, title));
    }
    return 0;
}

}  // namespace noctivox::cli
