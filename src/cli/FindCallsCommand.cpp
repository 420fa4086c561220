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
#include "cli/CliArguments.h"
#include "cli/CliOutput.h"
#include "cli/Commands.h"

namespace noctivox::cli {

namespace {

constexpr std::array<OptionSpec, 1> kOptions{{{"--sensitivity", true}}};

// The measurement keys in reading order: position and size first, then the contour by number.
void writeCallData(JsonWriter& json, const FloatMap& callData) {
    static constexpr std::array<std::string_view, 7> kLeading{
        "Start", "Startsample", "Size", "Sizesample", "SFreq", "EFreq", "IPI"};
    FloatMap rest = callData;
    json.beginObject();
    for (std::string_view key : kLeading) {
        if (auto found = rest.find(key); found != rest.end()) {
            json.key(key).value(found->second);
            rest.erase(found);
        }
    }
    for (std::string_view stem : {std::string_view("Freq"), std::string_view("Time")}) {
        for (int i = 1;; ++i) {
            const std::string key = fmt::format("{}{}", stem, i);
            auto found = rest.find(key);
            if (found == rest.end()) {
                break;
            }
            json.key(key).value(found->second);
            rest.erase(found);
        }
    }
    for (const auto& [key, value] : rest) {
        json.key(key).value(value);
    }
    json.endObject();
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

    std::int64_t sensitivity = callFinderSensitivity(context.settings);
    if (const std::optional<std::string> text = parsed->value("--sensitivity")) {
        const std::optional<std::int64_t> value = parseSensitivity(*text);
        if (!value) {
            fmt::print(context.err,
                       "noctivox-cli find-calls: --sensitivity must be 0, 1, 2 or auto (3), got "
                       "\"{}\"\n",
                       *text);
            return 1;
        }
        sensitivity = *value;
    }

    BatCallFinderManager manager(context.settings);
    const std::optional<std::vector<CallMeasurements>> calls =
        manager.findCalls(file, thresholdForSensitivity(sensitivity), kCallFinderSmooth);
    if (manager.errorOccurred()) {
        fmt::print(context.err, "noctivox-cli find-calls: {}: {}\n", file,
                   describeRecordingProblem(file));
        return 1;
    }
    // The level searched with goes to stderr, so the calls on stdout stay plain JSON; for
    // "Auto" it is the one place a user sees what the recording's noise floor led to.
    if (const std::optional<double> threshold = manager.searchThreshold()) {
        fmt::print(context.err, "threshold {} ({:.1f} dBFS){}\n", formatDouble(*threshold),
                   20.0 * std::log10(*threshold),
                   sensitivity == kSensitivityAuto ? ", derived from the noise floor" : "");
    }

    JsonWriter json;
    json.beginArray();
    if (calls) {
        for (const CallMeasurements& call : *calls) {
            json.beginObject();
            json.key("callNumber").value(call.callNumber);
            json.key("callData");
            writeCallData(json, call.callData);
            json.endObject();
        }
    }
    json.endArray();
    fmt::print(context.out, "{}\n", json.str());
    return 0;
}

}  // namespace noctivox::cli
