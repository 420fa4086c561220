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
    json.key("audioFormatDescription");
    if (const auto& d = header.audioFormatDescription) {
        json.beginObject();
        json.key("sampleRate").value(d->sampleRate);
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
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::file_status status = fs::status(file, error);
    if (!fs::exists(status))
        return "no such file";
    if (fs::is_directory(status))
        return "is a folder, not a recording";
    if (!fs::is_regular_file(status))
        return "is not a regular file";
    if (std::FILE* probe = std::fopen(file.c_str(), "rb")) {
        std::fclose(probe);
    } else {
        return fmt::format("cannot be read ({})", std::strerror(errno));
    }
    const std::optional<audioHeader> header = FDSoundFileSpecs::readHeader(file);
    if (!header) {
        return "not a recording this tool understands (libsndfile cannot open it and it holds no "
               "16-bit mono or stereo \"fmt \" and \"data\" chunks)";
    }
    if (header->fileType == FileTypes::windows_wave) {
        if (!header->audioFormatDescription)
            return "the WAV reader could not describe its samples";
        const std::uint32_t bits = header->audioFormatDescription->bitsPerChannel;
        if (bits == 0)
            return "compressed samples are not supported (8-, 16- or 24-bit PCM only)";
        if (bits != 8 && bits != 16 && bits != 24) {
            const bool isFloat =
                (header->audioFormatDescription->formatFlags & kAudioFormatFlagIsFloat) != 0;
            return fmt::format("{}-bit {} samples are not supported (8-, 16- or 24-bit PCM only)",
                               bits, isFloat ? "floating-point" : "integer");
        }
    }
    // The loader holds every sample as a 32-bit float.
    const double neededBytes = static_cast<double>(header->channelCount) *
                               static_cast<double>(header->sampleCount) * 4.0;
    if (neededBytes > static_cast<double>(UINT64_MAX) ||
        !fitsInMemory(static_cast<std::uint64_t>(neededBytes))) {
        const std::optional<std::uint64_t> available = availableMemoryBytes();
        return fmt::format(
            "not enough memory: its {} channel(s) of {} samples need {:.0f} MB, {} MB are "
            "available",
            header->channelCount, header->sampleCount, neededBytes / 1e6,
            available ? *available / 1000000 : 0);
    }
    return fmt::format(
        "could not be loaded: a read error, or not enough memory for {} channel(s) of {} samples",
        header->channelCount, header->sampleCount);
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
