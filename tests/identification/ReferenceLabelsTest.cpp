// Reading a reference library's labels: the names bat workers write, the label files of the
// field's tools, which annotation a detected call belongs to, and folds that keep a recording's
// calls together.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "identification/ModelEvaluation.h"
#include "identification/ReferenceLabels.h"
#include "identification/ScientificNames.h"

namespace noctivox {
namespace {

// An empty expected label means that the name is not accepted. Species the hierarchy does not
// separate fold into the label that covers them: "Myotis brandtii" and "Myomys" both give "bart",
// and "Nyctalus lasiopterus" gives its genus. A bare "Pip" is refused, although "Pippip" is known.
TEST(ReferenceLabels, NamesOfTheFieldMapToTheHierarchy) {
    const std::pair<const char*, const char*> cases[] = {
        {"pipistrellus", "pipistrellus"},
        {"Pippip", "pipistrellus"},
        {"PIPPIP", "pipistrellus"},
        {"Pip pip", "pipistrellus"},
        {"Pipistrellus pipistrellus", "pipistrellus"},
        {"  pipistrellus_PYGMAEUS ", "pygmaeus"},
        {"Myonat", "nattereri"},
        {"Eptser", "serotinus"},
        {"Pipkuh", "kuhli"},
        {"Myotis brandtii", "bart"},
        {"Myomys", "bart"},
        {"Rhinolophus hipposideros", "Rhinolophus"},
        {"Vesmur", "Vespertilio"},
        // Case tells the species from the genus only in the hierarchy's own labels.
        {"myotis", "myotis"},
        {"Myotis", "Myotis"},
        {"Myotis sp.", "Myotis"},
        {"Myotis spp", "Myotis"},
        {"Nyctalus sp.", "Nyctalus"},
        {"Nyctalus lasiopterus", "Nyctalus"},
        {"Nyctaloid", "Nyctaloid"},
        {"Stoerung", "Stoerung"},
        {"Störung", "Stoerung"},
        {"noise", "Stoerung"},
        {"Insects", "Stoerung"},
        {"Fledermaus", ""},
        {"Myocap", ""},
        {"Pip", ""},
        {"", ""},
        {"Spec", ""},
    };
    for (const auto& [name, label] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(hierarchyLabelForName(name), label);
    }
    // A leaf has no finer stage below it. "Stoerung" is one although it stands beside the genera,
    // while "Nyctalus" still splits into species.
    EXPECT_TRUE(isLeafLabel("pipistrellus"));
    EXPECT_TRUE(isLeafLabel("Stoerung"));
    EXPECT_FALSE(isLeafLabel("Myotis"));
    EXPECT_FALSE(isLeafLabel("Nyctalus"));
}

// The form is told from the text, not from the file name: both CSV forms are read as labels.csv.
// The last argument names the column that holds the label, here "Art" for the Raven table.
TEST(ReferenceLabels, EachFormOfLabelFile) {
    // Raven lists each selection once per view; the table is named after its recording.
    const LabelFileReading raven = parseLabelText(
        "Selection\tView\tChannel\tBegin Time (s)\tEnd Time (s)\tLow Freq (Hz)\tHigh Freq "
        "(Hz)\tArt\r\n"
        "1\tWaveform 1\t1\t0.5\t0.56\t4000\t7000\tPippip\r\n"
        "1\tSpectrogram 1\t1\t0.5\t0.56\t4000\t7000\tPippip\r\n"
        "2\tSpectrogram 1\t1\t1.2\t1.25\t3000\t5000\tNyctalus noctula\r\n",
        "night/te-1.Table.1.selections.txt", "Art");
    // A refused text has no annotations, so the error is checked first and the size next, before
    // anything is indexed.
    ASSERT_EQ(raven.error, "");
    EXPECT_EQ(raven.form, LabelFileForm::RavenSelections);
    // Three data rows give two annotations, because the waveform and spectrogram rows of selection
    // 1 are merged.
    ASSERT_EQ(raven.annotations.size(), 2u);
    EXPECT_EQ(raven.annotations[0].recording, "te-1");
    // The name was cut from the table's own file name and has no extension, which this flag
    // records.
    EXPECT_TRUE(raven.annotations[0].recordingIsStem);
    // The times are those of the file as it plays. Here they are only converted, 0.5 s to 500 ms
    // and 4000 Hz to 4 kHz; a time expansion is left to the matching in bestAnnotation.
    EXPECT_TRUE(raven.annotations[0].fileTime);
    EXPECT_DOUBLE_EQ(raven.annotations[0].startMs, 500.0);
    EXPECT_DOUBLE_EQ(raven.annotations[0].endMs, 560.0);
    EXPECT_DOUBLE_EQ(raven.annotations[0].lowKHz, 4.0);
    EXPECT_EQ(raven.annotations[0].label, "pipistrellus");
    EXPECT_EQ(raven.annotations[1].label, "noctula");
    EXPECT_EQ(raven.annotations[1].origin, "night/te-1.Table.1.selections.txt:4");

    // A line that starts with a backslash gives the frequency range, in Hz, of the label above it.
    // It adds to annotation 0 and makes none of its own, so three lines give two annotations.
    const LabelFileReading audacity =
        parseLabelText("0.100\t0.106\tPippip\n\\\t42000\t65000\n0.3\t0.31\tnoise\n", "a.txt", "");
    ASSERT_EQ(audacity.error, "");
    EXPECT_EQ(audacity.form, LabelFileForm::AudacityLabels);
    ASSERT_EQ(audacity.annotations.size(), 2u);
    // No column names the recording in this form, so the name comes from "a.txt".
    EXPECT_EQ(audacity.annotations[0].recording, "a");
    EXPECT_DOUBLE_EQ(audacity.annotations[0].highKHz, 65.0);
    EXPECT_EQ(audacity.annotations[1].label, "Stoerung");

    // The byte-order mark must not become part of the first column's name. The literal is split
    // after it because a hex escape takes in every hex digit that follows, and the F of "File" is
    // one.
    const LabelFileReading intervals = parseLabelText(
        "\xEF\xBB\xBF" "File,Start_ms,End_ms,Label\n\"site 1/a,b.wav\",10,16.5,Myotis sp.\n",
        "labels.csv", "");
    ASSERT_EQ(intervals.error, "");
    EXPECT_EQ(intervals.form, LabelFileForm::CsvIntervals);
    ASSERT_EQ(intervals.annotations.size(), 1u);
    // The quotes keep the comma inside the name, which would otherwise give the row a fifth field.
    EXPECT_EQ(intervals.annotations[0].recording, "site 1/a,b.wav");
    // This form's milliseconds are taken as real time, so no time expansion applies to them.
    EXPECT_FALSE(intervals.annotations[0].fileTime);
    EXPECT_DOUBLE_EQ(intervals.annotations[0].endMs, 16.5);
    EXPECT_EQ(intervals.annotations[0].label, "Myotis");

    // Without start and end columns each row labels a whole recording. The blank line between the
    // two rows is skipped.
    const LabelFileReading whole =
        parseLabelText("file,label\na.wav,Eptser\n\nb.raw,PIPPYG\n", "labels.csv", "");
    ASSERT_EQ(whole.error, "");
    EXPECT_EQ(whole.form, LabelFileForm::CsvRecordings);
    ASSERT_EQ(whole.annotations.size(), 2u);
    EXPECT_TRUE(whole.annotations[1].wholeRecording);
    EXPECT_EQ(whole.annotations[1].label, "pygmaeus");
}

TEST(ReferenceLabels, RefusalsNameTheFileAndLine) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"file,label\na.wav,Pippip\n\nb.wav,Fledermaus\n",
         "labels.csv:4: unknown label \"Fledermaus\""},
        {"file,start_ms,end_ms,label\na.wav,20,10,Pippip\n", "labels.csv:2: the start and end"},
        {"file,start_ms,end_ms,label\na.wav,10,Pippip\n", "labels.csv:2: expected 4"},
        {"Begin Time (s)\tEnd Time (s)\tSpecies\n0.1\t0.2\t\n", "labels.csv:2: unknown label \"\""},
        {"Begin Time (s)\tEnd Time (s)\n0.1\t0.2\n", "needs the columns"},
        {"0.1\t0.2\tPippip\n0.3\t0.4\tBat\n", "labels.csv:2: unknown label \"Bat\""},
        {"recording;species\na.wav;Pippip\n", "labels.csv: not a label file"},
        {"\n\n", "labels.csv: the label file is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const LabelFileReading reading = parseLabelText(c.text, "labels.csv", "");
        EXPECT_NE(reading.error.find(c.error), std::string::npos) << reading.error;
        EXPECT_TRUE(reading.annotations.empty());
    }
}

TEST(ReferenceLabels, ACallTakesTheAnnotationItOverlapsMost) {
    // Leaves the frequency band unset, and such an annotation fits a call at any frequency.
    const auto span = [](double startMs, double endMs) {
        ReferenceAnnotation annotation;
        annotation.startMs = startMs;
        annotation.endMs = endMs;
        return annotation;
    };
    ReferenceAnnotation first = span(0, 12);     // overlaps the call by 2 ms
    ReferenceAnnotation second = span(11, 30);   // by 9 ms
    ReferenceAnnotation banded = span(10, 20);   // whole, but in another band
    banded.lowKHz = 20;
    banded.highKHz = 30;
    // bestAnnotation answers with a position in this list, so `second` is 2. On time alone
    // `banded` would win with 10 ms, but its 20-30 kHz does not meet the call's 45-60 kHz, which
    // leaves 9 ms as the most.
    const std::vector<const ReferenceAnnotation*> annotations = {&first, &banded, &second};
    const DetectedSpan call{10, 20, 45, 60};
    EXPECT_EQ(bestAnnotation(annotations, call, 1.0), 2u);
    // Outside every annotation: none.
    EXPECT_EQ(bestAnnotation(annotations, DetectedSpan{40, 45, 45, 60}, 1.0), std::nullopt);
    // A label of the whole recording stands behind the stretches.
    ReferenceAnnotation whole;
    whole.wholeRecording = true;
    // Index 0 is taken only when no stretch overlaps the call. For `call` the 2 ms shared with
    // `first` are enough to put the stretch ahead, though it stands later in the list.
    const std::vector<const ReferenceAnnotation*> withWhole = {&whole, &first};
    EXPECT_EQ(bestAnnotation(withWhole, DetectedSpan{40, 45, 45, 60}, 1.0), 0u);
    EXPECT_EQ(bestAnnotation(withWhole, call, 1.0), 1u);
    // A time-expanded recording's table in file time: 100-200 ms and 4-7 kHz as the file plays
    // are 10-20 ms and 40-70 kHz in real time.
    ReferenceAnnotation slowed = span(100, 200);
    slowed.fileTime = true;
    slowed.lowKHz = 4;
    slowed.highKHz = 7;
    const std::vector<const ReferenceAnnotation*> te = {&slowed};
    EXPECT_EQ(bestAnnotation(te, call, 10.0), 0u);
    // With a factor of 1 the same numbers stay 100-200 ms and 4-7 kHz and miss the call in both
    // time and band.
    EXPECT_EQ(bestAnnotation(te, call, 1.0), std::nullopt);
}

TEST(ReferenceLabels, GroupedFoldsNeverShareARecording) {
    std::vector<std::string> groups;
    // 7 and 23 share no factor, so a name returns only after 161 calls. That gives 161 recordings,
    // 39 of them with two calls, and those pairs are what a careless split would tear apart.
    for (int call = 0; call < 200; ++call)
        groups.push_back("night" + std::to_string(call % 7) + "/r" + std::to_string(call % 23));
    for (const std::size_t folds : {2u, 5u, 10u}) {
        SCOPED_TRACE(folds);
        const std::vector<std::size_t> foldOf = groupFolds(groups, folds);
        ASSERT_EQ(foldOf.size(), groups.size());
        std::map<std::string, std::size_t> seen;
        std::set<std::size_t> used;
        for (std::size_t i = 0; i < groups.size(); ++i) {
            ASSERT_LT(foldOf[i], folds);
            // emplace leaves an existing entry alone and returns it, so `at` holds the fold of the
            // recording's first call and later calls are compared with that.
            const auto [at, added] = seen.emplace(groups[i], foldOf[i]);
            EXPECT_EQ(at->second, foldOf[i]) << groups[i];
            used.insert(foldOf[i]);
        }
        // No fold may stay empty, and the same groups must give the same folds again, or two
        // evaluations could not be compared.
        EXPECT_EQ(used.size(), folds);
        EXPECT_EQ(groupFolds(groups, folds), foldOf);
    }
}

}  // namespace
}  // namespace noctivox
