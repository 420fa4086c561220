/*
 * Finds out why a recording cannot be used and says so in words, testing first the path, then the
 * header, the sample format and the memory the samples would take. The public functions share one
 * chain of checks and differ in what they add when it finds nothing: no message at all, the causes
 * left over after a failed load, or a test for an empty recording.
 */
#include "audio/RecordingProblem.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "audio/AudioHeader.h"
#include "audio/FDSoundFileSpecs.h"
#include "audio/MemoryBudget.h"

namespace noctivox {

namespace {

// Returns the first problem met, so later checks can rely on earlier ones. An absent result is
// reached only after `header` was filled, which is why callers dereference it then without a test.
std::optional<std::string> problemWithHeader(const std::string& file,
                                             std::optional<audioHeader>& header) {
    namespace fs = std::filesystem;
    // With an error code passed in, the status query reports failure through its result instead of
    // throwing.
    std::error_code error;
    const fs::file_status status = fs::status(file, error);
    if (!fs::exists(status))
        return "no such file";
    if (fs::is_directory(status))
        return "is a folder, not a recording";
    // Must come before the open below: opening a pipe for reading could block until something
    // writes to it.
    if (!fs::is_regular_file(status))
        return "is not a regular file";
    // Opened and closed again only to get the system's own reason, such as a denied permission,
    // into the message.
    if (std::FILE* probe = std::fopen(file.c_str(), "rb")) {
        std::fclose(probe);
    } else {
        return fmt::format("cannot be read ({})", std::strerror(errno));
    }
    header = FDSoundFileSpecs::readHeader(file);
    if (!header) {
        return "not a recording this tool understands (libsndfile cannot open it at a rate of "
               "1 kHz to 10 MHz and it holds no 16-bit mono or stereo \"fmt \" and \"data\" "
               "chunks at such a rate)";
    }
    // Only this file type has its sample format checked; the others go straight on to the memory
    // check.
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
    const double neededBytes =
        static_cast<double>(header->channelCount) * static_cast<double>(header->sampleCount) * 4.0;
    // The product is formed in double so that large counts cannot overflow an integer: 2 channels
    // of 1000000 samples give 8000000 bytes, shown as 8 MB. The size is compared first because
    // casting a double too big for 64 bits is undefined; the || then skips the cast.
    if (neededBytes > static_cast<double>(UINT64_MAX) ||
        !fitsInMemory(static_cast<std::uint64_t>(neededBytes))) {
        const std::optional<std::uint64_t> available = availableMemoryBytes();
        return fmt::format(
            "not enough memory: its {} channel(s) of {} samples need {:.0f} MB, {} MB are "
            "available",
            header->channelCount, header->sampleCount, neededBytes / 1e6,
            available ? *available / 1000000 : 0);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> recordingProblem(const std::string& file) {
    std::optional<audioHeader> header;
    return problemWithHeader(file, header);
}

std::string describeRecordingProblem(const std::string& file) {
    std::optional<audioHeader> header;
    if (std::optional<std::string> problem = problemWithHeader(file, header))
        return std::move(*problem);
    // Reached when the header and the memory estimate raise no objection, so only causes that show
    // up during loading are left to name.
    return fmt::format(
        "could not be loaded: a read error, or not enough memory for {} channel(s) of {} samples",
        header->channelCount, header->sampleCount);
}

std::optional<std::string> unusableRecordingProblem(const std::string& file) {
    std::optional<audioHeader> header;
    if (std::optional<std::string> problem = problemWithHeader(file, header))
        return problem;
    if (header->sampleCount <= 0)
        return std::string("holds no samples");
    return std::nullopt;
}

}  // namespace noctivox
