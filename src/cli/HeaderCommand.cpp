/*
 * Reads the header of one recording and prints it as a single JSON object. The arguments must come
 * down to exactly one positional file, and the first check that fails prints a line to the error
 * stream and returns 1. When the header cannot be read, the file goes to the core's problem
 * description, which turns the bare failure into a reason. Only a header that was read reaches the
 * JSON builder, so the output stream gets either a complete object or nothing.
 */
#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>

#include "audio/AudioHeader.h"
#include "audio/FDSoundFileSpecs.h"
#include "audio/MemoryBudget.h"
#include "audio/RecordingProblem.h"
#include "cli/CliArguments.h"
#include "cli/CliOutput.h"
#include "cli/Commands.h"

namespace noctivox::cli {

namespace {

std::string headerJson(const audioHeader& header) {
    JsonWriter json;
    json.beginObject();
    json.key("samplerate").value(header.samplerate);
    json.key("channelCount").value(header.channelCount);
    json.key("sampleCount").value(header.sampleCount);
    json.key("soundStartSample").value(header.soundStartSample);
    json.key("sampleFormat").value(toString(header.sampleFormat));
    json.key("fileType").value(toString(header.fileType));
    // The key is written before the test, so it stands in the object either way: followed by a
    // nested object when there is a description and by null when there is none.
    json.key("audioFormatDescription");
    if (const auto& d = header.audioFormatDescription) {
        json.beginObject();
        json.key("sampleRate").value(d->sampleRate);
        // The braces widen each field to 64 bits and compile only where no value can be lost, so
        // changing a field to an unsigned 64-bit type would stop the build here.
        json.key("formatID").value(std::int64_t{d->formatID});
        json.key("formatFlags").value(std::int64_t{d->formatFlags});
        json.key("bytesPerPacket").value(std::int64_t{d->bytesPerPacket});
        json.key("framesPerPacket").value(std::int64_t{d->framesPerPacket});
        json.key("bytesPerFrame").value(std::int64_t{d->bytesPerFrame});
        json.key("channelsPerFrame").value(std::int64_t{d->channelsPerFrame});
        json.key("bitsPerChannel").value(std::int64_t{d->bitsPerChannel});
        json.key("reserved").value(std::int64_t{d->reserved});
        json.endObject();
    } else {
        json.null();
    }
    json.key("timeExpansion").value(header.timeExpansion);
    json.endObject();
    return json.str();
}

}  // namespace

std::string describeRecordingProblem(const std::string& file) {
    // The window tells the same reasons; the core words them for both.
    return noctivox::describeRecordingProblem(file);
}

int runHeader(CommandContext& context) {
    std::string error;
    const auto parsed = parseArguments(context.args, std::span<const OptionSpec>{}, error);
    if (!parsed) {
        fmt::print(context.err, "noctivox-cli header: {}\n", error);
        return 1;
    }
    if (parsed->positional.size() != 1) {
        fmt::print(context.err, "noctivox-cli header: expected exactly one FILE (header FILE)\n");
        return 1;
    }
    const std::string& file = parsed->positional.front();
    const std::optional<audioHeader> header = FDSoundFileSpecs::readHeader(file);
    if (!header) {
        fmt::print(context.err, "noctivox-cli: {}: {}\n", file, describeRecordingProblem(file));
        return 1;
    }
    fmt::print(context.out, "{}\n", headerJson(*header));
    return 0;
}

}  // namespace noctivox::cli
