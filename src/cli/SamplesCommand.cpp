/*
 * Prints a range of a recording's samples as JSON. The options are checked first, then the whole
 * recording is loaded, and the requested range is cut to what exists. The samples are written from
 * a view into the loaded data, in blocks of text, so no second copy of the range is made.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <span>
#include <string>

#include "audio/AudioHeader.h"
#include "audio/BatSoundContainer.h"
#include "cli/CliArguments.h"
#include "cli/CliOutput.h"
#include "cli/Commands.h"

namespace noctivox::cli {

namespace {

constexpr std::array<OptionSpec, 2> kSamplesOptions{{{"--start", true}, {"--count", true}}};

/// A whole number ≥ 0 given for `option`, the default when absent, nothing (after a message)
/// when it is malformed.
std::optional<std::int64_t> countOption(const ParsedArguments& parsed, std::string_view option,
                                        std::int64_t fallback, std::FILE* err) {
    const std::optional<std::string> text = parsed.value(option);
    if (!text)
        return fallback;
    const std::optional<std::int64_t> number = parseInteger(*text);
    if (!number || *number < 0) {
        fmt::print(err, "noctivox-cli samples: {} needs a whole number of 0 or more, got \"{}\"\n",
                   option, *text);
        return std::nullopt;
    }
    return number;
}

/// Writes the result object, streaming the samples: a recording of several hundred megabytes
/// would otherwise be held a second time as text. Same layout as JsonWriter's indented form.
void writeSamples(std::FILE* out, std::int64_t sampleCount, std::int64_t total,
                  std::span<const float> samples) {
    // Doubled braces are the format library's way to print a single one. The array stays open here
    // and is closed after the loop.
    fmt::print(out, "{{\n  \"sampleCount\": {},\n  \"total\": {},\n  \"samples\": [", sampleCount,
               total);
    std::string text;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The separator goes before each sample, so no comma follows the last one.
        text += i == 0 ? "\n    " : ",\n    ";
        const std::string number = formatFloat(samples[i]);
        // JSON has no number for infinity or NaN, so such samples are written as quoted text.
        if (std::isfinite(samples[i])) {
            text += number;
        } else {
            text += '"' + number + '"';
        }
        // The shift binds tighter than the comparison: the block is written once it holds 65536
        // bytes or more, then refilled from empty.
        if (text.size() >= 1 << 16) {
            std::fwrite(text.data(), 1, text.size(), out);
            text.clear();
        }
    }
    // Without samples the line break is left out and the array reads [].
    if (!samples.empty())
        text += "\n  ";
    text += "]\n}\n";
    std::fwrite(text.data(), 1, text.size(), out);
}

}  // namespace

int runSamples(CommandContext& context) {
    std::string error;
    const auto parsed = parseArguments(context.args, kSamplesOptions, error);
    if (!parsed) {
        fmt::print(context.err, "noctivox-cli samples: {}\n", error);
        return 1;
    }
    if (parsed->positional.size() != 1) {
        fmt::print(context.err,
                   "noctivox-cli samples: expected exactly one FILE "
                   "(samples FILE [--start N] [--count M])\n");
        return 1;
    }
    const std::optional<std::int64_t> start = countOption(*parsed, "--start", 0, context.err);
    // The largest 64-bit number stands for "up to the end" and is cut to the real length below.
    const std::optional<std::int64_t> count =
        countOption(*parsed, "--count", std::numeric_limits<std::int64_t>::max(), context.err);
    // Both options are parsed before this test, so two bad values give two messages in one run.
    if (!start || !count)
        return 1;

    const std::string& file = parsed->positional.front();
    std::shared_ptr<BatSoundContainer> container;
    // The container refuses a recording by throwing. The output stream then still receives a JSON
    // object, with the error as its one field.
    try {
        container = std::make_shared<BatSoundContainer>(file, context.settings);
    } catch (AudioError refusal) {
        fmt::print(context.out, "{{\"error\": {}}}\n", jsonQuoted(toString(refusal)));
        fmt::print(context.err, "noctivox-cli: {}: {}\n", file, describeRecordingProblem(file));
        return 1;
    }

    // A reference into the container, which must therefore stay alive until the samples are
    // written.
    const std::vector<float>& samples = container->soundData();
    const auto total = static_cast<std::int64_t>(samples.size());
    // A range past the end is cut at the end (possibly to nothing): "total" says how far it goes.
    const std::int64_t first = std::min(*start, total);
    // Limiting the count to what is left avoids adding a huge count to the start, which could
    // overflow. With 1000 samples, start 900 and count 200 give 900 to 1000; start 1500 gives an
    // empty range at 1000.
    const std::int64_t last = first + std::min(*count, total - first);
    writeSamples(context.out, container->sampleCount(), total,
                 std::span<const float>(samples).subspan(static_cast<std::size_t>(first),
                                                         static_cast<std::size_t>(last - first)));
    return 0;
}

}  // namespace noctivox::cli
