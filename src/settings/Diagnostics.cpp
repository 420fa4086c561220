/*
 * Hands each line to the installed sink or, when that is empty, to standard output, with one mutex
 * guarding both.
 */
#include "settings/Diagnostics.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace noctivox {

namespace {

std::mutex& sinkMutex() {
    static std::mutex mutex;
    return mutex;
}

std::function<void(std::string_view)>& sinkFunction() {
    static std::function<void(std::string_view)> sink;
    return sink;
}

}  // namespace

void diagnosticLine(std::string_view line) {
    // Held while the sink runs, so the sink must not call back here: std::mutex is not recursive.
    std::lock_guard lock(sinkMutex());
    if (sinkFunction()) {
        sinkFunction()(line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void setDiagnosticSink(std::function<void(std::string_view)> sink) {
    std::lock_guard lock(sinkMutex());
    sinkFunction() = std::move(sink);
}

}  // namespace noctivox
