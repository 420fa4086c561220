#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "callfinder/BatCallFinderManager.h"
#include "callfinder/CallFinderSensitivity.h"
#include "catalogue/URLItem.h"
#include "cli/CallJson.h"
#include "cli/CliArguments.h"
#include "cli/CliOutput.h"
#include "cli/Commands.h"
#include "settings/Diagnostics.h"

namespace noctivox::cli {

namespace {

constexpr std::array<OptionSpec, 1> kOptions{{{"--sensitivity", true}}};
constexpr std::string_view kCallFinderErrorPrefix = "Error finding calls ";

void writeLine(std::FILE* stream, std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
}

}  // namespace

int runFindCalls(CommandContext& context) {
    std::string error;
    const std::optional<ParsedArguments> parsed = parseArguments(context.args, kOptions, error);
    if (!parsed) {
        fmt::print(context.err, "noctivox-cli find-calls: {}\n", error);
        return 1;
    }
    if (parsed->positional.size() != 1) {
        fmt::print(context.err, "Usage: noctivox-cli find-calls FILE [--sensitivity 0|1|2|auto]\n");
        return 1;
    }
    const std::string& file = parsed->positional.front();

    CallFinderSensitivity sensitivity =
        sensitivityFromStored(callFinderSensitivity(context.settings));
    if (const std::optional<std::string> text = parsed->value("--sensitivity")) {
        const std::optional<CallFinderSensitivity> value = parseSensitivity(*text);
        if (!value) {
            fmt::print(context.err,
                       "noctivox-cli find-calls: --sensitivity must be 0, 1, 2 or auto (3), got "
                       "\"{}\"\n",
                       *text);
            return 1;
        }
        sensitivity = *value;
    }

    // Other diagnostic lines of the search (a pre-detection filter skipped) go to the same stream.
    std::FILE* err = context.err;
    setDiagnosticSink([err](std::string_view line) { writeLine(err, line); });
    BatCallFinderManager manager(context.settings);
    const CallSearchResult result =
        manager.findCalls(file, detectionLevelFor(sensitivity), kCallFinderSmooth);
    // The call finder's error line names the error only; the line after it names the file, so
    // that a log of many runs still tells which recording it was about.
    for (const std::string& line : result.diagnostics) {
        writeLine(context.err, line);
        if (line.starts_with(kCallFinderErrorPrefix))
            writeLine(context.err, "  in " + file);
    }
    if (result.loadFailed) {
        fmt::print(context.err, "noctivox-cli find-calls: {}: {}\n", file,
                   describeRecordingProblem(file));
        return 1;
    }
    // The level searched with goes to stderr, so the calls on stdout stay plain JSON; for
    // "Auto" it is the one place a user sees what the recording's noise floor led to.
    if (const std::optional<double> threshold = result.level) {
        fmt::print(
            context.err, "threshold {} ({:.1f} dBFS){}\n", formatDouble(*threshold),
            20.0 * std::log10(*threshold),
            sensitivity == CallFinderSensitivity::Auto ? ", derived from the noise floor" : "");
    }
    if (const std::string bands = describeSearchBands(result.bands); !bands.empty())
        fmt::print(context.err, "bands {} (kHz:level, each from the band's own noise)\n", bands);

    JsonWriter json;
    writeCallsJson(json, result.calls, CallJsonDetail::Measurements);
    fmt::print(context.out, "{}\n", json.str());
    return 0;
}

}  // namespace noctivox::cli
