#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextDocument>
#include <QThread>
#include <QThreadPool>
#include <QToolButton>
#include <atomic>
#include <fstream>

#include "RecordingFixtures.h"
#include "TestModels.h"
#include "UiTestSupport.h"
#include "audio/RecordingProblem.h"
#include "callfinder/CallFinderSensitivity.h"
#include "catalogue/URLItem.h"
#include "identification/CoreMLIdentifier.h"
#include "identification/RecordingTables.h"
#include "identification/ScientificNames.h"
#include "settings/MemorySettingsStore.h"
#include "tests/audio/GuanoChunk.h"
#include "tests/callfinder/TestSignals.h"
#include "ui/CallPreview.h"
#include "ui/RecordingResults.h"
#include "ui/ResultList.h"
#include "ui/SingleRecordingView.h"
#include "ui/SystemColours.h"

namespace noctivox {
namespace {

using noctivox::testing::TemporaryFolder;

/// A recording view shown on its own, over the main window's result lists.
struct ViewFixture {
    explicit ViewFixture(const std::filesystem::path& recording,
                         std::filesystem::path models = test::testModelsDirectory())
        : item(std::make_shared<URLItem>(recording, false)),
          view(item, results, settings, CallSearch{}, std::make_shared<ModelLibrary>(std::move(models))) {}

    /// Shows the view (its tables come into view) and waits for both generations.
    void showAndClassify() {
        view.resize(900, 700);
        view.show();
        ASSERT_TRUE(test::waitUntil([&] { return !view.isClassifying(); }));
    }

    MemorySettingsStore settings;
    RecordingResults results;
    std::shared_ptr<URLItem> item;
    SingleRecordingView view;
};

TEST(RecordingViewTest, ProbabilityColoursFollowTheThresholds) {
    struct Case {
        double probability;
        QColor colour;
    };
    for (const Case& c :
         {Case{0.3, colours::lightGrey()}, Case{0.5, colours::lightGrey()},
          Case{0.6, colours::grey()}, Case{0.7, QColor(Qt::black)}, Case{0.89, QColor(Qt::black)},
          Case{0.9, colours::systemTeal()}, Case{1.0, colours::systemTeal()}}) {
        EXPECT_EQ(probabilityColour(c.probability), c.colour) << c.probability;
    }
    EXPECT_EQ(probabilityText(0.0), QStringLiteral("0.000000"));
    EXPECT_EQ(probabilityText(0.95), QStringLiteral("0.950000"));
}

TEST(RecordingViewTest, PlotIsOneHundredTwentyFivePointsPerCall) {
    TemporaryFolder folder;
    ViewFixture three(test::writeThreeCallRecording(folder.path(), "three"));
    ASSERT_TRUE(test::waitUntil([&] { return !three.view.isLoading(); }));
    EXPECT_EQ(three.view.callPreview()->size(), QSize(375, 250));

    // No call file and an unreadable recording: no display calls.
    const std::filesystem::path empty = folder.path() / "empty.raw";
    test::touch(empty);
    ViewFixture none(empty);
    ASSERT_TRUE(test::waitUntil([&] { return !none.view.isLoading(); }));
    EXPECT_EQ(none.view.callPreview()->size(), QSize(125, 250));
    // With room for it the scrolling area shows the plot's whole height; a low view gives the
    // room to the tables and the plot scrolls upwards as well.
    none.showAndClassify();
    none.view.resize(900, 1000);
    QApplication::processEvents();
    EXPECT_EQ(none.view.plotArea()->viewport()->height(), 250);
    none.view.resize(900, 600);
    QApplication::processEvents();
    EXPECT_LT(none.view.plotArea()->viewport()->height(), 250);
    EXPECT_GE(none.view.plotArea()->viewport()->height(), 110);
}

TEST(RecordingViewTest, TablesShowBothGenerationsAfterClassification) {
    TemporaryFolder folder;
    ViewFixture fixture(test::writeThreeCallRecording(folder.path(), "night"));
    EXPECT_EQ(fixture.view.fileResult(), QStringLiteral("---"));
    EXPECT_EQ(fixture.view.selectionNumber(), -1);
    fixture.showAndClassify();

    ResultList* genus = fixture.view.genusList();
    ASSERT_EQ(genus->rowCount(), 3);
    const ResultList::DisplayedRow first = genus->displayedRow(0);
    EXPECT_EQ(first.number, QStringLiteral("1"));
    EXPECT_EQ(first.result, QStringLiteral("Myotis"));
    EXPECT_TRUE(first.probability.contains(QRegularExpression(QStringLiteral("^\\d\\.\\d{6}$"))))
        << first.probability.toStdString();
    EXPECT_EQ(first.probabilityColour, probabilityColour(first.probability.toDouble()));
    ASSERT_TRUE(first.result2024);
    EXPECT_EQ(*first.result2024, QStringLiteral("Pipistrellus"));
    EXPECT_EQ(genus->displayedRow(1).result, QStringLiteral("Barbastella"));
    EXPECT_EQ(genus->displayedRow(2).number, QStringLiteral("3"));

    // The classic rows are the main window's list, one per call.
    ASSERT_TRUE(fixture.results.genusClassificationResults());
    EXPECT_EQ(fixture.results.genusClassificationResults()->size(), 3u);
    ASSERT_TRUE(fixture.results.genusClassificationResults2024());
    EXPECT_EQ(fixture.results.genusClassificationResults2024()->size(), 3u);

    // Genus/Species: Barbastella has no species level, shown as "---" with probability 0.
    ResultList* species = fixture.view.speciesList();
    ASSERT_EQ(species->rowCount(), 3);
    // Shown by scientific name, the models' code kept for the tooltip.
    EXPECT_EQ(species->displayedRow(0).result, QStringLiteral("Myotis nattereri"));
    EXPECT_EQ(species->displayedRow(0).code, QStringLiteral("nattereri"));
    EXPECT_EQ(species->displayedRow(1).result, QStringLiteral("---"));
    EXPECT_EQ(species->displayedRow(1).probability, QStringLiteral("0.000000"));
    EXPECT_EQ(species->displayedRow(1).probabilityColour, colours::lightGrey());
    EXPECT_EQ(species->displayedRow(0).result2024, std::optional<QString>("Pipistrellus pygmaeus"));
    EXPECT_EQ(species->displayedRow(0).code2024, std::optional<QString>("pygmaeus"));
    // The tooltip names both generations, with the codes beside the names.
    const QString tip = species->model()->index(0, 0).data(Qt::ToolTipRole).toString();
    EXPECT_TRUE(tip.contains(QStringLiteral("classic models: Myotis nattereri (nattereri) ")))
        << tip.toStdString();
    EXPECT_TRUE(
        tip.contains(QStringLiteral("2024 models (grey line): Pipistrellus pygmaeus (pygmaeus) ")))
        << tip.toStdString();
    EXPECT_TRUE(fixture.view.generationLegend()->isVisible());
    EXPECT_TRUE(fixture.view.generationLegend()->text().contains(QStringLiteral("2024")));
    EXPECT_TRUE(fixture.view.generationLegend()->text().contains(QStringLiteral("classic")));
    EXPECT_EQ(fixture.view.speciesOnlyList()->rowCount(), 3);

    // The summary line is the classic pipeline's, on white.
    MemorySettingsStore settings;
    CoreMLIdentifier classic(*fixture.item->parameterRows(settings), settings,
                             ModelSet::load(test::testModelsDirectory()));
    const std::vector<ResultItem> summary = classic.classify(true);
    EXPECT_EQ(fixture.view.fileResult().toStdString(), summaryLine(summary));
    EXPECT_FALSE(fixture.view.fileResult().isEmpty());
    EXPECT_EQ(fixture.view.fileResultLabel()->text(), fixture.view.fileResult());
    EXPECT_EQ(fixture.view.fileResultLabel()->palette().color(QPalette::Window), QColor(Qt::white));
    EXPECT_TRUE(fixture.view.fileResultLabel()->autoFillBackground());
}

TEST(RecordingViewTest, ClassificationRunsOffTheUserInterfaceThread) {
    TemporaryFolder folder;
    ViewFixture fixture(test::writeThreeCallRecording(folder.path(), "night"));
    fixture.view.show();
    // Showing returned at once: the lists fill only once the event loop delivers the results.
    EXPECT_TRUE(fixture.view.isClassifying());
    EXPECT_TRUE(fixture.view.busyIndicator()->isVisible());
    EXPECT_TRUE(fixture.view.busyLabel()->isVisible());
    EXPECT_FALSE(fixture.results.genusClassificationResults());
    EXPECT_EQ(fixture.view.genusList()->rowCount(), 0);
    ASSERT_TRUE(test::waitUntil([&] { return !fixture.view.isClassifying(); }));
    EXPECT_EQ(fixture.view.genusList()->rowCount(), 3);
    EXPECT_FALSE(fixture.view.busyIndicator()->isVisible());
    EXPECT_FALSE(fixture.view.busyLabel()->isVisible());
}

// A view that goes before its loading started leaves it undone: rows picked in quick
// succession search only the recording that stays.
TEST(RecordingViewTest, LoadingOfAViewThatWentIsSkipped) {
    TemporaryFolder folder;
    const std::filesystem::path recording = folder.path() / "quiet.raw";
    test::touch(recording);
    QThreadPool pool;
    pool.setMaxThreadCount(1);
    std::atomic<bool> release{false};
    pool.start([&release] {
        while (!release.load()) QThread::msleep(1);
    });
    std::atomic<int> searches{0};
    const CallSearch counting = [&searches](const std::filesystem::path&, DetectionLevel, double) {
        ++searches;
        return CallSearchResult();
    };
    MemorySettingsStore settings;
    RecordingResults results;
    auto gone = std::make_unique<SingleRecordingView>(std::make_shared<URLItem>(recording, false),
                                                      results, settings, counting,
                                                      std::make_shared<ModelLibrary>(
                                                          test::testModelsDirectory()),
                                                      &pool);
    gone.reset();
    SingleRecordingView stays(std::make_shared<URLItem>(recording, false), results, settings,
                              counting,
                              std::make_shared<ModelLibrary>(test::testModelsDirectory()), &pool);
    release = true;
    ASSERT_TRUE(test::waitUntil([&] { return !stays.isLoading(); }));
    pool.waitForDone();
    // One search for the view that stays, even though it found nothing.
    EXPECT_EQ(searches.load(), 1);
}

// A recording that cannot be used says why, in the core's words, instead of looking like a
// good recording without calls; a good recording without calls says nothing of the kind.
TEST(RecordingViewTest, AnUnusableRecordingShowsTheReason) {
    TemporaryFolder folder;
    const std::filesystem::path empty = folder.path() / "empty.raw";
    test::touch(empty);
    const std::filesystem::path random = folder.path() / "random.wav";
    {
        std::ofstream out(random, std::ios::binary);
        for (int i = 0; i < 1000; ++i) out.put(static_cast<char>((i * 7919) % 251));
    }
    const std::filesystem::path missing = folder.path() / "gone.wav";
    const std::filesystem::path quiet = folder.path() / "quiet.raw";
    {
        std::ofstream out(quiet, std::ios::binary);
        for (int i = 0; i < 50000; ++i) {
            const std::int16_t sample = static_cast<std::int16_t>((i * 31) % 7 - 3);
            out.write(reinterpret_cast<const char*>(&sample), sizeof sample);
        }
    }
    const struct {
        std::filesystem::path recording;
        QString reason;
    } cases[] = {
        {empty, QStringLiteral("holds no samples")},
        {random, QString::fromStdString(*recordingProblem(random.string()))},
        {missing, QStringLiteral("no such file")},
        {quiet, QString()},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        ViewFixture fixture(c.recording);
        fixture.showAndClassify();
        // The loader's lines are the view's: not on standard output, and no code beside the
        // reason in words.
        const std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed.find("Error finding calls"), std::string::npos) << printed;
        EXPECT_FALSE(fixture.view.headingLabel()->text().contains(QStringLiteral("Error finding")));
        EXPECT_EQ(fixture.view.problem(), c.reason) << c.recording;
        EXPECT_EQ(fixture.view.problemLabel()->isVisible(), !c.reason.isEmpty()) << c.recording;
        QTextDocument heading;
        heading.setHtml(fixture.view.headingLabel()->text());
        // The call plot's tab says it too, rather than showing an empty frame.
        EXPECT_EQ(fixture.view.plotMessage()->isVisible(), !c.reason.isEmpty()) << c.recording;
        if (!c.reason.isEmpty()) {
            EXPECT_TRUE(fixture.view.problemLabel()->text().contains(c.reason));
            EXPECT_EQ(fixture.view.plotMessage()->text(),
                      QStringLiteral("Nothing to draw: ") + c.reason);
            const QImage tab = fixture.view.plotArea()->grab().toImage();
            bool red = false;
            for (int y = 0; y < tab.height() && !red; ++y)
                for (int x = 0; x < tab.width() && !red; ++x)
                    red = QColor(tab.pixel(x, y)).red() > 120 &&
                          QColor(tab.pixel(x, y)).green() < 80;
            EXPECT_TRUE(red) << "the reason is drawn in the tab";
            // No claim that the call finder found (no) calls in it.
            EXPECT_FALSE(heading.toPlainText().contains(QStringLiteral("calls from")));
        } else {
            EXPECT_TRUE(heading.toPlainText().contains(
                QStringLiteral("0.10 s at 500 kHz · calls from the call finder, Mid")))
                << heading.toPlainText().toStdString();
        }
    }
    EXPECT_TRUE(recordingProblem(random.string())->starts_with("not a recording"));
}

// The heading says where the calls came from: which file beside the recording, or the call
// finder with its sensitivity.
TEST(RecordingViewTest, HeadingNamesWhereTheCallsCameFrom) {
    TemporaryFolder folder;
    const std::filesystem::path both = test::writeThreeCallRecording(folder.path(), "both");
    const std::filesystem::path callFileOnly =
        test::writeThreeCallRecording(folder.path(), "calls");
    std::filesystem::remove(folder.path() / "calls.noctivox2");
    const std::filesystem::path bare = folder.path() / "bare.raw";
    {
        std::ofstream out(bare, std::ios::binary);
        for (int i = 0; i < 50000; ++i) {
            const std::int16_t sample = static_cast<std::int16_t>((i * 31) % 7 - 3);
            out.write(reinterpret_cast<const char*>(&sample), sizeof sample);
        }
    }
    const struct {
        std::filesystem::path recording;
        std::int64_t sensitivity;
        RowSource source;
        QString text;
        /// What the heading says when there is nothing to classify (empty: it has calls).
        QString noCalls;
    } cases[] = {
        {both,
         1,
         RowSource::ParameterFile,
         QStringLiteral("calls from the parameter file both.noctivox2"),
         {}},
        {callFileOnly,
         1,
         RowSource::CallFile,
         QStringLiteral("calls from the call file calls.fdCalls"),
         {}},
        {bare, 2, RowSource::CallFinder, QStringLiteral("calls from the call finder, High"),
         QStringLiteral("no calls found: a higher sensitivity or Auto may find quieter ones")},
        {bare, 0, RowSource::CallFinder, QStringLiteral("calls from the call finder, Low"),
         QStringLiteral("no calls found: a higher sensitivity")},
        {bare, storedValue(CallFinderSensitivity::Auto), RowSource::CallFinder,
         QStringLiteral("calls from the call finder, Auto"), QStringLiteral("no calls found")},
    };
    for (const auto& c : cases) {
        MemorySettingsStore settings;
        settings.setValue("callFinderSensitivity", c.sensitivity);
        RecordingResults results;
        SingleRecordingView view(std::make_shared<URLItem>(c.recording, false), results, settings,
                                 CallSearch{},
                                 std::make_shared<ModelLibrary>(test::testModelsDirectory()));
        ASSERT_TRUE(test::waitUntil([&] { return !view.isLoading(); }));
        EXPECT_EQ(view.rowSource(), c.source);
        QTextDocument heading;
        heading.setHtml(view.headingLabel()->text());
        EXPECT_TRUE(heading.toPlainText().contains(c.text)) << heading.toPlainText().toStdString();
        if (c.noCalls.isEmpty()) {
            EXPECT_FALSE(heading.toPlainText().contains(QStringLiteral("no calls")))
                << heading.toPlainText().toStdString();
        } else {
            EXPECT_TRUE(heading.toPlainText().contains(c.noCalls))
                << heading.toPlainText().toStdString();
        }
        if (c.sensitivity == storedValue(CallFinderSensitivity::Auto)) {
            EXPECT_FALSE(heading.toPlainText().contains(QStringLiteral("higher sensitivity")));
        }
    }
}

// What loading a recording says on the way (here: a call file whose calls lie beyond the end
// of the recording) is shown once beside the tabs, not written to standard output; a
// recording whose loading said nothing shows no such note.
TEST(RecordingViewTest, WhatLoadingSaysIsShownBesideTheTabs) {
    TemporaryFolder folder;
    const std::filesystem::path recording = test::writeThreeCallRecording(folder.path(), "night");
    ::testing::internal::CaptureStdout();
    ViewFixture fixture(recording);
    fixture.showAndClassify();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.find("beyond the end"), std::string::npos) << printed;
    QToolButton* notes = fixture.view.loadingNotesButton();
    ASSERT_NE(notes, nullptr);
    EXPECT_TRUE(notes->isVisible());
    EXPECT_EQ(notes->text(), QStringLiteral("1 note on loading"));
    EXPECT_EQ(notes->toolTip().count(QStringLiteral("3 calls lie beyond the end of the recording")),
              1)
        << notes->toolTip().toStdString();

    const std::filesystem::path quiet = folder.path() / "quiet.raw";
    test::writeRaw(quiet, std::vector<float>(50000, 0.0f));
    ViewFixture silent(quiet);
    silent.showAndClassify();
    EXPECT_FALSE(silent.view.loadingNotesButton()->isVisible());
}

// The summary line keeps the models' codes; pointed at, it spells each row out with the
// scientific name, the probability and the number of calls.
TEST(RecordingViewTest, TheSummaryLineIsSpeltOutInItsTooltip) {
    TemporaryFolder folder;
    ViewFixture fixture(test::writeThreeCallRecording(folder.path(), "night"));
    fixture.showAndClassify();
    const std::vector<ResultItem>& rows = fixture.view.summaryRows();
    ASSERT_FALSE(rows.empty());
    const QString tip = fixture.view.fileResultLabel()->toolTip();
    for (const ResultItem& row : rows) {
        const std::string_view name = scientificName(row.result);
        ASSERT_FALSE(name.empty()) << row.result;
        EXPECT_TRUE(
            tip.contains(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()))))
            << tip.toStdString();
        EXPECT_TRUE(tip.contains(row.count == 1 ? QStringLiteral("over 1 call")
                                                : QStringLiteral("over %1 calls").arg(row.count)))
            << tip.toStdString();
    }
}

TEST(RecordingViewTest, NoRowsOfAnotherRecordingAppearWhileThe2024RunIsPending) {
    TemporaryFolder folder;
    ViewFixture fixture(test::writeThreeCallRecording(folder.path(), "night"));
    // Lists left by the recording shown before.
    fixture.results.setGenusClassificationResults2024(
        std::vector<ResultItem>(5, ResultItem("Tadarida", 0.99, 1)));
    fixture.results.setSpeciesClassificationResults2024(
        std::vector<ResultItem>(5, ResultItem("Tadarida", 0.99, 1)));
    std::vector<QString> secondLinesAtClassic;
    QObject::connect(&fixture.results, &RecordingResults::resultsChanged, [&] {
        if (fixture.results.genusClassificationResults() && secondLinesAtClassic.empty()) {
            for (int n = 0; n < fixture.view.genusList()->rowCount(); ++n) {
                secondLinesAtClassic.push_back(
                    fixture.view.genusList()->displayedRow(n).result2024.value_or("none"));
            }
            secondLinesAtClassic.push_back(QStringLiteral("seen"));
        }
    });
    fixture.showAndClassify();
    ASSERT_FALSE(secondLinesAtClassic.empty());
    for (const QString& line : secondLinesAtClassic) {
        EXPECT_NE(line, QStringLiteral("Tadarida"));
    }
    EXPECT_EQ(fixture.view.genusList()->displayedRow(0).result2024,
              std::optional<QString>("Pipistrellus"));
}

TEST(RecordingViewTest, PickingARowHighlightsItsCall) {
    TemporaryFolder folder;
    ViewFixture fixture(test::writeThreeCallRecording(folder.path(), "night"));
    fixture.showAndClassify();
    ResultList* genus = fixture.view.genusList();
    genus->setCurrentIndex(genus->model()->index(2, 0));
    ASSERT_TRUE(fixture.results.callSelection());
    EXPECT_EQ(*fixture.results.callSelection(), (*fixture.results.genusClassificationResults())[2]);
    EXPECT_EQ(fixture.view.selectionNumber(), 2);
    EXPECT_EQ(fixture.view.callPreview()->selectedCall(), 2);

    // The third call's strip has red in it, the others none.
    const QImage image = test::grabImage(*fixture.view.callPreview()->preview());
    const auto& strips = fixture.view.callPreview()->preview()->drawing().strips();
    auto redIn = [&](std::size_t call) {
        int red = 0;
        const QRectF frame = strips[call].frame;
        for (int x = static_cast<int>(frame.x()); x < static_cast<int>(frame.right()); ++x) {
            for (int y = 0; y < 250; ++y) red += test::isReddish(image.pixel(x, y)) ? 1 : 0;
        }
        return red;
    };
    EXPECT_GT(redIn(2), 0);
    EXPECT_EQ(redIn(0), 0);
    EXPECT_EQ(redIn(1), 0);

    // Clearing the picked row keeps the highlight.
    fixture.results.setCallSelection(std::nullopt);
    EXPECT_EQ(fixture.view.selectionNumber(), 2);
    EXPECT_FALSE(genus->selectedRow());
}

TEST(RecordingViewTest, PickingACallBeyondTheVisiblePlotScrollsItIntoView) {
    TemporaryFolder folder;
    // Forty 5 ms calls: the plot runs far beyond a narrow view.
    std::vector<CallMeasurements> calls;
    std::vector<ParameterRow> rows;
    const std::vector<ParameterRow> pattern = test::threeRows();
    for (int i = 0; i < 40; ++i) {
        calls.push_back(test::linearCall(5.0f, 60.0f, 40.0f, i + 1, 10.0f + 100.0f * i));
        rows.push_back(pattern[static_cast<std::size_t>(i) % pattern.size()]);
    }
    const std::filesystem::path recording = folder.path() / "long.raw";
    test::touch(recording);
    test::writeCallFile(folder.path() / "long.fdCalls", calls);
    test::writeParameterFile(folder.path() / "long.noctivox2", rows);
    ViewFixture fixture(recording);
    fixture.view.resize(420, 700);
    fixture.view.show();
    ASSERT_TRUE(test::waitUntil([&] { return !fixture.view.isClassifying(); }));
    QScrollBar* scroll = fixture.view.plotArea()->horizontalScrollBar();
    ASSERT_EQ(scroll->value(), 0);
    const int viewport = fixture.view.plotArea()->viewport()->width();
    auto visible = [&](int call) {
        const QRectF frame = fixture.view.callPreview()->preview()->drawing().strips()[call].frame;
        return frame.left() >= scroll->value() && frame.right() <= scroll->value() + viewport;
    };
    ASSERT_FALSE(visible(35));

    ResultList* genus = fixture.view.genusList();
    genus->setCurrentIndex(genus->model()->index(35, 0));
    ASSERT_EQ(fixture.view.selectionNumber(), 35);
    EXPECT_TRUE(visible(35));
    // Back to the first call: the plot scrolls back.
    genus->setCurrentIndex(genus->model()->index(0, 0));
    EXPECT_TRUE(visible(0));
}

TEST(RecordingViewTest, AViewClosedWhileClassifyingLeavesTheNextRecordingsRowsAlone) {
    TemporaryFolder folder;
    const std::filesystem::path first = test::writeThreeCallRecording(folder.path(), "first");
    // The second recording has four calls, so that its rows are told from the first's.
    std::vector<CallMeasurements> calls = test::threeCalls();
    calls.push_back(test::linearCall(5.0f, 60.0f, 40.0f, 4, 290.0f));
    std::vector<ParameterRow> rows = test::threeRows();
    rows.push_back(rows.front());
    const std::filesystem::path second = folder.path() / "second.raw";
    test::touch(second);
    test::writeCallFile(folder.path() / "second.fdCalls", calls);
    test::writeParameterFile(folder.path() / "second.noctivox2", rows);

    MemorySettingsStore settings;
    RecordingResults results;
    // Selecting another recording at once: the first view goes while its run is under way.
    auto firstView =
        std::make_unique<SingleRecordingView>(std::make_shared<URLItem>(first, false), results,
                                              settings, CallSearch{},
                                              std::make_shared<ModelLibrary>(
                                                  test::testModelsDirectory()));
    firstView->show();
    ASSERT_TRUE(firstView->isClassifying());
    firstView.reset();
    SingleRecordingView secondView(std::make_shared<URLItem>(second, false), results, settings,
                                   CallSearch{},
                                 std::make_shared<ModelLibrary>(test::testModelsDirectory()));
    secondView.show();
    ASSERT_TRUE(test::waitUntil([&] { return !secondView.isClassifying(); }));
    QThreadPool::globalInstance()->waitForDone();
    test::waitUntil([] { return false; }, 200);
    for (const RecordingResults::Rows* list :
         {&results.genusClassificationResults(), &results.genusClassificationResults2024(),
          &results.speciesClassificationResults2024(),
          &results.speciesOnlyClassificationResults2024()}) {
        ASSERT_TRUE(list->has_value());
        EXPECT_EQ((*list)->size(), 4u);
    }
    EXPECT_EQ(secondView.genusList()->rowCount(), 4);
}

TEST(RecordingViewTest, RecordingWithoutParameterRowsStartsNoClassification) {
    TemporaryFolder folder;
    const std::filesystem::path recording = folder.path() / "silent.raw";
    test::touch(recording);
    ViewFixture fixture(recording);
    fixture.showAndClassify();
    EXPECT_EQ(fixture.view.fileResult(), QStringLiteral("---"));
    EXPECT_FALSE(fixture.results.genusClassificationResults());
    EXPECT_EQ(fixture.view.genusList()->rowCount(), 0);
    EXPECT_EQ(fixture.view.speciesList()->rowCount(), 0);
    // No hint to choose a call from the empty table.
    EXPECT_FALSE(fixture.view.hint()->isVisible());
}

// The heading names the recording and, from the recorder's GUANO metadata, when, with what and
// where it was recorded; the metadata button shows every field, or why they were not read.
TEST(RecordingViewTest, HeadingShowsTheRecordersMetadata) {
    const auto wavWithGuano = [](const std::string& text) {
        // A canonical 44-byte header, 4 silent samples at 384 kHz, then the "guan" chunk.
        std::string wav(
            "RIFF\0\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\0\xDC\x05\0\0\xB8\x0B\0"
            "\x02\0\x10\0data\x08\0\0\0\0\0\0\0\0\0\0\0",
            52);
        return test::withGuanoChunk(std::move(wav), text);
    };
    struct Case {
        const char* file;
        std::string content;
        std::vector<const char*> heading;  // parts of the heading's text
        const char* metadata;              // a part of the metadata text; null: no button
    };
    const Case cases[] = {
        {"A.WAV",
         wavWithGuano("GUANO|Version: 1.0\nTimestamp: 2022-07-08T22:14:01+01:00\nMake: Gimell\n"
                      "Model: Ultrasonic Microphone\nLoc Position: 51.9691633 -2.8932083\n"
                      "TE: 1\nNote: <b>over</b> the pond\n"),
         {"A.WAV", "2022-07-08 22:14:01+01:00 (recorder metadata)", "Gimell Ultrasonic Microphone",
          "51.9691633, -2.8932083", "time expansion 1"},
         "Note: <b>over</b> the pond"},
        {"bad.wav",
         wavWithGuano("GUANO|Version: 1.0\nNote: caf\xE9\n"),
         {"bad.wav", "(file modified)"},
         "not valid UTF-8"},
        {"SITE_20240612_231501.raw",
         std::string(2000, '\0'),
         {"2024-06-12 23:15:01 (from the file name)"},
         nullptr},
    };
    TemporaryFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::filesystem::path recording = folder.path() / c.file;
        std::ofstream(recording, std::ios::binary) << c.content;
        ViewFixture fixture(recording);
        fixture.view.resize(900, 700);
        fixture.view.show();
        // The rich text's plain form: markup in the metadata is shown, not obeyed.
        QTextDocument document;
        document.setHtml(fixture.view.headingLabel()->text());
        const QString heading = document.toPlainText();
        for (const char* part : c.heading)
            EXPECT_TRUE(heading.contains(QString::fromUtf8(part))) << heading.toStdString();
        QWidget* button = fixture.view.metadataButton();
        EXPECT_FALSE(fixture.view.metadataLabel()->isVisible());
        if (c.metadata == nullptr) {
            EXPECT_FALSE(button->isVisible());
            continue;
        }
        ASSERT_TRUE(button->isVisible());
        static_cast<QAbstractButton*>(button)->click();
        EXPECT_TRUE(fixture.view.metadataLabel()->isVisible());
        EXPECT_TRUE(fixture.view.metadataLabel()->text().contains(QString::fromUtf8(c.metadata)))
            << fixture.view.metadataLabel()->text().toStdString();
    }
}

// The classic generation goes without its genus model; what its thread says of it is shown
// with the loading notes, not written to standard output.
TEST(RecordingViewTest, MissingGenusModelEmptiesItsGenerationOnly) {
    TemporaryFolder models;
    // The 2024 models, and the classic species models but not the classic genus model.
    for (const auto& spec : noctivox::testing::testModelSpecs()) {
        if (spec.name != "GeneraWithBad") {
            std::filesystem::copy_file(test::testModelsDirectory() / (spec.name + ".json"),
                                       models.path() / (spec.name + ".json"));
        }
    }
    TemporaryFolder folder;
    ::testing::internal::CaptureStdout();
    ViewFixture fixture(test::writeThreeCallRecording(folder.path(), "night"), models.path());
    fixture.showAndClassify();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(fixture.view.fileResult(), QString());
    EXPECT_EQ(printed.find("Can't initialize classifier"), std::string::npos) << printed;
    QToolButton* notes = fixture.view.loadingNotesButton();
    EXPECT_TRUE(notes->isVisible());
    // Besides the call file's calls beyond the end of the recording.
    EXPECT_EQ(notes->text(), QStringLiteral("2 notes on loading"));
    EXPECT_EQ(notes->toolTip().count(QStringLiteral("Can't initialize classifier")), 1)
        << notes->toolTip().toStdString();
    ASSERT_TRUE(fixture.results.genusClassificationResults());
    EXPECT_TRUE(fixture.results.genusClassificationResults()->empty());
    ASSERT_TRUE(fixture.results.genusClassificationResults2024());
    EXPECT_EQ(fixture.results.genusClassificationResults2024()->size(), 3u);
    EXPECT_EQ(fixture.view.genusList()->rowCount(), 0);
    EXPECT_FALSE(fixture.view.fileResultLabel()->toolTip().isEmpty());
}

TEST(RecordingViewTest, HintFadesOutOverFourSeconds) {
    TemporaryFolder folder;
    ViewFixture fixture(test::writeThreeCallRecording(folder.path(), "night"));
    EXPECT_DOUBLE_EQ(fixture.view.hintOpacity(), 1.0);
    fixture.showAndClassify();
    auto* animation = fixture.view.findChild<QPropertyAnimation*>();
    ASSERT_NE(animation, nullptr);
    EXPECT_EQ(animation->duration(), 4000);
    EXPECT_EQ(animation->endValue().toDouble(), 0.0);
    test::waitUntil([] { return false; }, 600);
    EXPECT_LT(fixture.view.hintOpacity(), 1.0);
    EXPECT_GT(fixture.view.hintOpacity(), 0.0);
    // The hint lies over the bottom edge of the Genus/Group list and lets clicks through.
    const QRect list = fixture.view.genusList()->geometry();
    const QRect hint = fixture.view.hint()->geometry();
    EXPECT_LE(hint.bottom(), list.bottom());
    EXPECT_GE(hint.top(), list.bottom() - 60);
    EXPECT_TRUE(fixture.view.hint()->testAttribute(Qt::WA_TransparentForMouseEvents));
}

TEST(RecordingViewTest, HintTextIsWholeInANarrowWindow) {
    TemporaryFolder folder;
    ViewFixture fixture(test::writeThreeCallRecording(folder.path(), "night"));
    // Three tables in a narrow content column: the Genus/Group list keeps the hint's width.
    fixture.view.resize(420, 600);
    fixture.view.show();
    ASSERT_TRUE(test::waitUntil([&] { return !fixture.view.isClassifying(); }));
    QWidget* hint = fixture.view.hint();
    EXPECT_GE(hint->width(), hint->sizeHint().width());
    EXPECT_GE(fixture.view.genusList()->width(), hint->sizeHint().width());
}

}  // namespace
}  // namespace noctivox
