/*
 * Trains one classifier from a table of labelled rows and prints a one-line summary. Control runs
 * straight down: arguments are checked first, then the table is read, the output directory is
 * created and the training runs, so a bad option or unreadable table leaves no new directory
 * behind. Each step that fails writes its message to context.err and returns 1. The string error
 * is shared by the parser, the table reader and the trainer, and is read only right after the one
 * that failed.
 */
#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <string>
#include <system_error>

#include "cli/CliArguments.h"
#include "cli/Commands.h"
#include "identification/ModelTraining.h"

namespace noctivox::cli {

namespace {

constexpr std::string_view kUsage =
    "Usage: noctivox-cli train --rows ROWS.tsv --label-column NAME --model NAME "
    "--outputs Gruppe|Art --out DIR [--rounds N --depth D --seed S --threads T]\n";

}  // namespace

int runTrain(CommandContext& context) {
    static constexpr std::array<OptionSpec, 9> specs{{
        {"--rows", true},
        {"--label-column", true},
        {"--model", true},
        {"--outputs", true},
        {"--out", true},
        {"--rounds", true},
        {"--depth", true},
        {"--seed", true},
        {"--threads", true},
    }};
    std::string error;
    const auto parsed = parseArguments(context.args, specs, error);
    if (!parsed) {
        fmt::print(context.err, "noctivox-cli train: {}\n{}", error, kUsage);
        return 1;
    }
    if (!parsed->positional.empty()) {
        fmt::print(context.err, "noctivox-cli train: unexpected argument \"{}\"\n{}",
                   parsed->positional.front(), kUsage);
        return 1;
    }
    // The code below dereferences the value of each of these five options without a further test,
    // so an option may leave this list only if its later use learns to handle an absent value.
    for (std::string_view required :
         {"--rows", "--label-column", "--model", "--outputs", "--out"}) {
        if (!parsed->value(required)) {
            fmt::print(context.err, "noctivox-cli train: {} is required\n{}", required, kUsage);
            return 1;
        }
    }

    // The chosen constant is copied whole, label name and probabilities name together.
    // ClassifierModel::load compares both with the pair stored in a model and refuses it if either
    // differs.
    ModelOutputNames outputs;
    const std::string outputsName = *parsed->value("--outputs");
    if (outputsName == kGroupOutputs.label) {
        outputs = kGroupOutputs;
    } else if (outputsName == kSpeciesOutputs.label) {
        outputs = kSpeciesOutputs;
    } else {
        fmt::print(context.err,
                   "noctivox-cli train: --outputs must be Gruppe (genus/group models) or Art "
                   "(species models), not \"{}\"\n",
                   outputsName);
        return 1;
    }

    TrainingOptions options;
    struct NumberOption {
        std::string_view name;
        std::int64_t minimum;
        std::int64_t maximum;
    };
    // An absent option yields the fallback without a range check. An empty result means that the
    // message has already been printed: "--depth 0" is below the minimum of 1, so the user reads
    // that a whole number from 1 to 32 is needed.
    auto number = [&](const NumberOption& option,
                      std::int64_t fallback) -> std::optional<std::int64_t> {
        const std::optional<std::string> text = parsed->value(option.name);
        if (!text)
            return fallback;
        const std::optional<std::int64_t> value = parseInteger(*text);
        if (!value || *value < option.minimum || *value > option.maximum) {
            fmt::print(context.err, "noctivox-cli train: {} needs a whole number from {} to {}\n",
                       option.name, option.minimum, option.maximum);
            return std::nullopt;
        }
        return value;
    };
    // All four options are evaluated before the test below, so one run reports every bad number:
    // "--rounds 0 --depth 40" prints two messages.
    const auto rounds = number({"--rounds", 1, 100000}, options.rounds);
    const auto seed = number({"--seed", 0, std::numeric_limits<std::int32_t>::max()}, 0);
    const auto threads = number({"--threads", 1, 1024}, options.threads);
    const auto depth = number({"--depth", 1, 32}, options.maxDepth);
    if (!rounds || !seed || !threads || !depth)
        return 1;
    // The ranges above keep given values within int, and the seed's minimum of 0 keeps it from
    // wrapping when it becomes unsigned.
    options.rounds = static_cast<int>(*rounds);
    options.maxDepth = static_cast<int>(*depth);
    options.seed = static_cast<std::uint64_t>(*seed);
    options.threads = static_cast<int>(*threads);

    const std::filesystem::path rowsFile = *parsed->value("--rows");
    const std::optional<TrainingTable> table =
        readTrainingTable(rowsFile, *parsed->value("--label-column"), error);
    if (!table) {
        fmt::print(context.err, "noctivox-cli train: {}\n", error);
        return 1;
    }

    const std::filesystem::path directory = *parsed->value("--out");
    // With an error code the call reports failure without throwing, and a directory that already
    // exists is not an error.
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) {
        fmt::print(context.err, "noctivox-cli train: cannot create {}: {}\n", directory.string(),
                   ec.message());
        return 1;
    }
    const std::string model = *parsed->value("--model");
    const std::optional<TrainedModel> trained =
        trainClassifierModel(table->rows, table->labels, model, outputs, directory, options, error);
    if (!trained) {
        fmt::print(context.err, "noctivox-cli train: {}: {}\n", rowsFile.string(), error);
        return 1;
    }
    fmt::print(context.out, "{}: {} calls, {} labels: {}\n", trained->file.string(),
               table->rows.size(), trained->labels.size(), fmt::join(trained->labels, ", "));
    return 0;
}

}  // namespace noctivox::cli
