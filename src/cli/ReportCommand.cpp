/*
 * Turns the recordings.csv of a results folder into passes.csv, one chart PDF per folder and one
 * chart PNG per night, then prints a JSON summary. The table is read into memory once, and the
 * same text goes to the manifest check and to nightReport, so the bytes that were checked are the
 * bytes that are reported. Arguments, input, output folder and output names are all dealt with
 * before the first output file is written. From then on the files are written one after another,
 * and a failure ends the command with the earlier ones left in place.
 */
#include <fmt/format.h>

#include <QByteArray>
#include <QSaveFile>
#include <QString>
#include <array>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "catalogue/FileReading.h"
#include "batch/Sha256.h"
#include "cli/CliArguments.h"
#include "cli/CliOutput.h"
#include "cli/Commands.h"
#include "batch/OutputFileCheck.h"
#include "identification/NightReport.h"
#include "ui/NightChart.h"

namespace noctivox::cli {

namespace {

namespace fs = std::filesystem;

// A folder's part of the chart files' names: what is safe in a file name on every system; the
// scanned folder itself is "survey".
std::string fileNamePart(const std::string& folder) {
    if (folder == ".")
        return "survey";
    std::string part;
    // The test goes byte by byte, so a UTF-8 letter outside ASCII becomes one underscore per byte:
    // "Süd/1" gives "S__d_1". A tilde becomes an underscore too, which runReport relies on when it
    // adds "~2" to a name.
    for (const char c : folder) {
        const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.';
        part += safe ? c : '_';
    }
    return part;
}

// Whether recordings.csv is the one the manifest vouches for: nothing when it is (or when there
// is no manifest, which `warning` then tells), else the reason.
std::optional<std::string> manifestProblem(const fs::path& results, const std::string& table,
                                           std::string& warning) {
    std::string error;
    const std::optional<std::string> manifest = readFileBytes(results / "results.sha256", &error);
    // A manifest that cannot be read does not stop the report: the caller prints the warning and
    // goes on. Only a manifest that is there and disagrees counts as a problem.
    if (!manifest) {
        warning = "no results.sha256 beside recordings.csv: the table may be from a run that "
                  "did not finish";
        return std::nullopt;
    }
    Sha256 digest;
    digest.add(table);
    const std::string hash = digest.hexDigest();
    // The whole line is searched for, hash, two spaces, name and line feed, so the lines for other
    // files in the manifest play no part. A last line without its line feed would not match.
    if (manifest->find(hash + "  recordings.csv\n") == std::string::npos)
        return std::string("recordings.csv does not match results.sha256 (another analysis "
                           "may be writing into the folder, or the table was changed)");
    return std::nullopt;
}

// Writes the text through QSaveFile, which fills a temporary file and puts it in place of `path`
// only on commit(). Every return before that leaves an existing file as it was. Gives nothing on
// success, else the reason.
std::optional<std::string> writeText(const fs::path& path, const std::string& text) {
    QSaveFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString().toStdString();
    if (file.write(text.data(), static_cast<qint64>(text.size())) !=
            static_cast<qint64>(text.size()) ||
        !file.flush()) {
        // The reason is copied first because cancelWriting() sets an error of its own and would
        // replace it.
        const std::string reason = file.errorString().toStdString();
        file.cancelWriting();
        return reason;
    }
    if (!file.commit())
        return file.errorString().toStdString();
    return std::nullopt;
}

}  // namespace

// Returns 0 when every file was written and 1 for any failure. Messages go to context.err, so
// context.out receives the JSON or nothing.
int runReport(CommandContext& context) {
    static constexpr std::array<OptionSpec, 2> kOptions{{
        {"--out", true},
        {"--generation", true},
    }};
    const auto usage = [&] {
        fmt::print(context.err,
                   "Usage: noctivox-cli report RESULTS_DIR --out DIR [--generation classic|2024]\n");
        return 1;
    };
    std::string error;
    const auto parsed = parseArguments(context.args, kOptions, error);
    if (!parsed) {
        fmt::print(context.err, "noctivox-cli report: {}\n", error);
        return 1;
    }
    // The order of the tests matters: has("--out") must hold before the value is dereferenced.
    if (parsed->positional.size() != 1 || !parsed->has("--out") ||
        parsed->value("--out")->empty())
        return usage();
    const std::string generation = parsed->value("--generation").value_or("classic");
    if (generation != "classic" && generation != "2024") {
        fmt::print(context.err, "noctivox-cli report: --generation is classic or 2024, not \"{}\"\n",
                   generation);
        return 1;
    }
    const fs::path results = parsed->positional.front();
    const fs::path out = *parsed->value("--out");

    const std::optional<std::string> table = readFileBytes(results / "recordings.csv", &error);
    if (!table) {
        fmt::print(context.err, "noctivox-cli report: {}: {}\n",
                   (results / "recordings.csv").string(), error);
        return 1;
    }
    std::string warning;
    if (const std::optional<std::string> problem = manifestProblem(results, *table, warning)) {
        fmt::print(context.err, "noctivox-cli report: {}\n", *problem);
        return 1;
    }
    // An empty warning means that the manifest was found and agreed with the table.
    if (!warning.empty())
        fmt::print(context.err, "noctivox-cli report: {}\n", warning);
    const std::optional<NightReport> report = nightReport(*table, generation, error);
    if (!report) {
        fmt::print(context.err, "noctivox-cli report: {}: {}\n",
                   (results / "recordings.csv").string(), error);
        return 1;
    }

    std::error_code ec;
    fs::create_directories(out, ec);
    // The return value of create_directories is no guide, as it is also false when the folder was
    // there already. The error code and a look at the result decide instead.
    if (ec || !fs::is_directory(out, ec)) {
        fmt::print(context.err, "noctivox-cli report: {}: cannot make the folder ({})\n",
                   out.string(), ec ? ec.message() : std::string("it is not a folder"));
        return 1;
    }

    // The file names first, so that nothing is written when one of them may not be replaced.
    std::map<std::string, std::string> partOfFolder;
    std::set<std::string> parts;
    // Keeps the folders in the order in which the report first names them; the map would hand them
    // back sorted by name.
    std::vector<std::string> folders;
    for (const NightPasses& night : report->nights) {
        if (partOfFolder.count(night.folder))
            continue;
        std::string part = fileNamePart(night.folder);
        // Different folders can end up with the same part: "a b" and "a_b" both give "a_b", so the
        // second becomes "a_b~2" and a third would become "a_b~3". No folder's own part contains a
        // tilde, so a numbered name cannot meet a plain one.
        for (int k = 2; parts.count(part); ++k) part = fileNamePart(night.folder) + "~" + std::to_string(k);
        parts.insert(part);
        partOfFolder[night.folder] = part;
        folders.push_back(night.folder);
    }
    const fs::path csvPath = out / "passes.csv";
    // These paths are put together again, in the same way, where the charts are written below. A
    // change to one place needs the same change in the other, or the check would look at the wrong
    // files.
    std::vector<fs::path> all = {csvPath};
    for (const std::string& folder : folders) all.push_back(out / ("nights-" + partOfFolder[folder] + ".pdf"));
    for (const NightPasses& night : report->nights)
        all.push_back(out / ("nights-" + partOfFolder[night.folder] + "-" + night.night + ".png"));
    for (const fs::path& path : all) {
        if (const std::optional<std::string> problem = outputFileProblem(path)) {
            fmt::print(context.err, "noctivox-cli report: {}: cannot replace ({})\n",
                       path.string(), *problem);
            return 1;
        }
    }

    if (const std::optional<std::string> failure = writeText(csvPath, nightReportCsv(*report))) {
        fmt::print(context.err, "noctivox-cli report: {}: {}\n", csvPath.string(), *failure);
        return 1;
    }
    JsonWriter json;
    json.beginObject();
    json.key("passes").value(report->passes);
    json.key("withoutTime").value(report->withoutTime);
    json.key("notBats").value(report->notBats);
    json.key("table").value(csvPath.string());
    json.key("folders").beginArray();
    for (const std::string& folder : folders) {
        // The pointers lead into report->nights, which stays unchanged until the function ends.
        // Going through all nights for each folder gathers them even where a folder's nights are
        // not next to each other.
        std::vector<const NightPasses*> nights;
        for (const NightPasses& night : report->nights) {
            if (night.folder == folder)
                nights.push_back(&night);
        }
        const fs::path pdf = out / ("nights-" + partOfFolder[folder] + ".pdf");
        if (const std::optional<QString> failure =
                writeNightChartPdf(QString::fromStdString(pdf.string()), nights)) {
            fmt::print(context.err, "noctivox-cli report: {}\n", failure->toStdString());
            return 1;
        }
        json.beginObject();
        json.key("folder").value(folder);
        json.key("pdf").value(pdf.string());
        json.key("nights").beginArray();
        for (const NightPasses* night : nights) {
            const fs::path png =
                out / ("nights-" + partOfFolder[folder] + "-" + night->night + ".png");
            if (const std::optional<QString> failure =
                    writeNightChartPng(QString::fromStdString(png.string()), *night)) {
                fmt::print(context.err, "noctivox-cli report: {}\n", failure->toStdString());
                return 1;
            }
            json.beginObject();
            json.key("night").value(night->night);
            json.key("passes").value(night->total());
            json.key("png").value(png.string());
            json.endObject();
        }
        json.endArray();
        json.endObject();
    }
    json.endArray();
    json.endObject();
    // Printed last, so a summary on context.out means that every file it names has been written.
    fmt::print(context.out, "{}\n", json.str());
    return 0;
}

}  // namespace noctivox::cli
