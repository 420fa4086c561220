/*
 * Checks the export of a surveyed folder's results from the window's dialog, with the command line
 * program's output as the yardstick. Each test builds a small survey on disk, opens it in a real
 * window with scripted dialogs and starts the export, which goes on after the call that started it
 * returns. Most then wait for the dialog's outcome before they compare the output folder, since
 * the outcome has no value until the run ends. The remaining checks are that a run cancelled,
 * refused or cut short by closing the window leaves the earlier files unchanged.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "RecordingFixtures.h"
#include "TestModels.h"
#include "UiTestSupport.h"
#include "settings/MemorySettingsStore.h"
#include "tests/callfinder/TestSignals.h"
#include "ui/ContentView.h"
#include "ui/ResultsExportDialog.h"

namespace noctivox {
namespace {

namespace fs = std::filesystem;
using noctivox::testing::TemporaryFolder;

// Serves three ends: the files compared with the command line's, the old files put in place before
// a run, and, by its size of 4, the number of entries an output folder may hold.
constexpr const char* kResultFiles[] = {"calls.csv", "recordings.csv", "parameters.tsv",
                                        "results.sha256"};

// A file that is missing or can't be opened reads as an empty string, so callers that compare two
// files must also check that one of them has content.
std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The stream is a temporary that dies at the end of the statement, so the text is flushed and the
// file closed before a caller starts a process or an export that reads it. An existing file is
// truncated; a missing folder isn't created.
void write(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

/// Recordings of every kind a survey holds: two with a call file and a parameter file, one
/// whose calls the call finder finds, one that is no recording at all, and the user's vetting
/// of two of them.
fs::path writeSurvey(const fs::path& root) {
    const fs::path survey = root / "survey";
    test::writeThreeCallRecording(survey / "night1", "a");
    test::writeThreeCallRecording(survey / "night2", "b");
    const double rate = 500000.0;
    test::writeRaw(survey / "night2" / "found.raw",
                   test::renderCalls(rate, 400.0, test::callTrain(4, 40.0, 80.0, 5.0, 80.0, 40.0),
                                     0.001));
    // The one unreadable recording: with a, b and found.raw it makes the 4 recordings and 1
    // failure the tests count.
    write(survey / "night2" / "broken.wav", "RIFF and nothing that follows it");
    // One row leaves the call column empty and the other gives call 2. The note holds a comma, so
    // it has to be quoted to stay one field.
    write(survey / "noctivox-vetting.csv",
          "file,call,manualId,unsure,note,time\n"
          "night2/found.raw,,Pipistrellus pipistrellus,1,\"two bats, one far\",2027-01-03T01:00:00Z\n"
          "night2/found.raw,2,pipistrellus,0,,2027-01-03T01:00:05Z\n");
    return survey;
}

struct ExportFixture {
    ExportFixture() : window(settings, dialogs, test::testModelsDirectory()) {}

    /// Opens `survey` and exports it into `out`; the dialog, its run started.
    ResultsExportDialog* exportInto(const fs::path& survey, const fs::path& out) {
        window.openFolder(survey);
        dialogs.folderAnswers.push_back(out);
        // Points the fake's request count at the answer just added: after the first push the size
        // is 1 and the count 0. The folder must already be open, because the export action is
        // disabled without one.
        dialogs.folderRequests = static_cast<int>(dialogs.folderAnswers.size()) - 1;
        return window.exportResults();
    }

    // Gives the run up to 60 seconds. Assert the result before dereferencing the outcome, which is
    // empty until the run has ended.
    static bool waitFor(ResultsExportDialog* dialog) {
        return test::waitUntil([dialog] { return dialog->outcome().has_value(); }, 60000);
    }

    // The order of these members matters: the window is built from the settings and the dialogs,
    // and as the last member it is destroyed first, while both still exist.
    MemorySettingsStore settings;
    test::FakeDialogs dialogs;
    ContentView window;
};

/// `noctivox-cli analyze` of `survey` into `out` with the window's defaults (no settings, Mid).
int analyze(const fs::path& survey, const fs::path& out, const fs::path& settingsFile) {
    QProcess process;
    // An explicit settings file keeps the settings of whoever runs the tests out of the
    // comparison, and the models folder is the one the window gets.
    process.start(QStringLiteral(NOCTIVOX_CLI_PATH),
                  {QStringLiteral("--settings"), QString::fromStdString(settingsFile.string()),
                   QStringLiteral("analyze"), QString::fromStdString(survey.string()),
                   QStringLiteral("--out"), QString::fromStdString(out.string()),
                   QStringLiteral("--models"),
                   QString::fromStdString(test::testModelsDirectory().string()),
                   QStringLiteral("--sensitivity"), QStringLiteral("1"), QStringLiteral("--quiet")});
    process.waitForFinished(120000);
    return process.exitCode();
}

TEST(ResultsExport, WritesWhatAnalyzeWritesByteForByte) {
    TemporaryFolder root;
    const fs::path survey = writeSurvey(root.path());
    write(root.path() / "empty.ini", "");
    ASSERT_EQ(analyze(survey, root.path() / "cli", root.path() / "empty.ini"), 2)
        << "the broken recording makes analyze end with 2";

    ExportFixture fixture;
    EXPECT_FALSE(fixture.window.exportResultsAction()->isEnabled());
    ResultsExportDialog* dialog = fixture.exportInto(survey, root.path() / "window");
    EXPECT_TRUE(fixture.window.exportResultsAction()->isEnabled());
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    // This must be checked before waiting, as the same button reads Close once the run has ended.
    EXPECT_EQ(dialog->button()->text(), QStringLiteral("Cancel"));
    ASSERT_TRUE(ExportFixture::waitFor(dialog));
    ASSERT_TRUE(dialog->outcome()->written) << dialog->outcome()->error;
    EXPECT_EQ(dialog->outcome()->recordings, 4u);
    EXPECT_EQ(dialog->outcome()->failed, 1u);
    // The two recordings with call files bring 3 calls each, 6 in all, so a seventh can only come
    // from found.raw.
    EXPECT_GT(dialog->outcome()->calls, 6u) << "the call finder found calls in found.raw";
    EXPECT_NE(contents(root.path() / "cli" / "recordings.csv").find("Pipistrellus pipistrellus"),
              std::string::npos)
        << "the vetting rows reach the tables";
    for (const char* name : kResultFiles) {
        const std::string cli = contents(root.path() / "cli" / name);
        // Without this, a file missing on both sides would read as two equal empty strings and
        // pass.
        EXPECT_FALSE(cli.empty()) << name;
        EXPECT_EQ(contents(root.path() / "window" / name), cli) << name;
    }
    // What a person reads when it is done.
    EXPECT_EQ(dialog->progressBar()->value(), dialog->progressBar()->maximum());
    EXPECT_TRUE(dialog->statusLabel()->text().startsWith(QStringLiteral("Results of 4 recordings")))
        << dialog->statusLabel()->text().toStdString();
    EXPECT_TRUE(dialog->statusLabel()->text().contains(QStringLiteral("1 recording could not be read")))
        << dialog->statusLabel()->text().toStdString();
    EXPECT_EQ(dialog->button()->text(), QStringLiteral("Close"));
    // Only the results stay behind: no lock, no temporary file.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root.path() / "window"))
        ++entries;
    EXPECT_EQ(entries, std::size(kResultFiles));

    // A cancelled chooser for a new folder leaves nothing to export.
    fixture.dialogs.folderAnswers.push_back(std::nullopt);
    fixture.window.chooseFolder();
    EXPECT_FALSE(fixture.window.exportResultsAction()->isEnabled());
}

// What single recordings say during an export is shown in the dialog, under a count that opens
// the list, and not written to standard output; a recording that could not be read is listed
// with the reason in words rather than the loader's code.
TEST(ResultsExport, TheRecordingsNotesAreShownInTheDialog) {
    TemporaryFolder root;
    const fs::path survey = writeSurvey(root.path());
    // A second unreadable recording beside broken.wav, hence 2 failures and 2 notes below.
    write(survey / "night1" / "empty.wav", "");
    ExportFixture fixture;
    fixture.window.show();
    ::testing::internal::CaptureStdout();
    ResultsExportDialog* dialog = fixture.exportInto(survey, root.path() / "window");
    ASSERT_NE(dialog, nullptr);
    // Kept in a variable and asserted only after standard output is released, so that the message
    // of a timeout isn't swallowed by the capture.
    const bool finished = ExportFixture::waitFor(dialog);
    QApplication::processEvents();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(finished);
    ASSERT_TRUE(dialog->outcome()->written) << dialog->outcome()->error;
    EXPECT_EQ(dialog->outcome()->failed, 2u);
    EXPECT_EQ(printed.find("Error finding calls"), std::string::npos) << printed;

    QListWidget* notes = dialog->notesList();
    QStringList rows;
    for (int i = 0; i < notes->count(); ++i) rows << notes->item(i)->text();
    ASSERT_EQ(rows.size(), 2) << rows.join(QLatin1Char('\n')).toStdString();
    // Sorted so that the test doesn't depend on the order in which the notes arrive.
    rows.sort();
    EXPECT_TRUE(rows[0].startsWith(QStringLiteral("night1/empty.wav: "))) << rows[0].toStdString();
    EXPECT_TRUE(rows[1].startsWith(QStringLiteral("night2/broken.wav: "))) << rows[1].toStdString();
    for (const QString& row : rows) {
        EXPECT_FALSE(row.contains(QStringLiteral("Error finding calls"))) << row.toStdString();
        // The name with its colon and space takes 18 or 19 characters, so more than 30 leaves at
        // least 12 for the reason.
        EXPECT_GT(row.size(), 30) << "a reason follows the name: " << row.toStdString();
    }
    EXPECT_TRUE(dialog->notesButton()->isVisible());
    EXPECT_EQ(dialog->notesButton()->text(), QStringLiteral("2 notes from single recordings"));
    EXPECT_FALSE(notes->isVisible());
    dialog->notesButton()->click();
    EXPECT_TRUE(notes->isVisible());
}

// A cancelled run, and one refused at the end, leave the earlier results as they were and no
// file of their own.
TEST(ResultsExport, CancelledOrRefusedReplacesNothing) {
    TemporaryFolder root;
    const fs::path survey = writeSurvey(root.path());
    // Each case changes a folder already filled with old results. The reason is null for the
    // cancelled case, whose branch below never reads it.
    const struct {
        const char* name;
        void (*prepare)(const fs::path& out);
        bool cancel;
        const char* reason;
    } cases[] = {
        {"cancelled", [](const fs::path&) {}, true, nullptr},
        {"calls.csv a symbolic link",
         [](const fs::path& out) {
             // The target lies outside the output folder, so a write through the link would escape
             // the folder comparison; it is checked separately at the end of the loop.
             write(out.parent_path() / "elsewhere.csv", "not to be touched\n");
             // The name has to be free first, since creating a link over an existing file fails.
             fs::remove(out / "calls.csv");
             fs::create_symlink(out.parent_path() / "elsewhere.csv", out / "calls.csv");
         },
         false, "it is a symbolic link"},
        {"recordings.csv a named pipe",
         [](const fs::path& out) {
             fs::remove(out / "recordings.csv");
             ASSERT_EQ(::mkfifo((out / "recordings.csv").c_str(), 0600), 0);
         },
         false, "it is not a file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The loop variable is a reference into the array, so the subtraction yields the index:
        // out-0, out-1 and out-2, a fresh folder for each case.
        const fs::path out = root.path() / (std::string("out-") + std::to_string(&c - cases));
        fs::create_directories(out);
        for (const char* name : kResultFiles) write(out / name, std::string("old ") + name + "\n");
        c.prepare(out);
        std::vector<std::pair<fs::path, std::string>> before;
        for (const auto& entry : fs::directory_iterator(out)) {
            // The status is taken without following links, so the link and the pipe are recorded
            // with empty text. Opening the pipe to read it would block, as nothing writes to it.
            before.emplace_back(entry.path(), fs::is_regular_file(entry.symlink_status())
                                                  ? contents(entry.path())
                                                  : std::string());
        }

        ExportFixture fixture;
        ResultsExportDialog* dialog = fixture.exportInto(survey, out);
        ASSERT_NE(dialog, nullptr);
        if (c.cancel)
            dialog->button()->click();
        ASSERT_TRUE(ExportFixture::waitFor(dialog));
        const FolderResultsOutcome& outcome = *dialog->outcome();
        EXPECT_FALSE(outcome.written);
        if (c.cancel) {
            EXPECT_TRUE(outcome.cancelled);
            EXPECT_TRUE(dialog->statusLabel()->text().startsWith(QStringLiteral("Cancelled")))
                << dialog->statusLabel()->text().toStdString();
        } else {
            EXPECT_NE(outcome.error.find(c.reason), std::string::npos) << outcome.error;
            EXPECT_TRUE(
                dialog->statusLabel()->text().startsWith(QStringLiteral("Nothing was written")))
                << dialog->statusLabel()->text().toStdString();
        }
        std::size_t entries = 0;
        for (const auto& entry : fs::directory_iterator(out)) {
            ++entries;
            const auto found = std::find_if(before.begin(), before.end(),
                                            [&](const auto& b) { return b.first == entry.path(); });
            // Stops before the iterator is dereferenced below. Together with the equal count after
            // the loop it shows that no entry was added and none lost.
            ASSERT_NE(found, before.end()) << "left behind: " << entry.path();
            // A link or pipe replaced by a regular file is caught here too: its new content is
            // compared with the empty text recorded before.
            if (fs::is_regular_file(entry.symlink_status())) {
                EXPECT_EQ(contents(entry.path()), found->second) << entry.path();
            }
        }
        EXPECT_EQ(entries, before.size());
        // The file exists from the second case on, because the cases share one root folder.
        if (fs::exists(root.path() / "elsewhere.csv")) {
            EXPECT_EQ(contents(root.path() / "elsewhere.csv"), "not to be touched\n");
        }
    }
}

// The window closed while its export runs: the run is called off and ends before the settings
// it reads go, and the earlier results stay as they were.
TEST(ResultsExport, AWindowClosedWhileExportingReplacesNothing) {
    TemporaryFolder root;
    const fs::path survey = writeSurvey(root.path());
    const fs::path out = root.path() / "out";
    fs::create_directories(out);
    for (const char* name : kResultFiles) write(out / name, std::string("old ") + name + "\n");
    {
        // The fixture is destroyed at the end of this block without any wait for the outcome, so
        // the window goes while the export may still be running. The folder is read only after
        // that.
        ExportFixture fixture;
        ASSERT_NE(fixture.exportInto(survey, out), nullptr);
    }
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(out)) {
        ++entries;
        // The expected text is built from the entry's own name, so a stray temporary file fails
        // here, and a lost result fails the count below.
        EXPECT_EQ(contents(entry.path()), "old " + entry.path().filename().string() + "\n");
    }
    EXPECT_EQ(entries, std::size(kResultFiles));
}

}  // namespace
}  // namespace noctivox
