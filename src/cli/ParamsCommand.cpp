#include <fmt/format.h>

#include <span>
#include <string>

#include "catalogue/ParameterFile.h"
#include "cli/CliArguments.h"
#include "cli/CliOutput.h"
#include "cli/Commands.h"
#include "cli/RecordingQuery.h"

namespace noctivox::cli {

int runParams(CommandContext& context) {
    std::string error;
    const auto parsed = parseArguments(context.args, std::span<const OptionSpec>{}, error);
    if (!parsed) {
        fmt::print(context.err, "noctivox-cli params: {}\n", error);
        return 1;
    }
    if (parsed->positional.size() != 1) {
        fmt::print(context.err, "Usage: noctivox-cli params FILE\n");
        return 1;
    }
    RecordingQuery query(parsed->positional.front(), context.settings);
    std::vector<std::string> fileHeader;
    std::string parameterFileProblem;
    std::optional<std::vector<ParameterRow>> rows = query.node().parameterRows(
        context.settings, query.search(), &fileHeader, &parameterFileProblem);
    if (!rows) {
        if (const std::optional<std::string> problem = query.problem()) {
            fmt::print(context.err, "noctivox-cli params: {}\n", *problem);
            return 1;
        }
    }
    // A recording without calls gives a parameter file without rows.
    // Moved, not copied: the rows of a large call file take hundreds of megabytes.
    const std::vector<ParameterRow> written = rows ? std::move(*rows) : std::vector<ParameterRow>{};
    const std::string text =
        formatParameterFile(written, parameterFileColumns(written, fileHeader), &formatFloat);
    std::fwrite(text.data(), 1, text.size(), context.out);
    // An unusable parameter file is a failure as an unreadable call file is, although its
    // rows came from the call finder instead (as `analyze` reports it too).
    if (!parameterFileProblem.empty()) {
        fmt::print(context.err,
                   "noctivox-cli params: {}: the parameter file {} cannot be used: {}; the rows "
                   "come from the calls instead\n",
                   parsed->positional.front(),
                   query.node().parameterFileLocation().filename().string(),
                   parameterFileProblem);
        return 1;
    }
    return 0;
}

}  // namespace noctivox::cli
