/*
 * Synthesizes recordings and compares the contours derived for their calls with two independent
 * sources: the truth rows and the frequency measured in the samples. The same options go first to
 * synthesizeRecording and then, with its result, to trueCallShapes, which has to find the same
 * calls again. Measuring relies on the rising zero crossings of the rendered signal. The second
 * test covers refusals, where no shapes may come back and the error text must say something.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "ZeroCrossings.h"
#include "synthesis/RecordingSynthesizer.h"
#include "synthesis/TrueCallShapes.h"

namespace noctivox::synthesis {
namespace {

// The rate is the one stored in the file. Multiplied by the time expansion it gives the rate in
// real time, on which the truth rows are based.
struct ShapeCase {
    const char* label;
    Situation situation;
    RecordingFormat format;
    std::int64_t rate;
    int timeExpansion;
};

SynthesisOptions optionsFor(const ShapeCase& c) {
    SynthesisOptions options;
    options.label = c.label;
    options.situation = c.situation;
    options.format = c.format;
    options.sampleRate = c.rate;
    options.timeExpansion = c.timeExpansion;
    options.durationSeconds = 1.0;
    // Noise far below the calls matters for the measurement: it would add or shift zero crossings
    // and so falsify the periods.
    options.snrDb = 60.0;
    options.seed = 7;
    return options;
}

// The shapes are the recording's own calls: each starts and ends at its truth row's
// frequencies, and in the middle of the call the rendered signal runs at the shape's frequency
// (an echo or a neighbouring call paired by mistake would miss one of these).
TEST(TrueCallShapes, FollowTheRenderedCallsOfEveryKindOfRecording) {
    // The cases vary label, situation, format and rate together; the last one alone is
    // time-expanded and so tests the conversion back to real time.
    const ShapeCase cases[] = {
        {"pipistrellus", Situation::Edge, RecordingFormat::Raw, 500000, 1},
        {"Barbastella", Situation::Edge, RecordingFormat::Raw, 500000, 1},
        {"Myotis", Situation::Clutter, RecordingFormat::Wav, 384000, 1},
        {"Rhinolophus", Situation::Open, RecordingFormat::Raw, 500000, 1},
        {"noctula", Situation::Open, RecordingFormat::Wav, 44100, 10},
    };
    for (const ShapeCase& c : cases) {
        const SynthesisOptions options = optionsFor(c);
        std::string error;
        const auto recording = synthesizeRecording(options, error);
        ASSERT_TRUE(recording) << c.label << ": " << error;
        const auto shapes = trueCallShapes(options, *recording, error);
        ASSERT_TRUE(shapes) << c.label << ": " << error;
        // The loop below pairs shapes and calls by index, so it must not start with unequal
        // counts.
        ASSERT_EQ(shapes->size(), recording->calls.size()) << c.label;
        ASSERT_FALSE(shapes->empty()) << c.label;

        // For the expanded case 44100 * 10 = 441000 Hz. With the file's rate alone, measured
        // frequencies would come out ten times too low and the times ten times too late.
        const double rateHz = static_cast<double>(c.rate) * c.timeExpansion;
        const auto all = test::periods(recording->samples, rateHz, 0,
                                       static_cast<long>(recording->samples.size()));
        std::vector<double> middleErrors;
        for (std::size_t i = 0; i < shapes->size(); ++i) {
            const TrueCallShape& shape = (*shapes)[i];
            const TrueCall& truth = recording->calls[i];
            // Compared exactly, unlike the frequencies: the start identifies the call, and a shape
            // of the wrong call should not slip through a tolerance.
            EXPECT_EQ(shape.call.startMs, truth.startMs) << c.label << " call " << i;
            EXPECT_NEAR(shape.frequencyAtKHz(truth.startMs), truth.startKHz, 0.01)
                << c.label << " call " << i;
            EXPECT_NEAR(shape.frequencyAtKHz(truth.startMs + truth.durationMs), truth.endKHz, 0.01)
                << c.label << " call " << i;
            const double middleMs = truth.startMs + 0.5 * truth.durationMs;
            // The window reaches 0.2 ms to either side of the middle. At 50 kHz a period lasts
            // 0.02 ms, so about 20 periods are averaged.
            const double measured = test::frequencyNear(all, middleMs / 1000.0, 0.0002);
            // NaN means that fewer than three periods were found near the middle; such a call
            // gives no measurement and is left out of the median.
            if (!std::isnan(measured)) {
                const double expected = shape.frequencyAtKHz(middleMs);
                middleErrors.push_back(std::abs(measured - expected) / expected);
            }
        }
        // The median below reads an element, so at least one call must have been measured.
        ASSERT_FALSE(middleErrors.empty()) << c.label;
        // Puts the median in its place without sorting the rest; for an even count it is the upper
        // of the two middle values.
        std::nth_element(middleErrors.begin(), middleErrors.begin() + middleErrors.size() / 2,
                         middleErrors.end());
        // Judging the median lets single calls be off, for instance where an echo overlaps them.
        // Of five errors two may exceed 3 %, but not three.
        EXPECT_LT(middleErrors[middleErrors.size() / 2], 0.03) << c.label;
    }
}

TEST(TrueCallShapes, RefusesDisturbancesAndRecordingsOfOtherOptions) {
    std::string error;
    // This label can be synthesized, so the refusal comes from trueCallShapes and not from the
    // step before it.
    SynthesisOptions noise = optionsFor({"Stoerung", Situation::Edge, RecordingFormat::Raw, 500000, 1});
    const auto disturbance = synthesizeRecording(noise, error);
    ASSERT_TRUE(disturbance) << error;
    EXPECT_FALSE(trueCallShapes(noise, *disturbance, error));
    EXPECT_NE(error.find("disturbance"), std::string::npos) << error;

    // Options that do not describe the recording must not yield contours of other calls.
    SynthesisOptions options =
        optionsFor({"nattereri", Situation::Clutter, RecordingFormat::Raw, 500000, 1});
    const auto recording = synthesizeRecording(options, error);
    ASSERT_TRUE(recording) << error;
    // The plus sign turns each lambda into a plain function pointer. Without it the three would
    // have different types and could not stand in one braced list.
    for (auto change : {+[](SynthesisOptions& o) { o.seed += 1; },
                        +[](SynthesisOptions& o) { o.situation = Situation::Open; },
                        +[](SynthesisOptions& o) { o.durationSeconds = 0.5; }}) {
        // A fresh copy for each round, so that exactly one option differs from those of the
        // recording.
        SynthesisOptions other = options;
        change(other);
        // The text of an earlier refusal is still in here and would satisfy the check for a
        // message below.
        error.clear();
        EXPECT_FALSE(trueCallShapes(other, *recording, error));
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
}  // namespace noctivox::synthesis
