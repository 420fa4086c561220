/*
 * Checks that the audio enums turn into text by case name, that file types convert back from
 * exactly that text, and that a sample rate below 192 kHz gives a time expansion of 10.
 */
#include <gtest/gtest.h>

#include "audio/AudioHeader.h"

namespace noctivox {
namespace {

TEST(FileTypes, TextFormIsTheCaseNameAndOnlyThoseFourTextsConvertBack) {
    for (FileTypes type : {FileTypes::fledra_raw, FileTypes::windows_wave, FileTypes::batsound_wave,
                           FileTypes::unknown}) {
        EXPECT_EQ(fileTypesFromString(toString(type)), type);
    }
    EXPECT_EQ(toString(FileTypes::batsound_wave), "batsound_wave");
    EXPECT_EQ(fileTypesFromString("Windows_Wave"), std::nullopt);
    EXPECT_EQ(fileTypesFromString(""), std::nullopt);
    EXPECT_EQ(fileTypesFromString("raw"), std::nullopt);
}

TEST(AudioError, TextFormIsTheCaseName) {
    EXPECT_EQ(toString(AudioError::FileFormat), "FileFormat");
    EXPECT_EQ(toString(AudioError::TooManyChannels), "TooManyChannels");
    EXPECT_EQ(toString(sampleType::Sample16bitLE), "Sample16bitLE");
}

TEST(AudioHeader, AssigningARateBelow192kHzSetsTimeExpansionAndAHigherOneLeavesIt) {
    struct Case {
        std::int64_t before;
        std::int64_t rate;
        std::int64_t after;
    };
    // The limit is exclusive: 191999 gives 10 and 192000 does not. The rows starting at 10 show
    // that a higher rate leaves an earlier 10 in place instead of resetting it to 1, so the result
    // depends on what was set before. Rate 0 counts as low.
    const Case cases[] = {
        {1, 191999, 10},  {1, 44100, 10},   {1, 192000, 1},
        {10, 192000, 10}, {10, 500000, 10}, {1, 0, 10},
    };
    for (const Case& c : cases) {
        audioHeader header;
        header.timeExpansion = c.before;
        header.setSamplerate(c.rate);
        EXPECT_EQ(header.samplerate, c.rate);
        EXPECT_EQ(header.timeExpansion, c.after) << c.before << " then " << c.rate;
    }
    EXPECT_EQ(timeExpansionForRate(191999), 10);
    EXPECT_EQ(timeExpansionForRate(192000), 1);
}

}  // namespace
}  // namespace noctivox
