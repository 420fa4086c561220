// The desktop application: `noctivox [FOLDER]` opens the window, on FOLDER when given.
#include <QApplication>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QIcon>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "audio/MemoryReserve.h"
#include "ui/NoctivoxCoreMLApp.h"

int main(int argc, char** argv) {
    // Before any thread starts (Qt's own among them): a failed allocation inside a library that
    // cannot survive one is then met by the reserve, and the recording at hand refused.
    noctivox::installMemoryReserve();
    noctivox::fitAllocatorToAddressSpaceLimit();
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Noctivox"));
    QApplication::setApplicationName(QStringLiteral("Noctivox"));
    QApplication::setApplicationVersion(QStringLiteral(NOCTIVOX_VERSION));
    // Lets the desktop match the window to its launcher entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("noctivox"));
    // Drawn by Qt's SVG image plugin; without it the window simply has no icon of its own.
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/noctivox.svg")));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QApplication::translate("main", "Identifies bats from ultrasonic recordings."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(
        QStringLiteral("folder"),
        QApplication::translate("main", "A folder of recordings to open (optional)."),
        QStringLiteral("[FOLDER]"));
    parser.process(app);

    std::optional<std::filesystem::path> folder;
    const QStringList positional = parser.positionalArguments();
    if (positional.size() > 1) {
        std::fprintf(stderr, "noctivox: give at most one folder\n");
        return 2;
    }
    if (!positional.isEmpty()) {
        const QFileInfo info(positional.front());
        if (!info.isDir()) {
            std::fprintf(stderr, "noctivox: %s is not a folder\n",
                         positional.front().toLocal8Bit().constData());
            return 2;
        }
        folder = std::filesystem::path(info.absoluteFilePath().toStdString());
    }

    noctivox::NoctivoxCoreMLApp noctivox;
    noctivox.open(folder);
    return QApplication::exec();
}
