/*
 * Runs whole ContentView windows against recordings written to temporary folders, with a settings
 * store and dialogs held by the test. A test opens a folder, picks a row of the tree and then has
 * to wait, because a recording is loaded and classified after the click has returned; `waitUntil`
 * on `isLoading` or `isClassifying` marks the point where calls and tables can be read. Picking a
 * row in a result table in turn opens the detail sheet. Tests about remembered state build a
 * second window on the same store, and tests about choosers queue the dialog answers beforehand.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QMenuBar>
#include <QSplitter>
#include <QStandardItemModel>
#include <QToolButton>
#include <QTreeView>
#include <QTreeWidget>
#include <cmath>
#include <fstream>

#include "RecordingFixtures.h"
#include "UiTestSupport.h"
#include "settings/MemorySettingsStore.h"
#include "settings/QSettingsStore.h"
#include "tests/callfinder/TestSignals.h"
#include "ui/CallDetailSheet.h"
#include "ui/ContentView.h"
#include "ui/NightReportView.h"
#include "ui/ResultList.h"
#include "ui/SegmentedControl.h"
#include "ui/SingleCallView.h"
#include "ui/SingleRecordingView.h"

namespace noctivox {
namespace {

using noctivox::testing::TemporaryFolder;

/// survey/ holds night1/ (a.raw, b.raw, each with a call file and a parameter file),
/// night2/ (c.raw) and a note that is not a recording.
std::filesystem::path writeSurvey(const std::filesystem::path& root) {
    const std::filesystem::path survey = root / "survey";
    test::writeThreeCallRecording(survey / "night1", "a");
    test::writeThreeCallRecording(survey / "night1", "b");
    test::writeThreeCallRecording(survey / "night2", "c");
    test::touch(survey / "notes.txt");
    return survey;
}

// A shown window on an empty settings store, with helpers to find and pick tree rows. A test that
// needs values in the store before the window reads them builds its own ContentView instead, since
// this one exists as soon as the fixture does.
struct WindowFixture {
    WindowFixture() : window(settings, dialogs, test::testModelsDirectory()) { window.show(); }

    /// The tree row with this text, searched depth first.
    QModelIndex row(const QString& text) {
        // Gives an invalid index when no row has the text, which tests use to show that a file is
        // not listed.
        return test::findRow(*window.folderTree()->model(), text);
    }

    /// The tree row of `window` with this text, searched depth first.
    static QModelIndex rowIn(ContentView& window, const QString& text) {
        return test::findRow(*window.folderTree()->model(), text);
    }

    /// Clicks the row of `window` with this text.
    static void clickIn(ContentView& window, const QString& text) {
        const QModelIndex index = rowIn(window, text);
        // Returns from this helper only: the calling test is marked as failed but goes on with its
        // old selection.
        ASSERT_TRUE(index.isValid()) << text.toStdString();
        // Goes through the selection model and not through a mouse event, so the row is picked
        // even while its parent folder is collapsed.
        window.folderTree()->selectionModel()->setCurrentIndex(index,
                                                               QItemSelectionModel::ClearAndSelect);
    }

    /// Clicks the row with this text.
    void click(const QString& text) { clickIn(window, text); }

    // Counts the rows directly under the root, not those inside folders: a survey with night1 and
    // night2 gives 2 although it holds three recordings.
    int topLevelRows() { return window.folderTree()->model()->rowCount(); }

    // Declared before `window`, which receives both on construction; being destroyed in reverse
    // order, the window goes first and can still reach them.
    MemorySettingsStore settings;
    test::FakeDialogs dialogs;
    ContentView window;
};

TEST(ContentViewTest, StartsEmptyWithTheChooseFolderPanelAndMid) {
    WindowFixture fixture;
    ContentView& window = fixture.window;
    EXPECT_EQ(window.sidebarTitle()->text(), QStringLiteral("Recordings"));
    EXPECT_EQ(fixture.topLevelRows(), 0);
    EXPECT_TRUE(window.emptyFolderPanel()->isVisible());
    EXPECT_EQ(window.emptyPanelButton()->text(), QStringLiteral("Choose folder"));
    EXPECT_FALSE(window.emptyPanelButton()->icon().isNull());
    const QList<QLabel*> labels = window.emptyFolderPanel()->findChildren<QLabel*>();
    ASSERT_EQ(labels.size(), 1);
    EXPECT_EQ(labels.front()->text(),
              QStringLiteral("After choosing a folder the contents will appear here"));
    EXPECT_EQ(window.chooseFolderAction()->text(), QStringLiteral("Choose folder"));
    EXPECT_FALSE(window.chooseFolderAction()->icon().isNull());

    SegmentedControl* sensitivity = window.sensitivityControl();
    ASSERT_EQ(sensitivity->count(), 4);
    EXPECT_EQ(sensitivity->segment(0)->text(), QStringLiteral("Low"));
    EXPECT_EQ(sensitivity->segment(1)->text(), QStringLiteral("Mid"));
    EXPECT_EQ(sensitivity->segment(2)->text(), QStringLiteral("High"));
    EXPECT_EQ(sensitivity->segment(3)->text(), QStringLiteral("Auto"));
    EXPECT_FALSE(window.autoThresholdLabel()->isVisible());
    // Mid is index 1, the built-in choice when the store has no value.
    EXPECT_EQ(sensitivity->currentIndex(), 1);
    EXPECT_TRUE(sensitivity->segment(1)->isChecked());
    // Showing the built-in level must not write it: the key stays absent until the user picks a
    // segment.
    EXPECT_FALSE(fixture.settings.contains("callFinderSensitivity"));

    EXPECT_EQ(window.detailPage(), window.noCallDataPanel());
    EXPECT_EQ(window.noCallDataPanel()->text(), QStringLiteral("No call data available"));
    EXPECT_EQ(window.recordingView(), nullptr);

    // The sidebar is 250 to 350 points wide and starts at its ideal 275.
    EXPECT_EQ(window.sidebar()->minimumWidth(), 250);
    EXPECT_EQ(window.sidebar()->maximumWidth(), 350);
    EXPECT_EQ(window.splitter()->sizes().front(), 275);
}

TEST(ContentViewTest, SettingsOutOfRangeAreNamedAndTheirBuiltInValuesUsed) {
    TemporaryFolder folder;
    const std::filesystem::path survey = folder.path() / "survey";
    std::filesystem::create_directories(survey);
    // Five sweeps without a call file beside them, so the calls have to come from the search and
    // its settings take effect.
    test::writeRaw(
        survey / "sweeps.raw",
        test::renderCalls(500000.0, 520.0, test::callTrain(5, 40.0, 100.0, 4.0, 80.0, 40.0), 0.0));

    // A contour window of -1 points would find nothing at all; sensitivity 9 is no level.
    MemorySettingsStore settings;
    // Both values are stored before the window is built, as it reads them on construction. The
    // braces make them 64-bit integers, matching the store's integer values.
    settings.setValue("srahead", std::int64_t{-1});
    settings.setValue("callFinderSensitivity", std::int64_t{9});
    test::FakeDialogs dialogs;
    ContentView window(settings, dialogs, test::testModelsDirectory());
    window.show();
    QLabel* warning = window.settingsWarning();
    // The label exists only when a setting was rejected; the last lines of this test check for the
    // null pointer otherwise.
    ASSERT_NE(warning, nullptr);
    EXPECT_TRUE(warning->isVisible());
    // The names are listed as callFinderSensitivity, srahead, although the test wrote them the
    // other way round.
    EXPECT_EQ(warning->text(), QStringLiteral("Settings out of range, built-in values used: "
                                              "callFinderSensitivity, srahead"));
    EXPECT_TRUE(warning->toolTip().contains(QStringLiteral("\"srahead\" is \"-1\"")));
    // Level 9 has no segment, so the control falls back to Mid.
    EXPECT_EQ(window.sensitivityControl()->currentIndex(), 1);

    window.openFolder(survey);
    QAbstractItemModel* tree = window.folderTree()->model();
    ASSERT_EQ(tree->rowCount(), 1);
    ASSERT_EQ(tree->index(0, 0).data().toString(), QStringLiteral("sweeps.raw"));
    window.folderTree()->selectionModel()->setCurrentIndex(tree->index(0, 0),
                                                           QItemSelectionModel::ClearAndSelect);
    ASSERT_NE(window.selection(), nullptr);
    // The pointer is tested first because `isLoading` can be asked only of a view that exists.
    ASSERT_TRUE(test::waitUntil(
        [&] { return window.recordingView() && !window.recordingView()->isLoading(); }));
    ASSERT_TRUE(window.selection()->internalCallsStorage().has_value());
    // All five sweeps are found, which a window of -1 points could not give: the search ran with
    // the built-in value and not merely with a warning shown.
    EXPECT_EQ(window.selection()->internalCallsStorage()->size(), 5u);
    // The store keeps what the user wrote.
    EXPECT_EQ(settings.integerValue("srahead"), -1);

    // With every setting valid there is no status line.
    WindowFixture valid;
    EXPECT_EQ(valid.window.settingsWarning(), nullptr);
}

TEST(ContentViewTest, SensitivityControlShowsAndStoresTheSetting) {
    MemorySettingsStore settings;
    settings.setValue("callFinderSensitivity", std::int64_t{2});
    test::FakeDialogs dialogs;
    ContentView window(settings, dialogs, test::testModelsDirectory());
    // The stored level decides the segment at the start, here High instead of the built-in Mid.
    EXPECT_EQ(window.sensitivityControl()->currentIndex(), 2);
    window.sensitivityControl()->segment(0)->click();
    EXPECT_EQ(settings.integerValue("callFinderSensitivity"), 0);
    // A click has to reach both places, the store for the next session and the window's own level
    // for the next search.
    EXPECT_EQ(window.callFinderSensitivity(), 0);
    window.sensitivityControl()->segment(1)->click();
    EXPECT_EQ(settings.integerValue("callFinderSensitivity"), 1);
}

TEST(ContentViewTest, AutoShowsTheThresholdTheRecordingOnShowWasSearchedWith) {
    // quiet.raw: five sweeps peaking at -50 dBFS over a -70 dBFS floor, no call file; a.raw
    // has a call file.
    TemporaryFolder folder;
    const std::filesystem::path survey = folder.path() / "survey";
    test::writeThreeCallRecording(survey, "a");
    std::vector<float> quiet =
        test::renderCalls(500000.0, 520.0, test::callTrain(5, 40.0, 100.0, 4.0, 80.0, 40.0), 0.0);
    // A factor of 0.01 lowers the sweeps by 40 dB, as 20 * log10(0.01) = -40. The noise is added
    // afterwards, or it would be scaled down as well; its 0.0003 is about -70.5 dBFS.
    for (float& sample : quiet) sample *= 0.01f;
    test::addNoise(quiet, 0.0003, 3);
    test::writeRaw(survey / "quiet.raw", quiet);

    WindowFixture fixture;
    ContentView& window = fixture.window;
    QLabel* label = window.autoThresholdLabel();
    window.openFolder(survey);
    // Waits for the recording on show, whichever that is at the time. It is used after each pick
    // and after a change of sensitivity, since both start a loading that ends later.
    const auto loaded = [&] {
        return test::waitUntil(
            [&] { return window.recordingView() && !window.recordingView()->isLoading(); });
    };
    fixture.click(QStringLiteral("quiet.raw"));
    ASSERT_NE(window.selection(), nullptr);
    ASSERT_TRUE(loaded());
    EXPECT_FALSE(window.selection()->internalCallsStorage().has_value());  // Mid: nothing
    EXPECT_FALSE(label->isVisible());
    // An empty optional, not an empty list: a search that found nothing leaves no calls on the
    // view.
    EXPECT_EQ(window.recordingView()->loadedCalls(), std::nullopt);

    // Switching searches the open recording again; until it is done the level is not known.
    window.sensitivityControl()->segment(3)->click();
    EXPECT_EQ(fixture.settings.integerValue("callFinderSensitivity"), 3);
    EXPECT_TRUE(label->isVisible());
    // Read before the wait on purpose: this is the general text, shown while no level is known.
    EXPECT_EQ(label->text(), QStringLiteral("Threshold from each recording's noise"));
    ASSERT_TRUE(loaded());
    ASSERT_TRUE(window.recordingView()->loadedCalls().has_value());
    EXPECT_EQ(window.recordingView()->loadedCalls()->size(), 5u);
    // The level is below 1 and so begins with "0"; the rest depends on the noise and is compared
    // in full further down.
    EXPECT_TRUE(label->text().startsWith(QStringLiteral("Threshold 0")))
        << label->text().toStdString();
    // Loading and classifying are separate steps: the calls are there after the first, the rows of
    // the tables only after the second.
    ASSERT_TRUE(test::waitUntil([&] { return !window.recordingView()->isClassifying(); }));
    EXPECT_EQ(window.recordingView()->genusList()->rowCount(), 5);

    fixture.click(QStringLiteral("a.raw"));  // the call file: no search, no level
    ASSERT_TRUE(loaded());
    // The label goes back to the general text, so the level of quiet.raw is not shown for a
    // recording that was never searched.
    EXPECT_EQ(label->text(), QStringLiteral("Threshold from each recording's noise"));
    fixture.click(QStringLiteral("quiet.raw"));
    ASSERT_TRUE(loaded());
    // Holds the tree node itself, where the calls and the threshold of the search are kept for the
    // label to show.
    const std::shared_ptr<URLItem> node = window.selection();
    ASSERT_TRUE(node->internalCallsStorage().has_value());
    EXPECT_EQ(node->internalCallsStorage()->size(), 5u);
    ASSERT_TRUE(node->lastThreshold().has_value());
    const double level = *node->lastThreshold();
    // This bound is about -48.2 dBFS, while the sweeps peak at -50; a level taken from the noise
    // has to come out lower than that.
    EXPECT_LT(level, 0.00390625);
    // The whole recording's level first, then one line for each band searched.
    const QStringList lines = label->text().split(QLatin1Char('\n'));
    // One line for the whole recording and three for bands, with line breaks as the only
    // separators.
    ASSERT_EQ(lines.size(), 4) << label->text().toStdString();
    // Rebuilt from the node's own level, so label and search cannot differ. A level of 0.002, for
    // example, reads "Threshold 0.002 (-54.0 dBFS)".
    EXPECT_EQ(lines[0], QStringLiteral("Threshold %1 (%2 dBFS)")
                            .arg(QString::number(level, 'g', 3))
                            .arg(20.0 * std::log10(level), 0, 'f', 1));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("12\u201360 kHz: "))) << lines[1].toStdString();
    EXPECT_TRUE(lines[3].startsWith(QStringLiteral("70\u2013130 kHz: "))) << lines[3].toStdString();

    window.sensitivityControl()->segment(1)->click();
    // The threshold line belongs to Auto alone and goes when another level is chosen.
    EXPECT_FALSE(label->isVisible());

    // A stored "Auto" comes back on the fourth segment.
    MemorySettingsStore stored;
    stored.setValue("callFinderSensitivity", std::int64_t{3});
    test::FakeDialogs dialogs;
    // A new window on a store holding 3, with no click: both the segment and the label must follow
    // from the stored value.
    ContentView restarted(stored, dialogs, test::testModelsDirectory());
    restarted.show();
    EXPECT_EQ(restarted.sensitivityControl()->currentIndex(), 3);
    EXPECT_TRUE(restarted.autoThresholdLabel()->isVisible());
}

TEST(ContentViewTest, ChoosingThenCancellingASecondChoiceLeavesTheSidebarEmpty) {
    TemporaryFolder root;
    const std::filesystem::path survey = writeSurvey(root.path());
    WindowFixture fixture;
    // Two requests are answered in turn, first with the survey, then with nullopt as a cancelled
    // dialog gives it.
    fixture.dialogs.folderAnswers = {survey, std::nullopt};

    fixture.window.emptyPanelButton()->click();
    EXPECT_EQ(fixture.dialogs.folderRequests, 1);
    ASSERT_EQ(fixture.topLevelRows(), 2);  // night1/, night2/; the note is not listed
    EXPECT_FALSE(fixture.window.emptyFolderPanel()->isVisible());
    EXPECT_TRUE(fixture.row(QStringLiteral("night1")).isValid());
    EXPECT_TRUE(fixture.row(QStringLiteral("a.raw")).isValid());
    EXPECT_TRUE(fixture.row(QStringLiteral("b.raw")).isValid());
    EXPECT_FALSE(fixture.row(QStringLiteral("notes.txt")).isValid());
    // Folder and recording rows have their own icons.
    const QModelIndex folderRow = fixture.row(QStringLiteral("night1"));
    const QModelIndex recordingRow = fixture.row(QStringLiteral("a.raw"));
    const QIcon folderIcon = folderRow.data(Qt::DecorationRole).value<QIcon>();
    const QIcon recordingIcon = recordingRow.data(Qt::DecorationRole).value<QIcon>();
    EXPECT_FALSE(folderIcon.isNull());
    EXPECT_FALSE(recordingIcon.isNull());
    // QIcon offers no comparison, so both icons are rendered at 16 pixels and their images
    // compared.
    EXPECT_NE(folderIcon.pixmap(16).toImage(), recordingIcon.pixmap(16).toImage());

    fixture.window.chooseFolderAction()->trigger();
    EXPECT_EQ(fixture.dialogs.folderRequests, 2);
    // Cancelling does not keep the earlier folder: the list is emptied and the panel with the
    // invitation returns, as at the start.
    EXPECT_EQ(fixture.topLevelRows(), 0);
    EXPECT_TRUE(fixture.window.emptyFolderPanel()->isVisible());
    EXPECT_TRUE(fixture.window.folders().empty());
}

// What the content shows belongs to the tree: a folder chosen anew, or a chooser cancelled,
// leaves no recording of the old folder on screen.
// A folder without recordings, or one that cannot be read, says so where the list would be;
// it does not look like no folder chosen. Choosing again and cancelling shows the invitation.
TEST(ContentViewTest, AnEmptyOrUnreadableFolderSaysSo) {
    TemporaryFolder root;
    const std::filesystem::path empty = root.path() / "empty night";
    std::filesystem::create_directories(empty);
    // The folder has a file in it, so "no recordings" is decided by what can be listed and not by
    // the folder being bare.
    test::touch(empty / "notes.txt");
    WindowFixture fixture;
    // Text of the panel's single label. With no label or several it gives an empty string, which
    // fails the comparisons below instead of reading the wrong one.
    const auto panelText = [&] {
        const QList<QLabel*> labels = fixture.window.emptyFolderPanel()->findChildren<QLabel*>();
        return labels.size() == 1 ? labels.front()->text() : QString();
    };
    const struct {
        std::filesystem::path folder;
        QString text;
    } cases[] = {
        {empty, QStringLiteral("No recordings in %1: the list shows .wav and .raw files")
                    .arg(QString::fromStdString(empty.string()))},
        {root.path() / "gone", QStringLiteral("%1 cannot be read.")
                                   .arg(QString::fromStdString((root.path() / "gone").string()))},
    };
    // Each folder is opened twice, directly and through the chooser, since both ways have to end
    // in the same message. The cancelled choice then resets the panel before the next case.
    for (const auto& c : cases) {
        fixture.window.openFolder(c.folder);
        EXPECT_TRUE(fixture.window.emptyFolderPanel()->isVisible());
        // Compares the beginning only, so the message may go on after this text.
        EXPECT_TRUE(panelText().startsWith(c.text)) << panelText().toStdString();
        // Queued just before the call that uses it, one answer for each `chooseFolder`.
        fixture.dialogs.folderAnswers.push_back(c.folder);
        fixture.window.chooseFolder();
        EXPECT_TRUE(panelText().startsWith(c.text)) << panelText().toStdString();
        fixture.dialogs.folderAnswers.push_back(std::nullopt);
        fixture.window.chooseFolder();
        EXPECT_EQ(panelText(),
                  QStringLiteral("After choosing a folder the contents will appear here"));
    }
}

TEST(ContentViewTest, ChoosingAnotherFolderOrCancellingClearsTheContent) {
    TemporaryFolder root;
    const std::filesystem::path survey = writeSurvey(root.path());
    const std::filesystem::path other = root.path() / "other";
    test::writeThreeCallRecording(other, "d");
    // One round chooses a different folder, the other cancels; both have to clear the same things.
    // Each round gets its own window.
    for (const std::optional<std::filesystem::path>& answer :
         {std::optional<std::filesystem::path>(other), std::optional<std::filesystem::path>()}) {
        WindowFixture fixture;
        fixture.window.openFolder(survey);
        fixture.click(QStringLiteral("a.raw"));
        ASSERT_NE(fixture.window.recordingView(), nullptr);
        // The classification must have ended first: without results in place, the check that they
        // are gone afterwards would prove nothing.
        ASSERT_TRUE(
            test::waitUntil([&] { return !fixture.window.recordingView()->isClassifying(); }));
        ASSERT_TRUE(fixture.window.results().genusClassificationResults());

        fixture.dialogs.folderAnswers = {answer};
        fixture.window.chooseFolder();
        EXPECT_EQ(fixture.window.selection(), nullptr);
        EXPECT_EQ(fixture.window.recordingView(), nullptr);
        // The hint to select a single recording belongs to a picked folder row; here nothing is
        // picked at all.
        EXPECT_NE(fixture.window.contentPage(), fixture.window.selectRecordingHint());
        EXPECT_FALSE(fixture.window.results().genusClassificationResults());
        EXPECT_EQ(fixture.window.detailPage(), fixture.window.noCallDataPanel());
        // `other` holds d.raw directly, which gives one row; a cancelled choice gives none.
        EXPECT_EQ(fixture.topLevelRows(), answer ? 1 : 0);
    }
}

// Rows picked faster than recordings load: the window never waits, and what stays on screen
// is the last recording picked, with its own rows.
TEST(ContentViewTest, TheNewestSelectionWins) {
    TemporaryFolder root;
    const std::filesystem::path survey = root.path() / "survey";
    for (const char* name : {"a", "b", "c"}) test::writeThreeCallRecording(survey, name);
    // The last recording gets four calls while a, b and c have three, so the number of rows tells
    // whose results are on screen.
    std::vector<CallMeasurements> calls = test::threeCalls();
    calls.push_back(test::linearCall(5.0f, 60.0f, 40.0f, 4, 290.0f));
    std::vector<ParameterRow> rows = test::threeRows();
    // A copy of the first row, to keep one parameter row for each call. push_back allows an
    // element of the same vector as its argument, even when the storage has to grow.
    rows.push_back(rows.front());
    // The file is only touched; the four calls come from the call file written beside it.
    test::touch(survey / "d.raw");
    test::writeCallFile(survey / "d.fdCalls", calls);
    test::writeParameterFile(survey / "d.noctivox2", rows);

    WindowFixture fixture;
    fixture.window.openFolder(survey);
    // b.raw is picked twice with c.raw between, so an older loading of the same recording may
    // still be under way when d.raw is picked.
    for (const char* name : {"a.raw", "b.raw", "c.raw", "b.raw", "d.raw"}) {
        fixture.click(QString::fromLatin1(name));
        // Each pick returns at once, with the recording still to load.
        ASSERT_NE(fixture.window.recordingView(), nullptr);
        EXPECT_TRUE(fixture.window.recordingView()->isLoading()) << name;
    }
    // Kept to check that results arriving late do not replace the view, which the pointer
    // comparison after the pause shows.
    SingleRecordingView* view = fixture.window.recordingView();
    ASSERT_TRUE(test::waitUntil([&] { return !view->isClassifying(); }));
    // The condition is never true, so this waits out its whole time and lets waiting events run;
    // the result is ignored on purpose.
    test::waitUntil([] { return false; }, 200);  // late results of the older picks
    EXPECT_EQ(fixture.window.recordingView(), view);
    EXPECT_EQ(view->item()->url.filename(), "d.raw");
    EXPECT_EQ(view->genusList()->rowCount(), 4);
    ASSERT_TRUE(fixture.window.results().genusClassificationResults2024());
    // The results behind the tables are checked as well as the rows, since a late result could
    // overwrite the one without touching the other.
    EXPECT_EQ(fixture.window.results().genusClassificationResults2024()->size(), 4u);
}

// The menu bar reaches what the toolbar does, with the usual shortcuts.
TEST(ContentViewTest, MenuBarActionsAndShortcuts) {
    TemporaryFolder root;
    const std::filesystem::path survey = writeSurvey(root.path());
    WindowFixture fixture;
    ContentView& window = fixture.window;
    EXPECT_EQ(window.openFolderAction()->shortcut(), QKeySequence(QKeySequence::Open));
    EXPECT_EQ(window.quitAction()->shortcut(), QKeySequence(QKeySequence::Quit));
    EXPECT_EQ(window.shortcutsAction()->shortcut(), QKeySequence(QKeySequence::HelpContents));
    // There are no results to export before a folder is open.
    EXPECT_FALSE(window.exportResultsAction()->isEnabled());
    const QStringList menus = [&] {
        QStringList titles;
        // An ampersand marks the access key in a menu title and is not part of the name.
        // QAction::text() returns a copy, so the menu itself is unchanged.
        for (QAction* action : window.menuBar()->actions())
            titles << action->text().remove(QLatin1Char('&'));
        return titles;
    }();
    EXPECT_EQ(menus, (QStringList{QStringLiteral("File"), QStringLiteral("View"),
                                  QStringLiteral("Vetting"), QStringLiteral("Help")}));

    fixture.dialogs.folderAnswers = {survey};
    window.openFolderAction()->trigger();
    EXPECT_EQ(fixture.dialogs.folderRequests, 1);
    EXPECT_EQ(fixture.topLevelRows(), 2);

    // View → sensitivity and the control are one choice.
    ASSERT_EQ(window.sensitivityActions().size(), 4);
    // Index 1 is Mid: menu and control start on the same level.
    EXPECT_TRUE(window.sensitivityActions()[1]->isChecked());
    // Checked in both directions: the menu entry moves the control and the store, and then the
    // control's segment moves the check mark in the menu.
    window.sensitivityActions()[2]->trigger();
    EXPECT_EQ(window.sensitivityControl()->currentIndex(), 2);
    EXPECT_EQ(fixture.settings.integerValue("callFinderSensitivity"), 2);
    window.sensitivityControl()->segment(0)->click();
    EXPECT_TRUE(window.sensitivityActions()[0]->isChecked());

    // NativeText spells the shortcut the way the platform does, so the expected line is built by
    // the same call and not written out. A tab parts the shortcut from its meaning.
    EXPECT_TRUE(window.shortcutsText().contains(
        QKeySequence(QKeySequence::Open).toString(QKeySequence::NativeText) +
        QStringLiteral("\tOpen folder")))
        << window.shortcutsText().toStdString();
}

// About tells, per generation, how many of its model files the models folder holds.
TEST(ContentViewTest, AboutNamesTheModelsStatus) {
    test::FakeDialogs dialogs;
    MemorySettingsStore settings;
    // The window need not be shown, as the text is read from it directly.
    ContentView complete(settings, dialogs, test::testModelsDirectory());
    const QString text = complete.aboutText();
    EXPECT_TRUE(text.contains(QStringLiteral("Classic models: 6 of 6 model files present")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("2024 models: 7 of 7 model files present")))
        << text.toStdString();

    TemporaryFolder empty;
    ContentView none(settings, dialogs, empty.path());
    const QString missing = none.aboutText();
    // The quoted text ends in a comma and a space, so a second missing name has to follow the
    // first.
    EXPECT_TRUE(
        missing.contains(QStringLiteral("Classic models: 0 of 6 model files present "
                                        "(missing: GeneraWithBad, ")))
        << missing.toStdString();
    EXPECT_TRUE(missing.contains(QStringLiteral("Recommended thresholds: none beside the models")));
}

// The next session opens where the last one ended: the folder, the window's size and the
// columns' widths.
TEST(ContentViewTest, TheLastFolderGeometryAndColumnsAreRemembered) {
    TemporaryFolder root;
    const std::filesystem::path survey = writeSurvey(root.path());
    MemorySettingsStore settings;
    test::FakeDialogs dialogs;
    // Declared outside the block, because the first window is gone by the time its column widths
    // are compared.
    QList<int> columns;
    {
        ContentView window(settings, dialogs, test::testModelsDirectory());
        window.show();
        window.openFolder(survey);
        // The window is resized before the columns are set, as a change of its width would share
        // out the space among them anew.
        window.resize(1100, 720);
        window.splitter()->setSizes({300, 420, 360});
        // Read back instead of reusing 300, 420 and 360: the splitter fits the requested sizes to
        // its real width and to the limits of its columns.
        columns = window.splitter()->sizes();
        window.close();
    }
    EXPECT_EQ(settings.stringValue("window/lastFolder"), survey.string());
    // No folder is opened here, so the two rows, the size and the columns can come only from the
    // store.
    ContentView again(settings, dialogs, test::testModelsDirectory());
    again.show();
    EXPECT_EQ(again.folderTree()->model()->rowCount(), 2);
    EXPECT_EQ(again.size(), QSize(1100, 720));
    EXPECT_EQ(again.splitter()->sizes(), columns);

    // A folder that has gone since opens nothing.
    std::filesystem::remove_all(survey);
    // The store still names the removed folder; the window has to start with an empty list despite
    // that.
    ContentView gone(settings, dialogs, test::testModelsDirectory());
    EXPECT_EQ(gone.folderTree()->model()->rowCount(), 0);
}

// On a 1024 × 700 screen every column and the recording's tables are there to use.
TEST(ContentViewTest, UsableAtTenTwentyFourBySevenHundred) {
    TemporaryFolder root;
    WindowFixture fixture;
    ContentView& window = fixture.window;
    // A minimum size above the screen's would make the resize below stop short of 1024 x 700.
    EXPECT_LE(window.minimumSize().width(), 1024);
    EXPECT_LE(window.minimumSize().height(), 700);
    window.resize(1024, 700);
    window.openFolder(writeSurvey(root.path()));
    fixture.click(QStringLiteral("a.raw"));
    SingleRecordingView* view = window.recordingView();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return !view->isClassifying(); }));
    // Checked again once the recording and its tables are in place: their contents must not have
    // pushed the window larger.
    EXPECT_EQ(window.size(), QSize(1024, 700));
    const QList<int> sizes = window.splitter()->sizes();
    ASSERT_EQ(sizes.size(), 3);
    EXPECT_GE(sizes[0], window.sidebar()->minimumWidth());
    EXPECT_GE(sizes[1], 300);
    EXPECT_GE(sizes[2], 300);
    // At most 1024, since the handles between the columns take their share of the width.
    EXPECT_LE(sizes[0] + sizes[1] + sizes[2], 1024);
    // The Genus/Group table shows at least its three rows whole.
    ResultList* genus = view->genusList();
    ASSERT_EQ(genus->rowCount(), 3);
    // The rectangle is in viewport coordinates, so its bottom can be compared with the viewport's
    // height directly; index 2 is the last of the three rows.
    const QRect last = genus->visualRect(genus->model()->index(2, 0));
    EXPECT_LE(last.bottom(), genus->viewport()->height()) << genus->viewport()->height();
    // Each table keeps room for a name and its probability; the row scrolls sideways instead.
    for (ResultList* list : {genus, view->speciesList(), view->speciesOnlyList()}) {
        EXPECT_GE(list->width(), 170);
    }
    // The view has to fit in the middle column and not reach beyond it.
    EXPECT_LE(view->width(), sizes[1]);
    // Beneath the plots the tables have room for twice those rows, not only for them.
    EXPECT_GE(genus->viewport()->height(), 6 * last.height()) << genus->viewport()->height();
}

/// Drags the handle between the plots and the tables of `view` by `dy` points.
void dragPlotsHandle(SingleRecordingView& view, int dy) {
    // Handle 0 of a QSplitter is always hidden; handle 1 lies between the first and the second
    // widget.
    QWidget* handle = view.plotSplitter()->handle(1);
    const QPointF from = QPointF(handle->rect().center());
    const auto send = [&](QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
        // `at` is relative to the handle, and its global position is worked out anew for each
        // event, from wherever the handle then is.
        QMouseEvent event(type, at, handle->mapToGlobal(at), Qt::LeftButton, buttons,
                          Qt::NoModifier);
        QApplication::sendEvent(handle, &event);
    };
    send(QEvent::MouseButtonPress, from, Qt::LeftButton);
    send(QEvent::MouseMove, from + QPointF(0, dy / 2), Qt::LeftButton);
    send(QEvent::MouseMove, from + QPointF(0, dy), Qt::LeftButton);
    // No button is held any more after a release, so the state passed is empty although the left
    // button caused the event.
    send(QEvent::MouseButtonRelease, from + QPointF(0, dy), Qt::NoButton);
}

// Where the user leaves the handle between the plots and the tables holds for the next
// recording and the next session.
TEST(ContentViewTest, ThePlotsHeightIsRemembered) {
    TemporaryFolder root;
    const std::filesystem::path survey = writeSurvey(root.path());
    MemorySettingsStore settings;
    test::FakeDialogs dialogs;
    int plots = 0;
    {
        ContentView window(settings, dialogs, test::testModelsDirectory());
        // Both windows get the same size, so the heights of the plots can be compared exactly.
        window.resize(1024, 700);
        window.show();
        window.openFolder(survey);
        // The static helper is used because this window does not belong to a fixture.
        WindowFixture::clickIn(window, QStringLiteral("a.raw"));
        SingleRecordingView* view = window.recordingView();
        ASSERT_NE(view, nullptr);
        ASSERT_TRUE(test::waitUntil([&] { return !view->isClassifying(); }));
        const int before = view->plotSplitter()->sizes()[0];
        dragPlotsHandle(*view, 50);
        // The height the splitter settled on is what must be remembered, not the 50 points asked
        // for.
        plots = view->plotSplitter()->sizes()[0];
        // Guards the rest of the test: if the drag had no effect, the default height would be
        // compared with itself.
        EXPECT_GT(plots, before + 25);
        WindowFixture::clickIn(window, QStringLiteral("b.raw"));
        // Fetched again, as `view` still points to the view of a.raw.
        view = window.recordingView();
        ASSERT_NE(view, nullptr);
        ASSERT_TRUE(test::waitUntil([&] { return !view->isClassifying(); }));
        EXPECT_EQ(view->plotSplitter()->sizes()[0], plots);
        window.close();
    }
    ContentView again(settings, dialogs, test::testModelsDirectory());
    again.resize(1024, 700);
    again.show();
    // A recording from the other night, not opened in the first session: the height belongs to the
    // window and not to one recording.
    WindowFixture::clickIn(again, QStringLiteral("c.raw"));
    ASSERT_NE(again.recordingView(), nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return !again.recordingView()->isClassifying(); }));
    EXPECT_EQ(again.recordingView()->plotSplitter()->sizes()[0], plots);
}

// Every control on show with a call picked says what it does when pointed at (its own tooltip
// or its group's): the buttons, choices, fields and segments.
TEST(ContentViewTest, EveryControlOnShowHasATooltip) {
    TemporaryFolder root;
    WindowFixture fixture;
    ContentView& window = fixture.window;
    window.resize(1024, 700);
    window.openFolder(writeSurvey(root.path()));
    fixture.click(QStringLiteral("a.raw"));
    SingleRecordingView* view = window.recordingView();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return !view->isClassifying(); }));
    // Opens the detail sheet, so that its switch and buttons are among the controls examined.
    view->genusList()->setCurrentIndex(view->genusList()->model()->index(1, 0));
    ASSERT_NE(window.detailSheet(), nullptr);
    QApplication::processEvents();
    // Collects all controls without a tooltip, so that one run names every one of them and does
    // not stop at the first.
    QStringList untipped;
    int controls = 0;
    for (QWidget* widget : window.findChildren<QWidget*>()) {
        // The line edit inside an editable combo box is left out, since the combo box is counted
        // itself. A parent that is null gives a null cast, so a line edit without one is counted.
        const bool control =
            qobject_cast<QAbstractButton*>(widget) || qobject_cast<QComboBox*>(widget) ||
            qobject_cast<QAbstractSpinBox*>(widget) ||
            (qobject_cast<QLineEdit*>(widget) && !qobject_cast<QComboBox*>(widget->parentWidget()));
        if (!control || !widget->isVisible())
            continue;
        ++controls;
        bool tipped = false;
        // Looks from the control up through its parents, so a tooltip on the group is enough. The
        // window is left out: a tooltip there would cover every control and say nothing about any.
        for (QWidget* w = widget; w != nullptr && w != &window; w = w->parentWidget())
            tipped = tipped || !w->toolTip().isEmpty();
        if (!tipped) {
            // Names the control in the failure text by its class and by what a reader can
            // recognise: a button's text, a field's placeholder, otherwise the object name.
            const auto* button = qobject_cast<QAbstractButton*>(widget);
            untipped << QStringLiteral("%1 \"%2\"")
                            .arg(QString::fromLatin1(widget->metaObject()->className()),
                                 button != nullptr ? button->text()
                                 : qobject_cast<QLineEdit*>(widget) != nullptr
                                     ? qobject_cast<QLineEdit*>(widget)->placeholderText()
                                     : widget->objectName());
        }
    }
    // Without a minimum, a window that showed no controls would pass.
    EXPECT_GT(controls, 10);
    EXPECT_TRUE(untipped.isEmpty()) << untipped.join(QStringLiteral(", ")).toStdString();
}

// A window closed while a recording loads waits for the loading, which reads its settings,
// and drops what it finds; the store keeps the values written meanwhile.
TEST(ContentViewTest, AWindowGoneWhileLoadingLeavesNothingBehind) {
    TemporaryFolder folder;
    const std::filesystem::path survey = folder.path() / "survey";
    std::filesystem::create_directories(survey);
    // Fifteen sweeps and no call file, so the search is still running when the window is
    // destroyed.
    test::writeRaw(survey / "sweeps.raw",
                   test::renderCalls(500000.0, 2000.0,
                                     test::callTrain(15, 40.0, 120.0, 4.0, 80.0, 40.0), 0.0003));
    MemorySettingsStore settings;
    test::FakeDialogs dialogs;
    for (int round = 0; round < 3; ++round) {
        // Held by pointer so that the window can be destroyed at a chosen moment, while store and
        // dialogs stay for the next round.
        auto window = std::make_unique<ContentView>(settings, dialogs, test::testModelsDirectory());
        window->show();
        window->openFolder(survey);
        window->folderTree()->selectionModel()->setCurrentIndex(
            window->folderTree()->model()->index(0, 0), QItemSelectionModel::ClearAndSelect);
        ASSERT_NE(window->recordingView(), nullptr);
        EXPECT_TRUE(window->recordingView()->isLoading());
        // Another sensitivity while the first search runs: a second loading of the same node.
        window->sensitivityControl()->segment(round)->click();
        // Destroys the window during the loading; the test passes this point only if that neither
        // crashes nor hangs.
        window.reset();
    }
    // The level clicked in the last round, written while a loading was under way.
    EXPECT_EQ(settings.integerValue("callFinderSensitivity"), 2);
}

TEST(ContentViewTest, FolderRowAsksForASingleRecording) {
    TemporaryFolder root;
    WindowFixture fixture;
    fixture.window.openFolder(writeSurvey(root.path()));
    fixture.click(QStringLiteral("night2"));
    ASSERT_TRUE(fixture.window.selection());
    // A folder row is a selection too, but one without calls: the content asks for a recording and
    // the detail side stays without data.
    EXPECT_TRUE(fixture.window.selection()->isFolder);
    EXPECT_EQ(fixture.window.contentPage(), fixture.window.selectRecordingHint());
    EXPECT_EQ(fixture.window.selectRecordingHint()->text(),
              QStringLiteral("Select a single recording"));
    EXPECT_EQ(fixture.window.detailPage(), fixture.window.noCallDataPanel());
}

TEST(ContentViewTest, PickingACallShowsItsDetailSheetUntilAnotherRecordingIsSelected) {
    TemporaryFolder root;
    WindowFixture fixture;
    fixture.window.openFolder(writeSurvey(root.path()));
    fixture.click(QStringLiteral("a.raw"));
    SingleRecordingView* view = fixture.window.recordingView();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(fixture.window.contentPage(), view);
    // The window did not wait for the classification.
    EXPECT_TRUE(view->isClassifying());
    ASSERT_TRUE(test::waitUntil([&] { return !view->isClassifying(); }));
    EXPECT_EQ(view->genusList()->rowCount(), 3);
    // Having results is not enough for a detail sheet; a call has to be picked.
    EXPECT_EQ(fixture.window.detailPage(), fixture.window.noCallDataPanel());

    // Pick the third call.
    ResultList* genus = view->genusList();
    genus->setCurrentIndex(genus->model()->index(2, 0));
    // The selection number counts from 0 while `callNumber` counts from 1, so row 2 is call 3
    // below.
    EXPECT_EQ(view->selectionNumber(), 2);
    CallDetailSheet* sheet = fixture.window.detailSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(fixture.window.detailPage(), sheet);
    // The sheet shows the third parameter row and draws the third call.
    const std::vector<ParameterRow> rows = test::threeRows();
    const auto listed = sheet->listedRows();
    ASSERT_EQ(listed.size(), 12u);
    EXPECT_EQ(listed[3].first, QStringLiteral("Fmed"));
    EXPECT_EQ(listed[3].second, QStringLiteral("45.00"));
    const SingleCallDrawing& drawing = sheet->detailView()->singleCallView()->drawing();
    ASSERT_TRUE(drawing.callData());
    EXPECT_EQ(drawing.callData()->callNumber, 3);
    // The drawing gets the complete parameter row, not just the twelve keys listed.
    EXPECT_EQ(drawing.callParameters(), std::optional<FloatMap>(rows[2]));
    EXPECT_EQ(sheet->selectedKey(), std::nullopt);
    EXPECT_FALSE(sheet->allValues());

    // Other lists changing (a late 2024 result) keep the sheet and its selection.
    sheet->setSelectedKey("Fknee");
    // Sets the value that is already there: the notification is what matters, not new contents.
    fixture.window.results().setGenusClassificationResults2024(
        fixture.window.results().genusClassificationResults2024());
    EXPECT_EQ(fixture.window.detailSheet(), sheet);
    EXPECT_EQ(sheet->selectedKey(), std::optional<std::string>("Fknee"));

    // Another call makes a fresh sheet.
    genus->setCurrentIndex(genus->model()->index(0, 0));
    // From here on the sheet is fetched anew, as `sheet` may no longer exist. The fresh one is
    // known by Fknee not being selected.
    ASSERT_NE(fixture.window.detailSheet(), nullptr);
    EXPECT_EQ(fixture.window.detailSheet()->selectedKey(), std::nullopt);
    EXPECT_EQ(fixture.window.detailSheet()
                  ->detailView()
                  ->singleCallView()
                  ->drawing()
                  .callData()
                  ->callNumber,
              1);

    // Another recording clears the picked call.
    fixture.click(QStringLiteral("b.raw"));
    EXPECT_EQ(fixture.window.detailPage(), fixture.window.noCallDataPanel());
    EXPECT_EQ(fixture.window.detailSheet(), nullptr);
    // The pick is cleared in the shared results as well, or the next recording would start with a
    // call number from the previous one.
    EXPECT_FALSE(fixture.window.results().callSelection());
    ASSERT_NE(fixture.window.recordingView(), nullptr);
    EXPECT_NE(fixture.window.recordingView()->item()->url.filename(), "a.raw");
    // -1 means that no call is picked.
    EXPECT_EQ(fixture.window.recordingView()->selectionNumber(), -1);
    // Lets the work on b.raw end before the window and the temporary folder go.
    ASSERT_TRUE(test::waitUntil([&] { return !fixture.window.recordingView()->isClassifying(); }));
}

TEST(ContentViewTest, ChoosingAFolderKeepsTheSelection) {
    TemporaryFolder root;
    const std::filesystem::path survey = writeSurvey(root.path());
    WindowFixture fixture;
    fixture.window.openFolder(survey);
    fixture.click(QStringLiteral("c.raw"));
    SingleRecordingView* view = fixture.window.recordingView();
    ASSERT_NE(view, nullptr);
    // The same folder again, so the recording on show is also part of the new scan; with another
    // folder the content would be cleared.
    fixture.dialogs.folderAnswers = {survey};
    fixture.window.chooseFolder();
    // The same view object, so tables and plots are kept and not loaded again.
    EXPECT_EQ(fixture.window.recordingView(), view);
    ASSERT_TRUE(fixture.window.selection());
    EXPECT_EQ(fixture.window.selection()->url.filename(), "c.raw");
    // The equal row of the new scan shows the selection.
    const QModelIndexList selected =
        fixture.window.folderTree()->selectionModel()->selectedIndexes();
    // The new scan makes new rows, and the selection has to be carried over to the one that equals
    // the old.
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected.front().data().toString(), QStringLiteral("c.raw"));
    test::waitUntil([&] { return !view->isClassifying(); });
}

// Recorders' upper-case names are recordings in the tree like any other.
TEST(ContentViewTest, TheTreeListsRecordingsWhateverTheCaseOfTheirExtension) {
    TemporaryFolder folder;
    std::filesystem::create_directories(folder.path() / "night");
    for (const char* name : {"night/A.WAV", "night/b.Raw", "night/c.wav", "night/notes.TXT"})
        test::touch(folder.path() / name);
    WindowFixture fixture;
    fixture.dialogs.folderAnswers = {folder.path() / "night"};
    fixture.window.chooseFolder();
    // Three of the four files: the extension is compared without regard to case, and notes.TXT
    // stays out.
    EXPECT_EQ(fixture.topLevelRows(), 3);
    for (const char* name : {"A.WAV", "b.Raw", "c.wav"})
        EXPECT_TRUE(fixture.row(QString::fromUtf8(name)).isValid()) << name;
}

TEST(ContentViewTest, NightReportShowsTheChartOfAChosenFolderAndNight) {
    TemporaryFolder folder;
    const std::filesystem::path results = folder.path() / "results";
    std::filesystem::create_directories(results);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the report reads it. Binary mode keeps the line ends as written on every platform.
    std::ofstream(results / "recordings.csv", std::ios::binary)
        << "folder,file,classic.result,status,timestamp\n"
           "pond,a.wav,pipistrellus,ok,2024-06-12T21:05:00\n"
           "pond,b.wav,noctula,ok,2024-06-13T01:00:00\n"
           "pond,c.wav,Myotis,ok,2024-06-13T21:00:00\n"
           "meadow,d.wav,bart,ok,2024-06-12T22:00:00\n"
           "meadow,e.wav,Stoerung,ok,2024-06-12T22:00:00\n";
    WindowFixture fixture;
    // The second answer is a folder that does not exist, for the failing report at the end.
    fixture.dialogs.folderAnswers = {results, folder.path() / "nothing-here"};
    EXPECT_EQ(fixture.window.nightReportAction()->text(), QStringLiteral("Night report…"));
    NightReportView* report = fixture.window.showNightReport();
    ASSERT_NE(report, nullptr);
    EXPECT_TRUE(report->isVisible());
    ASSERT_EQ(report->folderChoice()->count(), 2);
    EXPECT_EQ(report->folderChoice()->currentText(), QStringLiteral("pond"));
    ASSERT_EQ(report->nightChoice()->count(), 2);
    ASSERT_NE(report->shownNight(), nullptr);
    EXPECT_EQ(report->shownNight()->night, "2024-06-12");
    // The recording made at 01:00 on 13 June counts for the night that began on the 12th, so pond
    // has two on the first night and one on the second.
    EXPECT_EQ(report->shownNight()->total(), 2);
    report->nightChoice()->setCurrentIndex(1);
    EXPECT_EQ(report->shownNight()->night, "2024-06-13");
    EXPECT_EQ(report->shownNight()->total(), 1);
    // Changing the folder fills the choice of nights again: pond has two, meadow one.
    report->folderChoice()->setCurrentIndex(1);
    EXPECT_EQ(report->nightChoice()->count(), 1);
    EXPECT_EQ(report->shownNight()->folder, "meadow");
    // Meadow has two rows for this night but a total of 1, so not every row counts.
    EXPECT_EQ(report->shownNight()->total(), 1);
    // The chart is drawn: the canvas is not all one colour.
    const QImage image = report->grab().toImage();
    // Compares the centre with a point near the lower left corner.
    EXPECT_NE(image.pixel(image.width() / 2, image.height() / 2),
              image.pixel(2, image.height() - 3));
    report->close();

    // A folder without an analysis: the reason, and no window.
    EXPECT_EQ(fixture.window.showNightReport(), nullptr);
    ASSERT_EQ(fixture.dialogs.errors.size(), 1u);
    EXPECT_TRUE(fixture.dialogs.errors.front().contains(QStringLiteral("recordings.csv")));
}

}  // namespace
}  // namespace noctivox

namespace noctivox {
namespace {

TEST(ContentViewPreferences, RecommendedThresholdsGoIntoTheStoreAndResetTakesThemOut) {
    // Holds nothing but the threshold file, as the recommendations are looked for beside the
    // models.
    TemporaryFolder models;
    {
        QSettingsStore file(
            QString::fromStdString((models.path() / "recommended-thresholds.ini").string()));
        file.setValue("ProbCallPpip", 0.97);
        file.setValue("ProbFinalMyotis", 0.9);
        // Not a threshold: a file beside the models must not change anything else.
        file.setValue("callFinderSensitivity", std::int64_t{2});
        // Written out here, and the block ends before the window is built, so the window finds the
        // complete file.
        file.sync();
    }
    MemorySettingsStore settings;
    settings.setValue("ProbCallMyotis", 0.5);  // the user's own value, replaced or reset
    test::FakeDialogs dialogs;
    ContentView window(settings, dialogs, models.path());
    EXPECT_EQ(window.useRecommendedThresholdsAction()->text(),
              QStringLiteral("Use recommended thresholds"));
    EXPECT_EQ(window.resetThresholdsAction()->text(), QStringLiteral("Reset"));

    // The number of values taken over: of the three in the file, the sensitivity is not counted.
    EXPECT_EQ(window.useRecommendedThresholds(), 2);
    EXPECT_DOUBLE_EQ(settings.doubleValue("ProbCallPpip"), 0.97);
    EXPECT_DOUBLE_EQ(settings.doubleValue("ProbFinalMyotis"), 0.9);
    // The file does not name this key, so the user's value stays.
    EXPECT_DOUBLE_EQ(settings.doubleValue("ProbCallMyotis"), 0.5);
    EXPECT_FALSE(settings.contains("callFinderSensitivity"));
    EXPECT_TRUE(dialogs.errors.empty());

    // Reset removes the keys and does not write defaults, and it takes the user's own
    // ProbCallMyotis along with the recommended two.
    window.resetThresholdsAction()->trigger();
    for (const char* key : {"ProbCallPpip", "ProbFinalMyotis", "ProbCallMyotis"})
        EXPECT_FALSE(settings.contains(key)) << key;

    // Without the file beside the models: a message, and the store as it was.
    TemporaryFolder empty;
    ContentView bare(settings, dialogs, empty.path());
    // Nothing is taken over and one error names the file that was looked for; no exception reaches
    // the caller.
    EXPECT_EQ(bare.useRecommendedThresholds(), 0);
    ASSERT_EQ(dialogs.errors.size(), 1u);
    EXPECT_TRUE(dialogs.errors.front().contains(QStringLiteral("recommended-thresholds.ini")));
    EXPECT_FALSE(settings.contains("ProbCallPpip"));
}

}  // namespace
}  // namespace noctivox
