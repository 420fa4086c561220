#include "synthesis/TrueCallShapes.h"

#include <algorithm>
#include <cstdint>

#include "synthesis/BatPass.h"
#include "synthesis/RandomSource.h"

namespace noctivox::synthesis {

namespace {

// The random stream synthesizeRecording plans the calls from. Should the two ever part, the
// comparison with the recording's truth below turns that into an error, never into contours
// of other calls.
constexpr std::uint64_t kPlanStream = 2;

bool sameMeasurement(const TrueCall& a, const TrueCall& b) {
    return a.startMs == b.startMs && a.durationMs == b.durationMs && a.startKHz == b.startKHz &&
           a.endKHz == b.endKHz && a.peakKHz == b.peakKHz && a.source == b.source &&
           a.callType == b.callType;
}

}  // namespace

double TrueCallShape::frequencyAtKHz(double timeMs) const {
    if (contour.durationMs <= 0.0)
        return contour.frequencyKHz(0.0);
    return contour.frequencyKHz((timeMs - toneStartMs) / contour.durationMs);
}

std::optional<std::vector<TrueCallShape>> trueCallShapes(const SynthesisOptions& options,
                                                         const SynthesizedRecording& recording,
                                                         std::string& error,
                                                         const SpeciesTable& table) {
    const std::string& leaf = recording.label;
    if (leaf == "Stoerung") {
        error = "a disturbance recording has no bat calls";
        return std::nullopt;
    }
    const std::vector<std::string> species = table.speciesOf(leaf);
    if (species.empty()) {
        error = "the call table has no rows for \"" + leaf + "\"";
        return std::nullopt;
    }
    const double rateHz =
        static_cast<double>(options.sampleRate) * static_cast<double>(options.timeExpansion);
    RandomSource random(options.seed, kPlanStream);
    const std::string& chosen = species[random.index(species.size())];
    const std::vector<const CallTypeRow*> rows = table.rowsFor(leaf, chosen, options.situation);
    if (rows.empty()) {
        error = "the call table has no rows for " + chosen;
        return std::nullopt;
    }
    SynthesisPlan plan;
    planBatPass(rows, options.situation, leaf, options.durationSeconds, rateHz, random, plan);

    // Each truth row is followed in the tone list by its call's tone, then by the call's
    // echoes; an echo starts later, so only the call's own tone measures like the row.
    std::vector<TrueCallShape> shapes;
    shapes.reserve(plan.truth.size());
    std::size_t next = 0;
    for (const Tone& tone : plan.tones) {
        if (next == plan.truth.size())
            break;
        const std::optional<ToneMeasurement> measured = measureTone(tone, rateHz);
        const TrueCall& truth = plan.truth[next];
        if (measured && measured->startMs == truth.startMs &&
            measured->durationMs == truth.durationMs) {
            shapes.push_back({truth, tone.startSeconds * 1000.0, tone.contour});
            ++next;
        }
    }
    std::stable_sort(shapes.begin(), shapes.end(), [](const TrueCallShape& a, const TrueCallShape& b) {
        return a.call.startMs < b.call.startMs;
    });

    bool same = next == plan.truth.size() && shapes.size() == recording.calls.size();
    for (std::size_t i = 0; same && i < shapes.size(); ++i) {
        same = sameMeasurement(shapes[i].call, recording.calls[i]);
        // The recording's rows carry the final amplitude (after the level scaling).
        if (same)
            shapes[i].call = recording.calls[i];
    }
    if (!same) {
        error = "the calls planned again from seed " + std::to_string(options.seed) +
                " differ from the recording's truth";
        return std::nullopt;
    }
    return shapes;
}

}  // namespace noctivox::synthesis
