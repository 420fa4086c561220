#pragma once

#include <functional>
#include <string_view>

namespace noctivox {

/// Writes one diagnostic line (without its line feed) to the diagnostic sink: standard output
/// unless a front end installed another sink. Thread-safe.
void diagnosticLine(std::string_view line);

/// Replaces the diagnostic sink; an empty function restores standard output. The command-line
/// tool sends diagnostics to standard error so that its standard output stays parseable.
void setDiagnosticSink(std::function<void(std::string_view)> sink);

}  // namespace noctivox
