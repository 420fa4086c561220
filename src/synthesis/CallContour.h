#pragma once

#include <memory>
#include <optional>
#include <vector>

namespace noctivox::synthesis {

struct FrequencyGain;

/// Frequency course of one tonal element over its normalised time u (0 at the start, 1 at the
/// end): a straight middle line L(u) = `lineKHz` + `lineSlopeKHz` · u, an initial part that bends
/// from `startKHz` into the line over the first `headShare` of the call, and a terminal part
/// that bends away from the line to `endKHz` over the last `tailShare`. The bends follow
/// (1 − x)^curve and x^curve, so with a curve above 1 they join the line without a corner.
/// Without a tail the line itself ends at `endKHz`. Frequencies in kHz.
struct CallContour {
    double durationMs = 0.0;
    double startKHz = 0.0;
    double lineKHz = 0.0;
    double lineSlopeKHz = 0.0;
    double headShare = 0.0;
    double headCurve = 2.0;
    double tailShare = 0.0;
    double tailCurve = 2.0;
    double endKHz = 0.0;

    /// The frequency at normalised time u (clamped to [0, 1]).
    double frequencyKHz(double u) const;
    /// A constant tone.
    static CallContour constant(double durationMs, double frequencyKHz);
    /// A straight sweep from `startKHz` to `endKHz`.
    static CallContour linear(double durationMs, double startKHz, double endKHz);
};

/// Amplitude course of one element over its normalised time, 1 at its maximum.
/// `Peaked`: a raised-cosine onset over `attackShare`, then a hump x^b · e^(b(1 − x)) with
/// x = (1 − u) / (1 − `peakAt`) and b = `sharpness`: largest at `peakAt`, a few dB lower at the
/// start of the element, fading out towards its end (like a bat call, whose FM start is loud
/// and whose end dies away). `Plateau`: raised-cosine ramps over `rampShare` at both ends.
struct CallEnvelope {
    enum class Kind { Peaked, Plateau };
    Kind kind = Kind::Peaked;
    double peakAt = 0.3;
    double sharpness = 1.5;
    double rampShare = 0.1;
    double attackShare = 0.05;

    double at(double u) const;
};

/// One tonal element to be rendered: a bat call, its echo, a buzz syllable, an electronic tone.
struct Tone {
    double startSeconds = 0.0;  ///< real time from the start of the recording
    CallContour contour;
    CallEnvelope envelope;
    double amplitude = 0.0;       ///< full-scale amplitude of the main component at its maximum
    double harmonicFactor = 0.0;  ///< frequency multiple of the second component; 0 for none
    double harmonicGain = 0.0;    ///< its amplitude relative to the main component
    double phase = 0.0;           ///< start phase of the main component (radians)
    double harmonicPhase = 0.0;
    /// What the way to the recorder does to each frequency (absorption, beam, microphone) in a
    /// field pass; null for none. Shared by a call and its echoes.
    std::shared_ptr<const FrequencyGain> spectrum;
};

/// Gain of the recorder's anti-alias filter at `frequencyKHz`: 1 up to 0.40 × the sample rate,
/// falling smoothly to 0 at 0.46 × the rate. Nothing above the Nyquist frequency is written, so
/// no component folds back as a false low-frequency call.
double antiAliasGain(double frequencyKHz, double sampleRateHz);

/// Adds the tone to `buffer` (samples at `sampleRateHz`, real time). The phase is the running
/// integral of the instantaneous frequency in double precision, so the zero crossings of the
/// result follow the contour. Samples beyond the buffer are dropped.
void renderTone(const Tone& tone, double sampleRateHz, std::vector<float>& buffer);

/// Where the energy of an element lies: the frequency whose energy density (amplitude squared
/// over the sweep rate, the stationary-phase estimate of the spectrum) is largest, and the
/// normalised time at which the contour passes it. `gainRateHz` > 0 includes the anti-alias
/// filter of that rate.
struct SpectralPeak {
    double u = 0.0;
    double frequencyKHz = 0.0;
};
SpectralPeak spectralPeak(const CallContour& contour, const CallEnvelope& envelope,
                          double gainRateHz = 0.0);

/// What the ground-truth table says of a tone: its audible span (the longest stretch that the
/// anti-alias filter passes at half gain or more), the frequencies at its ends, its spectral
/// peak. Nothing when less than a tenth of the element (or under 0.05 ms) is audible.
struct ToneMeasurement {
    double startMs = 0.0;
    double durationMs = 0.0;
    double startKHz = 0.0;
    double endKHz = 0.0;
    double peakKHz = 0.0;
};
std::optional<ToneMeasurement> measureTone(const Tone& tone, double sampleRateHz);

}  // namespace noctivox::synthesis
