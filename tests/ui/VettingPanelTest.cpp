#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QSplitter>
#include <QStandardItemModel>
#include <QTest>
#include <QTreeView>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "RecordingFixtures.h"
#include "UiTestSupport.h"
#include "identification/VettingFile.h"
#include "settings/MemorySettingsStore.h"
#include "ui/ContentView.h"
#include "ui/SingleRecordingView.h"
#include "ui/VettingPanel.h"

namespace noctivox {
namespace {

namespace fs = std::filesystem;
using noctivox::testing::TemporaryFolder;

std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// survey/night1/ with a.raw and b.raw, survey/night2/ with c.raw, each with three calls.
fs::path writeSurvey(const fs::path& root) {
    const fs::path survey = root / "survey";
    test::writeThreeCallRecording(survey / "night1", "a");
    test::writeThreeCallRecording(survey / "night1", "b");
    test::writeThreeCallRecording(survey / "night2", "c");
    return survey;
}

struct VettingWindow {
    VettingWindow() : window(settings, dialogs, test::testModelsDirectory()) {
        window.resize(1400, 900);
        window.show();
        window.activateWindow();
        test::waitUntil([&] { return window.isActiveWindow(); }, 2000);
    }

    QModelIndex row(const QString& text) {
        return test::findRow(*window.folderTree()->model(), text);
    }
    void click(const QString& text) {
        window.folderTree()->selectionModel()->setCurrentIndex(row(text),
                                                               QItemSelectionModel::ClearAndSelect);
    }
    bool isMarked(const QString& text) {
        return row(text).data(Qt::FontRole).value<QFont>().bold();
    }
    QString shown() const {
        return window.selection() ? QString::fromStdString(window.selection()->url.filename())
                                  : QString();
    }
    /// Waits until the recording on show has its automatic result.
    bool classified() {
        return test::waitUntil([&] {
            return window.recordingView() != nullptr && !window.recordingView()->isClassifying() &&
                   !window.recordingView()->summaryRows().empty();
        });
    }

    MemorySettingsStore settings;
    test::FakeDialogs dialogs;
    ContentView window;
};

// What the person does: accept one recording's result with the keys, move on with the keys,
// search a species by its common name for the next, mark it unsure with a note; a new window
// on the folder shows it all again.
TEST(VettingPanelTest, AcceptedAndChosenIdentificationsAreKeptAndShownAgain) {
    TemporaryFolder root;
    const fs::path survey = writeSurvey(root.path());
    const fs::path file = survey / std::string(kVettingFileName);
    std::string automatic;
    {
        VettingWindow fixture;
        ContentView& window = fixture.window;
        VettingPanel* panel = window.vettingPanel();
        EXPECT_FALSE(panel->isVisible());
        window.openFolder(survey);
        EXPECT_TRUE(panel->isVisible());
        EXPECT_FALSE(panel->acceptButton()->isEnabled());
        EXPECT_FALSE(panel->labelChoice()->isEnabled());

        fixture.click(QStringLiteral("a.raw"));
        ASSERT_TRUE(fixture.classified());
        ASSERT_FALSE(window.recordingView()->summaryRows().empty());
        automatic = window.recordingView()->summaryRows().front().result;
        EXPECT_TRUE(panel->acceptButton()->isEnabled());
        EXPECT_TRUE(panel->statusLabel()->text().startsWith(QStringLiteral("Not vetted yet")));

        // Ctrl+Return accepts the models' result, also while the note is being written.
        panel->noteEdit()->setFocus();
        QTest::keyClick(panel->noteEdit(), Qt::Key_Return, Qt::ControlModifier);
        std::string error;
        const auto afterAccept = readVettingFile(survey, error);
        ASSERT_TRUE(afterAccept) << error;
        ASSERT_EQ(afterAccept->size(), 1U);
        EXPECT_EQ(afterAccept->front().file, "night1/a.raw");
        EXPECT_FALSE(afterAccept->front().call);
        EXPECT_EQ(afterAccept->front().manualId, automatic);
        EXPECT_FALSE(afterAccept->front().unsure);
        EXPECT_TRUE(fixture.isMarked(QStringLiteral("a.raw")));
        EXPECT_FALSE(fixture.isMarked(QStringLiteral("b.raw")));
        EXPECT_TRUE(panel->statusLabel()->text().startsWith(QStringLiteral("Vetted: ")));
        EXPECT_TRUE(panel->statusLabel()->text().contains(QString::fromStdString(automatic)));

        // Ctrl+Down goes to the next recording, also with the focus in the note.
        panel->noteEdit()->setFocus();
        QTest::keyClick(panel->noteEdit(), Qt::Key_Down, Qt::ControlModifier);
        EXPECT_EQ(fixture.shown(), QStringLiteral("b.raw"));
        EXPECT_TRUE(panel->labelChoice()->currentText().isEmpty());
        EXPECT_TRUE(panel->noteEdit()->text().isEmpty());

        // Typing part of a common name leaves the matching label in the list.
        QLineEdit* search = panel->labelChoice()->lineEdit();
        search->setFocus();
        QTest::keyClicks(search, QStringLiteral("brandt"));
        QAbstractItemModel* offered = panel->labelChoice()->completer()->completionModel();
        ASSERT_EQ(offered->rowCount(), 1);
        EXPECT_EQ(offered->index(0, 0).data().toString(),
                  QStringLiteral("Myotis mystacinus/brandtii \u2014 Whiskered or Brandt's bat "
                                 "(bart)"));
        panel->labelChoice()->completer()->popup()->setCurrentIndex(offered->index(0, 0));
        QTest::keyClick(panel->labelChoice()->completer()->popup(), Qt::Key_Return);
        EXPECT_EQ(panel->chosenLabel(), std::optional<std::string>("bart"));
        panel->unsureBox()->setChecked(true);
        panel->noteEdit()->setText(QStringLiteral("two bats, \"social\" calls"));
        QTest::keyClick(panel->noteEdit(), Qt::Key_S, Qt::ControlModifier);
        EXPECT_TRUE(fixture.isMarked(QStringLiteral("b.raw")));

        // Ctrl+Up goes back; the first recording's row is shown as it was written.
        QTest::keyClick(window.folderTree(), Qt::Key_Up, Qt::ControlModifier);
        EXPECT_EQ(fixture.shown(), QStringLiteral("a.raw"));
        EXPECT_EQ(panel->chosenLabel(), std::optional<std::string>(automatic));
        EXPECT_FALSE(panel->unsureBox()->isChecked());
        // Past the last recording of one folder lies the first of the next.
        fixture.click(QStringLiteral("b.raw"));
        window.nextRecordingAction()->trigger();
        EXPECT_EQ(fixture.shown(), QStringLiteral("c.raw"));
        EXPECT_TRUE(fixture.dialogs.errors.empty());
    }
    const std::string text = readText(file);
    EXPECT_NE(text.find("night1/b.raw,,bart,1,\"two bats, \"\"social\"\" calls\",20"),
              std::string::npos)
        << text;

    VettingWindow again;
    again.window.openFolder(survey);
    EXPECT_TRUE(again.isMarked(QStringLiteral("a.raw")));
    EXPECT_TRUE(again.isMarked(QStringLiteral("b.raw")));
    EXPECT_FALSE(again.isMarked(QStringLiteral("c.raw")));
    EXPECT_TRUE(again.row(QStringLiteral("b.raw"))
                    .data(Qt::ToolTipRole)
                    .toString()
                    .endsWith(QStringLiteral("Vetted: Myotis mystacinus/brandtii (bart), unsure")));
    again.click(QStringLiteral("b.raw"));
    VettingPanel* panel = again.window.vettingPanel();
    EXPECT_EQ(panel->labelChoice()->currentText(),
              QStringLiteral("Myotis mystacinus/brandtii \u2014 Whiskered or Brandt's bat (bart)"));
    EXPECT_TRUE(panel->unsureBox()->isChecked());
    EXPECT_EQ(panel->noteEdit()->text(), QStringLiteral("two bats, \"social\" calls"));
    // The status names the bats, not only the models' code.
    EXPECT_TRUE(panel->statusLabel()->text().startsWith(
        QStringLiteral("Vetted: Myotis mystacinus/brandtii (bart), unsure")))
        << panel->statusLabel()->text().toStdString();

    // Clear takes the row out again, and the mark with it.
    panel->clearButton()->click();
    EXPECT_FALSE(again.isMarked(QStringLiteral("b.raw")));
    EXPECT_EQ(readText(file).find("night1/b.raw"), std::string::npos);
}

// A call picked in the tables can be vetted on its own; its row does not vet the recording.
TEST(VettingPanelTest, ThePickedCallIsVettedOnItsOwn) {
    TemporaryFolder root;
    const fs::path survey = writeSurvey(root.path());
    VettingWindow fixture;
    ContentView& window = fixture.window;
    VettingPanel* panel = window.vettingPanel();
    window.openFolder(survey);
    fixture.click(QStringLiteral("a.raw"));
    ASSERT_TRUE(fixture.classified());
    EXPECT_FALSE(panel->callOnlyBox()->isVisible());

    const auto& genus = window.results().genusClassificationResults();
    ASSERT_TRUE(genus && genus->size() == 3U);
    window.results().setCallSelection((*genus)[1]);
    EXPECT_TRUE(panel->callOnlyBox()->isVisible());
    EXPECT_EQ(panel->callOnlyBox()->text(), QStringLiteral("Call 2 only"));
    EXPECT_FALSE(panel->shownCall());
    panel->callOnlyBox()->setChecked(true);
    EXPECT_EQ(panel->shownCall(), std::optional<std::size_t>(2));
    EXPECT_EQ(panel->statusLabel()->text(), QStringLiteral("Call 2 not vetted yet"));
    // The call's own result is what is accepted: the finest classic level that named it.
    const std::string expected = [&] {
        for (const auto* table :
             {&window.recordingView()->speciesOnlyClassificationResults(),
              &window.recordingView()->speciesClassificationResults(), &genus}) {
            const std::string& label = (**table)[1].result;
            if (label != "---" && label != "Spec")
                return label;
        }
        return std::string();
    }();
    ASSERT_TRUE(panel->acceptAutomaticResult());
    std::string error;
    const auto rows = readVettingFile(survey, error);
    ASSERT_TRUE(rows) << error;
    ASSERT_EQ(rows->size(), 1U);
    EXPECT_EQ(rows->front().call, std::optional<std::size_t>(2));
    EXPECT_EQ(rows->front().manualId, expected);
    EXPECT_FALSE(fixture.isMarked(QStringLiteral("a.raw")));
    EXPECT_TRUE(panel->statusLabel()->text().startsWith(QStringLiteral("Call 2 vetted: ")));

    // Unticked, the panel is about the recording again, which is not vetted.
    panel->callOnlyBox()->setChecked(false);
    EXPECT_TRUE(panel->statusLabel()->text().startsWith(QStringLiteral("Not vetted yet")));
    EXPECT_FALSE(panel->clearButton()->isEnabled());
    // Another call starts unticked: the tick never carries over to it.
    panel->callOnlyBox()->setChecked(true);
    window.results().setCallSelection((*genus)[2]);
    EXPECT_EQ(panel->callOnlyBox()->text(), QStringLiteral("Call 3 only"));
    EXPECT_FALSE(panel->callOnlyBox()->isChecked());
    EXPECT_FALSE(panel->shownCall());

    // The next recording starts with no call picked: no call of the one before is offered.
    fixture.click(QStringLiteral("b.raw"));
    ASSERT_TRUE(fixture.classified());
    EXPECT_FALSE(window.results().callSelection());
    EXPECT_FALSE(panel->callOnlyBox()->isVisible()) << panel->callOnlyBox()->text().toStdString();
}

// A file the window cannot read is refused with its reason, and nothing the person does
// writes over it.
TEST(VettingPanelTest, ADamagedFileIsRefusedWithAMessageAndNeverOverwritten) {
    TemporaryFolder root;
    const fs::path survey = writeSurvey(root.path());
    const fs::path file = survey / std::string(kVettingFileName);
    const std::string damaged =
        "file,call,manualId,unsure,note,time\n"
        "night1/a.raw,,pipistrellus,0,,\n"
        "night1/b.raw,,pipistrellus,0,\"cut off here\n";
    { std::ofstream(file, std::ios::binary) << damaged; }
    VettingWindow fixture;
    fixture.window.openFolder(survey);
    ASSERT_EQ(fixture.dialogs.errors.size(), 1U);
    EXPECT_TRUE(fixture.dialogs.errors.front().contains(
        QStringLiteral("noctivox-vetting.csv: line 3: a quoted field is not closed")))
        << fixture.dialogs.errors.front().toStdString();
    VettingPanel* panel = fixture.window.vettingPanel();
    EXPECT_TRUE(panel->statusLabel()->text().contains(QStringLiteral("left as it is")));
    // Its rows are not taken for vetted either.
    EXPECT_FALSE(fixture.isMarked(QStringLiteral("a.raw")));

    fixture.click(QStringLiteral("a.raw"));
    ASSERT_TRUE(fixture.classified());
    EXPECT_FALSE(panel->acceptButton()->isEnabled());
    EXPECT_FALSE(panel->saveButton()->isEnabled());
    EXPECT_FALSE(panel->labelChoice()->isEnabled());
    EXPECT_FALSE(panel->acceptAutomaticResult());
    EXPECT_FALSE(panel->save());
    EXPECT_FALSE(panel->clear());
    QTest::keyClick(fixture.window.folderTree(), Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(readText(file), damaged);
    EXPECT_TRUE(panel->statusLabel()->text().contains(QStringLiteral("line 3")));

    // Damaged behind the window's back after it was read: the write is refused, nothing lost.
    std::ofstream(file, std::ios::binary) << "file,call,manualId,unsure,note,time\n";
    fixture.window.openFolder(survey);
    fixture.click(QStringLiteral("a.raw"));
    ASSERT_TRUE(fixture.classified());
    std::ofstream(file, std::ios::binary | std::ios::app) << "night2/c.raw,,Batman,0,,\n";
    const std::string edited = readText(file);
    fixture.dialogs.errors.clear();
    EXPECT_FALSE(panel->acceptAutomaticResult());
    ASSERT_EQ(fixture.dialogs.errors.size(), 1U);
    EXPECT_TRUE(fixture.dialogs.errors.front().contains(QStringLiteral("line 2")));
    EXPECT_EQ(readText(file), edited);
    EXPECT_FALSE(panel->saveButton()->isEnabled());

    // A cancelled folder chooser leaves no folder, and nothing of its vetting on screen.
    fixture.window.chooseFolder();
    EXPECT_FALSE(panel->isVisible());
    EXPECT_TRUE(panel->fileProblem().isEmpty());
}

// The panel fits the detail column at its least width, and the Help sheet lists its keys.
TEST(VettingPanelTest, FitsTheDetailColumnAndItsKeysAreListed) {
    VettingWindow fixture;
    EXPECT_LE(fixture.window.vettingPanel()->minimumSizeHint().width(), 340);
    const QString sheet = fixture.window.shortcutsText();
    for (const QString& line : {QStringLiteral("Ctrl+Down\tNext recording"),
                                QStringLiteral("Ctrl+Up\tPrevious recording"),
                                QStringLiteral("Ctrl+Return\tAccept automatic result"),
                                QStringLiteral("Ctrl+S\tSave identification")})
        EXPECT_TRUE(sheet.contains(line)) << line.toStdString() << "\n" << sheet.toStdString();
}

}  // namespace
}  // namespace noctivox
