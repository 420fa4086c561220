// The call file reader on arbitrary bytes (XML and binary property lists), followed by what the
// catalogue does with the calls it gives: the short-mode parameters for the display and the
// complete-mode parameters for the identification rows.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "catalogue/CallFile.h"
#include "measurements/CallCSVExporter.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    noctivox::fuzz::silenceDiagnostics();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace noctivox;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::optional<std::vector<CallMeasurements>> calls = parseCallFile(bytes, "x.fdCalls");
    if (!calls)
        return 0;
    std::vector<CallMeasurements> display = *calls;
    CallCSVExporter().deriveParameters(display, /*shortMode=*/true);
    CallCSVExporter().deriveParameters(*calls, /*shortMode=*/false);
    return 0;
}
