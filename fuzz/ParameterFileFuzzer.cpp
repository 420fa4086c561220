// The parameter file reader on arbitrary bytes: encoding detection, then the tab-separated
// parser, then writing the rows back as the params command does.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "catalogue/ParameterFile.h"
#include "catalogue/TextDecoding.h"
#include "cli/CliOutput.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    noctivox::fuzz::silenceDiagnostics();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace noctivox;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::optional<DecodedText> decoded = decodeText(bytes);
    if (!decoded)
        return 0;
    // Refused input is a normal result, but decoded text must be valid UTF-8. Aborting makes the
    // fuzzer record the input as a crash.
    if (!isValidUtf8(decoded->utf8)) {
        std::fprintf(stderr, "ParameterFileFuzzer: decodeText gave invalid UTF-8\n");
        std::abort();
    }
    std::string error;
    const std::optional<ParameterFileContents> contents =
        parseParameterText(std::move(decoded->utf8), &error);
    if (!contents)
        return 0;
    // Rows are keyed by column name, so a row cannot hold more keys than the header has columns.
    // Fewer are accepted.
    for (const ParameterRow& row : contents->rows) {
        if (row.size() > contents->header.size()) {
            std::fprintf(stderr, "ParameterFileFuzzer: a row with more keys than the header\n");
            std::abort();
        }
    }
    // The parsed header is passed on to the choice of columns. The text itself is not compared
    // with anything; this step looks for crashes while formatting whatever values the parser
    // accepted.
    const std::string text = formatParameterFile(
        contents->rows, parameterFileColumns(contents->rows, contents->header), &cli::formatFloat);
    (void)text;
    return 0;
}
