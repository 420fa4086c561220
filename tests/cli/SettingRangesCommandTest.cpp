// The tool refuses to start with a numeric setting out of its range, whether the value comes
// from --set or from the settings file, and names the key.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

// Collected by run() from one invocation of the tool. The status stays -1 when the shell did not
// exit normally, so it can equal neither 0 nor 1.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened reads as an empty string.
std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SettingRangesCommandTest : public ::testing::Test {
  protected:
    // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string; each
    // test gets a folder of its own.
    SettingRangesCommandTest() {
        std::string pattern = (fs::temp_directory_path() / "noctivox-settings-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        // The tests that change settings only through --set pass this file as --settings. The
        // 20000 zero bytes written next are 10000 samples of 16 bits.
        write("empty.ini", "");
        // 20 ms of silence at 500 kHz.
        write("quiet.raw", std::string(20000, '\0'));
    }
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    ~SettingRangesCommandTest() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the tool starts.
    void write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }
    // Quoted for the shell, so the result fits into a command line but cannot be opened as a file
    // name.
    std::string path(const std::string& name) const { return "'" + (dir_ / name).string() + "'"; }

    // The arguments reach the shell as they stand: callers quote paths themselves, with path().
    ToolRun run(const std::string& settingsFile, const std::string& arguments) const {
        const std::string command = std::string("'") + NOCTIVOX_CLI_PATH + "' --settings " +
                                    path(settingsFile) + " " + arguments + " >" + path("out") +
                                    " 2>" + path("err");
        // std::system returns a wait status, not the exit code: exit code 1 arrives as 256 on
        // Linux.
        const int raw = std::system(command.c_str());
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readText(dir_ / "out"),
                readText(dir_ / "err")};
    }

    fs::path dir_;
};

TEST_F(SettingRangesCommandTest, AValueOutOfRangeStopsTheRunBeforeAnyWork) {
    struct Case {
        const char* settings;  // --set options
        const char* key;
    };
    const Case cases[] = {
        {"--set srahead=-2147483648", "\"srahead\""},
        {"--set srahead=-1", "\"srahead\""},
        {"--set zcwindowsize=abc", "\"zcwindowsize\""},
        {"--set FilterLowpassQ=0", "\"FilterLowpassQ\""},
        {"--set ProbCallMyotis=1.5", "\"ProbCallMyotis\""},
    };
    for (const Case& c : cases) {
        // Even header, which is not a search for calls, has to refuse the setting.
        for (const char* command : {"find-calls", "calls", "header"}) {
            const ToolRun result =
                run("empty.ini", std::string(c.settings) + " " + command + " " + path("quiet.raw"));
            EXPECT_EQ(result.status, 1) << c.settings << " " << command;
            EXPECT_EQ(result.out, "") << c.settings << " " << command;
            EXPECT_NE(result.err.find(c.key), std::string::npos) << result.err;
            EXPECT_NE(result.err.find("it must be"), std::string::npos) << result.err;
        }
    }
    // The settings file counts as much as --set.
    write("bad.ini", "[General]\nsrahead=0\n");
    const ToolRun fromFile = run("bad.ini", "find-calls " + path("quiet.raw"));
    EXPECT_EQ(fromFile.status, 1);
    EXPECT_NE(fromFile.err.find("\"srahead\" is \"0\""), std::string::npos) << fromFile.err;
}

TEST_F(SettingRangesCommandTest, ValuesWithinTheirRangesRunAsBefore) {
    for (const char* settings :
         {"", "--set srahead=2", "--set srahead=1000", "--set mincallint=0.5 --set zcmse=0"}) {
        // Silence holds no calls, so a run that gets through prints an empty JSON array. The empty
        // option string is the baseline with nothing set.
        const ToolRun result = run("empty.ini", std::string(settings) + " find-calls " +
                                                    path("quiet.raw") + " --sensitivity 1");
        EXPECT_EQ(result.status, 0) << settings << ": " << result.err;
        EXPECT_EQ(result.out, "[]\n") << settings;
    }
}

}  // namespace
