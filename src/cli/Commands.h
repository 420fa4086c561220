#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "settings/SettingsStore.h"

namespace noctivox::cli {

/// What a subcommand receives: its own arguments (global options already removed) and the
/// settings (the user's store or `--settings FILE`, with `--set` values laid over it).
/// Results go to `out`, messages to `err` (standard output and error in the tool).
struct CommandContext {
    std::vector<std::string> args;
    SettingsStore& settings;
    std::FILE* out;
    std::FILE* err;
};

/// A subcommand: name, one-line synopsis, help text and entry point (returns the exit status).
struct Command {
    std::string_view name;
    std::string_view synopsis;
    std::string_view summary;
    int (*run)(CommandContext&);
};

/// All subcommands, in the order the help lists them.
const std::vector<Command>& commands();


}  // namespace noctivox::cli
