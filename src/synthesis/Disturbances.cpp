/*
 * Adds one or two kinds of non-bat sound to a recording and notes what was added as ground truth.
 * A weighted draw picks the kinds, each gets its own random source and base level, and the shape
 * of its table row selects the generator. Electronic tones and buzzes are queued in the plan for
 * later rendering, whereas impacts, drops and noise are mixed into the sample buffer at once. The
 * buffer must therefore have its final length beforehand, since direct writes stop at its end.
 * Generators share one context and place elements along a time cursor until the recording is full.
 */
#include "synthesis/Disturbances.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace noctivox::synthesis {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Used after adding jitter to a position within a table range, so that the varied value cannot
// leave the range.
double clamp01(double z) {
    return std::clamp(z, 0.0, 1.0);
}
// Amplitude ratio, not power: -20 dB gives 0.1 and -6 dB about 0.5.
double fromDb(double db) {
    return std::pow(10.0, db / 20.0);
}
/// Waiting time of a Poisson process with the given mean.
double exponential(RandomSource& random, double mean) {
    // Inverts the exponential distribution: a uniform value of 0.5 gives 0.69 times the mean.
    // Subtracting from 1 keeps a draw of 0 from reaching the logarithm as 0.
    return -std::log(1.0 - random.uniform()) * mean;
}

/// What every disturbance kind works with.
struct Context {
    // Mostly references to the caller's objects, so a context must not outlive the loop pass that
    // builds it.
    const CallTypeRow& row;
    double durationSeconds;
    double sampleRateHz;
    RandomSource& random;
    std::vector<float>& buffer;
    SynthesisPlan& plan;
    // Level in dB relative to full scale from which the generators derive their amplitudes; the
    // row's own level is already included.
    double baseDb;

    // Takes seconds but stores milliseconds. The label is the same for all disturbances, and the
    // species goes into `source` instead.
    void addTruth(double startSeconds, double durationSecondsOfElement, double startKHz,
                  double endKHz, double peakKHz, double amplitude) {
        TrueCall truth;
        truth.startMs = startSeconds * 1000.0;
        truth.durationMs = durationSecondsOfElement * 1000.0;
        truth.startKHz = startKHz;
        truth.endKHz = endKHz;
        truth.peakKHz = peakKHz;
        truth.label = "Stoerung";
        truth.source = row.species;
        truth.callType = row.call;
        truth.amplitude = amplitude;
        plan.truth.push_back(std::move(truth));
    }

    /// A tonal element: rendered later with the bat calls, measured like them.
    void addTone(const Tone& tone) {
        // Measuring comes first, so a tone that is hardly audible enters neither the plan nor the
        // truth. The recorded amplitude includes the filter's gain at the spectral peak.
        const auto measured = measureTone(tone, sampleRateHz);
        if (!measured)
            return;
        plan.tones.push_back(tone);
        addTruth(measured->startMs / 1000.0, measured->durationMs / 1000.0, measured->startKHz,
                 measured->endKHz, measured->peakKHz,
                 tone.amplitude * antiAliasGain(measured->peakKHz, sampleRateHz));
    }

    /// A struck resonance: a sine that starts at phase 0 (no step) and decays exponentially,
    /// cut after six time constants.
    void addDampedSine(double startSeconds, double frequencyKHz, double decayMs, double amplitude) {
        const double gain = amplitude * antiAliasGain(frequencyKHz, sampleRateHz);
        if (gain <= 0.0)
            return;
        const auto first = static_cast<long>(std::ceil(startSeconds * sampleRateHz));
        // After six time constants the envelope is down to 0.25 %, about -52 dB, so the cut is
        // hardly a step. A decay of 0.5 ms at 500 kHz gives 1500 samples.
        const auto count = static_cast<long>(6.0 * decayMs / 1000.0 * sampleRateHz);
        // Multiplying by a constant factor replaces an exp() per sample; 0.5 ms at 500 kHz gives
        // about 0.996.
        const double decayPerSample = std::exp(-1000.0 / (decayMs * sampleRateHz));
        // The time from the true start to the first sample. Phase and decay both begin from it, so
        // impacts are not snapped to the sample grid.
        const double offset = static_cast<double>(first) / sampleRateHz - startSeconds;
        double envelope = gain * std::exp(-offset * 1000.0 / decayMs);
        for (long i = 0; i < count; ++i) {
            const long n = first + i;
            if (n < 0 || n >= static_cast<long>(buffer.size()))
                break;
            const double t = offset + static_cast<double>(i) / sampleRateHz;
            buffer[static_cast<std::size_t>(n)] +=
                static_cast<float>(envelope * std::sin(kTwoPi * frequencyKHz * 1000.0 * t));
            envelope *= decayPerSample;
        }
    }

    /// A train of struck resonances near `carrierKHz` (the teeth of a stridulatory file
    /// passing the scraper), shaped by `envelope`; one truth row for the whole train.
    void addImpactTrain(double startSeconds, double durationSecondsOfTrain, double carrierKHz,
                        double impactRateHz, double decayMs, double amplitude,
                        const CallEnvelope& envelope) {
        // Impacts are placed one after another with jittered spacing. The one at u = 0 has
        // envelope 0 and stays silent, and the last one may ring on past the nominal end of the
        // train.
        double t = startSeconds;
        while (t < startSeconds + durationSecondsOfTrain) {
            const double u = (t - startSeconds) / durationSecondsOfTrain;
            const double a = amplitude * envelope.at(u) * random.uniform(0.6, 1.0);
            addDampedSine(t, carrierKHz * (1.0 + 0.06 * random.normal()), decayMs, a);
            // The limits guarantee progress and prevent long holes: at 4000 impacts per second the
            // step is 0.25 ms on average and stays between 0.125 and 0.375 ms.
            t += std::clamp(1.0 + 0.15 * random.normal(), 0.5, 1.5) / impactRateHz;
        }
        // The truth gives the nominal carrier, although single impacts scatter around it by about
        // 6 %.
        addTruth(startSeconds, durationSecondsOfTrain, carrierKHz, carrierKHz, carrierKHz,
                 amplitude);
    }

    /// Filtered white noise over [start, start + length), scaled so that where the envelope is
    /// 1 its RMS equals that of a sine of `amplitude`, and shaped by `envelopeAt(u)`.
    template <typename Filter, typename Envelope>
    void addFilteredNoise(double startSeconds, double lengthSeconds, double amplitude,
                          Filter filter, Envelope envelopeAt) {
        const auto first = static_cast<long>(std::ceil(startSeconds * sampleRateHz));
        const long last = std::min(static_cast<long>((startSeconds + lengthSeconds) * sampleRateHz),
                                   static_cast<long>(buffer.size()) - 1);
        if (first < 0 || last <= first)
            return;
        // The noise has its own source, so the number of samples, which depends on rate and
        // length, does not shift the later draws of the kind.
        RandomSource noise(random.childSeed());
        std::vector<double> values(static_cast<std::size_t>(last - first + 1));
        double power = 0.0;
        for (double& value : values) {
            value = filter(noise.normal());
            power += value * value;
        }
        // Measured after filtering but before shaping, because the filter's bandwidth decides how
        // much power is left. The whole passage is held in memory for this reason.
        const double rms = std::sqrt(power / static_cast<double>(values.size()));
        if (rms <= 0.0)
            return;
        // A sine has an RMS of its amplitude divided by √2. For amplitude 0.2 the target is 0.141,
        // so noise measured at 0.05 is scaled by about 2.8.
        const double scale = amplitude / std::numbers::sqrt2 / rms;
        for (std::size_t i = 0; i < values.size(); ++i) {
            const double u = static_cast<double>(i) / static_cast<double>(values.size());
            buffer[static_cast<std::size_t>(first) + i] +=
                static_cast<float>(values[i] * scale * envelopeAt(u));
        }
    }
};

/// Bandpass biquad with 0 dB gain at its centre (audio-cookbook form).
struct Bandpass {
    double b0 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;

    // A higher `q` narrows the band. The centre must lie below half the sample rate, otherwise
    // alpha turns negative and the feedback grows instead of decaying. The coefficient of the
    // previous input is zero in this form and is left out.
    Bandpass(double centreHz, double q, double sampleRateHz) {
        const double w0 = kTwoPi * centreHz / sampleRateHz;
        const double alpha = std::sin(w0) / (2.0 * q);
        const double a0 = 1.0 + alpha;
        b0 = alpha / a0;
        b2 = -alpha / a0;
        a1 = -2.0 * std::cos(w0) / a0;
        a2 = (1.0 - alpha) / a0;
    }
    // Depends on the stored past, so samples must arrive in order and each signal needs its own
    // filter. The older values are shifted before the newer ones are overwritten.
    double operator()(double x) {
        const double y = b0 * x + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

/// Two one-pole lowpass filters in a row.
struct Lowpass {
    // `alpha` is the share of the remaining distance covered per sample: a 1 kHz cutoff at 500 kHz
    // gives about 0.0125.
    double alpha = 0.0, y1 = 0.0, y2 = 0.0;
    Lowpass(double cutoffHz, double sampleRateHz)
        : alpha(1.0 - std::exp(-kTwoPi * cutoffHz / sampleRateHz)) {}
    double operator()(double x) {
        y1 += alpha * (x - y1);
        // Uses the first stage's already updated output. Each stage loses about 3 dB at the
        // cutoff, so together they lose about 6 dB there.
        y2 += alpha * (y1 - y2);
        return y2;
    }
};

// Two-part echemes of a great green bush-cricket type: each closing hemisyllable a train of
// tooth impacts, the second slightly longer, 6-35 ms apart, sequences broken by short pauses.
// The impact rate (2-5 kHz) and the ringing of the wing's resonator after each impact (which
// makes the song nearly tonal between impacts) are chosen, not published.
void stridulationEchemes(Context& c) {
    RandomSource& r = c.random;
    // Carrier, impact rate, decay and typical duration are drawn once, before the loop, so that
    // all echemes sound like the same animal.
    const double carrierKHz = c.row.peakKHz.at(r.triangular());
    const double impactRateHz = r.uniform(2000.0, 5000.0);
    const double decayMs = r.uniform(0.15, 0.5);
    const double zDuration = r.triangular();
    const CallEnvelope envelope{CallEnvelope::Kind::Peaked, 0.6, 1.5, 0.1};
    double t = r.uniform(0.0, 0.2);
    while (true) {
        const double first = c.row.durationMs.at(clamp01(zDuration + 0.05 * r.normal())) / 1000.0;
        const double gap = r.uniform(6.0, 35.0) / 1000.0;
        const double second = first * r.uniform(1.0, 1.2);
        // The complete pair is checked before anything is written, so a sequence never ends after
        // its first half.
        if (t + first + gap + second > c.durationSeconds - 0.001)
            break;
        const double amplitude = fromDb(c.baseDb + 1.5 * r.normal());
        c.addImpactTrain(t, first, carrierKHz, impactRateHz, decayMs, amplitude, envelope);
        c.addImpactTrain(t + first + gap, second, carrierKHz, impactRateHz, decayMs,
                         amplitude * r.uniform(0.8, 1.1), envelope);
        // The interval is added after the second part has ended, so here it is a pause and not a
        // start-to-start period.
        t += first + gap + second + c.row.intervalMs.at(r.uniform()) / 1000.0;
        if (r.chance(0.06))
            t += r.uniform(0.2, 1.0);
    }
}

// Continuous resonant buzz of a large conehead type: near-pure tones falling within each
// hemisyllable, 70-100 per second.
void coneheadBuzz(Context& c) {
    RandomSource& r = c.random;
    const double startKHz = c.row.startKHz.at(r.triangular());
    // Forces the base sweep to fall by at least 0.5 kHz even when the two table ranges overlap;
    // the small jitter per tone is added later.
    const double endKHz = std::min(c.row.endKHz.at(r.triangular()), startKHz - 0.5);
    const double zDuration = r.triangular();
    const double zPeriod = r.triangular();
    bool paused = false;
    double t = r.uniform(0.0, 0.02);
    while (true) {
        const double durationMs = c.row.durationMs.at(clamp01(zDuration + 0.05 * r.normal()));
        const double periodMs = c.row.intervalMs.at(clamp01(zPeriod + 0.03 * r.normal()));
        if (t + durationMs / 1000.0 > c.durationSeconds - 0.0005)
            break;
        Tone tone;
        tone.startSeconds = t;
        tone.contour =
            CallContour::linear(durationMs, startKHz + 0.2 * r.normal(), endKHz + 0.2 * r.normal());
        tone.envelope = CallEnvelope{CallEnvelope::Kind::Peaked, 0.4, 2.0, 0.1};
        tone.amplitude = fromDb(c.baseDb + 0.5 * r.normal());
        tone.harmonicFactor = c.row.harmonicFactor;
        tone.harmonicGain = fromDb(c.row.harmonicDb);
        tone.phase = r.uniform(0.0, kTwoPi);
        c.addTone(tone);
        // The interval is a start-to-start period here. The maximum keeps 0.5 ms between tones: a
        // duration of 9 ms with a period of 9.2 ms advances by 9.5 ms.
        t += std::max(periodMs, durationMs + 0.5) / 1000.0;
        // The flag limits the song to one longer pause per recording.
        if (!paused && r.chance(0.004)) {
            t += r.uniform(0.2, 0.6);
            paused = true;
        }
    }
}

// Short intermittent 'tsip' clicks of a speckled bush-cricket type: a few impacts near the
// carrier, seconds apart.
void bushCricketClicks(Context& c) {
    RandomSource& r = c.random;
    const double carrierKHz = c.row.peakKHz.at(r.triangular());
    const double decayMs = r.uniform(0.2, 0.5);
    const CallEnvelope envelope{CallEnvelope::Kind::Peaked, 0.3, 1.0, 0.1};
    double t = r.uniform(0.0, 0.3);
    while (true) {
        const double duration = c.row.durationMs.at(r.uniform()) / 1000.0;
        if (t + duration > c.durationSeconds - 0.001)
            break;
        const double impacts = 2.0 + static_cast<double>(r.index(5));
        // Dividing by the duration spreads the impacts over the whole click: four in 8 ms give 500
        // per second, 2 ms apart.
        c.addImpactTrain(t, duration, carrierKHz, impacts / duration, decayMs,
                         fromDb(c.baseDb + 2.0 * r.normal()), envelope);
        t += duration + c.row.intervalMs.at(r.uniform()) / 1000.0;
    }
}

// Raindrops: struck resonances at random frequencies with one or two weaker partials, at
// random times, loudness spread over 25 dB.
void rain(Context& c) {
    RandomSource& r = c.random;
    const double meanInterval = c.row.intervalMs.at(r.triangular()) / 1000.0;
    double t = exponential(r, meanInterval);
    while (true) {
        const double durationMs = c.row.durationMs.at(r.uniform());
        if (t + durationMs / 1000.0 > c.durationSeconds - 0.0005)
            break;
        const double frequencyKHz = c.row.peakKHz.at(r.uniform());
        // The tabulated duration covers five time constants, after which less than 1 % is left. A
        // 10 ms drop decays with 2 ms and is written for 12 ms.
        const double decayMs = durationMs / 5.0;
        const double amplitude = fromDb(c.baseDb - r.uniform(0.0, 25.0));
        c.addDampedSine(t, frequencyKHz, decayMs, amplitude);
        const std::size_t partials = r.index(3);
        for (std::size_t i = 0; i < partials; ++i) {
            // Partials start together with the main resonance, are weaker and decay no slower.
            // They get no truth row of their own; the row below describes the drop by its main
            // frequency.
            c.addDampedSine(t, frequencyKHz * r.uniform(1.3, 2.7), decayMs * r.uniform(0.5, 1.0),
                            amplitude * r.uniform(0.2, 0.5));
        }
        c.addTruth(t, durationMs / 1000.0, frequencyKHz, frequencyKHz, frequencyKHz, amplitude);
        // The random wait begins when the drop's nominal duration is over, so the truth rows of
        // successive drops do not overlap.
        t += durationMs / 1000.0 + exponential(r, meanInterval);
    }
}

// An ultrasonic ranging sensor: eight cycles of drive at exactly the carrier, after which the
// resonant transducer rings down; repeated at a crystal-stable period, each burst followed by
// the echoes of the sensor's fixed surroundings.
void rangingSensor(Context& c) {
    constexpr double kDriveCycles = 8.0;
    RandomSource& r = c.random;
    const double periodSeconds = c.row.intervalMs.at(r.triangular()) / 1000.0;
    const double frequencyKHz = c.row.peakKHz.at(0.5);
    const double durationMs = c.row.durationMs.at(r.uniform());
    // The drive's share of the burst: eight cycles at 40 kHz last 0.2 ms, which is 0.2 of a 1 ms
    // burst. It serves as both attack and peak position, so the level rises during the drive and
    // falls afterwards. The cap equals the envelope's own attack limit.
    const double driveShare = std::min(kDriveCycles / frequencyKHz / durationMs, 0.5);
    const std::size_t echoCount = 1 + r.index(3);
    std::vector<std::pair<double, double>> echoes;
    for (std::size_t i = 0; i < echoCount; ++i) {
        // Delays and gains are drawn once and reused for each burst, because the reflecting
        // surroundings do not move.
        echoes.emplace_back(r.uniform(1.0, 15.0) / 1000.0, fromDb(-r.uniform(10.0, 25.0)));
    }
    const double amplitude = fromDb(c.baseDb);
    double t = r.uniform(0.0, periodSeconds);
    while (t + durationMs / 1000.0 <= c.durationSeconds - 0.0005) {
        Tone burst;
        burst.startSeconds = t;
        burst.contour = CallContour::constant(durationMs, frequencyKHz);
        burst.envelope = CallEnvelope{CallEnvelope::Kind::Peaked, driveShare, 2.5, 0.1, driveShare};
        burst.amplitude = amplitude * fromDb(0.3 * r.normal());
        c.addTone(burst);
        for (const auto& [delay, gain] : echoes) {
            Tone echo = burst;
            echo.startSeconds = t + delay;
            echo.amplitude = burst.amplitude * gain;
            echo.phase = r.uniform(0.0, kTwoPi);
            // Queued directly instead of through `addTone`, so echoes get no truth row. The loop
            // checks only the burst against the recording's end; echo samples beyond it are
            // dropped when rendering.
            c.plan.tones.push_back(echo);
        }
        t += periodSeconds * (1.0 + 0.002 * r.normal());
    }
}

// A steady electronic tone: bursts of one constant frequency with short ramps.
void electronicTone(Context& c) {
    RandomSource& r = c.random;
    const double frequencyKHz = c.row.peakKHz.at(r.uniform());
    double t = r.uniform(0.0, 0.3 * c.durationSeconds);
    while (true) {
        double durationMs = c.row.durationMs.at(r.uniform());
        // The last tone is shortened to end 1 ms before the recording does, and the loop stops
        // once less than 20 ms would remain.
        durationMs = std::min(durationMs, (c.durationSeconds - 0.001 - t) * 1000.0);
        if (durationMs < 20.0)
            break;
        Tone tone;
        tone.startSeconds = t;
        tone.contour = CallContour::constant(durationMs, frequencyKHz);
        // Dividing by the duration gives ramps of 0.5 ms whatever the tone's length: a share of
        // 0.01 for 50 ms.
        tone.envelope = CallEnvelope{CallEnvelope::Kind::Plateau, 0.5, 2.0, 0.5 / durationMs};
        tone.amplitude = fromDb(c.baseDb);
        tone.harmonicFactor = c.row.harmonicFactor;
        tone.harmonicGain = fromDb(c.row.harmonicDb);
        tone.phase = r.uniform(0.0, kTwoPi);
        tone.harmonicPhase = r.uniform(0.0, kTwoPi);
        c.addTone(tone);
        t += (durationMs + c.row.intervalMs.at(r.uniform())) / 1000.0;
    }
}

// Wind: gusts of low-frequency noise, slowly modulated; a gust may already be blowing when the
// recording starts.
void wind(Context& c) {
    RandomSource& r = c.random;
    const double cutoffKHz = c.row.peakKHz.at(r.uniform());
    double t = r.uniform(-0.4, 0.2);
    while (t < c.durationSeconds - 0.05) {
        const double gustSeconds = c.row.durationMs.at(r.uniform()) / 1000.0;
        // A gust that began before the recording is cut at time 0, while `t` keeps its true
        // beginning for the envelope.
        const double start = std::max(t, 0.0);
        const double end = std::min(t + gustSeconds, c.durationSeconds);
        const double amplitude = fromDb(c.baseDb + 2.0 * r.normal());
        if (end - start > 0.05) {
            const double modulationHz = r.uniform(1.0, 4.0);
            const double modulationPhase = r.uniform(0.0, kTwoPi);
            const CallEnvelope shape{CallEnvelope::Kind::Plateau, 0.5, 2.0, 0.3};
            const double gustStart = t;
            c.addFilteredNoise(
                start, end - start, amplitude, Lowpass(cutoffKHz * 1000.0, c.sampleRateHz),
                [&](double u) {
                    const double time = start + u * (end - start);
                    // Position within the whole gust, unlike `u`, which covers only the recorded
                    // part. A 2 s gust that began at -0.3 s has v = 0.15 at time 0, halfway up its
                    // ramp, so the gain starts at 0.5 before modulation.
                    const double v = (time - gustStart) / gustSeconds;
                    // Dividing by 1.3, the largest value of the modulation, keeps the product at
                    // or below 1.
                    return shape.at(v) *
                           (1.0 + 0.3 * std::sin(kTwoPi * modulationHz * time + modulationPhase)) /
                           1.3;
                });
            c.addTruth(start, end - start, cutoffKHz, cutoffKHz, cutoffKHz, amplitude);
        }
        // The next gust starts no earlier than 70 % into this one, so gusts can overlap but cannot
        // pile up.
        t += std::max(c.row.intervalMs.at(r.uniform()) / 1000.0, 0.7 * gustSeconds);
    }
}

// Rustling: short bursts of band-limited noise around the row's band, at random times.
void rustling(Context& c) {
    RandomSource& r = c.random;
    const double meanInterval = c.row.intervalMs.at(r.triangular()) / 1000.0;
    double t = exponential(r, meanInterval);
    while (true) {
        const double durationSeconds = c.row.durationMs.at(r.uniform()) / 1000.0;
        if (t + durationSeconds > c.durationSeconds - 0.0005)
            break;
        const double centreKHz = c.row.peakKHz.at(r.uniform());
        const double amplitude = fromDb(c.baseDb - r.uniform(0.0, 15.0));
        const CallEnvelope shape{CallEnvelope::Kind::Peaked, r.uniform(0.2, 0.5), 2.0, 0.1};
        // Two bandpass sections in a row: broadband, but with its energy around the centre.
        const double q = r.uniform(1.0, 2.5);
        // New filters are built for each burst, so no ringing carries over from the previous one.
        // The lambda is mutable because filtering changes their state.
        c.addFilteredNoise(
            t, durationSeconds, amplitude,
            [first = Bandpass(centreKHz * 1000.0, q, c.sampleRateHz),
             second = Bandpass(centreKHz * 1000.0, q, c.sampleRateHz)](double x) mutable {
                return second(first(x));
            },
            [&](double u) { return shape.at(u); });
        c.addTruth(t, durationSeconds, centreKHz, centreKHz, centreKHz, amplitude);
        t += durationSeconds + exponential(r, meanInterval);
    }
}

// Weighted draw over the kinds not excluded. With shares 0.5, 0.3 and 0.2 and the first excluded,
// a uniform value of 0.7 gives 0.35; subtracting 0.3 leaves 0.05, which selects the third. At
// least one kind must remain, otherwise the result is `kinds.size()`, not a valid index.
std::size_t pickKind(const std::vector<const CallTypeRow*>& kinds,
                     const std::vector<std::size_t>& exclude, RandomSource& random) {
    double total = 0.0;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        if (std::find(exclude.begin(), exclude.end(), i) == exclude.end())
            total += kinds[i]->share;
    }
    double pick = random.uniform() * total;
    std::size_t chosen = kinds.size();
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        if (std::find(exclude.begin(), exclude.end(), i) != exclude.end())
            continue;
        // Set before the comparison, so that the last candidate is still returned if rounding
        // leaves `pick` slightly too large.
        chosen = i;
        if (pick < kinds[i]->share)
            break;
        pick -= kinds[i]->share;
    }
    return chosen;
}

}  // namespace

// Returns the species of the kinds that were run, in the order chosen. Without kinds it returns at
// once and draws nothing from `random`.
std::vector<std::string> synthesizeDisturbances(const std::vector<const CallTypeRow*>& kinds,
                                                double durationSeconds, double sampleRateHz,
                                                RandomSource& random, std::vector<float>& buffer,
                                                SynthesisPlan& plan) {
    std::vector<std::string> used;
    if (kinds.empty())
        return used;
    // Each kind draws from its own source, seeded as soon as the kind is chosen, so adding a
    // second kind never changes the first.
    std::vector<std::size_t> chosen = {pickKind(kinds, {}, random)};
    std::vector<std::uint64_t> seeds = {random.childSeed()};
    // The size check comes first: it leaves a candidate for the second pick and, with a single
    // kind, skips the draw.
    if (kinds.size() > 1 && random.chance(0.4)) {
        chosen.push_back(pickKind(kinds, chosen, random));
        seeds.push_back(random.childSeed());
    }
    for (std::size_t k = 0; k < chosen.size(); ++k) {
        const CallTypeRow& row = *kinds[chosen[k]];
        RandomSource own(seeds[k]);
        // The kind's loudness, drawn once from its own source: -10 dB with a row level of -5 dB
        // gives -15 dB, an amplitude of about 0.18.
        const double baseDb = own.uniform(-12.0, -4.0) + row.levelDb;
        Context context{row, durationSeconds, sampleRateHz, own, buffer, plan, baseDb};
        switch (row.shape) {
            case CallShape::Echeme:
                stridulationEchemes(context);
                break;
            case CallShape::Buzz:
                coneheadBuzz(context);
                break;
            case CallShape::Clicks:
                bushCricketClicks(context);
                break;
            case CallShape::Raindrops:
                rain(context);
                break;
            case CallShape::Ranging:
                rangingSensor(context);
                break;
            case CallShape::Tone:
                electronicTone(context);
                break;
            case CallShape::Wind:
                wind(context);
                break;
            case CallShape::Rustle:
                rustling(context);
                break;
            default:
                // Continues the outer loop, so a row whose shape has no generator here adds no
                // sound and is not reported as used.
                continue;
        }
        used.push_back(row.species);
    }
    return used;
}

}  // namespace noctivox::synthesis
