#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "CatalogueTestSupport.h"
#include "catalogue/ParameterFile.h"
#include "catalogue/URLItem.h"
#include "settings/MemorySettingsStore.h"

namespace noctivox {
namespace {

using test::TemporaryFolder;

struct ToolRun {
    int status;
    std::string out;
};

// Runs the command-line tool with an empty settings file, so the user's own settings stay out.
class CatalogueCommands : public ::testing::Test {
  protected:
    TemporaryFolder folder;

    ToolRun run(const std::string& arguments) {
        const std::string settingsFile = folder.write("settings.ini", "").string();
        const std::string command = std::string("'") + NOCTIVOX_CLI + "' --settings '" +
                                    settingsFile + "' " + arguments + " 2>/dev/null";
        ToolRun result{-1, {}};
        std::FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr)
            return result;
        char buffer[4096];
        std::size_t count = 0;
        while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            result.out.append(buffer, count);
        const int status = ::pclose(pipe);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    }

    std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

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
    const ToolRun result = run("scan " + quoted(folder.path() / "night"));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out,
              "a.raw  (csv: a.csv)\n"
              "b.wav\n"
              "empty/\n"
              "sub/\n"
              "  inner/\n"
              "    c.raw\n");
    EXPECT_NE(run("scan " + quoted(folder.path() / "nothing")).status, 0);
    EXPECT_NE(run("scan " + quoted(folder.path() / "night/a.raw")).status, 0);
}

TEST_F(CatalogueCommands, CallsPrintsShapeAndShortModeParameters) {
    folder.write("x.fdCalls", callFile());
    const ToolRun result = run("calls " + quoted(folder.path() / "x.raw"));
    ASSERT_EQ(result.status, 0);
    const nlohmann::json calls = nlohmann::json::parse(result.out);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1]["callNumber"], 2);
    EXPECT_EQ(calls[1]["callData"]["Start"], 80);
    EXPECT_EQ(calls[1]["species"], "Pnat");
    EXPECT_TRUE(calls[0].contains("kneeFreq"));
    EXPECT_TRUE(calls[0].contains("dqcf"));
    EXPECT_TRUE(calls[0]["identData"].contains("X62"));
    EXPECT_FALSE(calls[0]["identData"].contains("Fknee"));

    folder.write("broken.fdCalls", "nothing");
    EXPECT_NE(run("calls " + quoted(folder.path() / "broken.raw")).status, 0);
    EXPECT_NE(run("calls " + quoted(folder.path() / "missing.raw")).status, 0);
}

TEST_F(CatalogueCommands, ParamsOutputReadsBackAsTheSameRows) {
    folder.write("x.fdCalls", callFile());
    const ToolRun first = run("params " + quoted(folder.path() / "x.raw"));
    ASSERT_EQ(first.status, 0);
    EXPECT_EQ(first.out.substr(0, 16), "Dur\tSfreq\tEfreq\t");

    MemorySettingsStore settings;
    URLItem node(folder.path() / "x.raw", false);
    const auto fromCalls = node.parameterRows(settings);
    ASSERT_TRUE(fromCalls.has_value());
    ASSERT_EQ(fromCalls->size(), 2u);

    folder.write("x.noctivox2", first.out);
    std::vector<std::string> header;
    const auto readBack = node.parameterRows(settings, {}, &header);
    ASSERT_TRUE(readBack.has_value());
    EXPECT_FALSE(header.empty());  // from the parameter file now
    EXPECT_EQ(*readBack, *fromCalls);
    // And printed again from the parameter file, the text is the same.
    EXPECT_EQ(run("params " + quoted(folder.path() / "x.raw")).out, first.out);
}

}  // namespace
}  // namespace noctivox
