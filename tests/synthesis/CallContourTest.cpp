#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ZeroCrossings.h"
#include "synthesis/BatPass.h"
#include "synthesis/CallContour.h"
#include "synthesis/SpeciesTable.h"
#include "synthesis/SynthesisLabels.h"

namespace noctivox::synthesis {
namespace {

// The signal of a call must follow the contour the truth is computed from: the phase is the
// integral of the instantaneous frequency, the harmonic must not add zero crossings, and the
// anti-alias filter must not fold anything back. Each call is rendered alone (no noise, no
// echo) and its zero-crossing frequency compared with the contour at nine points.
void expectSignalFollowsContour(const Tone& call, double rateHz, const std::string& what) {
    Tone tone = call;
    tone.startSeconds = 0.001;
    const double durationSeconds = tone.contour.durationMs / 1000.0;
    std::vector<float> buffer(static_cast<std::size_t>((durationSeconds + 0.002) * rateHz), 0.0f);
    renderTone(tone, rateHz, buffer);
    const auto measured = test::periods(buffer, rateHz, 0, static_cast<long>(buffer.size()) - 1);
    for (int step = 1; step <= 9; ++step) {
        const double u = step / 10.0;
        const double expected = tone.contour.frequencyKHz(u);
        const double halfWindow = std::max(0.01 * durationSeconds, 2.0 / (expected * 1000.0));
        const double du = halfWindow / durationSeconds;
        // How much the frequency changes across the window, in kHz.
        const double spread =
            std::abs(tone.contour.frequencyKHz(u + du) - tone.contour.frequencyKHz(u - du));
        const double got =
            test::frequencyNear(measured, tone.startSeconds + u * durationSeconds, halfWindow, 2);
        ASSERT_FALSE(std::isnan(got)) << what << " at u = " << u;
        EXPECT_NEAR(got, expected, 0.5 * spread + 0.01 * expected + 0.2)
            << what << " at u = " << u << " (" << tone.contour.durationMs << " ms)";
    }
}

TEST(CallSignal, EveryBatCallFollowsItsContour) {
    const SpeciesTable& table = SpeciesTable::builtIn();
    for (const SynthesisLabel& label : synthesisLabels()) {
        if (label.isGroup || label.name == "Stoerung")
            continue;
        const std::string leaf(label.name);
        for (const Situation situation : {Situation::Open, Situation::Edge, Situation::Clutter}) {
            for (const std::string& species : table.speciesOf(leaf)) {
                // The time-expanded rate (44.1 kHz × 10) for the species with the highest
                // starts, where the anti-alias filter is at work.
                const double rateHz =
                    leaf == "nattereri" || leaf == "emarginatus" ? 441000.0 : 500000.0;
                SynthesisPlan plan;
                RandomSource random(7);
                planBatPass(table.rowsFor(leaf, species, situation), situation, leaf, 0.6, rateHz,
                            random, plan);
                ASSERT_FALSE(plan.truth.empty()) << species;
                int checked = 0;
                for (const TrueCall& truth : plan.truth) {
                    for (const Tone& tone : plan.tones) {
                        if (std::abs(tone.startSeconds * 1000.0 - truth.startMs) > 1e-9)
                            continue;
                        expectSignalFollowsContour(tone, rateHz,
                                                   species + " " +
                                                       std::string(situationName(situation)) + " " +
                                                       truth.callType);
                        ++checked;
                    }
                    if (checked == 3)
                        break;
                }
                EXPECT_GT(checked, 0) << species;
            }
        }
    }
}

TEST(CallSignal, NothingAboveTheAntiAliasLimitIsWritten) {
    // A 150 kHz constant tone at 192 kHz real time lies far above the Nyquist frequency: it
    // must give silence (not a folded 42 kHz tone) and no truth row.
    Tone tone;
    tone.startSeconds = 0.001;
    tone.contour = CallContour::constant(5.0, 150.0);
    tone.envelope.kind = CallEnvelope::Kind::Plateau;
    tone.amplitude = 0.5;
    std::vector<float> buffer(2000, 0.0f);
    renderTone(tone, 192000.0, buffer);
    for (const float sample : buffer) ASSERT_EQ(sample, 0.0f);
    EXPECT_FALSE(measureTone(tone, 192000.0).has_value());

    // A sweep crossing the limit keeps only its audible part in the truth.
    tone.contour = CallContour::linear(4.0, 120.0, 40.0);
    const auto measured = measureTone(tone, 192000.0);
    ASSERT_TRUE(measured.has_value());
    EXPECT_NEAR(measured->startKHz, 0.43 * 192.0, 0.2);
    EXPECT_NEAR(measured->endKHz, 40.0, 0.1);
    EXPECT_NEAR(measured->startMs, 1.0 + 4.0 * (120.0 - 0.43 * 192.0) / 80.0, 0.01);
}

TEST(CallSignal, SpectralPeakOfAQcfCallIsItsQuasiConstantPart) {
    // An FM-QCF call whose envelope peaks inside the flat part: the energy lies there.
    CallContour contour;
    contour.durationMs = 6.0;
    contour.startKHz = 75.0;
    contour.lineKHz = 48.0;
    contour.lineSlopeKHz = -3.0;
    contour.headShare = 0.3;
    contour.headCurve = 2.5;
    contour.endKHz = 45.0;
    CallEnvelope envelope;
    envelope.peakAt = 0.5;
    const SpectralPeak peak = spectralPeak(contour, envelope);
    EXPECT_NEAR(peak.u, 0.5, 0.01);
    EXPECT_NEAR(peak.frequencyKHz, 46.5, 0.05);
}

}  // namespace
}  // namespace noctivox::synthesis
