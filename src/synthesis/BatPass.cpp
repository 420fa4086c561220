#include "synthesis/BatPass.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace noctivox::synthesis {

namespace {

// The second component stays below half the amplitude of the main one. Real long-eared bats
// can put more energy into the second harmonic than into the fundamental, but then the zero
// crossings of the signal (which the call finder counts) would follow the harmonic and no
// longer the frequency that the truth table gives.
constexpr double kMaxHarmonicGain = 0.45;
// In a field pass the harmonic is drawn up to 9 dB above the table's level and may reach 3 dB
// above the fundamental: the finder then follows the harmonic, and the models must learn what
// it measures there, under the species' own label.
constexpr double kFieldHarmonicRiseDb = 9.0;
constexpr double kMaxFieldHarmonicGain = 1.41;

// Calls of one bat never overlap: the next call starts at least this long after one ends.
constexpr double kMinimumGapMs = 1.5;

double clamp01(double z) {
    return std::clamp(z, 0.0, 1.0);
}
double fromDb(double db) {
    return std::pow(10.0, db / 20.0);
}

/// One individual's own typical values for one call type: where in the species' ranges it
/// lies (0 = the range's minimum, 1 = its maximum). The frequencies share one position, so a
/// bat with a high peak also has a high end frequency, as real individuals do.
struct Traits {
    const CallTypeRow* row = nullptr;
    double zStart = 0.5;
    double zEnd = 0.5;
    double zPeak = 0.5;
    double zDuration = 0.5;
    double zHead = 0.5;
    double zTail = 0.5;
    double zCurve = 0.5;
    double zKnee = 0.3;
    double sharpness = 1.5;
    double attackShare = 0.05;
    double intervalMs = 100.0;
    double harmonicGain = 0.0;
};

Traits drawTraits(const CallTypeRow& row, RandomSource& random, bool field) {
    Traits traits;
    traits.row = &row;
    const double band = random.triangular();
    traits.zStart = clamp01(band + 0.15 * random.normal());
    traits.zEnd = clamp01(band + 0.10 * random.normal());
    traits.zPeak = clamp01(band + 0.10 * random.normal());
    traits.zDuration = random.triangular();
    traits.zHead = random.uniform();
    traits.zTail = random.uniform();
    traits.zCurve = random.uniform();
    traits.zKnee = random.uniform(0.15, 0.45);
    traits.sharpness = random.uniform(1.2, 2.0);
    traits.attackShare = random.uniform(0.03, 0.08);
    // Longer calls go with longer intervals (open space), loosely.
    traits.intervalMs = row.intervalMs.at(clamp01(0.5 * traits.zDuration + 0.5 * random.uniform()));
    const double harmonicDb =
        row.harmonicDb + random.uniform(-3.0, field ? kFieldHarmonicRiseDb : 3.0);
    traits.harmonicGain =
        row.harmonicFactor > 0.0
            ? std::min(fromDb(harmonicDb), field ? kMaxFieldHarmonicGain : kMaxHarmonicGain)
            : 0.0;
    return traits;
}

/// Where the envelope of a plain FM sweep must peak for its energy maximum to fall at
/// `targetKHz`, and the peak frequency reached. The energy peak moves later (to lower
/// frequencies) as the envelope peak moves later, so a bisection finds it. Works on a coarse
/// grid: this runs for every call.
std::pair<double, double> envelopePeakFor(const CallContour& contour, CallEnvelope envelope,
                                          double targetKHz) {
    constexpr int kPoints = 256;
    double frequency[kPoints + 1];
    double rate[kPoints + 1];
    for (int i = 0; i <= kPoints; ++i) {
        frequency[i] = contour.frequencyKHz(static_cast<double>(i) / kPoints);
    }
    const double floorRate = 1.0 / std::max(contour.durationMs, 1e-3);
    for (int i = 0; i <= kPoints; ++i) {
        const int lo = std::max(i - 1, 0);
        const int hi = std::min(i + 1, kPoints);
        rate[i] =
            std::max(std::abs(frequency[hi] - frequency[lo]) * kPoints / (hi - lo), floorRate);
    }
    auto peakFrequency = [&](double peakAt) {
        envelope.peakAt = peakAt;
        double best = -1.0;
        int bestIndex = 0;
        for (int i = 1; i < kPoints; ++i) {
            const double a = envelope.at(static_cast<double>(i) / kPoints);
            const double density = a * a / rate[i];
            if (density > best) {
                best = density;
                bestIndex = i;
            }
        }
        return frequency[bestIndex];
    };
    double lo = 0.05;
    double hi = 0.9;
    for (int iteration = 0; iteration < 14; ++iteration) {
        if (peakFrequency(0.5 * (lo + hi)) > targetKHz) {
            lo = 0.5 * (lo + hi);
        } else {
            hi = 0.5 * (lo + hi);
        }
    }
    const double peakAt = 0.5 * (lo + hi);
    return {peakAt, peakFrequency(peakAt)};
}

struct DrawnCall {
    CallContour contour;
    CallEnvelope envelope;
};

/// One call: the individual's values with a little call-to-call variation, shaped by the
/// row's call type. Where the drawn values contradict the shape (an end above the peak), the
/// shape wins by the smallest change.
DrawnCall drawCall(const Traits& traits, RandomSource& random) {
    const CallTypeRow& row = *traits.row;
    auto vary = [&](double z, double spread) { return clamp01(z + spread * random.normal()); };
    double startKHz = row.startKHz.at(vary(traits.zStart, 0.04));
    double endKHz = row.endKHz.at(vary(traits.zEnd, 0.04));
    const double peakKHz = row.peakKHz.at(vary(traits.zPeak, 0.04));
    const double durationMs = row.durationMs.at(vary(traits.zDuration, 0.06));
    const double head = row.headShare.at(vary(traits.zHead, 0.05));
    const double tail = row.tailShare.at(vary(traits.zTail, 0.05));
    const double curve = row.curve.at(vary(traits.zCurve, 0.05));
    const double knee = std::clamp(traits.zKnee + 0.03 * random.normal(), 0.1, 0.6);

    DrawnCall call;
    CallContour& contour = call.contour;
    CallEnvelope& envelope = call.envelope;
    contour.durationMs = durationMs;
    contour.headCurve = curve;
    contour.tailCurve = curve;
    envelope.sharpness = traits.sharpness;
    envelope.attackShare = traits.attackShare;
    switch (row.shape) {
        case CallShape::FM: {
            startKHz = std::max(startKHz, endKHz + 5.0);
            contour.startKHz = startKHz;
            contour.lineKHz = endKHz;
            contour.headShare = 1.0;
            contour.endKHz = endKHz;
            // A sweep that slows towards its end gathers energy there; the envelope has to
            // fade faster for the energy maximum to sit higher in the sweep, as the published
            // peak frequencies of these calls require.
            const double targetKHz = std::clamp(peakKHz, endKHz + 0.5, startKHz - 0.5);
            envelope.sharpness = traits.sharpness + 1.5;
            for (int attempt = 0; attempt < 4; ++attempt) {
                const auto [peakAt, reachedKHz] = envelopePeakFor(contour, envelope, targetKHz);
                envelope.peakAt = peakAt;
                if (std::abs(reachedKHz - targetKHz) < 1.0)
                    break;
                envelope.sharpness *= 1.4;
            }
            break;
        }
        case CallShape::FMQCF: {
            // The quasi-constant part is a line through the peak frequency at the envelope's
            // maximum, ending at the end frequency; the FM part bends into it.
            // The line meets the start of the call at peak + drop · peakAt / (1 − peakAt); a
            // steep quasi-constant part would push that above the drawn start frequency, so
            // the drop from peak to end is limited to what the start leaves room for.
            const double peakAt = head + (1.0 - head) * knee;
            const double roomKHz = (startKHz - 1.0 - peakKHz) * (1.0 - peakAt) / peakAt;
            const double dropKHz = std::min(peakKHz - endKHz, std::max(roomKHz, 0.3));
            endKHz = peakKHz - std::max(dropKHz, 0.3);
            contour.lineSlopeKHz = -(peakKHz - endKHz) / (1.0 - peakAt);
            contour.lineKHz = endKHz - contour.lineSlopeKHz;
            contour.startKHz = std::max(startKHz, contour.lineKHz + 1.0);
            contour.headShare = head;
            contour.endKHz = endKHz;
            envelope.peakAt = peakAt;
            break;
        }
        case CallShape::CFFM: {
            // A long constant frequency with a slight drift (the bat compensating its own
            // Doppler shift), a short rise into it and a terminal drop.
            contour.lineKHz = peakKHz;
            contour.lineSlopeKHz = random.uniform(-0.3, 0.1);
            contour.startKHz = std::min(startKHz, peakKHz - 0.5);
            contour.headShare = head;
            contour.tailShare = tail;
            contour.endKHz = std::min(endKHz, peakKHz + contour.lineSlopeKHz - 3.0);
            envelope.kind = CallEnvelope::Kind::Plateau;
            envelope.rampShare = 0.03;
            break;
        }
        case CallShape::FMQCFFM: {
            const double middle = 1.0 - head - tail;
            const double peakAt = head + middle * std::clamp(knee, 0.2, 0.6);
            const double dropKHz = random.uniform(1.5, 4.0);
            contour.lineSlopeKHz = -dropKHz / middle;
            contour.lineKHz = peakKHz - contour.lineSlopeKHz * peakAt;
            contour.startKHz = std::max(startKHz, contour.lineKHz + 2.0);
            contour.headShare = head;
            contour.tailShare = tail;
            contour.endKHz = std::min(endKHz, contour.lineKHz + contour.lineSlopeKHz - 2.0);
            envelope.peakAt = peakAt;
            break;
        }
        default:
            break;
    }
    return call;
}

/// Timing state carried from call to call.
struct RhythmState {
    bool longNext = false;
    int groupLeft = 0;
};

double nextIntervalMs(const Traits& traits, RhythmState& state, RandomSource& random) {
    const CallTypeRow& row = *traits.row;
    const double mean = traits.intervalMs;
    switch (row.rhythm) {
        case CallRhythm::Regular:
            return mean * std::clamp(1.0 + 0.07 * random.normal(), 0.75, 1.3);
        case CallRhythm::Skipping: {
            const double interval = mean * std::clamp(1.0 + 0.07 * random.normal(), 0.75, 1.3);
            const double u = random.uniform();
            // A left-out pulse: the bat skips one or two wingbeats.
            if (u < 0.03)
                return 3.0 * interval;
            if (u < 0.15)
                return 2.0 * interval;
            return interval;
        }
        case CallRhythm::Irregular: {
            const double interval = mean * std::clamp(std::exp(0.25 * random.normal()), 0.5, 2.2);
            return random.chance(0.08) ? 2.0 * interval : interval;
        }
        case CallRhythm::Paired: {
            if (!random.chance(0.15))
                state.longNext = !state.longNext;
            return state.longNext ? row.intervalMs.max * random.uniform(0.85, 1.0)
                                  : row.intervalMs.min * random.uniform(1.0, 1.3);
        }
        case CallRhythm::Grouped: {
            if (state.groupLeft <= 0)
                state.groupLeft = 2 + static_cast<int>(random.index(4));
            --state.groupLeft;
            if (state.groupLeft > 0) {
                return row.intervalMs.at(random.uniform()) * (1.0 + 0.05 * random.normal());
            }
            return mean * random.uniform(3.0, 8.0);
        }
    }
    return mean;
}

struct Echo {
    double delayMs = 0.0;
    double gainDb = 0.0;
};

/// Reflections from the surroundings: close and strong in clutter (two of them), further and
/// weaker at an edge, a faint late ground echo in open space.
std::vector<Echo> drawEchoes(Situation situation, RandomSource& random) {
    switch (situation) {
        case Situation::Clutter: {
            const Echo first{random.uniform(1.0, 3.0), random.uniform(-16.0, -10.0)};
            const Echo second{first.delayMs * random.uniform(1.5, 2.5),
                              first.gainDb - random.uniform(3.0, 6.0)};
            return {first, second};
        }
        case Situation::Edge:
            return {{random.uniform(2.5, 8.0), random.uniform(-22.0, -14.0)}};
        case Situation::Open:
        case Situation::Any:
            return {{random.uniform(8.0, 25.0), random.uniform(-30.0, -20.0)}};
    }
    return {};
}

}  // namespace

void planBatPass(const std::vector<const CallTypeRow*>& rows, Situation situation,
                 std::string_view label, double durationSeconds, double sampleRateHz,
                 RandomSource& random, SynthesisPlan& plan, const FieldConditions* field) {
    if (rows.empty())
        return;
    std::vector<Traits> traits;
    for (const CallTypeRow* row : rows)
        traits.push_back(drawTraits(*row, random, field != nullptr));
    const std::vector<Echo> echoes = drawEchoes(situation, random);

    // The bat is closest to the microphone at `closest`; its calls are quieter before and
    // after, by up to 15 dB. Levels are relative: the caller scales the loudest call to the
    // recording's SNR.
    const double closest = random.uniform(0.2, 0.8) * durationSeconds;
    const double fallDbPerSecond2 = random.uniform(2.0, 12.0);
    auto passLevelDb = [&](double t) {
        return -std::min(15.0, fallDbPerSecond2 * (t - closest) * (t - closest));
    };
    // Where the bat points its beam relative to its flight direction: a bias for the pass (it
    // scans to one side) and a scatter from call to call.
    const double aimBias = field != nullptr ? random.uniform(-30.0, 30.0) : 0.0;

    const CallSequence sequence = rows.front()->sequence;
    double shareSum = 0.0;
    for (const CallTypeRow* row : rows) shareSum += row->share;
    std::size_t current = sequence == CallSequence::Alternate ? random.index(rows.size()) : 0;
    RhythmState rhythm;
    bool first = true;
    double t = 0.002 + random.uniform() * traits.front().intervalMs / 1000.0;
    while (true) {
        if (sequence == CallSequence::Alternate && !first) {
            // Alternation with its irregularities: now and then a type comes twice in a row
            // (for Barbastella: the quiet type 2 left out).
            if (!random.chance(0.1))
                current = (current + 1) % rows.size();
        } else if (sequence == CallSequence::Mixed) {
            double pick = random.uniform() * shareSum;
            current = rows.size() - 1;
            for (std::size_t i = 0; i < rows.size(); ++i) {
                if (pick < rows[i]->share) {
                    current = i;
                    break;
                }
                pick -= rows[i]->share;
            }
        }
        first = false;
        const Traits& callTraits = traits[current];
        const CallTypeRow& row = *callTraits.row;
        const DrawnCall call = drawCall(callTraits, random);
        const double durationMs = call.contour.durationMs;
        if (t + durationMs / 1000.0 > durationSeconds - 0.0005)
            break;

        Tone tone;
        tone.startSeconds = t;
        tone.contour = call.contour;
        tone.envelope = call.envelope;
        if (field != nullptr) {
            const Reception reception =
                receiveCall(*field, t + durationMs / 2000.0, row.levelDb + random.normal(),
                            aimBias + 10.0 * random.normal(), sampleRateHz / 2000.0);
            tone.amplitude = reception.amplitude;
            tone.spectrum = reception.gain;
        } else {
            tone.amplitude =
                fromDb(passLevelDb(t + durationMs / 2000.0) + row.levelDb + random.normal());
        }
        tone.harmonicFactor = row.harmonicFactor;
        tone.harmonicGain = callTraits.harmonicGain;
        tone.phase = random.uniform(0.0, 2.0 * std::numbers::pi);
        tone.harmonicPhase = random.uniform(0.0, 2.0 * std::numbers::pi);

        if (const auto measured = measureTone(tone, sampleRateHz)) {
            TrueCall truth;
            truth.startMs = measured->startMs;
            truth.durationMs = measured->durationMs;
            truth.startKHz = measured->startKHz;
            truth.endKHz = measured->endKHz;
            truth.peakKHz = measured->peakKHz;
            truth.label = std::string(label);
            truth.source = row.species;
            truth.callType = row.call;
            truth.amplitude = tone.amplitude * antiAliasGain(measured->peakKHz, sampleRateHz) *
                              (tone.spectrum ? tone.spectrum->at(measured->peakKHz) : 1.0);
            plan.truth.push_back(std::move(truth));
            plan.tones.push_back(tone);
            // Higher frequencies lose more on the way to the obstacle and back.
            const double absorptionDb = -0.04 * std::max(0.0, measured->peakKHz - 20.0);
            for (const Echo& echo : echoes) {
                Tone reflected = tone;
                reflected.startSeconds = t + echo.delayMs * (1.0 + 0.05 * random.normal()) / 1000.0;
                reflected.amplitude =
                    tone.amplitude * fromDb(echo.gainDb + absorptionDb + 1.5 * random.normal());
                reflected.phase = random.uniform(0.0, 2.0 * std::numbers::pi);
                plan.tones.push_back(reflected);
            }
        }
        const double intervalMs = nextIntervalMs(callTraits, rhythm, random);
        t += std::max(intervalMs, durationMs + kMinimumGapMs) / 1000.0;
    }
}

}  // namespace noctivox::synthesis
