/*
 * Writes the message and then the explanation as diagnostic lines, through one instance created on
 * first use.
 */
#include "audio/FilterAlert.h"

#include "settings/Diagnostics.h"

namespace noctivox {

void DiagnosticFilterAlert::show(std::string_view message, std::string_view informative) {
    diagnosticLine(message);
    diagnosticLine(informative);
}

FilterAlert& diagnosticFilterAlert() {
    static DiagnosticFilterAlert alert;
    return alert;
}

}  // namespace noctivox
