/*
 * Turns the header enumerations into text, reads file kinds back from text, and derives the
 * time-expansion factor from a sample rate. The rate threshold is tested both in a free function
 * and in the header's setter, so a change to the rule must reach both.
 */
#include "audio/AudioHeader.h"

#include <array>
#include <utility>

namespace noctivox {

namespace {

// One table serves both directions, so a kind with a row here survives the round trip through
// text.
constexpr std::array<std::pair<FileTypes, std::string_view>, 4> kFileTypeNames{{
    {FileTypes::fledra_raw, "fledra_raw"},
    {FileTypes::windows_wave, "windows_wave"},
    {FileTypes::batsound_wave, "batsound_wave"},
    {FileTypes::unknown, "unknown"},
}};

}  // namespace

std::string_view toString(FileTypes type) {
    for (const auto& [value, name] : kFileTypeNames) {
        if (value == type)
            return name;
    }
    return "unknown";
}

std::optional<FileTypes> fileTypesFromString(std::string_view text) {
    for (const auto& [value, name] : kFileTypeNames) {
        if (name == text)
            return value;
    }
    // The text "unknown" matches a row, so an empty result means unrecognised text, including a
    // difference in case.
    return std::nullopt;
}

std::string_view toString(sampleType type) {
    switch (type) {
        case sampleType::Sample8bit:
            return "Sample8bit";
        case sampleType::Sample16bitLE:
            return "Sample16bitLE";
        case sampleType::Sample16bitBE:
            return "Sample16bitBE";
        case sampleType::Sample24bitFloat:
            return "Sample24bitFloat";
        case sampleType::Sample32bitFloat:
            return "Sample32bitFloat";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "Sample16bitLE";
}

std::string_view toString(AudioError error) {
    switch (error) {
        case AudioError::TooManyChannels:
            return "TooManyChannels";
        case AudioError::FileFormat:
            return "FileFormat";
        case AudioError::SecurityScopeExhausted:
            return "SecurityScopeExhausted";
        case AudioError::OtherError:
            return "OtherError";
    }
    return "OtherError";
}

std::int64_t timeExpansionForRate(std::int64_t rate) {
    // The limit itself counts as real time: 191999 gives 10, 192000 gives 1.
    return rate < kRealTimeMinimumRate ? kTimeExpansionFactor : 1;
}

void audioHeader::setSamplerate(std::int64_t rate) {
    samplerate = rate;
    // With no else branch, setting 44100 and then 384000 leaves the factor at 10.
    if (rate < kRealTimeMinimumRate)
        timeExpansion = kTimeExpansionFactor;
}

}  // namespace noctivox
