// The header probe and the sample loader on arbitrary file content, once as a WAV file (which
// goes to libsndfile and, when it refuses, to the chunk scan) and once as a recorder raw file.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "FuzzSupport.h"
#include "audio/BatSoundContainer.h"
#include "audio/FDSoundFileSpecs.h"
#include "settings/MemorySettingsStore.h"

namespace {

using namespace noctivox;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "RecordingFuzzer: %s\n", what);
    std::abort();
}

void probeAndLoad(const std::filesystem::path& location) {
    const std::optional<audioHeader> header = FDSoundFileSpecs::readHeader(location);
    if (header) {
        if (header->sampleCount < 0 || header->channelCount < 1 || header->soundStartSample < 0)
            fail("header with a negative count or no channel");
        if (header->timeExpansion != 1 && header->timeExpansion != 10)
            fail("header with a time expansion other than 1 or 10");
    }

    static const MemorySettingsStore settings;
    try {
        const BatSoundContainer container(location, settings);
        // What the filters and the call finder index with must match what is held.
        const auto expected = static_cast<std::uint64_t>(container.channelCount()) *
                              static_cast<std::uint64_t>(container.sampleCount());
        if (container.soundData().size() != expected)
            fail("soundData does not hold channelCount x sampleCount samples");
        for (const float sample : container.soundData()) {
            // Unfiltered samples are full-scale fractions of integers.
            if (!(sample >= -1.0f && sample <= 1.0f))
                fail("unfiltered sample outside [-1, 1]");
        }
    } catch (AudioError) {
        // The one refusal of the loader: expected for most inputs.
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    noctivox::fuzz::silenceDiagnostics();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    probeAndLoad(noctivox::fuzz::writeScratchFile("x.wav", data, size));
    probeAndLoad(noctivox::fuzz::writeScratchFile("x.raw", data, size));
    return 0;
}
