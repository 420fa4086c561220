// The command-line tool's `train` and `identify`, run as a user runs them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "TestModels.h"
#include "measurements/ParameterTable.h"

namespace noctivox {
namespace {

using testing::TemporaryFolder;
using testing::testRow;

// What a run left behind: its exit status, or -1 when it could not be started or did not exit by
// itself, and all of its standard output.
struct CliRun {
    int status;
    std::string out;
};

/// Runs noctivox-cli with `arguments` (already quoted for the shell), standard error to `err`.
CliRun runCli(const std::string& arguments, const std::filesystem::path& err) {
    // Paths are put in single quotes so that the shell takes them whole, spaces included. The
    // redirection empties the error file at each run, so reading it afterwards shows the messages
    // of the last run only.
    const std::string command =
        std::string("'") + NOCTIVOX_CLI_PATH + "' " + arguments + " 2>'" + err.string() + "'";
    // An exit status is never negative, so -1 cannot be mistaken for one the program returned.
    CliRun run{-1, {}};
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return run;
    // The output is read to its end before pclose waits for the program; the other way round, a
    // program with more output than the pipe holds would never finish. Only the bytes really read
    // are appended.
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
    const int status = pclose(pipe);
    // A program ended by a signal has no exit status and is reported as -1, so a crash fails the
    // checks for 0 and for 1 alike.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Reads the bytes unchanged, for comparing model files; a file that is not there gives an empty
// text.
std::string readText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/// Writes rows as a tab-separated table of the features, "Start" and the labels. A row that
/// lacks a feature ends before it (a parameter file pairs names and fields up to the shorter).
void writeTable(const std::filesystem::path& file, const std::vector<ParameterRow>& rows,
                const std::vector<std::string>* labels) {
    std::ofstream out(file, std::ios::binary);
    const auto names = classifierFeatureNames();
    for (std::string_view name : names) out << name << '\t';
    out << "Start" << (labels != nullptr ? "\tLabel" : "") << '\n';
    for (std::size_t r = 0; r < rows.size(); ++r) {
        // Goes false at the first feature the row lacks, which ends the loop. Start and the label
        // are then left out too, because written after a gap they would stand under the wrong
        // column names.
        bool complete = true;
        for (std::size_t i = 0; i < names.size() && complete; ++i) {
            auto found = rows[r].find(names[i]);
            complete = found != rows[r].end();
            if (complete)
                out << (i > 0 ? "\t" : "") << found->second;
        }
        if (complete) {
            // Start is simply the row's number, which keeps the column filled; the label follows
            // only when labels were passed.
            out << '\t' << r;
            if (labels != nullptr)
                out << '\t' << (*labels)[r];
        }
        out << '\n';
    }
}

TEST(CliCommandsTest, TrainThenIdentify) {
    TemporaryFolder folder;
    const auto models = folder.path() / "models";
    const auto err = folder.path() / "err.txt";
    // Trains every model of the test set through the command line, from a table written for it, so
    // that identify below runs on models made the way a user makes them.
    for (const testing::TestModelSpec& spec : testing::testModelSpecs()) {
        std::vector<ParameterRow> rows;
        std::vector<std::string> labels;
        testing::trainingRows(spec, rows, labels);
        const auto table = folder.path() / (spec.name + ".tsv");
        writeTable(table, rows, &labels);
        const CliRun run =
            runCli("train --rows '" + table.string() + "' --label-column Label --model " +
                       spec.name + " --outputs " + std::string(spec.outputs.label) + " --out '" +
                       models.string() + "' --rounds 15 --seed 2",
                   err);
        ASSERT_EQ(run.status, 0) << readText(err);
        EXPECT_NE(run.out.find(spec.name + ".json: "), std::string::npos) << run.out;
    }

    // The same seed gives the same file, whatever the thread count.
    {
        // Trains on the Myotis table again with the same rounds and seed but three threads and
        // another name. The files must agree to the byte, so neither the thread count nor the name
        // may leave a trace in them.
        const auto table = folder.path() / "Myotis.tsv";
        const CliRun again =
            runCli("train --rows '" + table.string() +
                       "' --label-column Label --model Again --outputs Art --out '" +
                       models.string() + "' --rounds 15 --seed 2 --threads 3",
                   err);
        ASSERT_EQ(again.status, 0) << readText(err);
        EXPECT_EQ(readText(models / "Again.json"), readText(models / "Myotis.json"));
    }

    // A recording whose parameter file holds three Myotis calls and one that lacks features.
    const auto recording = folder.path() / "night.raw";
    // The recording is a single byte: the calls come from the parameter file of the same base name
    // written beside it below, not from the audio.
    std::ofstream(recording).put('\0');
    // The two generations are given different answers on purpose, nattereri for the classic models
    // and kuhli for the 2024 ones. If their results were mixed up, the checks below would see it.
    std::vector<ParameterRow> rows(3, testRow({{"GeneraWithBad", "Myotis"},
                                               {"Myotis", "nattereri"},
                                               {"GeneraWithBad2024", "Pipistrellus"},
                                               {"Pipistrellus2024", "kuhli"}}));
    // The fourth call has no X148, so its line in the table ends before that column. It must be
    // skipped without shifting the results of the calls around it.
    rows.push_back(testRow({}));
    rows.back().erase("X148");
    // An infinite value is a missing one, not a failure.
    rows.push_back(rows.front());
    // The fifth call is the first with one infinite feature. The test expects the same result for
    // it as for the first, where a skipped call would show placeholders.
    rows.back()["X10"] = -std::numeric_limits<float>::infinity();
    writeTable(folder.path() / "night.noctivox2", rows, nullptr);

    const CliRun identify =
        runCli("identify '" + recording.string() + "' --models '" + models.string() + "'", err);
    ASSERT_EQ(identify.status, 0) << readText(err);
    const nlohmann::json result = nlohmann::json::parse(identify.out);
    ASSERT_EQ(result.size(), 1u);
    const nlohmann::json& night = result[0];
    EXPECT_EQ(night["file"], recording.string());
    // The skipped call is counted as well: three complete calls, the one without X148 and the one
    // with the infinite value make five.
    EXPECT_EQ(night["calls"], 5);
    EXPECT_EQ(night["summaryLine"].get<std::string>().rfind("nattereri ", 0), 0u)
        << night["summaryLine"];
    for (const char* generation : {"classic", "2024"}) {
        const nlohmann::json& g = night[generation];
        for (const char* list : {"genus", "species", "speciesOnly", "discr"}) {
            // Every list has one entry per call, skipped or not, so index 3 means the fourth call
            // in all of them.
            EXPECT_EQ(g[list].size(), 5u) << generation << " " << list;
        }
        // The call without all features is skipped: placeholders in the tables, no "Discr".
        EXPECT_EQ(g["genus"][3], nlohmann::json::array({"---", 0}));
        EXPECT_EQ(g["discr"][3], nlohmann::json::array({nullptr, nullptr}));
        EXPECT_EQ(g["discr"][4], g["discr"][0]);
    }
    EXPECT_EQ(night["classic"]["genus"][0][0], "Myotis");
    EXPECT_EQ(night["classic"]["species"][1][0], "nattereri");
    EXPECT_EQ(night["classic"]["discr"][2][0], "nattereri");
    EXPECT_EQ(night["2024"]["species"][0][0], "kuhli");
    ASSERT_EQ(night["2024"]["summary"].size(), 1u);
    EXPECT_EQ(night["2024"]["summary"][0]["result"], "kuhli");
    // Four of the five calls count for the result, as the skipped one has no species.
    EXPECT_EQ(night["2024"]["summary"][0]["count"], 4);

    const CliRun tsv = runCli(
        "identify '" + recording.string() + "' --models '" + models.string() + "' --format tsv",
        err);
    ASSERT_EQ(tsv.status, 0);
    std::istringstream lines(tsv.out);
    std::string header;
    std::getline(lines, header);
    EXPECT_EQ(header.rfind("file\tcall\tsummaryLine\tclassic.genus\t", 0), 0u) << header;
    int count = 0;
    // The header has been taken off already, so this counts the lines of the calls, five for the
    // one recording.
    for (std::string line; std::getline(lines, line);) ++count;
    EXPECT_EQ(count, 5);

    // Without models the output is still written, and the status says that it failed.
    const auto empty = folder.path() / "empty";
    // The folder exists but holds no models, unlike the last case of this test, where the folder
    // itself is missing. The calls are still listed here, with empty summaries, while the status
    // is 1 and the messages name the file not found.
    std::filesystem::create_directories(empty);
    const CliRun missing =
        runCli("identify '" + recording.string() + "' --models '" + empty.string() + "'", err);
    EXPECT_EQ(missing.status, 1);
    const nlohmann::json unclassified = nlohmann::json::parse(missing.out);
    EXPECT_EQ(unclassified[0]["calls"], 5);
    EXPECT_EQ(unclassified[0]["classic"]["summary"].size(), 0u);
    EXPECT_EQ(unclassified[0]["summaryLine"], "");
    EXPECT_NE(readText(err).find("GeneraWithBad.json: no such model file"), std::string::npos);
    EXPECT_NE(readText(err).find("Can't initialize classifier"), std::string::npos);

    // The value of --outputs is refused with a message of its own; the test makes no x.tsv, and
    // the message is still about the option.
    EXPECT_EQ(
        runCli("train --rows x.tsv --label-column L --model M --outputs Foo --out d", err).status,
        1);
    EXPECT_NE(readText(err).find("--outputs must be Gruppe"), std::string::npos);
    EXPECT_EQ(runCli("identify --models '" + (folder.path() / "nowhere").string() + "' a.raw", err)
                  .status,
              1);
}

// An installation made under another prefix (or moved) uses the models installed beside its
// program, not those of the prefix it was configured for or of the source tree.
TEST(CliCommandsTest, AnInstalledProgramLoadsTheModelsOfItsOwnInstallation) {
    TemporaryFolder folder;
    const auto prefix = folder.path() / "elsewhere";
    std::filesystem::create_directories(prefix / "bin");
    // The models folder of the new prefix exists but stays empty, so the program must fail and
    // name the file it looked for. That message is what shows which folder it chose.
    std::filesystem::create_directories(prefix / "share" / "noctivox" / "models");
    const auto program = prefix / "bin" / "noctivox-cli";
    // A real copy and not a link, so that the program's own location lies under the new prefix.
    // The copy takes over the file's permissions and can be run.
    std::filesystem::copy_file(NOCTIVOX_CLI_PATH, program);
    const auto settings = folder.path() / "empty.ini";
    // An empty settings file is passed so that no setting of the user running the tests can decide
    // where the models are looked for.
    std::ofstream(settings) << "";

    const auto err = folder.path() / "err.txt";
    // The command is put together here because runCli starts the program at its build path, while
    // this test needs the copy. Only standard error matters, so standard output is thrown away.
    const std::string command = "'" + program.string() + "' --settings '" + settings.string() +
                                "' identify '" + (folder.path() / "a.raw").string() + "' 2>'" +
                                err.string() + "' >/dev/null";
    const int status = std::system(command.c_str());
    // The exit status may be read only after this has held; a program ended by a signal has none.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string expected =
        (prefix / "share" / "noctivox" / "models" / "GeneraWithBad.json").string() +
        ": no such model file";
    EXPECT_NE(readText(err).find(expected), std::string::npos) << readText(err);
}

}  // namespace
}  // namespace noctivox

namespace noctivox {
namespace {

// Held-out rows for the threshold commands: recordings of four calls each, soprano
// pipistrelles the species model names surely, and soprano pipistrelles it takes for common
// ones at 60 % (the two call alike).
void writeHeldOutTable(const std::filesystem::path& file) {
    // Each line holds all features, then the true species and the recording it belongs to. That
    // makes 24 * 4 = 96 lines, all labelled pygmaeus, so a prediction of pipistrellus is wrong
    // wherever it appears.
    std::ofstream out(file, std::ios::binary);
    const auto names = classifierFeatureNames();
    for (std::string_view name : names) out << name << '\t';
    out << "Leaf\tPass\n";
    for (int recording = 0; recording < 24; ++recording) {
        // Even recordings are the sure ones and odd ones the blended, 12 of each. All four calls
        // of a recording are alike, so a recording is right or wrong as a whole, which gives the
        // 12 and 12 expected of evaluate.
        const bool sure = recording % 2 == 0;
        for (int call = 0; call < 4; ++call) {
            const std::string_view species = sure ? std::string_view("pygmaeus") : testing::kBlend;
            // The genus is clear in every row; only the species is in doubt for the blended ones.
            // Taking away the species therefore leaves a correct but coarser answer.
            const ParameterRow row = testRow({{"GeneraWithBad", "Pipistrellus"},
                                              {"Pipistrellus", species},
                                              {"GeneraWithBad2024", "Pipistrellus"},
                                              {"Pipistrellus2024", species}});
            for (std::string_view name : names) out << row.at(std::string(name)) << '\t';
            out << "pygmaeus\trecording-" << recording << '\n';
        }
    }
}

TEST(CliCommandsTest, RecommendedThresholdsGoThroughTheSettingsFile) {
    TemporaryFolder folder;
    // Both generations are trained although only the classic hierarchy is evaluated below, since
    // the rows carry codes for both.
    testing::trainTestModels(folder.path() / "models", {"GeneraWithBad", "Pipistrellus",
                                                        "GeneraWithBad2024", "Pipistrellus2024"});
    const auto table = folder.path() / "held-out.tsv";
    writeHeldOutTable(table);
    const auto ini = folder.path() / "recommended.ini";
    const auto err = folder.path() / "err.txt";
    // The thresholds and both evaluations get the same rows, columns and models, so the settings
    // file is all that differs between the two evaluations.
    const std::string common = "--rows '" + table.string() +
                               "' --label-column Leaf --group-column Pass --models '" +
                               (folder.path() / "models").string() + "'";
    const CliRun made = runCli("thresholds " + common + " --precision 0.9 --out '" +
                                   ini.string() + "'",
                               err);
    ASSERT_EQ(made.status, 0) << readText(err);
    // The blended calls name the common pipistrelle wrongly at 60 %: only a threshold above
    // that keeps its answers right; the sure soprano calls are right at any threshold.
    const std::string text = readText(ini);
    EXPECT_NE(text.find("ProbCallPpip="), std::string::npos) << text;
    EXPECT_NE(text.find("ProbCallPpyg=0"), std::string::npos) << text;
    // The 96 equals the 24 recordings times their 4 calls.
    EXPECT_NE(made.out.find("| pipistrellus | never 1.000 | 96 | 0 % |"), std::string::npos)
        << made.out;

    // Read back by the settings store of the next run: the wrong species is no longer named.
    const CliRun without = runCli("evaluate --hierarchy classic " + common, err);
    // Without the settings file the 12 blended recordings are named pipistrellus and count as
    // wrong. The numbers are of recordings, not calls, because the Pass column groups the rows.
    ASSERT_EQ(without.status, 0) << readText(err);
    EXPECT_NE(without.out.find("24 recordings; right 12 (50.0 %), too coarse 0 (0.0 %), wrong 12"),
              std::string::npos)
        << without.out;
    // The settings option belongs to the program and comes before the command. With the thresholds
    // read back, the 12 wrong recordings become too coarse while the 12 right ones stay right, so
    // nothing correct is lost.
    const CliRun with =
        runCli("--settings '" + ini.string() + "' evaluate --hierarchy classic " + common, err);
    ASSERT_EQ(with.status, 0) << readText(err);
    EXPECT_NE(with.out.find("24 recordings; right 12 (50.0 %), too coarse 12 (50.0 %), wrong 0"),
              std::string::npos)
        << with.out;
}

TEST(CliCommandsTest, CalibrateStoresATemperatureTheNextLoadApplies) {
    TemporaryFolder folder;
    const auto models = folder.path() / "models";
    testing::trainTestModels(models, {"Pipistrellus"});
    const auto table = folder.path() / "held-out.tsv";
    {
        // Blended calls: said 60 % common pipistrelle, but soprano half the time.
        std::ofstream out(table, std::ios::binary);
        const auto names = classifierFeatureNames();
        for (std::string_view name : names) out << name << '\t';
        out << "Class\n";
        // All 200 rows have the same features, and only the label alternates, 100 of each. The
        // model can thus say only one thing for all of them, and the fitted temperature has to
        // bring its 60 % closer to the half that is true.
        for (int i = 0; i < 200; ++i) {
            const ParameterRow row = testRow({{"Pipistrellus", testing::kBlend}});
            for (std::string_view name : names) out << row.at(std::string(name)) << '\t';
            out << (i % 2 == 0 ? "pipistrellus" : "pygmaeus") << '\n';
        }
    }
    const auto err = folder.path() / "err.txt";
    const std::string arguments = "calibrate --rows '" + table.string() +
                                  "' --label-column Class --model Pipistrellus --models '" +
                                  models.string() + "'";
    // The dry run has to come first: it must leave the model file without a calibration, which
    // could no longer be checked once the real run has stored one.
    const CliRun dry = runCli(arguments + " --dry-run", err);
    ASSERT_EQ(dry.status, 0) << readText(err);
    EXPECT_EQ(readText(models / "Pipistrellus.json").find("calibration"), std::string::npos);
    const CliRun stored = runCli(arguments, err);
    ASSERT_EQ(stored.status, 0) << readText(err);
    EXPECT_NE(stored.out.find("temperature **"), std::string::npos) << stored.out;
    EXPECT_NE(readText(models / "Pipistrellus.json").find("\"calibration\""), std::string::npos);
    // Fitting again starts from the model's own probabilities: the same temperature.
    const CliRun again = runCli(arguments + " --dry-run", err);
    ASSERT_EQ(again.status, 0) << readText(err);
    // Takes the text between the two pairs of stars. The marker "temperature **" is 14 characters
    // long, so a line with "temperature **1.50**" would give "1.50". The numbers are then compared
    // as printed.
    const auto temperature = [](const std::string& out) {
        const std::size_t at = out.find("temperature **") + 14;
        return out.substr(at, out.find("**", at) - at);
    };
    EXPECT_EQ(temperature(again.out), temperature(stored.out));

    // A model name without a file must end in a failure status; which one is left open.
    EXPECT_NE(runCli("calibrate --rows '" + table.string() +
                         "' --label-column Class --model NoSuchModel",
                     err)
                  .status,
              0);
}

}  // namespace
}  // namespace noctivox
