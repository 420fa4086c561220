/*
 * Runs the built command-line tool through a shell and checks its exit status, its standard output
 * and, where asked for, its messages. Each test writes its input into a temporary folder and
 * passes quoted paths to run, which collects the results in a ToolRun. JSON output is parsed
 * before it is checked, while the text of scan and params is compared byte for byte. Two
 * generators supply the larger inputs: callFile writes a property list of two calls and
 * quietSweeps the samples of a faint recording. One test also reads the same files in-process
 * through URLItem, to show that both ways agree.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "CatalogueTestSupport.h"
#include "catalogue/ParameterFile.h"
#include "cli/CliOutput.h"
#include "catalogue/URLItem.h"
#include "settings/MemorySettingsStore.h"

namespace noctivox {
namespace {

using test::TemporaryFolder;

// Binary mode keeps line ends as they were written. A file that cannot be opened gives an empty
// string, so a missing table shows up in the checks on its text.
std::string readText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The status is the exit code, or -1 if the pipe could not be opened or the shell ended in another
// way than by exiting.
struct ToolRun {
    int status;
    std::string out;
};

// Runs the command-line tool with an empty settings file, so the user's own settings stay out.
class CatalogueCommands : public ::testing::Test {
  protected:
    // Every test gets its own fixture and so its own folder, while several runs within one test
    // see the same files. The params tests rely on this when they add a file between two runs.
    TemporaryFolder folder;

    // With `err`, standard error is kept there instead of dropped.
    // `environment` ("NAME=value ...") is set for the tool alone.
    ToolRun run(const std::string& arguments, std::string* err = nullptr,
                const std::string& environment = {}) {
        const std::string settingsFile = folder.write("settings.ini", "").string();
        const std::filesystem::path errFile = folder.path() / "stderr.txt";
        // Gives, for example, TMPDIR='/t' 'tool' --settings '/s' scan '/night' 2>/dev/null. The
        // assignment has to come before the program name for the shell to treat it as environment.
        // The arguments are inserted unchanged, so callers quote their paths.
        const std::string command =
            (environment.empty() ? std::string() : environment + " ") + "'" + NOCTIVOX_CLI +
            "' --settings '" + settingsFile + "' " + arguments +
            (err != nullptr ? " 2>'" + errFile.string() + "'" : std::string(" 2>/dev/null"));
        ToolRun result{-1, {}};
        // The pipe carries standard output alone; errors go to a file because popen offers no
        // second stream.
        std::FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr)
            return result;
        char buffer[4096];
        std::size_t count = 0;
        // The output is drained before pclose, since a tool that still has text to write would
        // otherwise block or be stopped by the closed pipe. Appending by count keeps zero bytes.
        while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            result.out.append(buffer, count);
        const int status = ::pclose(pipe);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // Read only after pclose has waited for the command, so the file is complete. The old
        // content of err is replaced, which lets a test use one string for several runs.
        if (err != nullptr)
            *err = readText(errFile);
        return result;
    }

    // Single quotes stop the shell from interpreting spaces, backslashes and line feeds, which
    // some tests put into names. The path must not contain a single quote itself.
    std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

    // Two calls that start at 40 and 80 and have the same contour of 20 points. With 69 - 1.25k +
    // 0.01k² the frequency falls from 67.76 at k = 1 to 48 at k = 20, more and more slowly, and
    // the times run from 0.1 to 2.0, the value of "Size".
    std::string callFile() {
        std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\"><array>";
        for (int call = 1; call <= 2; ++call) {
            xml += "<dict><key>Call</key><integer>" + std::to_string(call) +
                   "</integer><key>Start</key><real>" + std::to_string(call * 40) +
                   "</real><key>Size</key><real>2</real><key>SFreq</key><real>70</real>"
                   "<key>EFreq</key><real>40</real><key>DiscrSpecies</key><string>Pnat</string>";
            for (int k = 1; k <= 20; ++k) {
                xml += "<key>Time" + std::to_string(k) + "</key><real>" + std::to_string(k * 0.1) +
                       "</real><key>Freq" + std::to_string(k) + "</key><real>" +
                       std::to_string(69.0 - 1.25 * k + 0.01 * k * k) + "</real>";
            }
            xml += "</dict>";
        }
        return xml + "</array></plist>";
    }
};

TEST_F(CatalogueCommands, ScanPrintsTheTreeAsTheSidebarShowsIt) {
    folder.write("night/b.wav", "x");
    folder.write("night/a.raw", "x");
    folder.write("night/a.csv", "x");
    folder.write("night/sub/inner/c.raw", "x");
    folder.write("night/.hidden.raw", "x");
    folder.write("night/empty/notes.txt", "x");
    // As recorders name them: the extension in upper or mixed case, the companion beside it.
    folder.write("night/C.WAV", "x");
    folder.write("night/C.csv", "x");
    folder.write("night/d.Raw", "x");
    const ToolRun result = run("scan " + quoted(folder.path() / "night"));
    EXPECT_EQ(result.status, 0);
    // Names are sorted by character code, so "C.WAV" comes before "a.raw". Companions appear only
    // beside their recording, the hidden file is left out, and "empty/" is listed although nothing
    // in it is shown. Each level is indented by two spaces.
    EXPECT_EQ(result.out,
              "C.WAV  (csv: C.csv)\n"
              "a.raw  (csv: a.csv)\n"
              "b.wav\n"
              "d.Raw\n"
              "empty/\n"
              "sub/\n"
              "  inner/\n"
              "    c.raw\n");
    // Neither a missing path nor a single recording is accepted as a folder to scan.
    EXPECT_NE(run("scan " + quoted(folder.path() / "nothing")).status, 0);
    EXPECT_NE(run("scan " + quoted(folder.path() / "night/a.raw")).status, 0);
}

// Names that would read as other lines or other levels of the tree: a line feed, a carriage
// return, a leading space; backslashes are doubled so that every escape reads back one way.
TEST_F(CatalogueCommands, ScanEscapesNamesThatWouldBreakTheTree) {
    folder.write("night/two\nlines.raw", "x");
    folder.write("night/two\nlines.csv", "x");
    folder.write("night/back\\slash\\n.wav", "x");
    folder.write("night/ deeper/c.raw", "x");
    folder.write("night/cr\r.raw", "x");
    const ToolRun result = run("scan " + quoted(folder.path() / "night"));
    EXPECT_EQ(result.status, 0);
    // The third name really contains a backslash followed by the letter n. Doubling the backslash
    // keeps it apart from the line feed in the last name, which is printed as one backslash and n.
    // The companion of that last file is still found, so escaping affects only what is printed.
    EXPECT_EQ(result.out,
              "\\x20deeper/\n"
              "  c.raw\n"
              "back\\\\slash\\\\n.wav\n"
              "cr\\r.raw\n"
              "two\\nlines.raw  (csv: two\\nlines.csv)\n");
}

TEST_F(CatalogueCommands, FindCallsNamesTheFileAfterTheCallFindersErrorLine) {
    const auto file = folder.write("notes.wav", "these are field notes");
    std::string err;
    const ToolRun result = run("find-calls " + quoted(file), &err);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // Searching backwards from position 0 can only match at the start, so these two lines must
    // come first on standard error; the tool's own message may follow anywhere.
    EXPECT_EQ(err.rfind("Error finding calls FileFormat\n  in " + file.string() + "\n", 0), 0u)
        << err;
    EXPECT_NE(err.find("noctivox-cli find-calls: " + file.string() + ": not a recording"),
              std::string::npos)
        << err;
}

TEST_F(CatalogueCommands, CallsPrintsShapeAndShortModeParameters) {
    folder.write("x.fdCalls", callFile());
    // No x.raw exists here: the command takes the recording's path and finds the call file beside
    // it by name.
    const ToolRun result = run("calls " + quoted(folder.path() / "x.raw"));
    ASSERT_EQ(result.status, 0);
    const nlohmann::json calls = nlohmann::json::parse(result.out);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1]["callNumber"], 2);
    EXPECT_EQ(calls[1]["callData"]["Start"], 80);
    EXPECT_EQ(calls[1]["species"], "Pnat");
    // These values are not in the call file, so their presence shows that the command works them
    // out before printing.
    EXPECT_TRUE(calls[0].contains("kneeFreq"));
    EXPECT_TRUE(calls[0].contains("dqcf"));
    EXPECT_TRUE(calls[0]["identData"].contains("X62"));
    EXPECT_FALSE(calls[0]["identData"].contains("Fknee"));

    // Text in Latin-1 ("Més"): the output is still UTF-8, which a strict reader takes.
    std::string latin1 = callFile();
    // Only the first call is changed, as find stops at the first match. The byte E9 would open a
    // three-byte UTF-8 sequence, but the "s" after it cannot continue one.
    latin1.replace(latin1.find("Pnat"), 4, "M\xE9s");
    folder.write("latin1.fdCalls", latin1);
    const ToolRun encoded = run("calls " + quoted(folder.path() / "latin1.raw"));
    ASSERT_EQ(encoded.status, 0);
    // The parser throws on invalid UTF-8, so getting past this line already shows that the output
    // is well encoded. The single bad byte comes back as one replacement character.
    const nlohmann::json read = nlohmann::json::parse(encoded.out);
    EXPECT_EQ(read[0]["species"], "M\uFFFDs");

    // An unreadable call file and an absent one must both fail, instead of passing for a recording
    // without calls.
    folder.write("broken.fdCalls", "nothing");
    EXPECT_NE(run("calls " + quoted(folder.path() / "broken.raw")).status, 0);
    EXPECT_NE(run("calls " + quoted(folder.path() / "missing.raw")).status, 0);
}

// Five 4 ms sweeps from 80 to 40 kHz peaking at -50 dBFS over a -70 dBFS floor, 0.5 s of a
// 500 kHz raw file: too quiet for the fixed sensitivities.
std::string quietSweeps() {
    std::string bytes;
    // A fixed seed gives the same bytes on every run, and with them the same derived threshold.
    std::uint32_t state = 12345;
    for (int i = 0; i < 250000; ++i) {
        // Uniform noise of RMS 0.0003 (a width of √12 × RMS).
        state = state * 1664525u + 1013904223u;
        // The upper 24 bits give a value from 0 up to but not including 1, which is then centred
        // on zero. The low bits of such a generator repeat after short periods and are dropped.
        double value = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.0003 * 3.4641;
        // Before sample 20000 the remainder is negative and would pass the "< 2000" test, hence
        // the additional check on i below. The calls begin at 20000, 70000, 120000, 170000 and
        // 220000.
        const int inCall = (i - 20000) % 50000;  // one every 100 ms from 40 ms
        if (i >= 20000 && inCall < 2000) {
            const double t = inCall / 500000.0;
            // The argument is the integral of the frequency, which is where the factor 0.5 comes
            // from: its derivative 80000 - 10,000,000t falls from 80 kHz to 40 kHz at t = 0.004.
            value += 0.003 * std::sin(2.0 * M_PI * (80000.0 * t - 0.5 * 40000.0 / 0.004 * t * t));
        }
        const auto sample = static_cast<std::int16_t>(std::lround(value * 32768.0));
        // 16-bit samples, low byte first.
        bytes.push_back(static_cast<char>(sample & 0xFF));
        bytes.push_back(static_cast<char>((sample >> 8) & 0xFF));
    }
    return bytes;
}

TEST_F(CatalogueCommands, AutoSensitivityShowsItsThresholdInFindCallsAndAnalyze) {
    const auto file = folder.write("survey/quiet.raw", quietSweeps());
    std::string err;
    ToolRun mid = run("find-calls " + quoted(file) + " --sensitivity 1", &err);
    ASSERT_EQ(mid.status, 0);
    EXPECT_EQ(nlohmann::json::parse(mid.out).size(), 0u);
    // 0.015625 is 1/64. The sweeps peak near 0.003, well below it, so the list is empty although
    // the run succeeds.
    EXPECT_NE(err.find("threshold 0.015625 (-36.1 dBFS)"), std::string::npos) << err;

    // Both spellings mean the same setting and must find all five sweeps. Each run overwrites err,
    // so the messages used further down come from the second one.
    for (const char* spelling : {"auto", "3"}) {
        SCOPED_TRACE(spelling);
        const ToolRun automatic =
            run("find-calls " + quoted(file) + " --sensitivity " + spelling, &err);
        ASSERT_EQ(automatic.status, 0);
        EXPECT_EQ(nlohmann::json::parse(automatic.out).size(), 5u);
        EXPECT_NE(err.find("derived from the noise floor"), std::string::npos) << err;
    }
    // "threshold <value> (...": the same value heads the analysis table's column.
    const std::string automaticErr = err;
    // "threshold " is ten characters long, so this is where the number starts; it ends at the next
    // space.
    const std::size_t first = err.find("threshold ") + 10;
    const std::string threshold = err.substr(first, err.find(' ', first) - first);
    // The limit is 1/256, a quarter of the threshold that missed the sweeps above.
    EXPECT_LT(std::stod(threshold), 0.00390625);

    EXPECT_NE(run("find-calls " + quoted(file) + " --sensitivity 4", &err).status, 0);
    EXPECT_NE(err.find("--sensitivity must be 0, 1, 2 or auto (3)"), std::string::npos) << err;

    const auto out = folder.path() / "results";
    run("analyze " + quoted(folder.path() / "survey") + " --out " + quoted(out) +
        " --sensitivity auto --quiet");
    const std::string table = readText(out / "recordings.csv");
    const std::string header = table.substr(0, table.find('\n'));
    const std::string row = table.substr(header.size() + 1);
    // Returns the field at a zero-based index: for "a,b,c" and 1 it skips one comma and gives "b".
    // Quotes are not interpreted, and a line feed ends a field too, so the row may have further
    // text after it.
    auto column = [](const std::string& line, std::size_t index) {
        std::size_t start = 0;
        for (std::size_t i = 0; i < index; ++i) start = line.find(',', start) + 1;
        return line.substr(start, line.find_first_of(",\n", start) - start);
    };
    std::size_t thresholdColumn = 0;
    // Stopping at "status" as well lets a header without "threshold" reach the assertion below,
    // which then prints it. The threshold column has to stand before the status column.
    while (column(header, thresholdColumn) != "threshold" &&
           column(header, thresholdColumn) != "status")
        ++thresholdColumn;
    ASSERT_EQ(column(header, thresholdColumn), "threshold") << header;
    // Compared as text: both commands must print the threshold with the same digits, not just
    // nearly the same value.
    EXPECT_EQ(column(row, thresholdColumn), threshold) << table;
    // The bands searched besides the whole recording, as find-calls names them.
    ASSERT_EQ(column(header, thresholdColumn + 1), "bands") << header;
    // Taken from the copy made earlier, because the rejected run with sensitivity 4 has replaced
    // err since.
    const std::size_t bandsAt = automaticErr.find("bands ") + 6;
    // If "bands " is not found, adding 6 to npos wraps around; the same sum on the right
    // recognises that case.
    ASSERT_NE(bandsAt, std::string::npos + 6) << automaticErr;
    const std::string bands =
        automaticErr.substr(bandsAt, automaticErr.find(" (kHz:level", bandsAt) - bandsAt);
    EXPECT_EQ(bands.substr(0, 6), "12-60:") << bands;
    EXPECT_EQ(column(row, thresholdColumn + 1), bands) << table;

    // A fixed level searches no bands: the column stays empty.
    run("find-calls " + quoted(file) + " --sensitivity 2", &err);
    EXPECT_EQ(err.find("bands "), std::string::npos) << err;
    run("analyze " + quoted(folder.path() / "survey") + " --out " + quoted(out) +
        " --sensitivity 2 --quiet");
    const std::string fixed = readText(out / "recordings.csv");
    // Reuses the header length and column index of the first table, so both runs must write the
    // same header. The second run must also have replaced the table, or the first row would still
    // list bands.
    EXPECT_EQ(column(fixed.substr(header.size() + 1), thresholdColumn + 1), "") << fixed;
}

TEST_F(CatalogueCommands, AnUnusableParameterFileFailsParamsAsAnUnreadableCallFileDoes) {
    folder.write("x.fdCalls", callFile());
    const ToolRun good = run("params " + quoted(folder.path() / "x.raw"));
    ASSERT_EQ(good.status, 0);
    // Placed beside the recording only after the good run, so the two runs differ in nothing but
    // this file. "Dur" heads two columns, which makes the file unusable.
    folder.write("x.noctivox2", "Dur\tSfreq\tDur\n1\t2\t3\n");
    std::string err;
    const ToolRun fallback = run("params " + quoted(folder.path() / "x.raw"), &err);
    // The rows still come from the calls, and the failure is said and counted.
    EXPECT_EQ(fallback.status, 1);
    // Exit status 1 does not mean empty output here: the rows are complete and equal to those
    // printed without the parameter file.
    EXPECT_EQ(fallback.out, good.out);
    EXPECT_NE(err.find("the parameter file x.noctivox2 cannot be used: the column name \"Dur\" "
                       "appears twice; the rows come from the calls instead"),
              std::string::npos)
        << err;
}

TEST_F(CatalogueCommands, ParamsOutputReadsBackAsTheSameRows) {
    folder.write("x.fdCalls", callFile());
    const ToolRun first = run("params " + quoted(folder.path() / "x.raw"));
    ASSERT_EQ(first.status, 0);
    EXPECT_EQ(first.out.substr(0, 16), "Dur\tSfreq\tEfreq\t");

    // An empty store matches the empty settings file that run passes, so the tool and this process
    // compute with the same settings.
    MemorySettingsStore settings;
    URLItem node(folder.path() / "x.raw", false);
    // Must be read before x.noctivox2 is written, as from then on the rows come from that file.
    const auto fromCalls = node.parameterRows(settings);
    ASSERT_TRUE(fromCalls.has_value());
    ASSERT_EQ(fromCalls->size(), 2u);

    folder.write("x.noctivox2", first.out);
    std::vector<std::string> header;
    const auto readBack = node.parameterRows(settings, {}, &header);
    ASSERT_TRUE(readBack.has_value());
    EXPECT_FALSE(header.empty());  // from the parameter file now
    // The floats are compared exactly, so the printed numbers need enough digits to give back the
    // same values. The node is the one used before, so it must notice the new file.
    EXPECT_EQ(*readBack, *fromCalls);
    // And printed again from the parameter file, the text is the same.
    EXPECT_EQ(run("params " + quoted(folder.path() / "x.raw")).out, first.out);
}

// The lines of a large parameter file wait for its last row on disk rather than in memory (in
// the temporary folder, left as it was): whatever waited there comes back whole and in order.
TEST_F(CatalogueCommands, ParamsOfAParameterFileTooLargeToHoldInMemoryGivesItsTextBack) {
    std::vector<std::string> columns = parameterFileColumns({}, {});
    columns.push_back("Zeta");  // a column of the file's own comes after the table's
    std::vector<ParameterRow> rows(16000);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        // The values are quarters below 1000, which a float holds exactly: row 1, column 2 gives 5
        // / 4 = 1.25. Each row is shifted by 3 against the one before and repeats only after 4000
        // rows, so neighbouring lines that were swapped would show.
        for (std::size_t c = 0; c < columns.size(); ++c)
            rows[r][columns[c]] = static_cast<float>((r * 3 + c) % 4000) / 4.0f;
    }
    // Formatted with the tool's own number format; another spelling of the same values would fail
    // the comparison of the texts.
    const std::string text = formatParameterFile(rows, columns, &cli::formatFloat);
    // Guards the size the test depends on: with fewer columns or shorter numbers the text could
    // shrink below 10 MiB and no longer count as large.
    ASSERT_GT(text.size(), std::size_t{10} << 20);
    folder.write("big.raw", std::string(2, '\0'));
    folder.write("big.noctivox2", text);
    // A temporary folder of its own, empty at the start, so that anything the tool leaves behind
    // can be seen at the end.
    const std::filesystem::path temporary = folder.path() / "tmp";
    std::filesystem::create_directories(temporary);

    const ToolRun result =
        run("params " + quoted(folder.path() / "big.raw"), nullptr, "TMPDIR=" + quoted(temporary));
    EXPECT_EQ(result.status, 0);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts, more than 10 MiB each,
    // on a failure.
    EXPECT_TRUE(result.out == text) << "the lines differ from the file's, " << result.out.size()
                                    << " bytes of " << text.size();
    EXPECT_TRUE(std::filesystem::is_empty(temporary));
}

}  // namespace
}  // namespace noctivox
