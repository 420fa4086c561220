/*
 * Runs the command-line program's `draw` command as a separate process and checks its exit code,
 * its two output streams and the files it leaves behind. The fixture gives each test a temporary
 * folder with a recording and an empty settings file, and its `draw` helper puts both in front of
 * the test's own arguments before handing over to `runCli`. Besides successful drawings, the tests
 * cover rejected arguments, output paths that must not be overwritten, and a write that fails
 * partway.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <functional>

#include "RecordingFixtures.h"
#include "UiTestSupport.h"

namespace noctivox {
namespace {

// Starts at -1, a value that matches neither the 0 nor the 1 the tests expect from a run that
// ended by itself.
struct CliRun {
    int exitCode = -1;
    QString out;
    QString err;
};

/// `prepareChild` runs in the child between fork and exec (async-signal-safe calls only).
CliRun runCli(const QStringList& arguments, const std::function<void()>& prepareChild = {}) {
    QProcess process;
    if (prepareChild)
        process.setChildProcessModifier(prepareChild);
    // No user settings: an empty settings file of the test's own.
    process.start(QStringLiteral(NOCTIVOX_CLI_PATH), arguments);
    // Blocks for at most 60000 ms, that is one minute. Both streams are read after this, so they
    // hold the run's collected output.
    process.waitForFinished(60000);
    // An exit code has meaning only after a normal exit, so a child killed by a signal is reported
    // as -1.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

class DrawCommandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test works with paths
        // in a folder that was not created.
        ASSERT_TRUE(dir_.isValid());
        recording_ = QString::fromStdString(
            test::writeThreeCallRecording(dir_.path().toStdString(), "night").string());
        settings_ = dir_.filePath(QStringLiteral("settings.ini"));
        QFile(settings_).open(QIODevice::WriteOnly);
    }

    // `--settings` and its file go before the `draw` subcommand, and the recording comes right
    // after it. A call with `--call 1` therefore runs as `--settings <ini> draw <recording> --call
    // 1`.
    CliRun draw(QStringList arguments, const std::function<void()>& prepareChild = {}) {
        return runCli(QStringList{QStringLiteral("--settings"), settings_, QStringLiteral("draw"),
                                  recording_} +
                          arguments,
                      prepareChild);
    }

    // Owns the folder holding the recording, the settings and the drawings, and removes it when
    // the fixture is destroyed.
    QTemporaryDir dir_;
    QString recording_;
    QString settings_;
};

TEST_F(DrawCommandTest, WritesTheDetailSheetsDrawingAsOnePage) {
    const QString out = dir_.filePath(QStringLiteral("call3-Fmed.pdf"));
    const CliRun run = draw({"--call", "3", "--key", "Fmed", "--out", out});
    // Fatal, because the checks below need a finished PDF. The program's own error text is
    // attached to the failure.
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const std::optional<test::PdfFacts> facts = test::inspectPdf(out);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->pages, 1);
    EXPECT_DOUBLE_EQ(facts->width, 300.0);
    EXPECT_DOUBLE_EQ(facts->height, 300.0);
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
    // Call numbers start at 1 and the recording ends at 3, so 4 and 0 are the nearest values
    // outside the range. 4 must be reported as a missing call, while 0 and `two` must be answered
    // with a message naming the option.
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
        // All cases share this path, except the one without `--out` and the one with a missing
        // folder, so a file left by one case would also fail the cases after it.
        EXPECT_FALSE(QFile::exists(out));
    }
    const CliRun missing = runCli(
        {"--settings", settings_, "draw", dir_.filePath("gone.raw"), "--call", "1", "--out", out});
    EXPECT_NE(missing.exitCode, 0);
    EXPECT_TRUE(missing.err.contains(QStringLiteral("gone.raw"))) << missing.err.toStdString();
}

// A file that cannot be opened yields an empty array, which fails the comparisons here because
// each expects some text.
QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Only a new name or a regular file is written: a named pipe (standing for any device node)
// stays what it is, and a link neither has its target overwritten nor is itself replaced.
TEST_F(DrawCommandTest, RefusesToWriteOverAnythingButARegularFile) {
    const QString pipe = dir_.filePath(QStringLiteral("pipe.pdf"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0644), 0);
    const QString target = dir_.filePath(QStringLiteral("target.pdf"));
    {
        // The inner scope closes the file, which flushes its text to disk before the child process
        // sees it.
        QFile file(target);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("mine\n");
    }
    const QString link = dir_.filePath(QStringLiteral("link.pdf"));
    ASSERT_TRUE(QFile::link(target, link));

    for (const QString& out : {pipe, link}) {
        const CliRun run = draw({"--call", "1", "--out", out});
        EXPECT_EQ(run.exitCode, 1) << out.toStdString();
        EXPECT_TRUE(run.err.contains(QStringLiteral("cannot replace"))) << run.err.toStdString();
        EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
    }
    // `stat` reads the file type without opening the pipe; opening a pipe for reading would wait
    // for a writer.
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(pipe).constData(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    // Read through the target's own path, so this catches a write that followed the link, while
    // the check above catches a replaced link.
    EXPECT_EQ(contents(target), QByteArray("mine\n"));

    // An old drawing is a regular file and is replaced.
    const CliRun again = draw({"--call", "2", "--out", target});
    EXPECT_EQ(again.exitCode, 0) << again.err.toStdString();
    EXPECT_TRUE(contents(target).startsWith("%PDF"));
}

// A disk that fills up while the drawing is written (a file size limit here): the run fails and
// neither a cut-off PDF nor anything in place of the old one is left.
TEST_F(DrawCommandTest, ADrawingThatDoesNotFitOnTheDiskIsAFailure) {
    const QString fresh = dir_.filePath(QStringLiteral("fresh.pdf"));
    const QString old = dir_.filePath(QStringLiteral("old.pdf"));
    {
        QFile file(old);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("an earlier drawing\n");
    }
    // Runs in the child before exec; ignored signals and resource limits both survive exec, so
    // they apply to the program and not to the test process. Without SIG_IGN, going over the limit
    // would kill the child by SIGXFSZ and `runCli` would give -1. With it, the write fails with an
    // error the program can report, and the exit code can be 1.
    const auto smallFiles = [] {
        ::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limit in bytes: no file the child writes can grow beyond 1000.
        const rlimit limit{1000, 1000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    };
    for (const QString& out : {fresh, old}) {
        const CliRun run = draw({"--call", "1", "--out", out}, smallFiles);
        EXPECT_EQ(run.exitCode, 1) << out.toStdString() << ": " << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QFileInfo(out).fileName())) << run.err.toStdString();
        EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
    }
    EXPECT_FALSE(QFile::exists(fresh));
    EXPECT_EQ(contents(old), QByteArray("an earlier drawing\n"));
    // Only `old.pdf` may remain. Hidden files are listed and the filter matches `.pdf` anywhere in
    // a name, so a leftover partial file such as `fresh.pdf.abc` would raise the count to 2.
    EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden).filter(".pdf").size(), 1);
}

}  // namespace
}  // namespace noctivox
