#pragma once
// Runs one of the tool's commands inside the test process, with an empty settings store, and
// returns its exit status and everything it wrote.

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "cli/Commands.h"
#include "settings/MemorySettingsStore.h"

namespace noctivox::cli::testing {

struct Outcome {
    int status = 0;
    std::string out;
    std::string err;
};

/// Everything written to `file`; closes it.
inline std::string drain(std::FILE* file) {
    std::rewind(file);
    std::string text;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    std::fclose(file);
    return text;
}

inline Outcome runInProcess(int (*command)(CommandContext&), std::vector<std::string> args) {
    MemorySettingsStore settings;
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    CommandContext context{std::move(args), settings, out, err};
    Outcome outcome;
    outcome.status = command(context);
    outcome.out = drain(out);
    outcome.err = drain(err);
    return outcome;
}

}  // namespace noctivox::cli::testing
