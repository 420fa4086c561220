// The call finder on arbitrary samples. Byte 0 picks the effective sample rate (bits 0-2) and
// the sensitivity (bits 3-4); the rest are 16-bit little-endian samples, as a raw recording
// holds them. The calls found then get their classification parameters, as the catalogue
// derives them for the identification.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "FuzzSupport.h"
#include "callfinder/BatCallFinder.h"
#include "callfinder/CallFinderDelegate.h"
#include "callfinder/CallFinderSensitivity.h"
#include "measurements/CallCSVExporter.h"
#include "settings/MemorySettingsStore.h"

namespace {

using namespace noctivox;

class SampleDelegate : public CallFinderDelegate {
  public:
    explicit SampleDelegate(std::vector<float> samples) : samples_(std::move(samples)) {}
    std::span<const float> soundData() const override { return samples_; }

  private:
    std::vector<float> samples_;
};

// Recorder and WAV rates after time expansion, and the edges: 999 Hz gives a sample factor of
// 0 (the finder must refuse to search), 1000 Hz a factor of 1.
constexpr std::array<std::int64_t, 8> kRates = {500000,  441000, 384000, 250000,
                                                2560000, 1000,   999,    8000000};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    noctivox::fuzz::silenceDiagnostics();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::uint8_t control = data[0];
    std::vector<float> samples((size - 1) / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto value = static_cast<std::int16_t>(data[1 + 2 * i] | data[2 + 2 * i] << 8);
        samples[i] = static_cast<float>(value) * 0x1p-15f;
    }
    const auto count = static_cast<std::int64_t>(samples.size());
    SampleDelegate delegate(std::move(samples));

    static const MemorySettingsStore settings;
    CallFinderParameters parameters = callFinderParameters(settings);
    parameters.setSampleRate(kRates[control & 7]);
    // "Auto" has no fixed level: it stands for a negative one, which the finder must survive.
    parameters.zfthreshold =
        detectionLevelFor(sensitivityFromStored((control >> 3) & 3)).fixedLevel().value_or(-1.0);
    parameters.smooth = kCallFinderSmooth;
    std::vector<CallMeasurements> calls =
        BatCallFinder(parameters, &delegate).detectCalls(0, count);
    CallCSVExporter().deriveParameters(calls, /*shortMode=*/false);
    return 0;
}
