/*
 * Tests the simulated field recording from its parts up to whole recordings. Air absorption,
 * spherical spreading and beam loss are checked alone, then together in receiveCall, which turns
 * distance and angle into an amplitude and a gain by frequency. The later tests run
 * synthesizeRecording on options from fieldPass and compare samples, noise level and truth rows.
 * Fixed seeds let two runs that differ in one option be compared directly.
 */
#include "synthesis/FieldRecording.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ZeroCrossings.h"
#include "synthesis/RecordingSynthesizer.h"
#include "synthesis/SpeciesTable.h"

namespace noctivox::synthesis {
namespace {

TEST(FieldRecording, AbsorptionFollowsIso9613) {
    // ISO 9613-1:1993 at 20 °C, 70 % relative humidity, 101.325 kPa: its table's 4.98 dB/km at
    // 1 kHz, and its equations worked by hand above the table's 10 kHz (dB/km).
    struct Case {
        double kHz;
        double temperatureC;
        double humidity;
        double dbPerKm;
        // In dB/km like the expected value, so it applies after the scaling below.
        double tolerance;
    };
    const Case cases[] = {
        {1.0, 20.0, 70.0, 4.98, 0.01},   {20.0, 20.0, 70.0, 420.2, 0.5},
        {50.0, 20.0, 70.0, 1735.5, 1.0}, {100.0, 20.0, 70.0, 3814.5, 2.0},
        {50.0, 10.0, 80.0, 1350.2, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kHz);
        // The function answers per metre and the cases are per kilometre, hence the factor 1000:
        // 4.98 dB/km is 0.00498 dB/m.
        EXPECT_NEAR(atmosphericAbsorptionDbPerM(c.kHz, c.temperatureC, c.humidity) * 1000.0,
                    c.dbPerKm, c.tolerance);
    }
}

TEST(FieldRecording, LevelFallsBySixDecibelsADoublingPlusAbsorption) {
    // Spreading is counted from 0.1 m, where it is zero, as 20·log10(d / 0.1). At 0.2 m that gives
    // 6.02 dB, and at 10 m, a hundred times the reference, 40 dB.
    EXPECT_DOUBLE_EQ(sphericalSpreadingDb(0.1), 0.0);
    EXPECT_NEAR(sphericalSpreadingDb(0.2), 6.0206, 1e-4);
    EXPECT_NEAR(sphericalSpreadingDb(10.0), 40.0, 1e-9);

    // The same call at its closest point (broadside, 90° off the beam), 5 and 10 m away.
    FieldConditions near;
    near.closestDistanceM = 5.0;
    near.closestAtSeconds = 0.5;
    near.temperatureC = 20.0;
    near.humidityPercent = 70.0;
    // A copy, so distance is the only difference and everything else cancels in the ratios below.
    FieldConditions far = near;
    far.closestDistanceM = 10.0;
    // Time 0.5 equals closestAtSeconds, so the bat is exactly at its closest point and the
    // distance must come out as 5 m.
    const Reception a = receiveCall(near, 0.5, 0.0, 0.0, 150.0);
    const Reception b = receiveCall(far, 0.5, 0.0, 0.0, 150.0);
    EXPECT_NEAR(a.distanceM, 5.0, 1e-12);
    EXPECT_NEAR(a.angleDegrees, 90.0, 1e-9);
    // The plain amplitude carries the spreading alone, so doubling the distance gives 6.02 dB.
    // Absorption depends on frequency and is found in the gain instead.
    EXPECT_NEAR(20.0 * std::log10(a.amplitude / b.amplitude), 6.0206, 1e-4);
    for (const double kHz : {20.0, 50.0, 100.0}) {
        SCOPED_TRACE(kHz);
        // Both calls are heard at the same angle, so the ratio leaves only the 5 m of extra air.
        // At 50 kHz that is 1.7355 dB/m × 5 m, about 8.7 dB.
        const double extra = 20.0 * std::log10(a.gain->at(kHz) / b.gain->at(kHz));
        EXPECT_NEAR(extra, atmosphericAbsorptionDbPerM(kHz, 20.0, 70.0) * 5.0, 0.02);
    }
    // High frequencies fade first: over 10 m at 100 kHz the air takes some 38 dB, at 20 kHz 4.
    EXPECT_LT(b.gain->at(100.0), b.gain->at(20.0) * 0.02);
}

TEST(FieldRecording, TheBeamNarrowsWithFrequencyAndTheBackIsQuieter) {
    // Losses are zero on the axis and negative off it, so a smaller number below means a quieter
    // call.
    EXPECT_DOUBLE_EQ(beamLossDb(40.0, 0.0, 3.5), 0.0);
    // Off axis, a higher frequency loses more.
    EXPECT_LT(beamLossDb(80.0, 40.0, 3.5), beamLossDb(40.0, 40.0, 3.5) - 3.0);
    EXPECT_LT(beamLossDb(40.0, 40.0, 3.5), -1.0);
    EXPECT_GE(beamLossDb(120.0, 90.0, 4.5), -30.0);
    // Straight behind the bat the call must be exactly 10 dB weaker than at its side.
    EXPECT_NEAR(beamLossDb(40.0, 180.0, 3.5), beamLossDb(40.0, 90.0, 3.5) - 10.0, 1e-9);
}

TEST(FieldRecording, EverySpeciesOfTheCallTableHasASourceLevel) {
    for (const CallTypeRow& row : SpeciesTable::builtIn().rows()) {
        if (row.label == "Stoerung")
            continue;
        const SourceLevelRow* level = sourceLevelFor(row.species);
        // A species without a row gives a null pointer, so the test has to stop before the lines
        // that read it.
        ASSERT_NE(level, nullptr) << row.species;
        EXPECT_GT(level->closestMaxM, level->closestMinM) << row.species;
        EXPECT_FALSE(level->sources.empty()) << row.species;
    }
    // Gleaners call 20–30 dB softer than aerial hawkers.
    EXPECT_GE(sourceLevelFor("Pipistrellus pipistrellus")->sourceLevelDb -
                  sourceLevelFor("Plecotus auritus")->sourceLevelDb,
              20.0);
    EXPECT_GE(sourceLevelFor("Nyctalus noctula")->sourceLevelDb -
                  sourceLevelFor("Myotis nattereri")->sourceLevelDb,
              25.0);
}

// Common ground for the recording tests: a one-second WAV pass with the extras off. The field
// options are always set here, which is why callers may write through options.field without
// testing it; they choose the sample rate themselves.
SynthesisOptions fieldPass(const std::string& label, std::uint64_t seed) {
    SynthesisOptions options;
    options.label = label;
    options.seed = seed;
    options.format = RecordingFormat::Wav;
    options.durationSeconds = 1.0;
    options.field = FieldOptions{};
    options.field->extras = false;
    return options;
}

TEST(FieldRecording, TimeExpandedAndFullSpectrumPassesHoldTheSameSound) {
    SynthesisOptions fullSpectrum = fieldPass("pipistrellus", 11);
    fullSpectrum.sampleRate = 384000;
    SynthesisOptions expanded = fullSpectrum;
    expanded.sampleRate = 38400;
    // 38400 Hz expanded tenfold stands for 384000 Hz in real time, the rate of the other
    // recording.
    expanded.timeExpansion = 10;
    std::string error;
    const auto a = synthesizeRecording(fullSpectrum, error);
    const auto b = synthesizeRecording(expanded, error);
    ASSERT_TRUE(a && b) << error;
    EXPECT_EQ(a->samples.size(), 384000u);
    // Time expansion changes only the declared rate, so the samples must be identical one by one,
    // not merely similar.
    EXPECT_EQ(a->samples, b->samples);
    EXPECT_EQ(a->sampleRate, 384000);
    EXPECT_EQ(b->sampleRate, 38400);
    EXPECT_EQ(b->timeExpansion, 10);
    ASSERT_EQ(a->calls.size(), b->calls.size());
    ASSERT_FALSE(a->calls.empty());
    for (std::size_t i = 0; i < a->calls.size(); ++i)
        EXPECT_DOUBLE_EQ(a->calls[i].startMs, b->calls[i].startMs);  // real time in both
    ASSERT_TRUE(a->field.has_value());
    // The RMS is relative to full scale, so 0.001 would be −60 dBFS. The tight tolerance demands
    // that the reported noise meets the chosen floor exactly, not just on average.
    EXPECT_NEAR(20.0 * std::log10(a->noiseRms), a->field->noiseFloorDbfs, 1e-9);

    // Other recorders: 250, 256 and 500 kHz real time, 44.1 and 50 kHz tenfold expanded.
    for (const auto& [rate, expansion] : std::vector<std::pair<std::int64_t, int>>{
             {250000, 1}, {256000, 1}, {500000, 1}, {44100, 10}, {50000, 10}}) {
        SynthesisOptions other = fullSpectrum;
        other.sampleRate = rate;
        other.timeExpansion = expansion;
        const auto recording = synthesizeRecording(other, error);
        ASSERT_TRUE(recording) << rate << ": " << error;
        // One second of real time needs rate times expansion samples: 44100 × 10 gives 441000.
        EXPECT_EQ(recording->samples.size(), static_cast<std::size_t>(rate * expansion));
    }
}

TEST(FieldRecording, ACloseBatIsClippedAndAFarOneSinksIntoTheNoise) {
    SynthesisOptions close = fieldPass("noctula", 3);
    close.sampleRate = 384000;
    close.field->closestDistanceM = 0.2;
    SynthesisOptions far = close;
    far.field->closestDistanceM = 200.0;
    std::string error;
    const auto loud = synthesizeRecording(close, error);
    const auto quiet = synthesizeRecording(far, error);
    ASSERT_TRUE(loud && quiet) << error;
    EXPECT_GT(loud->clippedShare, 0.0);
    // The largest 16-bit value: clipped peaks stop there instead of wrapping round to negative
    // samples.
    EXPECT_EQ(*std::max_element(loud->samples.begin(), loud->samples.end()), 32767);
    EXPECT_EQ(quiet->clippedShare, 0.0);
    double loudest = 0.0;
    for (const TrueCall& call : quiet->calls) loudest = std::max(loudest, call.amplitude);
    // Call amplitude and noise RMS share one scale, so even the strongest call at 200 m has to
    // stay below the noise.
    EXPECT_LT(loudest, quiet->noiseRms);
}

// The call table with the long-eared bats' second harmonic 6 dB above the fundamental.
SpeciesTable loudHarmonicTable() {
    std::ifstream file(NOCTIVOX_SPECIES_TABLE_PATH);
    std::stringstream text;
    std::string line;
    std::getline(file, line);
    text << line << '\n';
    std::vector<std::string> header;
    {
        std::stringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');) header.push_back(cell);
    }
    // The column is found by its heading, so the table may gain or reorder columns after the
    // first. If the heading is absent the index equals the header's length, and the bound in the
    // loop below then leaves such rows unchanged.
    const auto column = static_cast<std::size_t>(
        std::find(header.begin(), header.end(), "harmonic_db") - header.begin());
    while (std::getline(file, line)) {
        std::vector<std::string> cells;
        std::stringstream row(line);
        for (std::string cell; std::getline(row, cell, '\t');) cells.push_back(cell);
        if (!cells.empty() && cells[0] == "Plecotus" && column < cells.size())
            cells[column] = "6";
        for (std::size_t i = 0; i < cells.size(); ++i) text << (i ? "\t" : "") << cells[i];
        text << '\n';
    }
    std::string error;
    std::optional<SpeciesTable> table = SpeciesTable::parse(text.str(), error);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
    // return a table. The built-in table is only a stand-by after the failure has been recorded.
    EXPECT_TRUE(table) << error;
    return table ? std::move(*table) : SpeciesTable::builtIn();
}

TEST(FieldRecording, AHarmonicDominantCallKeepsItsSpeciesLabel) {
    const SpeciesTable table = loudHarmonicTable();
    SynthesisOptions options = fieldPass("Plecotus", 21);
    options.sampleRate = 500000;
    options.format = RecordingFormat::Raw;
    options.field->closestDistanceM = 0.3;
    // With the noise this low and the bat only 0.3 m away, the zero crossings come from the call
    // and not from the noise.
    options.field->noiseFloorDbfs = -90.0;
    std::string error;
    const auto recording = synthesizeRecording(options, error, table);
    ASSERT_TRUE(recording) << error;
    ASSERT_FALSE(recording->calls.empty());
    // Where the bat comes head-on, a zero-crossing finder sees the harmonic in the middle of a
    // call, twice the frequency the truth gives; every truth row still names the long-eared bat.
    int harmonicSeen = 0;
    for (const TrueCall& call : recording->calls) {
        EXPECT_EQ(call.label, "Plecotus");
        const double middle = (call.startMs + 0.5 * call.durationMs) / 1000.0;
        // At 500 kHz one millisecond is 500 samples, so a call starting at 20 ms begins at sample
        // 10000.
        const auto periods =
            test::periods(recording->samples, 500000.0, static_cast<long>(call.startMs * 500.0),
                          static_cast<long>((call.startMs + call.durationMs) * 500.0));
        const double seen = test::frequencyNear(periods, middle, 0.0002);
        // The mean of start and end frequency stands in for the fundamental at mid-call. The limit
        // of 1.5 times lies halfway to the second harmonic: for 40 to 20 kHz the mean is 30, the
        // limit 45 and the harmonic 60. A NaN, when no frequency could be measured, compares false
        // and is not counted.
        if (seen > 1.5 * 0.5 * (call.startKHz + call.endKHz))
            ++harmonicSeen;
    }
    EXPECT_GT(harmonicSeen, 0);
}

}  // namespace
}  // namespace noctivox::synthesis
