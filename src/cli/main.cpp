#include <fmt/format.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QString>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "audio/MemoryReserve.h"
#include "cli/Commands.h"
#include "settings/Diagnostics.h"
#include "settings/MemorySettingsStore.h"
#include "settings/QSettingsStore.h"
#include "settings/SettingRanges.h"

namespace {

using noctivox::cli::Command;
using noctivox::cli::commands;

void printHelp(std::FILE* out) {
    fmt::print(out,
               "Usage: noctivox-cli [GLOBAL OPTIONS] COMMAND [ARGUMENTS]\n"
               "\n"
               "Finds and identifies bat echolocation calls in ultrasonic recordings.\n"
               "\n"
               "Commands:\n");
    for (const Command& command : commands()) {
        fmt::print(out, "  {:<44} {}\n", command.synopsis, command.summary);
    }
    fmt::print(out,
               "\n"
               "Global options (any command):\n"
               "  --set KEY=VALUE   use VALUE for the setting KEY (repeatable); true/false is a\n"
               "                    boolean, a whole number an integer, otherwise a number;\n"
               "                    numeric settings must lie in their ranges (README.md)\n"
               "  --settings FILE   read settings from this INI file instead of the user's store\n"
               "  --help            this text\n"
               "\n"
               "Results go to standard output. Diagnostic lines of the analysis (for example\n"
               "\"ERROR\" or a filter warning) go to standard error, so that the output stays\n"
               "parseable. The exit status is 0 on success and non-zero on failure.\n");
}

// The command being run, for the message about output that could not be written.
std::string_view gCommandName;

/// The exit status once standard output has been flushed: a result that did not reach its
/// reader is a failure, whatever the command itself made of its run. `reason` says why the
/// writing failed, when that is already known.
int finishStandardOutput(int status, std::string reason = {}) {
    if (std::fflush(stdout) != 0 && reason.empty())
        reason = std::strerror(errno);
    if (std::ferror(stdout) == 0 && reason.empty())
        return status;
    const std::string prefix = gCommandName.empty() ? std::string("noctivox-cli")
                                                    : fmt::format("noctivox-cli {}", gCommandName);
    // Not fmt::print, which would throw again should standard error be gone as well.
    std::fputs(fmt::format("{}: cannot write to standard output{}\n", prefix,
                           reason.empty() ? std::string() : " (" + reason + ")")
                   .c_str(),
               stderr);
    return status != 0 ? status : 1;
}

int run(int argc, char** argv) {
    noctivox::setDiagnosticSink([](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fputc('\n', stderr);
    });

    noctivox::MemorySettingsStore overrides;
    std::optional<std::string> settingsFile;
    std::vector<std::string> rest;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto takeValue = [&](std::string_view option) -> std::optional<std::string> {
            if (arg.size() > option.size() && arg.compare(0, option.size(), option) == 0 &&
                arg[option.size()] == '=') {
                return arg.substr(option.size() + 1);
            }
            if (arg == option) {
                if (i + 1 >= argc) {
                    fmt::print(stderr, "noctivox-cli: {} needs a value\n", option);
                    std::exit(1);
                }
                return std::string(argv[++i]);
            }
            return std::nullopt;
        };
        if (auto assignment = takeValue("--set")) {
            const auto eq = assignment->find('=');
            if (eq == std::string::npos || eq == 0) {
                fmt::print(stderr, "noctivox-cli: --set needs KEY=VALUE, got \"{}\"\n",
                           *assignment);
                return 1;
            }
            overrides.setValue(assignment->substr(0, eq),
                               noctivox::parseSettingValue(assignment->substr(eq + 1)));
        } else if (auto file = takeValue("--settings")) {
            settingsFile = *file;
        } else if (arg == "--help" || arg == "-h") {
            if (rest.empty()) {
                printHelp(stdout);
                return 0;
            }
            rest.push_back(arg);
        } else {
            rest.push_back(arg);
        }
    }

    if (rest.empty()) {
        printHelp(stderr);
        return 1;
    }
    const Command* command = nullptr;
    for (const Command& candidate : commands()) {
        if (candidate.name == rest.front()) command = &candidate;
    }
    if (command == nullptr) {
        fmt::print(stderr, "noctivox-cli: unknown command \"{}\" (see --help)\n", rest.front());
        return 1;
    }
    gCommandName = command->name;
    std::vector<std::string> args(rest.begin() + 1, rest.end());
    for (const std::string& arg : args) {
        if (arg == "--help" || arg == "-h") {
            fmt::print(stdout, "Usage: noctivox-cli {}\n{}\n", command->synopsis,
                       command->summary);
            return 0;
        }
    }

    // QSettings needs an application object for its default locations; drawing needs a
    // graphical one, which works without a display on the offscreen platform.
    std::unique_ptr<QCoreApplication> app;
    if (command->name == "draw" || command->name == "report") {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
        app = std::make_unique<QGuiApplication>(argc, argv);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    QCoreApplication::setOrganizationName(QStringLiteral("Noctivox"));
    QCoreApplication::setApplicationName(QStringLiteral("Noctivox"));

    if (settingsFile && !QFileInfo::exists(QString::fromStdString(*settingsFile))) {
        fmt::print(stderr, "noctivox-cli: settings file {} does not exist\n", *settingsFile);
        return 1;
    }
    std::unique_ptr<noctivox::QSettingsStore> base =
        settingsFile ? std::make_unique<noctivox::QSettingsStore>(QString::fromStdString(*settingsFile))
                     : std::make_unique<noctivox::QSettingsStore>();
    noctivox::LayeredSettingsStore settings(overrides, *base);
    // A value out of its range would make the work wrong or endless; nothing starts with one.
    const std::vector<noctivox::SettingProblem> problems = noctivox::settingProblems(settings);
    for (const noctivox::SettingProblem& problem : problems) {
        fmt::print(stderr, "noctivox-cli: {}\n", problem.message);
    }
    if (!problems.empty()) {
        return 1;
    }

    noctivox::cli::CommandContext context{std::move(args), settings, stdout, stderr};
    return command->run(context);
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts: a failed allocation inside a library that cannot survive one
    // is then met by the reserve, and the file at hand refused (see MemoryReserve.h).
    noctivox::installMemoryReserve();
    noctivox::fitAllocatorToAddressSpaceLimit();
    try {
        return finishStandardOutput(run(argc, argv));
    } catch (const std::system_error& error) {
        // The formatting library reports a failed write by throwing; the commands leave it to
        // this one place to say so.
        if (std::ferror(stdout) == 0)
            throw;
        return finishStandardOutput(1, error.code().message());
    } catch (const std::bad_alloc&) {
        // Memory ran out where no file is refused for it (a single-file command): the process
        // ends with a word instead of in std::terminate. Nothing here allocates.
        std::fflush(stdout);
        std::fputs("noctivox-cli", stderr);
        if (!gCommandName.empty()) {
            std::fputc(' ', stderr);
            std::fwrite(gCommandName.data(), 1, gCommandName.size(), stderr);
        }
        std::fputs(": not enough memory\n", stderr);
        return 1;
    }
}
