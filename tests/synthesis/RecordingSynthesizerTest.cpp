/*
 * Renders whole recordings from a set of options and checks the samples against the truth rows
 * returned with them. Most tests build options with optionsFor, change a few fields and pass them
 * to synthesize, which reports a refusal as a test failure; the last test calls the generator
 * directly because there a refusal is the expected result. The checks cover repeatability by seed,
 * length, group labels, noise level, peak scaling, and the time, frequency and order of the calls.
 * Truth times and frequencies are in real time, so time-expanded recordings are measured at the
 * stored rate multiplied by the expansion.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "ZeroCrossings.h"
#include "synthesis/RecordingSynthesizer.h"
#include "synthesis/SpeciesTable.h"
#include "synthesis/SynthesisLabels.h"

namespace noctivox::synthesis {
namespace {

// Sets only the label and the seed. The other fields keep their defaults, and several tests rely
// on these, for instance when they count 500 samples per millisecond.
SynthesisOptions optionsFor(const std::string& label, std::uint64_t seed = 1) {
    SynthesisOptions options;
    options.label = label;
    options.seed = seed;
    return options;
}

// A refusal is recorded with EXPECT, which does not stop the test, and an empty recording is
// returned. Tests that would prove nothing without calls therefore assert that there are some.
SynthesizedRecording synthesize(const SynthesisOptions& options) {
    std::string error;
    auto recording = synthesizeRecording(options, error);
    EXPECT_TRUE(recording.has_value()) << options.label << ": " << error;
    return recording ? std::move(*recording) : SynthesizedRecording();
}

TEST(RecordingSynthesizer, SameSeedSameRecordingOtherSeedAnother) {
    struct Case {
        const char* label;
        Situation situation;
        RecordingFormat format;
        std::int64_t rate;
        int timeExpansion;
    };
    // The rows mix both file formats, real time and tenfold expansion, and all three situations,
    // so that a source of randomness outside the seed would show in any of these paths.
    const Case cases[] = {
        {"pipistrellus", Situation::Edge, RecordingFormat::Raw, 500000, 1},
        {"Rhinolophus", Situation::Clutter, RecordingFormat::Wav, 44100, 10},
        {"Stoerung", Situation::Edge, RecordingFormat::Wav, 384000, 1},
        {"Myotis", Situation::Open, RecordingFormat::Raw, 500000, 1},
    };
    for (const Case& c : cases) {
        SynthesisOptions options = optionsFor(c.label, 42);
        options.situation = c.situation;
        options.format = c.format;
        options.sampleRate = c.rate;
        options.timeExpansion = c.timeExpansion;
        options.durationSeconds = 0.8;
        const SynthesizedRecording first = synthesize(options);
        const SynthesizedRecording again = synthesize(options);
        // Samples and truth values are compared exactly, without a tolerance: the same seed must
        // repeat the same arithmetic, not just a similar recording.
        EXPECT_EQ(first.samples, again.samples) << c.label;
        ASSERT_EQ(first.calls.size(), again.calls.size()) << c.label;
        for (std::size_t i = 0; i < first.calls.size(); ++i) {
            EXPECT_EQ(first.calls[i].startMs, again.calls[i].startMs);
            EXPECT_EQ(first.calls[i].peakKHz, again.calls[i].peakKHz);
        }
        // Only the seed changes here, so a difference in the samples can come from nothing else in
        // the options.
        options.seed = 43;
        const SynthesizedRecording other = synthesize(options);
        EXPECT_NE(first.samples, other.samples) << c.label;
        // Without calls the loop over the truth rows would compare nothing and still pass.
        EXPECT_GT(first.calls.size(), 0u) << c.label;
    }
}

TEST(RecordingSynthesizer, SampleCountFollowsRealTimeDuration) {
    SynthesisOptions options = optionsFor("noctula");
    options.durationSeconds = 1.5;
    // The default rate is used: 1.5 s at 500000 samples per second gives 750000.
    EXPECT_EQ(synthesize(options).samples.size(), 750000u);
    options.format = RecordingFormat::Wav;
    options.sampleRate = 44100;
    options.timeExpansion = 10;
    // 1.5 s of real time sampled at 441 kHz, stored at 44.1 kHz: a 15 s file.
    const SynthesizedRecording expanded = synthesize(options);
    EXPECT_EQ(expanded.samples.size(), 661500u);
    EXPECT_EQ(expanded.sampleRate, 44100);
    EXPECT_EQ(expanded.timeExpansion, 10);
    // Call times stay in real milliseconds even though the file plays for 15 s, so the limit is
    // 1500 and not 15000.
    for (const TrueCall& call : expanded.calls) {
        EXPECT_LE(call.startMs + call.durationMs, 1500.0);
    }
}

TEST(RecordingSynthesizer, GroupLabelBecomesOneOfItsLeaves) {
    for (const SynthesisLabel& label : synthesisLabels()) {
        if (!label.isGroup)
            continue;
        // Collects the leaves drawn over twelve seeds, to show below that the choice depends on
        // the seed.
        std::set<std::string> seen;
        for (std::uint64_t seed = 1; seed <= 12; ++seed) {
            SynthesisOptions options = optionsFor(std::string(label.name), seed);
            options.durationSeconds = 0.3;
            const SynthesizedRecording group = synthesize(options);
            // ASSERT is used because the rest of the loop body takes the drawn label as a valid
            // leaf and synthesizes from it.
            ASSERT_NE(std::find(label.leaves.begin(), label.leaves.end(), group.label),
                      label.leaves.end())
                << label.name << " gave " << group.label;
            seen.insert(group.label);
            for (const TrueCall& call : group.calls) EXPECT_EQ(call.label, group.label);
            // The group's recording is the leaf's recording for the same seed.
            options.label = group.label;
            // This holds only if choosing the leaf leaves the random numbers used for the signal
            // unchanged. A draw for the group taken from the same sequence would shift all later
            // ones and break the equality.
            EXPECT_EQ(synthesize(options).samples, group.samples) << label.name;
        }
        EXPECT_GT(seen.size(), 1u) << label.name << " always gives the same leaf";
    }
}

TEST(RecordingSynthesizer, SnrSetsTheNoiseAgainstTheLoudestCall) {
    for (const double snr : {10.0, 30.0, 60.0}) {
        SynthesisOptions options = optionsFor("pygmaeus", 5);
        options.snrDb = snr;
        const SynthesizedRecording recording = synthesize(options);
        double loudest = 0.0;
        // The noise is set against the strongest call, not the average, so the largest amplitude
        // in the truth rows is the reference.
        for (const TrueCall& call : recording.calls) loudest = std::max(loudest, call.amplitude);
        ASSERT_GT(loudest, 0.0);
        // Measure the noise where no call and no echo is (echoes come at most 25 ms late).
        std::vector<bool> busy(recording.samples.size(), false);
        for (const TrueCall& call : recording.calls) {
            // There are 500 samples per millisecond. A call from 10 ms to 15 ms marks samples 4750
            // to 27499: half a millisecond before its start and 40 ms after its end, which leaves
            // room for the echoes. The lower clamp matters because a negative value must not be
            // converted to an unsigned index.
            const auto from = static_cast<std::size_t>(std::max(0.0, call.startMs - 0.5) * 500.0);
            const auto to =
                std::min(busy.size(),
                         static_cast<std::size_t>((call.startMs + call.durationMs + 40.0) * 500.0));
            for (std::size_t i = from; i < to; ++i) busy[i] = true;
        }
        double power = 0.0;
        std::size_t quiet = 0;
        for (std::size_t i = 0; i < recording.samples.size(); ++i) {
            if (busy[i])
                continue;
            // Brings 16-bit samples to the scale where full scale is 1, the one the amplitudes are
            // compared on.
            const double x = recording.samples[i] / 32768.0;
            power += x * x;
            ++quiet;
        }
        // 10000 samples are 20 ms of signal. With far fewer, the noise estimate would scatter too
        // much for the narrow tolerance below.
        ASSERT_GT(quiet, 10000u);
        const double noiseRms = std::sqrt(power / static_cast<double>(quiet));
        // The amplitude is a peak value, and a sine's RMS is its peak divided by the square root
        // of two. For example, an amplitude of 0.5 has an RMS of about 0.354, and noise of 0.0112
        // then gives about 30 dB.
        const double measuredSnr = 20.0 * std::log10(loudest / std::sqrt(2.0) / noiseRms);
        // At 60 dB the noise RMS is a thousandth of the call's, so any small remainder outside the
        // marked stretches weighs more. Hence the wider tolerance for that case.
        EXPECT_NEAR(measuredSnr, snr, snr > 50.0 ? 2.0 : 0.5);
        // The reported noise level is the one before the final gain, so it is multiplied by the
        // gain before it is compared with the stored samples. The small absolute term is less than
        // one 16-bit step, which is about 3e-5.
        EXPECT_NEAR(recording.noiseRms * recording.gain, noiseRms, 0.05 * noiseRms + 2e-5);
    }
}

TEST(RecordingSynthesizer, LoudRecordingsAreScaledNotClipped) {
    // At a very high SNR the loudest call sits just below full scale, and in clutter its strong
    // early echo overlaps it: the sum would clip without the guard.
    int scaled = 0;
    // Whether call and echo add up beyond the limit depends on the seed, so several are tried and
    // the scaled ones counted.
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
        SynthesisOptions options = optionsFor("pipistrellus", seed);
        options.situation = Situation::Clutter;
        options.snrDb = 100.0;
        const SynthesizedRecording recording = synthesize(options);
        const auto [lo, hi] =
            std::minmax_element(recording.samples.begin(), recording.samples.end());
        // Both values are widened to int, where the negation of -32768 fits; it would not fit in
        // 16 bits.
        const int peak = std::max(-static_cast<int>(*lo), static_cast<int>(*hi));
        // 0.95 of full scale is 31129.6, which the cast cuts to 31129. No peak may exceed 31130,
        // and a scaled recording must also reach 31128, so the gain may not reduce the level
        // further than needed.
        EXPECT_LE(peak, static_cast<int>(0.95 * 32768.0) + 1) << seed;
        if (recording.gain < 1.0) {
            ++scaled;
            EXPECT_GE(peak, static_cast<int>(0.95 * 32768.0) - 1) << seed;
        }
    }
    // If no seed triggered the scaling, the lower limit above would never have been tested.
    EXPECT_GT(scaled, 0);
}

// Every truth row must describe the signal: at 10 % and 90 % of each true call, the
// zero-crossing frequency (in real kHz, so a time-expanded file is measured at its effective
// rate) lies within the call's frequency span and falls from start towards end; straight
// disturbance tones match their start and end closely. A truth row pointing at the wrong time, the
// wrong frequency scale or the wrong direction fails.
TEST(RecordingSynthesizer, TruthTableMatchesTheSignal) {
    struct Case {
        const char* label;
        Situation situation;
        RecordingFormat format;
        std::int64_t rate;
        int timeExpansion;
        std::uint64_t seed;
        const char* kind = nullptr;  // for "Stoerung": the tonal kind this seed draws
    };
    // The two disturbance rows depend on what their seeds happen to draw. A change in the order or
    // number of random draws can select another kind, and these rows then need new seeds.
    const Case cases[] = {
        {"pipistrellus", Situation::Edge, RecordingFormat::Raw, 500000, 1, 1},
        {"noctula", Situation::Open, RecordingFormat::Raw, 500000, 1, 2},
        {"nattereri", Situation::Clutter, RecordingFormat::Wav, 44100, 10, 3},
        {"daubentonii", Situation::Edge, RecordingFormat::Wav, 44100, 10, 4},
        {"Rhinolophus", Situation::Open, RecordingFormat::Raw, 500000, 1, 5},
        {"Barbastella", Situation::Edge, RecordingFormat::Wav, 384000, 1, 6},
        {"Plecotus", Situation::Clutter, RecordingFormat::Raw, 500000, 1, 7},
        {"Tadarida", Situation::Open, RecordingFormat::Wav, 48000, 10, 8},
        {"dasycneme", Situation::Open, RecordingFormat::Raw, 500000, 1, 9},
        {"Stoerung", Situation::Edge, RecordingFormat::Raw, 500000, 1, 2, "electronic tone"},
        {"Stoerung", Situation::Edge, RecordingFormat::Raw, 500000, 1, 12, "conehead buzz"},
    };
    for (const Case& c : cases) {
        SynthesisOptions options = optionsFor(c.label, c.seed);
        options.situation = c.situation;
        options.format = c.format;
        options.sampleRate = c.rate;
        options.timeExpansion = c.timeExpansion;
        // Noise moves and adds zero crossings, so it is kept very low for this measurement.
        options.snrDb = 80.0;
        const SynthesizedRecording recording = synthesize(options);
        ASSERT_FALSE(recording.calls.empty()) << c.label;
        if (c.kind != nullptr) {
            // Confirms that the seed still draws the kind the row names; the straight-line check
            // further down applies only to such tones.
            ASSERT_EQ(recording.sources.size(), 1u);
            ASSERT_NE(recording.sources.front().find(c.kind), std::string::npos)
                << recording.sources.front();
        }
        // 44100 Hz with tenfold expansion is measured at 441000 Hz, which gives the frequencies in
        // real kHz like the truth rows.
        const double effectiveRate = static_cast<double>(c.rate) * c.timeExpansion;
        const auto measured = test::periods(recording.samples, effectiveRate, 0,
                                            static_cast<long>(recording.samples.size()) - 1);
        int tonal = 0;
        for (const TrueCall& call : recording.calls) {
            const std::string what =
                std::string(c.label) + " call at " + std::to_string(call.startMs) + " ms";
            // Disturbance tones run straight from start to end.
            const bool linear = c.kind != nullptr;
            const double lo = std::min(call.startKHz, call.endKHz) - 1.5;
            // The peak counts towards the upper limit because a call may be strongest at a
            // frequency above both its ends.
            const double hi = std::max({call.startKHz, call.endKHz, call.peakKHz}) + 1.5;
            double at[2] = {0.0, 0.0};
            for (int i = 0; i < 2; ++i) {
                const double u = i == 0 ? 0.1 : 0.9;
                const double t = (call.startMs + u * call.durationMs) / 1000.0;
                // Serves only to size the window; the measured value is judged by the limits above
                // and the shape checks below.
                const double expected = i == 0 ? call.startKHz : call.endKHz;
                // The window reaches 1 % of the call to each side, but at least 1.5 periods, so
                // that short calls still have crossings in it. A 2 ms call ending at 45 kHz gets
                // 0.033 ms instead of 0.02 ms.
                const double halfWindow =
                    std::max(0.01 * call.durationMs / 1000.0, 1.5 / (expected * 1000.0));
                at[i] = test::frequencyNear(measured, t, halfWindow, 2);
                ASSERT_FALSE(std::isnan(at[i])) << what;
                EXPECT_GE(at[i], lo) << what << " u = " << u;
                EXPECT_LE(at[i], hi) << what << " u = " << u;
            }
            if (linear) {
                // On a straight line a tenth of the way is a tenth of the sweep: a tone from 80 to
                // 40 kHz must measure about 76 kHz here and 44 kHz at the second point.
                EXPECT_NEAR(at[0], call.startKHz + 0.1 * (call.endKHz - call.startKHz), 1.0)
                    << what;
                EXPECT_NEAR(at[1], call.endKHz + 0.1 * (call.startKHz - call.endKHz), 1.0) << what;
            } else if (call.startKHz > call.endKHz) {
                // Where a call has faded, a close echo of its own start may be louder than it:
                // hence the allowance of a tenth of the sweep.
                EXPECT_GE(at[0], at[1] - 1.0 - 0.1 * (call.startKHz - call.endKHz)) << what;
            }
            ++tonal;
        }
        EXPECT_GT(tonal, 0) << c.label;
    }
}

TEST(RecordingSynthesizer, TruthRowsAreOrderedAndInsideTheRecording) {
    for (const SynthesisLabel& label : synthesisLabels()) {
        if (label.isGroup)
            continue;
        for (const Situation situation : {Situation::Open, Situation::Edge, Situation::Clutter}) {
            SynthesisOptions options = optionsFor(std::string(label.name), 11);
            options.situation = situation;
            options.durationSeconds = 1.0;
            const SynthesizedRecording recording = synthesize(options);
            ASSERT_FALSE(recording.calls.empty()) << label.name;
            // Starts below zero so that a first call at exactly 0 ms passes. Equal starts are
            // accepted as well, since the order need not be strict.
            double previousStart = -1.0;
            double previousEnd = 0.0;
            for (const TrueCall& call : recording.calls) {
                EXPECT_EQ(call.label, label.name);
                EXPECT_GE(call.startMs, previousStart) << label.name;
                EXPECT_GE(call.startMs, 0.0);
                // The whole call must fit in the 1.0 s set above, not just its start.
                EXPECT_LE(call.startMs + call.durationMs, 1000.0) << label.name;
                EXPECT_GT(call.durationMs, 0.0);
                EXPECT_GT(call.peakKHz, 0.0);
                // One bat's calls never overlap (disturbances may).
                if (label.name != "Stoerung") {
                    EXPECT_GE(call.startMs, previousEnd) << label.name;
                }
                previousStart = call.startMs;
                previousEnd = call.startMs + call.durationMs;
            }
        }
    }
}

// The calls stay inside the published (or chosen) ranges of their species and situation:
// start, end, peak and duration of every call, over several individuals.
TEST(RecordingSynthesizer, CallsStayInsideTheTableRanges) {
    const SpeciesTable& table = SpeciesTable::builtIn();
    // Both ends of the range are included, and the tolerance widens it on either side.
    auto inside = [](double value, const ParameterRange& range, double tolerance) {
        return value >= range.min - tolerance && value <= range.max + tolerance;
    };
    for (const SynthesisLabel& label : synthesisLabels()) {
        if (label.isGroup || label.name == "Stoerung")
            continue;
        for (const Situation situation : {Situation::Open, Situation::Edge, Situation::Clutter}) {
            for (std::uint64_t seed = 1; seed <= 6; ++seed) {
                SynthesisOptions options = optionsFor(std::string(label.name), seed);
                options.situation = situation;
                options.durationSeconds = 1.0;
                const SynthesizedRecording recording = synthesize(options);
                // The first source names the species that was drawn for this label, and the ranges
                // to check against are the rows of that species.
                const auto rows = table.rowsFor(label.name, recording.sources.front(), situation);
                for (const TrueCall& call : recording.calls) {
                    // Stays null when the call type is not in the table for this species and
                    // situation, which is a failure in itself.
                    const CallTypeRow* row = nullptr;
                    for (const CallTypeRow* candidate : rows) {
                        if (candidate->call == call.callType)
                            row = candidate;
                    }
                    ASSERT_NE(row, nullptr) << call.callType;
                    const std::string what = call.source + " " +
                                             std::string(situationName(situation)) + " " +
                                             call.callType + " seed " + std::to_string(seed);
                    // The tolerance grows with the frequency: 0.5 kHz plus 2 % allows 2.5 kHz at
                    // 100 kHz. The peak gets a little more, 2.35 kHz at 45 kHz, and the duration a
                    // fixed 0.05 ms.
                    EXPECT_TRUE(inside(call.startKHz, row->startKHz, 0.5 + 0.02 * call.startKHz))
                        << what << " start " << call.startKHz;
                    EXPECT_TRUE(inside(call.endKHz, row->endKHz, 0.5 + 0.02 * call.endKHz))
                        << what << " end " << call.endKHz;
                    EXPECT_TRUE(inside(call.peakKHz, row->peakKHz, 1.0 + 0.03 * call.peakKHz))
                        << what << " peak " << call.peakKHz;
                    EXPECT_TRUE(inside(call.durationMs, row->durationMs, 0.05))
                        << what << " duration " << call.durationMs;
                }
            }
        }
    }
}

TEST(RecordingSynthesizer, RefusesOptionsTheReaderWouldMisread) {
    struct Case {
        RecordingFormat format;
        std::int64_t rate;
        int timeExpansion;
        double duration;
        double snr;
        const char* label;
    };
    // The fields not under test keep ordinary values, so a refusal points to the one that is
    // wrong. NaN has its own rows because every ordering comparison with it is false, and a plain
    // range check can let it through. The last two rows show that labels are matched with their
    // case and that a full species name is not a label.
    const Case refused[] = {
        {RecordingFormat::Raw, 384000, 1, 1.0, 30.0, "noctula"},   // raw is always 500 kHz
        {RecordingFormat::Raw, 500000, 10, 1.0, 30.0, "noctula"},  // and never time-expanded
        {RecordingFormat::Wav, 96000, 1, 1.0, 30.0, "noctula"},    // read as time-expanded
        {RecordingFormat::Wav, 192000, 10, 1.0, 30.0, "noctula"},  // read as real time
        {RecordingFormat::Wav, 44100, 5, 1.0, 30.0, "noctula"},
        {RecordingFormat::Wav, 4000000, 1, 1.0, 30.0, "noctula"},
        {RecordingFormat::Raw, 500000, 1, 0.0, 30.0, "noctula"},
        {RecordingFormat::Raw, 500000, 1, -1.0, 30.0, "noctula"},
        {RecordingFormat::Raw, 500000, 1, NAN, 30.0, "noctula"},
        {RecordingFormat::Raw, 500000, 1, 301.0, 30.0, "noctula"},
        {RecordingFormat::Raw, 500000, 1, 1.0, NAN, "noctula"},
        {RecordingFormat::Raw, 500000, 1, 1.0, INFINITY, "noctula"},
        {RecordingFormat::Raw, 500000, 1, 1.0, 30.0, "Noctula"},
        {RecordingFormat::Raw, 500000, 1, 1.0, 30.0, "Nyctalus noctula"},
    };
    for (const Case& c : refused) {
        SynthesisOptions options = optionsFor(c.label);
        options.format = c.format;
        options.sampleRate = c.rate;
        options.timeExpansion = c.timeExpansion;
        options.durationSeconds = c.duration;
        options.snrDb = c.snr;
        // Created anew for each case, so the text checked below belongs to this refusal and not to
        // an earlier one.
        std::string error;
        EXPECT_FALSE(synthesizeRecording(options, error).has_value())
            << c.label << " " << c.rate << " " << c.timeExpansion << " " << c.duration;
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
}  // namespace noctivox::synthesis
