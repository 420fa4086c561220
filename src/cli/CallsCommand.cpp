/*
 * Prints the calls shown for one recording as a JSON array, taking the single positional FILE
 * through a RecordingQuery. Messages go to `err` with status 1, so `out` receives nothing but
 * JSON.
 */
#include <fmt/format.h>

#include <span>
#include <string>

#include "cli/CallJson.h"
#include "cli/CliArguments.h"
#include "cli/Commands.h"
#include "cli/RecordingQuery.h"

namespace noctivox::cli {

int runCalls(CommandContext& context) {
    std::string error;
    // With no option specs, any word starting with "--", except "--" itself, is refused.
    const auto parsed = parseArguments(context.args, std::span<const OptionSpec>{}, error);
    if (!parsed) {
        fmt::print(context.err, "noctivox-cli calls: {}\n", error);
        return 1;
    }
    if (parsed->positional.size() != 1) {
        fmt::print(context.err, "Usage: noctivox-cli calls FILE\n");
        return 1;
    }
    RecordingQuery query(parsed->positional.front(), context.settings);
    const std::optional<std::vector<CallMeasurements>> calls =
        query.node().displayCalls(context.settings, query.search());
    if (!calls) {
        // Missing calls alone are not an error: without a reported problem the command prints []
        // and returns 0.
        if (const std::optional<std::string> problem = query.problem()) {
            fmt::print(context.err, "noctivox-cli calls: {}\n", *problem);
            return 1;
        }
    }
    JsonWriter json;
    writeCallsJson(json, calls.value_or(std::vector<CallMeasurements>{}),
                   CallJsonDetail::WithShape);
    fmt::print(context.out, "{}\n", json.str());
    return 0;
}

}  // namespace noctivox::cli
