/*
 * Runs the command line program as a separate process and checks its draw command by exit code,
 * output text and the PDF it leaves. SetUp() writes a three-call recording and an empty settings
 * file into a fresh temporary folder; draw() puts both in front of a test's own arguments and
 * hands them to runCli(). Good requests must give a one-page drawing, bad ones a non-zero exit
 * code, a telling message and no file.
 */
#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>

#include "RecordingFixtures.h"
#include "UiTestSupport.h"

namespace noctivox {
namespace {

// The exit code starts at -1, so a result that was not filled in does not pass for success.
struct CliRun {
    int exitCode = -1;
    QString out;
    QString err;
};

CliRun runCli(const QStringList& arguments) {
    QProcess process;
    // No user settings: an empty settings file of the test's own.
    process.start(QStringLiteral(NOCTIVOX_CLI_PATH), arguments);
    // Blocks for at most 60 seconds; output is read afterwards, when the process has written it.
    process.waitForFinished(60000);
    // An exit code has a meaning only after a normal exit, so a crash is reported as -1 instead.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

class DrawCommandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp() keeps the test body from running without a folder.
        ASSERT_TRUE(dir_.isValid());
        recording_ = QString::fromStdString(
            test::writeThreeCallRecording(dir_.path().toStdString(), "night").string());
        settings_ = dir_.filePath(QStringLiteral("settings.ini"));
        // Opening for writing creates the file, and the temporary QFile closes it at the end of
        // the statement.
        QFile(settings_).open(QIODevice::WriteOnly);
    }

    // The settings option goes before the command name and the recording after it: draw({"--call",
    // "1"}) runs "--settings settings.ini draw night.raw --call 1", with full paths.
    CliRun draw(QStringList arguments) {
        return runCli(QStringList{QStringLiteral("--settings"), settings_, QStringLiteral("draw"),
                                  recording_} +
                      arguments);
    }

    QTemporaryDir dir_;
    QString recording_;
    QString settings_;
};

TEST_F(DrawCommandTest, WritesTheDetailSheetsDrawingAsOnePage) {
    const QString out = dir_.filePath(QStringLiteral("call3-Fmed.pdf"));
    const CliRun run = draw({"--call", "3", "--key", "Fmed", "--out", out});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const std::optional<test::PdfFacts> facts = test::inspectPdf(out);
    // The facts are optional, so they are checked before the fields are read.
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->pages, 1);
    EXPECT_DOUBLE_EQ(facts->width, 300.0);
    EXPECT_DOUBLE_EQ(facts->height, 300.0);
    // The match is on exact text: the call is printed as a bare number and the key in quotes.
    EXPECT_TRUE(run.out.contains(QStringLiteral("\"call\": 3"))) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains(QStringLiteral("\"key\": \"Fmed\""))) << run.out.toStdString();

    // Without a key: the contour alone.
    const QString plain = dir_.filePath(QStringLiteral("call1.pdf"));
    const CliRun second = draw({"--call", "1", "--out", plain});
    ASSERT_EQ(second.exitCode, 0) << second.err.toStdString();
    EXPECT_EQ(test::inspectPdf(plain)->pages, 1);
}

TEST_F(DrawCommandTest, BadRequestsFailWithAMessageAndNoFile) {
    const QString out = dir_.filePath(QStringLiteral("never.pdf"));
    struct Case {
        QStringList arguments;
        QString message;
    };
    // The recording has calls 1 to 3, so 4 lies just past the end and 0 just before the start. The
    // expected texts are fragments: 4 is reported as a missing call, while 0 and "two" are
    // reported against the option.
    const Case cases[] = {
        {{"--call", "4", "--out", out}, "there is no call 4"},
        {{"--call", "0", "--out", out}, "--call"},
        {{"--call", "two", "--out", out}, "--call"},
        {{"--call", "1", "--key", "Nope", "--out", out}, "no key \"Nope\""},
        {{"--call", "1"}, "Usage"},
        {{"--call", "1", "--out", dir_.filePath(QStringLiteral("no/such/folder/x.pdf"))}, "x.pdf"},
    };
    for (const Case& c : cases) {
        const CliRun run = draw(c.arguments);
        EXPECT_NE(run.exitCode, 0) << c.arguments.join(' ').toStdString();
        EXPECT_TRUE(run.err.contains(c.message))
            << c.arguments.join(' ').toStdString() << ": " << run.err.toStdString();
        EXPECT_FALSE(QFile::exists(out));
    }
    // This goes through runCli() because draw() would put in the existing recording.
    const CliRun missing = runCli(
        {"--settings", settings_, "draw", dir_.filePath("gone.raw"), "--call", "1", "--out", out});
    EXPECT_NE(missing.exitCode, 0);
    EXPECT_TRUE(missing.err.contains(QStringLiteral("gone.raw"))) << missing.err.toStdString();
}

}  // namespace
}  // namespace noctivox
