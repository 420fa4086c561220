/*
 * Draws one call of a recording into a PDF and prints a JSON line describing the result. The
 * arguments and the output path are checked first, then the recording is queried twice: for
 * parameter rows, which decide whether the call number and key exist, and for display calls, which
 * supply the contour. Both answers are read at the same index and handed to the drawing. A failed
 * check prints to the error stream and returns 1, so JSON appears only after the PDF has been
 * written.
 */
#include <fmt/format.h>

#include <QSizeF>
#include <QString>
#include <array>
#include <span>
#include <string>

#include "cli/CliArguments.h"
#include "cli/CliOutput.h"
#include "cli/Commands.h"
#include "batch/OutputFileCheck.h"
#include "cli/RecordingQuery.h"
#include "ui/PdfExport.h"
#include "ui/SingleCallDrawing.h"

namespace noctivox::cli {

int runDraw(CommandContext& context) {
    static constexpr std::array<OptionSpec, 3> kOptions{{
        {"--call", true},
        {"--key", true},
        {"--out", true},
    }};
    auto usage = [&] {
        fmt::print(context.err, "Usage: noctivox-cli draw FILE --call N [--key KEY] --out F.pdf\n");
        return 1;
    };
    std::string error;
    const auto parsed = parseArguments(context.args, kOptions, error);
    if (!parsed) {
        fmt::print(context.err, "noctivox-cli draw: {}\n", error);
        return 1;
    }
    if (parsed->positional.size() != 1 || !parsed->has("--call") || !parsed->has("--out")) {
        return usage();
    }
    const std::string& file = parsed->positional.front();
    const std::optional<std::int64_t> callNumber = parseInteger(*parsed->value("--call"));
    if (!callNumber || *callNumber < 1) {
        fmt::print(context.err,
                   "noctivox-cli draw: --call needs a call number from 1 on, got \"{}\"\n",
                   *parsed->value("--call"));
        return 1;
    }
    const std::string out = *parsed->value("--out");
    if (out.empty()) {
        return usage();
    }
    // Checked before the recording is queried, so an output path that is refused costs no call
    // search.
    if (const std::optional<std::string> problem = outputFileProblem(out)) {
        fmt::print(context.err, "noctivox-cli draw: {}: cannot replace ({})\n", out, *problem);
        return 1;
    }
    const std::optional<std::string> key = parsed->value("--key");

    // The same two answers the detail sheet pairs: parameter row i and display call i.
    RecordingQuery query(file, context.settings);
    const std::optional<std::vector<ParameterRow>> rows =
        query.node().parameterRows(context.settings, query.search());
    if (!rows || rows->empty()) {
        // No rows can mean a failed query or a recording without calls; a reported problem tells
        // the first from the second.
        if (const std::optional<std::string> problem = query.problem()) {
            fmt::print(context.err, "noctivox-cli draw: {}\n", *problem);
        } else {
            fmt::print(context.err, "noctivox-cli draw: {} has no calls\n", file);
        }
        return 1;
    }
    // Call numbers start at 1 and were checked above, so the subtraction cannot wrap: call 3 reads
    // index 2, and with only 2 rows it is refused here.
    const auto index = static_cast<std::size_t>(*callNumber - 1);
    if (index >= rows->size()) {
        fmt::print(context.err, "noctivox-cli draw: {} has {} call{}; there is no call {}\n", file,
                   rows->size(), rows->size() == 1 ? "" : "s", *callNumber);
        return 1;
    }
    const std::optional<std::vector<CallMeasurements>> calls =
        query.node().displayCalls(context.settings, query.search());
    // The two lists may differ in length, so an index valid for the rows is checked again before
    // it is used on the calls.
    if (!calls || index >= calls->size()) {
        fmt::print(context.err,
                   "noctivox-cli draw: {}: call {} has parameters but no contour to draw\n", file,
                   *callNumber);
        return 1;
    }
    const ParameterRow& row = (*rows)[index];
    // Keys differ from row to row, so this can be checked only once the call's own row is known.
    if (key && row.find(*key) == row.end()) {
        fmt::print(context.err, "noctivox-cli draw: the parameters of call {} have no key \"{}\"\n",
                   *callNumber, *key);
        return 1;
    }

    SingleCallDrawing drawing;
    drawing.setUp((*calls)[index], row);
    drawing.setSelectedKey(key);
    const QSizeF size(SingleCallDrawing::kSide, SingleCallDrawing::kSide);
    if (const std::optional<QString> failure =
            writeSingleCallPdf(drawing, size, QString::fromStdString(out))) {
        fmt::print(context.err, "noctivox-cli draw: {}\n", failure->toStdString());
        return 1;
    }

    JsonWriter json;
    json.beginObject();
    json.key("file").value(file);
    json.key("call").value(*callNumber);
    // The key field is written in either case, with null when no --key was given, so readers of
    // the JSON find the same fields each time.
    json.key("key");
    if (key) {
        json.value(*key);
    } else {
        json.null();
    }
    json.key("out").value(out);
    json.key("pixelPerMS").value(drawing.pixelPerMS());
    json.key("pixelPerHz").value(drawing.pixelPerHz());
    json.endObject();
    fmt::print(context.out, "{}\n", json.str());
    return 0;
}

}  // namespace noctivox::cli
