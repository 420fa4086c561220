// The recorder's metadata (the "guan" chunk) and the recording's time: what the parser takes and
// refuses, the time expansion it decides, and the order of the timestamp's sources.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <string>

#include "AudioTestFiles.h"
#include "audio/FDSoundFileSpecs.h"
#include "audio/GuanoMetadata.h"
#include "audio/RecordingTime.h"

namespace noctivox {
namespace {

using test::Bytes;
using test::TempDir;
using namespace std::string_literals;

// Nine lines that must become nine fields. The Note holds a backslash followed by the letter n,
// not a line break, so it stays one field. The BATREC line has no space after its colon, and its
// key contains a bar like the version key.
constexpr std::string_view kRecorderChunk =
    "GUANO|Version: 1.0\n"
    "Timestamp: 2022-07-08T22:14:01+01:00\n"
    "Samplerate: 288000\n"
    "TE: 1\n"
    "Make: Gimell\n"
    "Model: Ultrasonic Microphone\n"
    "Loc Position: 51.9691633 -2.8932083\n"
    "BATREC|Version:BatRecorder 1.0R172\n"
    "Note: first line\\nsecond line\n";

/// `wav` with a chunk `id` holding `content` appended (padded to even length), the RIFF size
/// mended.
Bytes withChunk(Bytes wav, const char* id, std::string_view content) {
    // Copies exactly four characters, so `id` must have at least four.
    wav.insert(wav.end(), id, id + 4);
    // The size field's position is kept as an index, since the insertions may move the vector's
    // storage. The field holds the length of the content alone; the padding byte added below is
    // not counted in it, but does count towards the RIFF size.
    const std::size_t at = wav.size();
    wav.resize(at + 4);
    test::put32(wav, at, static_cast<std::uint32_t>(content.size()));
    wav.insert(wav.end(), content.begin(), content.end());
    if (content.size() % 2 != 0)
        wav.push_back(0);
    test::put32(wav, 4, static_cast<std::uint32_t>(wav.size() - 8));
    return wav;
}

// Four 16-bit samples, 8 bytes of sound: enough for a valid recording whose count of 4 shows at
// once if a chunk appended later were taken for sound.
Bytes plainWav(std::uint32_t rate) {
    return test::canonicalWav(1, rate, 16, 8, test::samples16({1, 2, 3, 4}));
}

// `value` returns a pointer, null for a key that does not occur, as the last check shows. The
// longitude is also kept as the text that was written, so that its digits survive without passing
// through a floating-point number.
TEST(GuanoParser, ReadsTheRecordersFieldsInOrder) {
    const GuanoReading reading = parseGuano(kRecorderChunk);
    ASSERT_TRUE(reading.metadata) << reading.error;
    const GuanoMetadata& guano = *reading.metadata;
    ASSERT_EQ(guano.fields.size(), 9u);
    EXPECT_EQ(guano.fields[0].first, "GUANO|Version");
    EXPECT_EQ(*guano.value("Make"), "Gimell");
    EXPECT_EQ(*guano.value("Model"), "Ultrasonic Microphone");
    // No space after the colon, and a namespaced key.
    EXPECT_EQ(*guano.value("BATREC|Version"), "BatRecorder 1.0R172");
    EXPECT_EQ(guano.timeExpansion(), 1);
    EXPECT_EQ(guano.timestamp(), "2022-07-08T22:14:01+01:00");
    const std::optional<GeoPosition> position = guano.position();
    ASSERT_TRUE(position);
    EXPECT_DOUBLE_EQ(position->latitude, 51.9691633);
    EXPECT_EQ(position->longitudeText, "-2.8932083");
    EXPECT_EQ(guano.value("Species Auto ID"), nullptr);
}

TEST(GuanoParser, RefusesDamageWithAReasonAndSkipsWhatItCannotUse) {
    struct Case {
        const char* name;
        std::string chunk;
        const char* refusal;  // a part of the reason, or null when the chunk is taken
    };
    // The offset in a UTF-8 refusal counts from 0: the version line takes 19 bytes and "Note: caf"
    // 9 more, which puts the bad byte at 28. Literals with a NUL inside need the `s` suffix, or
    // the string would end at the NUL. The literal with the accented value is split because a hex
    // escape would otherwise swallow the letters b and e after it.
    const Case cases[] = {
        {"Latin-1 byte", "GUANO|Version: 1.0\nNote: caf\xE9\n", "not valid UTF-8 (byte 28)"},
        {"cut-off sequence", "GUANO|Version: 1.0\nNote: \xC3", "not valid UTF-8"},
        {"overlong slash", "GUANO|Version: 1.0\nNote: \xC0\xAF\n", "not valid UTF-8"},
        {"surrogate", "GUANO|Version: 1.0\nNote: \xED\xA0\x80\n", "not valid UTF-8"},
        {"no version line", "Make: Gimell\nTE: 10\n", "no GUANO|Version"},
        {"empty", "", "no GUANO|Version"},
        {"NUL inside", "GUANO|Version: 1.0\nMa\0ke: x\n"s, "NUL"},
        {"oversized", "GUANO|Version: 1.0\nNote: " + std::string(kGuanoMaximumBytes, 'x'),
         "more than"},
        {"NUL padding, CRLF, BOM, lines without colon",
         "\xEF\xBB\xBFGUANO|Version: 1.0\r\nno colon here\r\n: empty key\r\n\0\0"s,
         nullptr},
        {"accented value", "GUANO|Version: 1.0\nNote: Fledermaus \xC3\xBC" "ber dem Teich\n",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GuanoReading reading = parseGuano(c.chunk);
        if (c.refusal == nullptr) {
            ASSERT_TRUE(reading.metadata) << reading.error;
            // An exact "1.0" also proves that the byte order mark was removed from the key and the
            // carriage return from the value in the CRLF case.
            EXPECT_EQ(*reading.metadata->value("GUANO|Version"), "1.0");
        } else {
            EXPECT_FALSE(reading.metadata);
            EXPECT_NE(reading.error.find(c.refusal), std::string::npos) << reading.error;
        }
    }
}

// Each row varies three fields at once, and they are judged separately: an unusable one becomes an
// empty optional while the chunk as a whole is still accepted. That differs from damage such as
// bad UTF-8, which refuses everything.
TEST(GuanoParser, FieldsThatAreNotValidAreLeftOutNotGuessed) {
    struct Case {
        const char* te;
        std::optional<std::int64_t> factor;
        const char* position;
        bool hasPosition;
        const char* timestamp;
        std::optional<std::string> iso;
    };
    // Accepted timestamps are brought to one form: a space between date and time becomes T and
    // +0200 becomes +02:00, while fractions and Z are kept. Calendar and clock are checked, so 30
    // February and hour 24 are refused. A latitude of 91 is out of range, and a position needs two
    // plain decimal numbers, with or without a comma.
    const Case cases[] = {
        {"10", 10, "51.5, -1.25", true, "2024-06-12 23:15:01", "2024-06-12T23:15:01"},
        {"0", std::nullopt, "91 0", false, "2024-02-30T01:00:00", std::nullopt},
        {"ten", std::nullopt, "51.5", false, "2024-06-12T23:15:01.25Z", "2024-06-12T23:15:01.25Z"},
        {"1.5", std::nullopt, "nan 2", false, "2024-06-12T23:15:01+0200",
         "2024-06-12T23:15:01+02:00"},
        {"-10", std::nullopt, "0x10 2", false, "2024-06-12T24:00:00", std::nullopt},
        {"", std::nullopt, "", false, "12.06.2024 23:15", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.te);
        const std::string chunk = std::string("GUANO|Version: 1.0\nTE: ") + c.te +
                                  "\nLoc Position: " + c.position + "\nTimestamp: " + c.timestamp +
                                  "\n";
        const GuanoReading reading = parseGuano(chunk);
        ASSERT_TRUE(reading.metadata) << reading.error;
        EXPECT_EQ(reading.metadata->timeExpansion(), c.factor);
        EXPECT_EQ(reading.metadata->position().has_value(), c.hasPosition);
        EXPECT_EQ(reading.metadata->timestamp(), c.iso);
    }
}

// A valid TE overrides the rate rule in both directions: 96 kHz drops from 10 to 1, and 384 kHz
// rises from 1 to 10. If TE is absent or unusable, or the chunk is damaged, the rate rule applies
// again and the recording itself stays readable.
TEST(GuanoFile, TimeExpansionFromTheMetadataOverTheRateRule) {
    struct Case {
        const char* name;
        std::uint32_t rate;
        std::string chunk;  // empty: no guan chunk
        std::int64_t timeExpansion;
    };
    const Case cases[] = {
        {"96 kHz without metadata: the rate rule", 96000, "", 10},
        {"96 kHz marked TE 1: real time", 96000, "GUANO|Version: 1.0\nTE: 1\n", 1},
        {"44.1 kHz marked TE 20", 44100, "GUANO|Version: 1.0\nTE: 20\n", 20},
        {"384 kHz marked TE 10", 384000, "GUANO|Version: 1.0\nTE: 10\n", 10},
        {"96 kHz, metadata without TE", 96000, "GUANO|Version: 1.0\nMake: x\n", 10},
        {"96 kHz, damaged metadata", 96000, "GUANO|Version: 1.0\nTE: 1\xFF\n", 10},
        {"384 kHz, TE not a number", 384000, "GUANO|Version: 1.0\nTE: x\n", 1},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir / "r.wav";
        test::writeBytes(file, c.chunk.empty() ? plainWav(c.rate)
                                               : withChunk(plainWav(c.rate), "guan", c.chunk));
        const std::optional<audioHeader> header = FDSoundFileSpecs::readHeader(file);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->samplerate, c.rate);
        EXPECT_EQ(header->timeExpansion, c.timeExpansion);
        // The count stays at the 4 samples of the data chunk, so the metadata behind it is not
        // read as sound.
        EXPECT_EQ(header->sampleCount, 4);
    }
}

TEST(GuanoFile, ReadsTheChunkWhereverItIsAndRefusesAHugeOneUnread) {
    TempDir dir;
    const auto file = dir / "r.WAV";
    // The LIST chunk in front forces the reader to step over a chunk it does not want before it
    // reaches "guan"; the upper-case extension must not matter either.
    test::writeBytes(file, withChunk(withChunk(plainWav(384000), "LIST", "INFOjunk"), "guan",
                                     kRecorderChunk));
    GuanoReading reading = readGuano(file);
    ASSERT_TRUE(reading.metadata) << reading.error;
    EXPECT_EQ(*reading.metadata->value("Make"), "Gimell");

    test::writeBytes(file, plainWav(384000));
    reading = readGuano(file);
    EXPECT_FALSE(reading.metadata);
    // An empty error separates a WAV that merely has no metadata from one whose metadata was
    // refused with a reason.
    EXPECT_EQ(reading.error, "");

    // A chunk claiming 3 MB, although the file ends long before: refused by its size.
    Bytes huge = withChunk(plainWav(384000), "guan", "GUANO|Version: 1.0\n");
    // The text is 19 bytes and gets 1 padding byte; with the 4 bytes of the size field that makes
    // 24, so this offset from the end is the start of the chunk's size.
    test::put32(huge, huge.size() - 24, 3000000);
    test::writeBytes(file, huge);
    reading = readGuano(file);
    EXPECT_FALSE(reading.metadata);

    // No WAV file at all, a folder, a missing file: nothing, and no refusal.
    test::writeBytes(file, Bytes{'n', 'o', 'p', 'e'});
    EXPECT_FALSE(readGuano(file).metadata);
    EXPECT_FALSE(readGuano(dir.path()).metadata);
    EXPECT_FALSE(readGuano(dir / "missing.wav").metadata);
}

// A date and time count only as whole runs of eight and six digits with valid values; a longer or
// shorter run next to them rejects the match. Three digits after the time become milliseconds,
// even when they are 000. Other numbers earlier in the name, as in the Car300711 case, must not be
// mistaken for the date.
TEST(RecordingTime, FileNamePatternsOfRecorders) {
    struct Case {
        const char* name;
        std::optional<std::string> iso;
    };
    const Case cases[] = {
        {"20240612_231501.wav", "2024-06-12T23:15:01"},
        {"SITE1_20240612_231501.WAV", "2024-06-12T23:15:01"},
        {"S4U00331_0_20160427_185458_000.wav", "2016-04-27T18:54:58.000"},
        {"RECORD0_20150421_213730_463.wav", "2015-04-21T21:37:30.463"},
        {"Car300711-2014-Pass2-C1-16701_0_20141004_210909_000.wav", "2014-10-04T21:09:09.000"},
        {"2024-06-12_23-15-01.wav", "2024-06-12T23:15:01"},
        {"pond 2024-06-12_23-15-01.123.wav", "2024-06-12T23:15:01.123"},
        {"20240612_231501_1234.wav", "2024-06-12T23:15:01"},  // four digits: no milliseconds
        {"120240612_231501.wav", std::nullopt},               // inside a longer number
        {"20240612_2315011.wav", std::nullopt},
        {"20241312_231501.wav", std::nullopt},  // month 13
        {"20230229_231501.wav", std::nullopt},  // no 29 February in 2023
        {"20240229_231501.wav", "2024-02-29T23:15:01"},
        {"20240612_246001.wav", std::nullopt},
        {"myonat-20220708_22135.wav", std::nullopt},  // a five-digit time
        {"night.wav", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(timestampFromFileName(c.name), c.iso);
    }
}

TEST(RecordingTime, GuanoThenFileNameThenModificationTime) {
    TempDir dir;
    const auto named = dir / "SITE_20240612_231501.wav";
    const auto unnamed = dir / "night.wav";
    test::writeBytes(named, plainWav(384000));
    test::writeBytes(unnamed, plainWav(384000));
    // 2021-03-04 05:06:07 UTC, seen in this machine's zone.
    const timespec times[2] = {{1614834367, 0}, {1614834367, 0}};
    // `utimensat` takes the access time first and the modification time second; both are set to
    // the same moment. Only the file without a date in its name needs this, since for the other
    // one the name decides first.
    ASSERT_EQ(::utimensat(AT_FDCWD, unnamed.c_str(), times, 0), 0);

    // Each result is copied out of the temporary reading, so the pointers passed on below refer to
    // objects that live to the end of the test.
    const GuanoMetadata withTime =
        *parseGuano("GUANO|Version: 1.0\nTimestamp: 2022-07-08T22:14:01+01:00\n").metadata;
    const GuanoMetadata withoutTime = *parseGuano("GUANO|Version: 1.0\nTE: 1\n").metadata;
    const GuanoMetadata badTime = *parseGuano("GUANO|Version: 1.0\nTimestamp: soon\n").metadata;

    auto stamp = recordingTimestamp(named, &withTime);
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->iso, "2022-07-08T22:14:01+01:00");
    EXPECT_EQ(toString(stamp->source), "guano");
    // Metadata without a time, with an unusable time, and no metadata at all must all fall through
    // to the file name. The cast gives the list one element type; a bare `nullptr` beside the
    // pointers would not let it be deduced.
    for (const GuanoMetadata* guano : {&withoutTime, &badTime, static_cast<const GuanoMetadata*>(nullptr)}) {
        stamp = recordingTimestamp(named, guano);
        ASSERT_TRUE(stamp);
        EXPECT_EQ(stamp->iso, "2024-06-12T23:15:01");
        EXPECT_EQ(toString(stamp->source), "file name");
    }
    stamp = recordingTimestamp(unnamed, &withoutTime);
    ASSERT_TRUE(stamp);
    EXPECT_EQ(toString(stamp->source), "modification time");
    // The expected text is computed with the machine's own zone, so the test does not depend on
    // where it runs.
    std::tm local{};
    const std::time_t seconds = 1614834367;
    ASSERT_NE(::localtime_r(&seconds, &local), nullptr);
    char expected[32];
    std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%S", &local);
    // Date and time fill 10 + 1 + 8 = 19 characters, and the zone offset adds 6 to reach 25. The
    // offset's value varies by machine, so only its length is checked.
    EXPECT_EQ(stamp->iso.substr(0, 19), expected);
    EXPECT_EQ(stamp->iso.size(), 25u);  // with the zone, "+01:00"
    // With no metadata, no date in the name and no file to ask for its time, no source is left and
    // the result is empty.
    EXPECT_FALSE(recordingTimestamp(dir / "gone.wav", nullptr));
}

// Hours before 12 belong to the previous date, so a recording at 11:59:59 on 13 June counts to the
// night of the 12th and one at 12:00:00 starts the night of the 13th. Stepping back a day has to
// cross months, leap days and years: 1 March 2024 gives 29 February, and 1 January 2025 gives 31
// December 2024.
TEST(RecordingTime, NightsRunFromNoonToNoon) {
    struct Case {
        const char* iso;
        const char* night;
        int hour;
    };
    const Case cases[] = {
        {"2024-06-12T23:15:01", "2024-06-12", 23},
        {"2024-06-13T02:00:00+02:00", "2024-06-12", 2},
        {"2024-06-13T11:59:59", "2024-06-12", 11},
        {"2024-06-13T12:00:00", "2024-06-13", 12},
        {"2024-03-01T03:00:00", "2024-02-29", 3},
        {"2025-01-01T00:30:00.5Z", "2024-12-31", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.iso);
        const std::optional<CivilTime> time = civilTime(c.iso);
        ASSERT_TRUE(time);
        // The hour is the one written in the text; the offset is not applied, so 02:00:00+02:00
        // stays 2 and does not become 0.
        EXPECT_EQ(time->hour, c.hour);
        EXPECT_EQ(nightOf(*time), c.night);
    }
    // A date without a time has no hour to place it before or after noon, so it is refused rather
    // than taken as midnight.
    EXPECT_FALSE(civilTime("2024-06-13"));
    EXPECT_FALSE(civilTime(""));
}

}  // namespace
}  // namespace noctivox
