/*
 * Evaluates the frequency and amplitude curves of a tone, adds the tone to a sample buffer and
 * measures the part of it that the anti-alias filter lets through. Rendering and measuring read
 * the same contour, envelope and filter curves, so a change to one of them moves the samples and
 * the measured values together. The measuring side works on a fixed grid of normalised time and
 * leaves the tone's amplitude, spectrum and harmonic out of account. No state is kept between
 * calls; `renderTone` changes only the caller's buffer.
 */
#include "synthesis/CallContour.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "synthesis/FieldRecording.h"

namespace noctivox::synthesis {

namespace {

// Contours and envelopes are evaluated on this many points when a whole element is examined:
// fine enough for a 0.1 ms truth resolution on the longest calls (75 ms / 2048 ≈ 0.04 ms).
constexpr int kGridPoints = 2048;

// Contour and amplitude are interpolated between points this many samples apart while
// rendering; both are smooth at that scale (16 µs at 500 kHz), and it keeps the pow() calls of
// the bends out of the per-sample loop.
constexpr long kRenderStep = 8;

}  // namespace

double CallContour::frequencyKHz(double u) const {
    u = std::clamp(u, 0.0, 1.0);
    double f = lineKHz + lineSlopeKHz * u;
    // A zero share would divide by zero; without a head the contour begins at `lineKHz`, whatever
    // `startKHz` holds.
    if (headShare > 0.0 && u < headShare) {
        f += (startKHz - lineKHz) * std::pow(1.0 - u / headShare, headCurve);
    }
    if (tailShare > 0.0 && u > 1.0 - tailShare) {
        // The tail removes the gap between the line's end value and `endKHz`, reaching it exactly
        // at u = 1 if the head has ended by then.
        const double lineEnd = lineKHz + lineSlopeKHz;
        f -= (lineEnd - endKHz) * std::pow((u - (1.0 - tailShare)) / tailShare, tailCurve);
    }
    return f;
}

CallContour CallContour::constant(double durationMs, double frequencyKHz) {
    return linear(durationMs, frequencyKHz, frequencyKHz);
}

CallContour CallContour::linear(double durationMs, double startKHz, double endKHz) {
    CallContour contour;
    contour.durationMs = durationMs;
    contour.startKHz = startKHz;
    // Both shares stay 0, so `frequencyKHz` reads only the line; it must carry the whole sweep.
    contour.lineKHz = startKHz;
    contour.lineSlopeKHz = endKHz - startKHz;
    contour.endKHz = endKHz;
    return contour;
}

double CallEnvelope::at(double u) const {
    // Returning here at u = 1 also keeps log(0) out of the hump below.
    if (u <= 0.0 || u >= 1.0)
        return 0.0;
    if (kind == Kind::Plateau) {
        // At most half the element per ramp, so the two meet in the middle at the latest and never
        // overlap.
        const double ramp = std::clamp(rampShare, 1e-6, 0.5);
        if (u < ramp)
            return 0.5 * (1.0 - std::cos(std::numbers::pi * u / ramp));
        if (u > 1.0 - ramp)
            return 0.5 * (1.0 - std::cos(std::numbers::pi * (1.0 - u) / ramp));
        return 1.0;
    }
    const double attack = std::clamp(attackShare, 1e-6, 0.5);
    const double onset = u < attack ? 0.5 * (1.0 - std::cos(std::numbers::pi * u / attack)) : 1.0;
    // x is 1 at `peakAt`, larger before it, and falls to 0 at the end; the cap at 0.98 keeps the
    // divisor above zero.
    const double x = (1.0 - u) / (1.0 - std::clamp(peakAt, 0.0, 0.98));
    // The hump in logarithmic form: the exponent is 0 at x = 1 and negative elsewhere for a
    // positive `sharpness`. With `peakAt` 0.3 and `sharpness` 1.5, u = 0.65 gives x = 0.5 and a
    // factor of about 0.75.
    return onset * std::exp(sharpness * (std::log(x) + 1.0 - x));
}

double antiAliasGain(double frequencyKHz, double sampleRateHz) {
    // At 500 kHz the filter passes up to 200 kHz, is silent from 230 kHz and has gain 0.5 at 215
    // kHz, the limit `measureTone` uses.
    const double passKHz = 0.40 * sampleRateHz / 1000.0;
    const double stopKHz = 0.46 * sampleRateHz / 1000.0;
    if (frequencyKHz <= passKHz)
        return 1.0;
    if (frequencyKHz >= stopKHz)
        return 0.0;
    return 0.5 *
           (1.0 + std::cos(std::numbers::pi * (frequencyKHz - passKHz) / (stopKHz - passKHz)));
}

void renderTone(const Tone& tone, double sampleRateHz, std::vector<float>& buffer) {
    const double durationSeconds = tone.contour.durationMs / 1000.0;
    if (durationSeconds <= 0.0 || tone.amplitude <= 0.0)
        return;
    const long first = static_cast<long>(std::ceil(tone.startSeconds * sampleRateHz));
    const long last = std::min(
        static_cast<long>(std::floor((tone.startSeconds + durationSeconds) * sampleRateHz)),
        static_cast<long>(buffer.size()) - 1);
    // A tone whose first sample would lie before the buffer is skipped whole, not trimmed; an
    // empty buffer or a start past its end gives `last` < `first`.
    if (first < 0 || last < first)
        return;

    // Values at the interpolation points first, then the sample loop.
    const long count = last - first + 1;
    // The sample loop reads point j + 1, so one point past the last sample's own is needed. Points
    // beyond the tone's end are harmless: u is clamped for the frequency and the envelope is 0.
    const long points = count / kRenderStep + 2;
    std::vector<double> frequency(points);
    std::vector<double> mainAmplitude(points);
    std::vector<double> harmonicAmplitude(points);
    const bool hasHarmonic = tone.harmonicFactor > 0.0 && tone.harmonicGain > 0.0;
    for (long j = 0; j < points; ++j) {
        const double t =
            static_cast<double>(first + j * kRenderStep) / sampleRateHz - tone.startSeconds;
        const double u = t / durationSeconds;
        const double f = tone.contour.frequencyKHz(u);
        const double envelope = tone.envelope.at(u) * tone.amplitude;
        frequency[j] = f;
        mainAmplitude[j] = envelope * antiAliasGain(f, sampleRateHz);
        // The filter acts at the harmonic's own frequency: at a 500 kHz rate a 120 kHz main
        // component passes while its double at 240 kHz is silent.
        harmonicAmplitude[j] = hasHarmonic
                                   ? envelope * tone.harmonicGain *
                                         antiAliasGain(f * tone.harmonicFactor, sampleRateHz)
                                   : 0.0;
        if (tone.spectrum) {
            mainAmplitude[j] *= tone.spectrum->at(f);
            harmonicAmplitude[j] *= tone.spectrum->at(f * tone.harmonicFactor);
        }
    }

    // Radians per sample for 1 kHz.
    const double omega = 2.0 * std::numbers::pi * 1000.0 / sampleRateHz;
    // The tone seldom starts exactly on a sample, so the phase is advanced to the first one. A gap
    // of 1.5 µs at 40 kHz is 0.06 cycles, about 0.38 radians.
    const double firstOffset = static_cast<double>(first) / sampleRateHz - tone.startSeconds;
    double phase = tone.phase + 2.0 * std::numbers::pi * 1000.0 * frequency[0] * firstOffset;
    double previousFrequency = frequency[0];
    for (long i = 0; i < count; ++i) {
        const long j = i / kRenderStep;
        const double w = static_cast<double>(i % kRenderStep) / kRenderStep;
        const double f = frequency[j] + (frequency[j + 1] - frequency[j]) * w;
        const double a = mainAmplitude[j] + (mainAmplitude[j + 1] - mainAmplitude[j]) * w;
        // The mean of neighbouring frequencies integrates the linear interpolation exactly between
        // points. Sample 0 is left out because `phase` already stands there.
        if (i > 0)
            phase += omega * 0.5 * (previousFrequency + f);
        previousFrequency = f;
        double value = a * std::sin(phase);
        if (hasHarmonic) {
            const double h =
                harmonicAmplitude[j] + (harmonicAmplitude[j + 1] - harmonicAmplitude[j]) * w;
            // Scaling the running phase locks the harmonic to the main component. Wrapping `phase`
            // at 2π would make the harmonic jump whenever the factor is not a whole number.
            value += h * std::sin(tone.harmonicFactor * phase + tone.harmonicPhase);
        }
        // Adding rather than assigning lets calls and echoes overlap.
        buffer[static_cast<std::size_t>(first + i)] += static_cast<float>(value);
    }
}

namespace {

// Energy density along the grid: amplitude squared over the sweep rate. The rate is floored at
// the frequency resolution of the element itself (1/T kHz per unit of u), so a constant
// frequency gives a large but finite density.
std::vector<double> energyDensity(const CallContour& contour, const CallEnvelope& envelope,
                                  double gainRateHz, std::vector<double>& frequencies) {
    frequencies.resize(kGridPoints + 1);
    std::vector<double> gains(kGridPoints + 1);
    for (int i = 0; i <= kGridPoints; ++i) {
        const double u = static_cast<double>(i) / kGridPoints;
        frequencies[i] = contour.frequencyKHz(u);
        gains[i] =
            envelope.at(u) * (gainRateHz > 0.0 ? antiAliasGain(frequencies[i], gainRateHz) : 1.0);
    }
    const double floorRate = 1.0 / std::max(contour.durationMs, 1e-3);
    std::vector<double> density(kGridPoints + 1);
    for (int i = 0; i <= kGridPoints; ++i) {
        // Central difference, one-sided at both ends, which is why the span is divided by its real
        // width. It needs the neighbour at i + 1, so the frequencies are filled in a loop of their
        // own first.
        const int lo = std::max(i - 1, 0);
        const int hi = std::min(i + 1, kGridPoints);
        const double rate = std::abs(frequencies[hi] - frequencies[lo]) /
                            (static_cast<double>(hi - lo) / kGridPoints);
        density[i] = gains[i] * gains[i] / std::max(rate, floorRate);
    }
    return density;
}

}  // namespace

SpectralPeak spectralPeak(const CallContour& contour, const CallEnvelope& envelope,
                          double gainRateHz) {
    std::vector<double> frequencies;
    const std::vector<double> density = energyDensity(contour, envelope, gainRateHz, frequencies);
    const auto best = std::max_element(density.begin(), density.end()) - density.begin();
    return {static_cast<double>(best) / kGridPoints, frequencies[best]};
}

std::optional<ToneMeasurement> measureTone(const Tone& tone, double sampleRateHz) {
    std::vector<double> frequencies;
    const std::vector<double> density =
        energyDensity(tone.contour, tone.envelope, sampleRateHz, frequencies);

    // Longest run of grid points that the anti-alias filter passes at half gain or more.
    int bestFirst = -1;
    // Makes the initial length −1, so that even a run of a single point (length 0) beats it.
    int bestLast = -2;
    int runFirst = -1;
    for (int i = 0; i <= kGridPoints; ++i) {
        const bool audible = antiAliasGain(frequencies[i], sampleRateHz) >= 0.5;
        if (audible && runFirst < 0)
            runFirst = i;
        // A run closes at the first inaudible point, or at the grid's end, where point i still
        // belongs to it. Of equally long runs the earlier one is kept.
        if (runFirst >= 0 && (!audible || i == kGridPoints)) {
            const int runLast = audible ? i : i - 1;
            if (runLast - runFirst > bestLast - bestFirst) {
                bestFirst = runFirst;
                bestLast = runLast;
            }
            runFirst = -1;
        }
    }
    if (bestFirst < 0)
        return std::nullopt;
    const double uFirst = static_cast<double>(bestFirst) / kGridPoints;
    const double uLast = static_cast<double>(bestLast) / kGridPoints;
    const double durationMs = (uLast - uFirst) * tone.contour.durationMs;
    // `planBatPass` adds neither tones nor a truth row for a call without a measurement.
    if (durationMs < 0.05 || uLast - uFirst < 0.1)
        return std::nullopt;

    // Searching only inside the run, whose last point is included, keeps the peak between the
    // reported start and end.
    const auto peak =
        std::max_element(density.begin() + bestFirst, density.begin() + bestLast + 1) -
        density.begin();
    ToneMeasurement result;
    // The start moves by the part cut off: a straight 4 ms sweep from 250 to 50 kHz at a 500 kHz
    // rate becomes audible near 215 kHz, about 0.7 ms late, and lasts about 3.3 ms.
    result.startMs = tone.startSeconds * 1000.0 + uFirst * tone.contour.durationMs;
    result.durationMs = durationMs;
    result.startKHz = frequencies[bestFirst];
    result.endKHz = frequencies[bestLast];
    result.peakKHz = frequencies[peak];
    return result;
}

}  // namespace noctivox::synthesis
