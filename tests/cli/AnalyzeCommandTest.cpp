// `noctivox-cli analyze` run as a user runs it, on a small survey folder made here: the rows of
// its three tables, their order and columns, the statuses and exit codes, the same bytes for any
// job count, and that the results of an earlier run survive a run that does not complete.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <locale.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TestModels.h"
#include "tests/audio/GuanoChunk.h"
#include "catalogue/ParameterFile.h"
#include "cli/CliOutput.h"
#include "measurements/ParameterTable.h"
#include "synthesis/RecordingWriter.h"

namespace noctivox::cli {
namespace {

namespace fs = std::filesystem;
using noctivox::testing::TemporaryFolder;

// Reads the whole file as bytes, with no newline translation. A file that cannot be opened gives
// an empty string, the same as an empty file.
std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces any content the file had. The assertion returns from this helper only, so a failed
// write marks the test as failed while the caller carries on; the function returns void because
// ASSERT_TRUE needs that.
void writeFile(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << file;
}

// ---------------------------------------------------------------------------------------------
// Running the tool

struct ToolRun {
    // Stays -1 when a signal ended the tool or when it was never started, so no comparison with an
    // expected code can pass by chance.
    int exitCode = -1;  ///< when it exited
    int signal = 0;     ///< when a signal ended it
    std::string err;    ///< what it wrote to standard error
};

// Decides what the tool finds behind its standard error: a plain temporary file, or a
// pseudo-terminal, which it sees as a real terminal.
enum class ErrorTo { File, Terminal };

/// The tool, started with standard output discarded and standard error going to `errFd`; in the
/// child, writes beyond `fileSizeLimit` bytes fail (instead of ending the process).
class Child {
  public:
    /// `environment`: NAME=VALUE entries laid over this process's environment.
    Child(const std::vector<std::string>& args, ErrorTo errorTo,
          std::optional<rlim_t> fileSizeLimit = std::nullopt,
          std::vector<std::string> environment = {}) {
        // execve takes arrays of char pointers ending in a null. The pointers refer into these
        // strings, so all strings are in place before the first pointer is taken: a vector that
        // grows later could move them and leave the pointers dangling.
        std::vector<std::string> all = {NOCTIVOX_CLI_PATH};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : all) argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& entry : environment) envp.push_back(entry.data());
        // Inherited entries are copied after the caller's own, except those whose name the caller
        // has set. The compared prefix includes the equals sign: "LC_ALL=de_DE.UTF-8" is compared
        // as "LC_ALL=", so a variable whose name merely starts the same way is kept. Without the
        // filter the child would get two entries of one name, and which one counts would be up to
        // its C library.
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view text(*entry);
            const bool replaced =
                std::any_of(environment.begin(), environment.end(), [&](const std::string& mine) {
                    return text.substr(0, text.find('=') + 1) == mine.substr(0, mine.find('=') + 1);
                });
            if (!replaced)
                envp.push_back(*entry);
        }
        envp.push_back(nullptr);

        int childErr = -1;
        // When no pseudo-terminal can be had, the constructor returns with pid_ still -1. wait()
        // then gives a default ToolRun and the destructor has no process to end.
        if (errorTo == ErrorTo::Terminal) {
            if (::openpty(&errFd_, &childErr, nullptr, nullptr, nullptr) != 0)
                return;
        } else {
            // A temporary file takes any amount of output without blocking the tool, so wait() can
            // let the tool finish first and read afterwards. The child's standard error becomes a
            // duplicate of this same descriptor.
            errFile_ = std::tmpfile();
            errFd_ = ::fileno(errFile_);
            childErr = errFd_;
        }
        // Only async-signal-safe calls between fork and exec: the test process has threads.
        pid_ = ::fork();
        // Everything the child needs, argv and envp included, was built before the fork, because
        // allocating memory here could deadlock on a lock another thread held. If execve fails,
        // the child leaves through _exit with 127, which the test sees as the exit code, and
        // neither runs destructors nor flushes buffers it shares with the parent.
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(childErr, STDERR_FILENO);
            // Going over RLIMIT_FSIZE raises SIGXFSZ, which ends a process by default. Once
            // ignored, the write fails with EFBIG instead, and the tool has an error to handle.
            // Both the ignored signal and the limit survive execve. The limit counts for each file
            // separately, and also for standard error when that goes to a file.
            if (fileSizeLimit) {
                ::signal(SIGXFSZ, SIG_IGN);
                const rlimit limit{*fileSizeLimit, *fileSizeLimit};
                ::setrlimit(RLIMIT_FSIZE, &limit);
            }
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        // The parent must give up its copy of the tool's side of the terminal. While it stayed
        // open, the read loop in wait() would never see the last side close and would hang after
        // the tool had exited.
        if (errorTo == ErrorTo::Terminal)
            ::close(childErr);
    }
    // A test that leaves early, for example through a failed ASSERT, must not leave the tool
    // running or an unreaped process behind. After wait() this step is skipped, since the process
    // number may by then belong to another process.
    ~Child() {
        if (pid_ > 0 && !waited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        // errFile_ owns its descriptor, and errFd_ is then only a second name for it, so fclose
        // alone closes both. Only a terminal descriptor is closed directly.
        if (errFile_ != nullptr)
            std::fclose(errFile_);
        else if (errFd_ >= 0)
            ::close(errFd_);
    }
    // A copy would end the same process and close the same descriptor a second time.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // For sending signals while the tool runs. After wait() the number is no longer reserved for
    // this child.
    pid_t pid() const { return pid_; }

    // Collects the output and the exit status, in an order that depends on the kind of output. A
    // terminal is read before waitpid, because its buffer is small and a tool blocked on a full
    // one would never exit. A file is read after waitpid, when the text is complete. Call it once
    // per child.
    ToolRun wait() {
        ToolRun run;
        if (pid_ <= 0)
            return run;
        std::string text;
        if (errFile_ == nullptr) {
            // A terminal: read while the tool writes (until the last side of it closes).
            char buffer[4096];
            // The loop ends at end of file or at any error other than an interrupted call. On
            // Linux the normal end is an error, EIO, which read reports once the tool's side is
            // closed.
            for (;;) {
                const ssize_t n = ::read(errFd_, buffer, sizeof buffer);
                if (n > 0)
                    text.append(buffer, static_cast<std::size_t>(n));
                else if (n < 0 && errno == EINTR)
                    continue;
                else
                    break;
            }
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // From here on the destructor leaves the process number alone.
        waited_ = true;
        if (errFile_ != nullptr) {
            // The child wrote through a duplicate of this descriptor, and duplicates share one
            // file position. That position is now at the end of the text, so reading has to start
            // over from the beginning.
            std::rewind(errFile_);
            char buffer[4096];
            std::size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof buffer, errFile_)) > 0) text.append(buffer, n);
        }
        run.err = std::move(text);
        // At most one of the two conditions holds, so the other field keeps its default: a run
        // ended by SIGTERM has signal SIGTERM and exit code -1.
        if (WIFEXITED(status))
            run.exitCode = WEXITSTATUS(status);
        if (WIFSIGNALED(status))
            run.signal = WTERMSIG(status);
        return run;
    }

  private:
    pid_t pid_ = -1;
    bool waited_ = false;
    // The reading end of the pseudo-terminal, or the descriptor inside errFile_.
    int errFd_ = -1;
    // Null for a terminal. wait() and the destructor choose their path by this pointer.
    std::FILE* errFile_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Reading the results

using Table = std::vector<std::vector<std::string>>;

/// Parses RFC 4180 text: fields in double quotes may hold commas, line breaks and doubled
/// quotes; every record ends with a line feed. Fails the test on text that is not of that form.
Table parseCsv(const std::string& text) {
    // One pass over the bytes, in which field and record collect what is still open. A comma
    // closes the field; a line feed closes the field and then the record.
    Table records;
    std::vector<std::string> record;
    std::string field;
    std::size_t i = 0;
    while (i < text.size()) {
        // Reads up to the closing quote, so commas and line feeds in between are plain text. A
        // doubled quote adds one quote and the field goes on: the bytes "a ""b""" give a "b". Text
        // that ends inside the quotes fails the test and returns the records finished so far.
        if (text[i] == '"') {
            ++i;
            for (;;) {
                if (i >= text.size()) {
                    ADD_FAILURE() << "unterminated quoted field";
                    return records;
                }
                if (text[i] == '"') {
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += text[i++];
            }
            // After the closing quote only a comma, a line feed or the end of the text may follow.
            // The index stays on that byte, and the outer loop closes the field there just as it
            // does for an unquoted one.
            if (i < text.size() && text[i] != ',' && text[i] != '\n') {
                ADD_FAILURE() << "text after a closing quote at byte " << i;
                return records;
            }
            continue;
        }
        if (text[i] == ',') {
            record.push_back(std::move(field));
            // A moved-from string has an unspecified value, so it is cleared before it collects
            // the next field. The same holds for record below.
            field.clear();
        } else if (text[i] == '\n') {
            record.push_back(std::move(field));
            field.clear();
            records.push_back(std::move(record));
            record.clear();
        } else {
            // Lines ending in carriage return and line feed fail here. Inside quotes a carriage
            // return is accepted as part of the field.
            EXPECT_NE(text[i], '\r') << "a bare carriage return";
            field += text[i];
        }
        ++i;
    }
    // For "a,b" with no line feed at the end, record still holds a and field holds b. That
    // unfinished record is not added to the result.
    EXPECT_TRUE(record.empty() && field.empty()) << "the last record has no line feed";
    return records;
}

// Keeps empty fields, so columns stay in their places: "a", tab, tab, "b" gives three fields, and
// an empty line gives one empty field. On the last field the length computed from npos is larger
// than the rest of the line, and substr cuts it to what is there.
std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos)
            return fields;
        start = tab + 1;
    }
}

// Unlike splitTabs, a final separator adds no empty entry: "a\nb\n" gives two lines, and so does
// "a\nb". Empty lines in the middle are kept, and empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        result.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return result;
}

/// A CSV file with its header; cells are looked up by column name.
struct CsvFile {
    std::vector<std::string> header;
    Table rows;

    // The first record becomes the header and the rest the rows. A missing file reads as empty
    // text and so fails here as one without a header. Failures are recorded without ending the
    // test, which is why the lookups below must cope with an empty or uneven table.
    explicit CsvFile(const fs::path& file) {
        Table all = parseCsv(readFile(file));
        if (all.empty()) {
            ADD_FAILURE() << file << " has no header";
            return;
        }
        header = all.front();
        rows.assign(all.begin() + 1, all.end());
        for (const auto& row : rows) EXPECT_EQ(row.size(), header.size()) << file;
    }
    // An unknown name fails the test and gives column 0, which is a valid index in any table that
    // has a row.
    std::size_t column(std::string_view name) const {
        const auto found = std::find(header.begin(), header.end(), name);
        if (found == header.end()) {
            ADD_FAILURE() << "no column " << name;
            return 0;
        }
        return static_cast<std::size_t>(found - header.begin());
    }
    const std::string& at(std::size_t row, std::string_view name) const {
        // The function returns a reference, so the empty cell returned for a bad row has to
        // outlive the call.
        static const std::string none;
        if (row >= rows.size() || rows[row].size() != header.size()) {
            ADD_FAILURE() << "no row " << row;
            return none;
        }
        return rows[row][column(name)];
    }
};

/// The names in `folder` (hidden ones included) with their content, for "left as it was".
std::map<std::string, std::string> folderContents(const fs::path& folder) {
    // Looks at one level only. A subfolder appears as a fixed marker, so a change inside it does
    // not show in a comparison; a test that cares must check the inner files itself. The map sorts
    // by name, which makes two snapshots comparable whatever order the system lists the entries
    // in.
    std::map<std::string, std::string> contents;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        contents[entry.path().filename().string()] =
            entry.is_regular_file() ? readFile(entry.path()) : std::string("<folder>");
    }
    return contents;
}

/// True when `sha256sum --check`, run in `folder`, finds every file its results.sha256 lists
/// with the SHA-256 listed there.
bool manifestMatches(const fs::path& folder) {
    const std::string command = "cd '" + folder.string() +
                                "' && sha256sum --check --strict --quiet results.sha256 "
                                ">/dev/null 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---------------------------------------------------------------------------------------------
// The survey

constexpr std::string_view kPondFolder = "pond, \"east\"";
// A name written by a system that used Latin-1 ("ä" as the one byte E4), and how the tables,
// which are UTF-8, show it: escaped, so that it still names the file.
constexpr std::string_view kLatin1Name = "02-silence-\xE4.raw";
constexpr std::string_view kLatin1NameShown = "02-silence-\\xE4.raw";

// The parameter-file recording's calls: Myotis nattereri to the classic models, Pipistrellus
// kuhli to the 2024 ones.
std::vector<ParameterRow> parameterFileRows() {
    // Called once to write the survey's file and again by the tests for the values to expect, so
    // it must give the same rows each time. The starts are 1000.25, 2000.5 and 3000.75, all of
    // which a float holds exactly.
    std::vector<ParameterRow> rows;
    for (int i = 0; i < 3; ++i) {
        ParameterRow row = noctivox::testing::testRow({{"GeneraWithBad", "Myotis"},
                                                       {"Myotis", "nattereri"},
                                                       {"GeneraWithBad2024", "Pipistrellus"},
                                                       {"Pipistrellus2024", "kuhli"}});
        row["Start"] = 1000.25f * static_cast<float>(i + 1);
        rows.push_back(std::move(row));
    }
    return rows;
}

// One call of the call file, with times in milliseconds and frequencies in kilohertz. The same
// table feeds the file and the expected cells in the calls table.
struct FileCall {
    float startMs;
    float sizeMs;
    float startKHz;
    float endKHz;
};
constexpr FileCall kFileCalls[] = {
    {10.5f, 4.0f, 80.0f, 40.0f}, {110.25f, 4.0f, 78.0f, 41.0f}, {210.0f, 3.5f, 76.5f, 39.5f}};

/// A call file of straight sweeps with a contour point every 0.1 ms.
std::string callFileText() {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<array>\n";
    int number = 0;
    for (const FileCall& call : kFileCalls) {
        // Sample positions are milliseconds times 500, the samples in a millisecond at 500 kHz: a
        // start of 10.5 ms becomes sample 5250.
        xml += "<dict>";
        xml += "<key>Call</key><integer>" + std::to_string(++number) + "</integer>";
        xml += "<key>Start</key><real>" + formatFloat(call.startMs) + "</real>";
        xml += "<key>Startsample</key><real>" + formatFloat(call.startMs * 500.0f) + "</real>";
        xml += "<key>Size</key><real>" + formatFloat(call.sizeMs) + "</real>";
        xml += "<key>Sizesample</key><real>" + formatFloat(call.sizeMs * 500.0f) + "</real>";
        xml += "<key>SFreq</key><real>" + formatFloat(call.startKHz) + "</real>";
        xml += "<key>EFreq</key><real>" + formatFloat(call.endKHz) + "</real>";
        // Gives only the points strictly inside the call. For 4.0 ms the limit is 3.99, so k runs
        // from 1 to 39 and the last point is at 3.9 ms; the 0.01 margin keeps rounding from adding
        // a point at the end itself. The frequency is interpolated linearly: the first call, from
        // 80 to 40 kHz over 4 ms, is at 70 kHz after 1 ms.
        for (int k = 1; static_cast<float>(k) * 0.1f < call.sizeMs - 0.01f; ++k) {
            const float t = static_cast<float>(k) * 0.1f;
            const float f = call.startKHz + (call.endKHz - call.startKHz) * t / call.sizeMs;
            xml += "<key>Time" + std::to_string(k) + "</key><real>" + formatFloat(t) + "</real>";
            xml += "<key>Freq" + std::to_string(k) + "</key><real>" + formatFloat(f) + "</real>";
        }
        xml += "</dict>\n";
    }
    return xml + "</array>\n</plist>\n";
}

/// The survey, in the order the sidebar lists it (every folder's entries by name, folders
/// depth first).
struct Expected {
    std::string folder;
    std::string file;
    std::string source;
    // NoCalls is a recording that was read and had nothing in it, which is not an error. For
    // Failed the exact status text is left open, and the test only requires it to differ from the
    // other two and to appear on standard error too.
    enum { Ok, NoCalls, Failed } outcome;
};
// The order is part of the expectation, because row i of the recordings table is compared with
// entry i. Tests also address rows 0, 3 and 4 by number and expect "2 of 6" in the summary, so
// adding or moving an entry means changing those as well.
const std::vector<Expected>& expectedRecordings() {
    static const std::vector<Expected> expected = {
        {".", "01-pipistrellus.raw", "call finder", Expected::Ok},
        {".", std::string(kLatin1NameShown), "call finder", Expected::NoCalls},
        {".", "03-broken.wav", "call finder", Expected::Failed},
        {std::string(kPondFolder), "a-callfile.raw", "call file", Expected::Ok},
        {std::string(kPondFolder) + "/deeper", "b-params.raw", "parameter file", Expected::Ok},
        {".", "zz-truncated.wav", "call finder", Expected::Failed},
    };
    return expected;
}

class AnalyzeCommandTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        root_ = std::make_unique<TemporaryFolder>();
        noctivox::testing::trainTestModels(models());
        writeFile(settingsFile(), "");

        const fs::path survey = root_->path() / "survey";
        const fs::path pond = survey / std::string(kPondFolder);
        fs::create_directories(pond / "deeper");

        // The one recording with real calls for the call finder. Its one second of length is what
        // the durationS cell is checked against.
        synthesis::SynthesisOptions options;
        options.label = "pipistrellus";
        options.durationSeconds = 1.0;
        options.seed = 1;
        std::string error;
        ASSERT_TRUE(synthesis::synthesizeToFile(options, survey / "01-pipistrellus.raw", error))
            << error;
        // Silence, so this recording is read without error and yields no calls. The call-file
        // recording below holds only zero samples too, so its three calls can come only from the
        // .fdCalls file of the same base name beside it.
        writeFile(survey / std::string(kLatin1Name), std::string(2 * 250000, '\0'));
        writeFile(survey / "03-broken.wav", "These are field notes, not a recording.\n");
        writeFile(pond / "a-callfile.raw", std::string(2 * 100000, '\0'));
        writeFile(pond / "a-callfile.fdCalls", callFileText());
        // A single 16-bit sample is enough here, since the calls come from the parameter file next
        // to it.
        writeFile(pond / "deeper" / "b-params.raw", std::string(2, '\0'));
        const std::vector<ParameterRow> rows = parameterFileRows();
        writeFile(pond / "deeper" / "b-params.noctivox2",
                  formatParameterFile(rows, parameterFileColumns(rows, {}), &formatFloat));
        // A WAV file cut off inside its format chunk, as a copy that broke off.
        options.format = synthesis::RecordingFormat::Wav;
        // Reuses the options from above with the label and seed unchanged. The whole file is
        // written outside the survey folder, where it would otherwise be scanned as a seventh
        // recording.
        options.durationSeconds = 0.1;
        ASSERT_TRUE(synthesis::synthesizeToFile(options, root_->path() / "whole.wav", error))
            << error;
        // In the usual WAV layout 12 bytes of file header and 8 of chunk header come first, so 30
        // bytes leave 10 of the format chunk's own data.
        writeFile(survey / "zz-truncated.wav", readFile(root_->path() / "whole.wav").substr(0, 30));

        // Comes last, when the survey is complete. Its files are the reference for the comparisons
        // with other job counts and locales, and its standard error is checked by several tests.
        serial_ =
            analyze({survey.string(), "--out", (root_->path() / "serial").string(), "--jobs", "1"});
    }
    static void TearDownTestSuite() { root_.reset(); }

    // This and the three paths below go through root_, so they are valid only between the suite's
    // set-up and tear-down.
    static fs::path models() { return root_->path() / "models"; }
    static fs::path settingsFile() { return root_->path() / "settings.ini"; }
    static fs::path survey() { return root_->path() / "survey"; }
    static fs::path serialOut() { return root_->path() / "serial"; }

    /// The analyze arguments with the test models and an empty settings file.
    static std::vector<std::string> command(const std::vector<std::string>& args) {
        // --settings stands before the subcommand because it belongs to the tool as a whole.
        // --models is added last and so wins over one in args; a test that needs other models has
        // to build its command line itself.
        std::vector<std::string> all = {"--settings", settingsFile().string(), "analyze"};
        all.insert(all.end(), args.begin(), args.end());
        all.insert(all.end(), {"--models", models().string()});
        return all;
    }
    static ToolRun analyze(const std::vector<std::string>& args, ErrorTo errorTo = ErrorTo::File,
                           std::optional<rlim_t> fileSizeLimit = std::nullopt,
                           std::vector<std::string> environment = {}) {
        // The temporary Child lives until wait() has returned its result by value, and is then
        // destroyed with the process already reaped.
        return Child(command(args), errorTo, fileSizeLimit, std::move(environment)).wait();
    }

    /// An output folder holding the results of an "earlier run".
    static fs::path oldResults(const std::string& name) {
        const fs::path out = root_->path() / name;
        fs::create_directories(out);
        writeFile(out / "calls.csv", "old calls\n");
        writeFile(out / "recordings.csv", "old recordings\n");
        writeFile(out / "parameters.tsv", "old parameters\n");
        writeFile(out / "results.sha256", "old manifest\n");
        return out;
    }

    /// A thousand recordings with calls: seconds of work for one job, so that a run of it is
    /// surely still going when the test ends it.
    static fs::path longNight() {
        const fs::path folder = root_->path() / "long-night";
        if (fs::exists(folder))
            return folder;
        fs::create_directories(folder);
        for (int i = 0; i < 1000; ++i) {
            fs::create_hard_link(survey() / "01-pipistrellus.raw",
                                 folder / (std::to_string(10000 + i).substr(1) + ".raw"));
        }
        return folder;
    }

    // Static, because the suite's set-up runs before any test object exists.
    static std::unique_ptr<TemporaryFolder> root_;
    static ToolRun serial_;
};

std::unique_ptr<TemporaryFolder> AnalyzeCommandTest::root_;
ToolRun AnalyzeCommandTest::serial_;

// ---------------------------------------------------------------------------------------------

TEST_F(AnalyzeCommandTest, RecordingsTableHasOneRowPerRecordingInScanOrder) {
    EXPECT_EQ(serial_.exitCode, 2) << serial_.err;
    const CsvFile table(serialOut() / "recordings.csv");
    ASSERT_GE(table.header.size(), 2u);
    EXPECT_EQ(table.header[0], "folder");
    EXPECT_EQ(table.header[1], "file");
    const auto& expected = expectedRecordings();
    ASSERT_EQ(table.rows.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].file);
        EXPECT_EQ(table.at(i, "folder"), expected[i].folder);
        EXPECT_EQ(table.at(i, "file"), expected[i].file);
        EXPECT_EQ(table.at(i, "source"), expected[i].source);
        const std::string& status = table.at(i, "status");
        switch (expected[i].outcome) {
            case Expected::Ok:
                EXPECT_EQ(status, "ok");
                EXPECT_NE(table.at(i, "calls"), "0");
                EXPECT_NE(table.at(i, "classic.result"), "");
                break;
            case Expected::NoCalls:
                EXPECT_EQ(status, "no calls");
                EXPECT_EQ(table.at(i, "calls"), "0");
                EXPECT_EQ(table.at(i, "summaryLine"), "");
                break;
            case Expected::Failed:
                EXPECT_NE(status, "ok");
                EXPECT_NE(status, "no calls");
                EXPECT_NE(status, "");
                // Not known, which is not none.
                EXPECT_EQ(table.at(i, "calls"), "");
                EXPECT_EQ(table.at(i, "threshold"), "");
                // Each unreadable file is named on standard error.
                EXPECT_NE(serial_.err.find(expected[i].file + ": " + status), std::string::npos)
                    << serial_.err;
                break;
        }
    }
    EXPECT_NE(serial_.err.find("2 of 6 recordings could not be read"), std::string::npos)
        << serial_.err;

    // The header and the sample rate of a 500 kHz raw recording of one second.
    EXPECT_EQ(table.at(0, "sampleRateHz"), "500000");
    EXPECT_EQ(table.at(0, "timeExpansion"), "1");
    EXPECT_EQ(table.at(0, "durationS"), "1");
    EXPECT_EQ(table.at(0, "threshold"), "0.015625");
    EXPECT_EQ(table.at(3, "calls"), "3");
    EXPECT_EQ(table.at(3, "threshold"), "");

    // The parameter-file recording: its three calls are nattereri to the classic models and
    // kuhli to the 2024 ones.
    EXPECT_EQ(table.at(4, "calls"), "3");
    EXPECT_EQ(table.at(4, "summaryLine").rfind("nattereri ", 0), 0u) << table.at(4, "summaryLine");
    EXPECT_EQ(table.at(4, "classic.result"), "nattereri");
    EXPECT_EQ(table.at(4, "classic.count"), "3");
    EXPECT_EQ(table.at(4, "2024.result"), "kuhli");
    EXPECT_EQ(table.at(4, "2024.count"), "3");

    // RFC 4180: the folder name with a comma and quotes is one quoted field.
    EXPECT_NE(
        readFile(serialOut() / "recordings.csv").find("\"pond, \"\"east\"\"\",a-callfile.raw,"),
        std::string::npos);
}

TEST_F(AnalyzeCommandTest, CallsTableHasOneRowPerCall) {
    const CsvFile recordings(serialOut() / "recordings.csv");
    const CsvFile calls(serialOut() / "calls.csv");
    for (std::string_view name : {"folder",
                                  "file",
                                  "call",
                                  "startMs",
                                  "durationMs",
                                  "startFrequencyKHz",
                                  "endFrequencyKHz",
                                  "classic.genus",
                                  "classic.genusProbability",
                                  "classic.species",
                                  "classic.speciesProbability",
                                  "classic.speciesOnly",
                                  "classic.speciesOnlyProbability",
                                  "2024.genus",
                                  "2024.genusProbability",
                                  "2024.species",
                                  "2024.speciesProbability",
                                  "2024.speciesOnly",
                                  "2024.speciesOnlyProbability",
                                  "DiscrSpecies",
                                  "DiscrProb"}) {
        EXPECT_NE(std::find(calls.header.begin(), calls.header.end(), name), calls.header.end())
            << name;
    }

    // The recordings' calls one after the other in scan order, numbered from 1 in each.
    std::size_t row = 0;
    for (std::size_t r = 0; r < recordings.rows.size(); ++r) {
        const std::string& callCount = recordings.at(r, "calls");
        const int count = callCount.empty() ? 0 : std::stoi(callCount);
        for (int k = 1; k <= count; ++k, ++row) {
            ASSERT_LT(row, calls.rows.size());
            EXPECT_EQ(calls.at(row, "folder"), recordings.at(r, "folder"));
            EXPECT_EQ(calls.at(row, "file"), recordings.at(r, "file"));
            EXPECT_EQ(calls.at(row, "call"), std::to_string(k));
        }
    }
    EXPECT_EQ(row, calls.rows.size());

    // The call-file recording's calls have the file's times and frequencies.
    const std::size_t first = calls.rows.size() - 6;
    for (std::size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(calls.at(first + k, "file"), "a-callfile.raw");
        EXPECT_EQ(calls.at(first + k, "startMs"), formatFloat(kFileCalls[k].startMs));
        EXPECT_EQ(calls.at(first + k, "durationMs"), formatFloat(kFileCalls[k].sizeMs));
        EXPECT_EQ(calls.at(first + k, "startFrequencyKHz"), formatFloat(kFileCalls[k].startKHz));
        EXPECT_EQ(calls.at(first + k, "endFrequencyKHz"), formatFloat(kFileCalls[k].endKHz));
    }
    // The parameter-file recording's: its rows' values and both generations' results.
    const std::vector<ParameterRow> rows = parameterFileRows();
    for (std::size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const std::size_t i = first + 3 + k;
        EXPECT_EQ(calls.at(i, "file"), "b-params.raw");
        EXPECT_EQ(calls.at(i, "startMs"), formatFloat(rows[k].at("Start")));
        EXPECT_EQ(calls.at(i, "durationMs"), formatFloat(rows[k].at("Dur")));
        EXPECT_EQ(calls.at(i, "classic.genus"), "Myotis");
        EXPECT_EQ(calls.at(i, "DiscrSpecies"), "nattereri");
        EXPECT_EQ(calls.at(i, "2024.genus"), "Pipistrellus");
        EXPECT_EQ(calls.at(i, "2024.species"), "kuhli");
        const double probability = std::stod(calls.at(i, "classic.genusProbability"));
        EXPECT_GT(probability, 0.5);
        EXPECT_LE(probability, 1.0);
        // '.' decimals whatever the numbers.
        EXPECT_EQ(calls.at(i, "DiscrProb").find(','), std::string::npos);
    }
}

// An unusable parameter file was passed over in silence (exit 0) where an unreadable call file
// fails the recording (exit 2); a row of nothing but missing values was given a confident label;
// fields that are no numbers became missing values unannounced.
TEST_F(AnalyzeCommandTest, ParameterFileProblemsAreReportedAndEmptyRowsAreNotClassified) {
    const fs::path folder = root_->path() / "companions";
    fs::create_directories(folder);
    // Silent: the call finder, which the unusable parameter file falls back on, finds nothing.
    writeFile(folder / "a-unusable.raw", std::string(2 * 100000, '\0'));
    writeFile(folder / "a-unusable.noctivox2", "Dur\tSfreq\tDur\n1\t2\t3\n");
    // A classified row, a row of missing values only, and a row with fields that are no numbers.
    std::vector<ParameterRow> rows(3, parameterFileRows().front());
    for (auto& [name, value] : rows[1]) value = std::numeric_limits<float>::quiet_NaN();
    const std::vector<std::string> columns = parameterFileColumns(rows, {});
    std::string text = formatParameterFile(rows, columns, &formatFloat);
    // The third row's "Dur" and "Sfreq" fields (the file's columns "Dur" … in table order).
    const std::size_t third = text.rfind('\n', text.size() - 2) + 1;
    std::vector<std::string> fields = splitTabs(text.substr(third, text.size() - third - 1));
    const auto at = [&](std::string_view name) {
        return static_cast<std::size_t>(std::find(columns.begin(), columns.end(), name) -
                                        columns.begin());
    };
    fields[at("Dur")] = "abc";
    fields[at("Sfreq")] = " 5";
    std::string line;
    for (const std::string& field : fields) line += (line.empty() ? "" : "\t") + field;
    writeFile(folder / "b-rows.raw", std::string(2, '\0'));
    writeFile(folder / "b-rows.noctivox2", text.substr(0, third) + line + "\n");

    const fs::path out = root_->path() / "companions-out";
    const ToolRun run = analyze({folder.string(), "--out", out.string(), "--jobs", "1"});
    EXPECT_EQ(run.exitCode, 2) << run.err;
    const CsvFile recordings(out / "recordings.csv");
    ASSERT_EQ(recordings.rows.size(), 2u);
    const std::string unusable =
        "the parameter file a-unusable.noctivox2 cannot be used: the column name \"Dur\" "
        "appears twice";
    EXPECT_EQ(recordings.at(0, "source"), "call finder");
    EXPECT_EQ(recordings.at(0, "status"), unusable);
    EXPECT_NE(run.err.find("a-unusable.raw: " + unusable), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("1 of 2 recordings could not be read"), std::string::npos) << run.err;

    EXPECT_EQ(recordings.at(1, "status"), "ok");
    EXPECT_EQ(recordings.at(1, "calls"), "3");
    EXPECT_NE(run.err.find("b-rows.noctivox2: 2 fields are not numbers and count as missing "
                           "values (the first at row 3, column \"Dur\": \"abc\")"),
              std::string::npos)
        << run.err;
    const CsvFile calls(out / "calls.csv");
    ASSERT_EQ(calls.rows.size(), 3u);
    EXPECT_EQ(calls.at(0, "classic.genus"), "Myotis");
    // Not classified: its results are absent, which the table writes as empty fields.
    for (const char* column : {"classic.genus", "classic.species", "2024.genus", "2024.species",
                               "classic.genusProbability"})
        EXPECT_EQ(calls.at(1, column), "") << column;
}

TEST_F(AnalyzeCommandTest, ParameterTableReadsBackAsAParameterFile) {
    const std::string text = readFile(serialOut() / "parameters.tsv");
    const std::vector<std::string> all = lines(text);
    ASSERT_FALSE(all.empty());
    const std::vector<std::string> header = splitTabs(all.front());
    ASSERT_GE(header.size(), 3u);
    EXPECT_EQ(header[0], "folder");
    EXPECT_EQ(header[1], "file");
    const std::vector<std::string> tableColumns = parameterFileColumns({}, {});
    // Asked for with no rows, which gives the table's standard columns. They must follow the two
    // name columns in the same order.
    EXPECT_TRUE(std::equal(tableColumns.begin(), tableColumns.end(), header.begin() + 2));

    const CsvFile calls(serialOut() / "calls.csv");
    // One header line and one line per call, so line i belongs to row i - 1 of the calls table.
    ASSERT_EQ(all.size(), calls.rows.size() + 1);
    for (std::size_t i = 1; i < all.size(); ++i) {
        const std::vector<std::string> fields = splitTabs(all[i]);
        ASSERT_EQ(fields.size(), header.size()) << "line " << i;
        // The CSV reader has already undone its quoting, so this also shows that the tab-separated
        // table holds the pond folder's name plain, with its comma and quotes as they are.
        EXPECT_EQ(fields[0], calls.at(i - 1, "folder"));
        EXPECT_EQ(fields[1], calls.at(i - 1, "file"));
    }

    // The parameter-file recording's lines give back its rows, bit for bit.
    std::string error;
    // The text is parsed with its two leading name columns still in place, so the parser has to
    // accept them.
    const auto contents = parseParameterText(text, &error);
    ASSERT_TRUE(contents) << error;
    ASSERT_EQ(contents->rows.size(), calls.rows.size());
    const std::vector<ParameterRow> rows = parameterFileRows();
    for (std::size_t k = 0; k < 3; ++k) {
        const ParameterRow& back = contents->rows[contents->rows.size() - 3 + k];
        // Exact equality of floats is intended: the written text must carry enough digits to
        // restore the same value. Columns beyond those in the original row are not checked.
        for (const auto& [name, value] : rows[k]) {
            ASSERT_TRUE(back.count(name)) << name;
            EXPECT_EQ(back.at(name), value) << name;
        }
    }
}

TEST_F(AnalyzeCommandTest, EveryTableNamesTheFileWhateverItsName) {
    // A backslash, a Latin-1 byte and a tab, in a folder name and a file name.
    const std::string folder = "n\\ight\xE9";
    const std::string file = "b\\x\tp\xE4.raw";
    const std::string folderShown = "n\\\\ight\\xE9";
    const std::string fileShown = "b\\\\x\tp\\xE4.raw";
    const fs::path odd = root_->path() / "odd-names";
    fs::create_directories(odd / folder);
    const fs::path recording = odd / folder / file;
    writeFile(recording, std::string(2, '\0'));
    const std::vector<ParameterRow> rows = parameterFileRows();
    writeFile(fs::path(recording).replace_extension(".noctivox2"),
              formatParameterFile(rows, parameterFileColumns(rows, {}), &formatFloat));
    const fs::path out = root_->path() / "odd-names-out";
    const ToolRun run = analyze({odd.string(), "--out", out.string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;

    const CsvFile recordings(out / "recordings.csv");
    ASSERT_EQ(recordings.rows.size(), 1u);
    EXPECT_EQ(recordings.at(0, "folder"), folderShown);
    EXPECT_EQ(recordings.at(0, "file"), fileShown);
    const CsvFile calls(out / "calls.csv");
    ASSERT_EQ(calls.rows.size(), 3u);
    EXPECT_EQ(calls.at(2, "folder"), folderShown);
    EXPECT_EQ(calls.at(2, "file"), fileShown);
    const std::vector<std::string> parameters = lines(readFile(out / "parameters.tsv"));
    ASSERT_EQ(parameters.size(), 4u);
    const std::vector<std::string> fields = splitTabs(parameters[1]);
    ASSERT_GE(fields.size(), 2u);
    EXPECT_EQ(fields[0], folderShown);
    EXPECT_EQ(fields[1], "b\\\\x\\tp\\xE4.raw");
}

// With four jobs recordings may finish in a different order than they were started, yet rows,
// numbering and every digit must match the one-job run.
TEST_F(AnalyzeCommandTest, OutputIsTheSameForAnyJobCount) {
    const fs::path parallel = root_->path() / "parallel";
    const ToolRun run = analyze({survey().string(), "--out", parallel.string(), "--jobs", "4"});
    EXPECT_EQ(run.exitCode, 2) << run.err;
    for (const char* name : {"calls.csv", "recordings.csv", "parameters.tsv"}) {
        EXPECT_EQ(readFile(parallel / name), readFile(serialOut() / name)) << name;
    }
}

TEST_F(AnalyzeCommandTest, TheModelsDirectorySettingChoosesTheModels) {
    // Without --models the setting names the folder, as for identify and the window; --models
    // still wins over it.
    const fs::path emptyModels = root_->path() / "setting-no-models";
    fs::create_directories(emptyModels);
    const auto settingsNaming = [&](const fs::path& models, const std::string& name) {
        const fs::path file = root_->path() / name;
        writeFile(file, "[General]\nModelsDirectory=" + models.string() + "\n");
        return file;
    };
    const fs::path testModels = settingsNaming(models(), "setting-test-models.ini");
    const fs::path noModels = settingsNaming(emptyModels, "setting-empty-models.ini");

    const fs::path out = root_->path() / "setting-models";
    const ToolRun run = Child({"--settings", testModels.string(), "analyze", survey().string(),
                               "--out", out.string(), "--jobs", "2"},
                              ErrorTo::File)
                            .wait();
    EXPECT_EQ(run.exitCode, 2) << run.err;
    for (const char* name : {"calls.csv", "recordings.csv", "parameters.tsv"}) {
        EXPECT_EQ(readFile(out / name), readFile(serialOut() / name)) << name;
    }

    const ToolRun refused = Child({"--settings", noModels.string(), "analyze", survey().string(),
                                   "--out", (root_->path() / "setting-refused").string()},
                                  ErrorTo::File)
                                .wait();
    EXPECT_EQ(refused.exitCode, 1) << refused.err;
    EXPECT_NE(refused.err.find("no usable genus/group models in " + emptyModels.string()),
              std::string::npos)
        << refused.err;

    const ToolRun overridden =
        Child({"--settings", noModels.string(), "analyze", survey().string(), "--out",
               (root_->path() / "setting-overridden").string(), "--models", models().string()},
              ErrorTo::File)
            .wait();
    EXPECT_EQ(overridden.exitCode, 2) << overridden.err;
}

TEST_F(AnalyzeCommandTest, OutputDoesNotDependOnTheLocale) {
    // A user whose locale writes decimal commas still gets '.' decimals and the same bytes. The
    // locale is an installed one, or else one compiled here from the C library's sources.
    std::vector<std::string> environment;
    // Two spellings of the same locale, since systems differ in the name they accept. newlocale is
    // only a probe: it returns null for a locale that is not installed, and it leaves this
    // process's own locale as it was. LC_ALL overrides LANG and the single LC_ variables in the
    // child.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8"}) {
        if (const locale_t locale =
                ::newlocale(LC_ALL_MASK, name, static_cast<locale_t>(nullptr))) {
            ::freelocale(locale);
            environment = {std::string("LC_ALL=") + name};
            break;
        }
    }
    // LOCPATH makes the GNU C library look for locales in the given folder, so the compiled one
    // needs no installation and no special rights. Where this fails too, the test is skipped,
    // because a run without a decimal comma would prove nothing.
    if (environment.empty()) {
        const fs::path locales = root_->path() / "locales";
        fs::create_directories(locales);
        const std::string compile = "localedef -i de_DE -f UTF-8 '" +
                                    (locales / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
        if (std::system(compile.c_str()) != 0 || !fs::exists(locales / "de_DE.UTF-8"))
            GTEST_SKIP() << "no locale with a decimal comma, and localedef cannot make one";
        environment = {"LOCPATH=" + locales.string(), "LC_ALL=de_DE.UTF-8"};
    }
    const fs::path out = root_->path() / "locale";
    // One job, as in the reference run, so the locale is the only thing that differs.
    const ToolRun run = analyze({survey().string(), "--out", out.string(), "--jobs", "1"},
                                ErrorTo::File, std::nullopt, environment);
    EXPECT_EQ(run.exitCode, 2) << run.err;
    for (const char* name : {"calls.csv", "recordings.csv", "parameters.tsv"}) {
        EXPECT_EQ(readFile(out / name), readFile(serialOut() / name)) << name;
    }
}

TEST_F(AnalyzeCommandTest, ExitsWithZeroWhenEveryRecordingWasReadAndReplacesOldResults) {
    const fs::path out = oldResults("all-read");
    const ToolRun run =
        analyze({(survey() / std::string(kPondFolder)).string(), "--out", out.string()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(CsvFile(out / "recordings.csv").rows.size(), 2u);
    EXPECT_EQ(CsvFile(out / "calls.csv").rows.size(), 6u);
    EXPECT_EQ(lines(readFile(out / "parameters.tsv")).size(), 7u);
    // Nothing but the three results and their manifest is left in the folder.
    EXPECT_EQ(folderContents(out).size(), 4u);
    EXPECT_TRUE(manifestMatches(out));
}

// Each case has one thing wrong with an otherwise valid command line. All share one output folder
// that is compared after every run, so a change shows at the case that made it.
TEST_F(AnalyzeCommandTest, UsageErrorsExitWithOneAndLeaveOldResults) {
    const fs::path out = oldResults("usage");
    const auto before = folderContents(out);
    const fs::path emptyModels = root_->path() / "no-models";
    fs::create_directories(emptyModels);
    // Serves twice: as an input that is not a folder, and as an output path already taken by a
    // file.
    const fs::path aFile = out / "calls.csv";
    const std::string folder = survey().string();
    const std::vector<std::vector<std::string>> cases = {
        {"--out", out.string()},
        {folder, folder, "--out", out.string()},
        {(root_->path() / "nowhere").string(), "--out", out.string()},
        {aFile.string(), "--out", out.string()},
        {folder, "--out", out.string(), "--jobs", "0"},
        {folder, "--out", out.string(), "--jobs", "two"},
        {folder, "--out", out.string(), "--sensitivity", "7"},
        {folder, "--out", out.string(), "--colour"},
        {folder, "--out", aFile.string()},
        // The test models come last on the command line; these models replace them.
        {folder, "--out", out.string(), "--models", emptyModels.string()},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const std::string& arg : args) shown += " " + arg;
        SCOPED_TRACE(shown);
        std::vector<std::string> all = {"--settings", settingsFile().string(), "analyze"};
        all.insert(all.end(), args.begin(), args.end());
        // Only the last case ends with this path, and it must not have the test models added after
        // it.
        if (args.back() != emptyModels.string())
            all.insert(all.end(), {"--models", models().string()});
        const ToolRun run = Child(all, ErrorTo::File).wait();
        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_NE(run.err.find("noctivox-cli analyze: "), std::string::npos) << run.err;
        EXPECT_EQ(folderContents(out), before);
    }
}

TEST_F(AnalyzeCommandTest, RunThatFailsPartWayLeavesOldResults) {
    // Writing stops at 2 kB: the parameter lines alone are longer.
    {
        const fs::path out = oldResults("file-size-limit");
        const auto before = folderContents(out);
        const ToolRun run =
            analyze({survey().string(), "--out", out.string()}, ErrorTo::File, 2048);
        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_NE(run.err.find("the results of earlier runs were left as they were"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(folderContents(out), before);
    }
    // The last of the three results cannot be replaced: neither may the first two be.
    {
        const fs::path out = oldResults("blocked");
        fs::remove(out / "parameters.tsv");
        fs::create_directories(out / "parameters.tsv");
        writeFile(out / "parameters.tsv" / "keep.txt", "mine\n");
        const auto before = folderContents(out);
        const ToolRun run = analyze({survey().string(), "--out", out.string()});
        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_EQ(folderContents(out), before);
        EXPECT_EQ(readFile(out / "parameters.tsv" / "keep.txt"), "mine\n");
    }
    // Nor is a link in a result's place replaced, or its target written.
    {
        const fs::path out = oldResults("linked");
        const fs::path target = root_->path() / "linked-target.csv";
        writeFile(target, "mine\n");
        fs::remove(out / "recordings.csv");
        fs::create_symlink(target, out / "recordings.csv");
        const auto before = folderContents(out);
        const ToolRun run = analyze({survey().string(), "--out", out.string()});
        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_NE(run.err.find("cannot replace (it is a symbolic link)"), std::string::npos)
            << run.err;
        EXPECT_EQ(folderContents(out), before);
        EXPECT_TRUE(fs::is_symlink(out / "recordings.csv"));
        EXPECT_EQ(readFile(target), "mine\n");
    }
}

TEST_F(AnalyzeCommandTest, InterruptedRunLeavesOldResults) {
    const fs::path folder = longNight();
    const fs::path out = oldResults("interrupted");
    const auto before = folderContents(out);

    Child child(command({folder.string(), "--out", out.string(), "--jobs", "1"}), ErrorTo::File);
    // The run is writing once its temporary result files are there (the lock file comes a
    // moment before them; a run killed in that moment leaves it for the next run to reuse).
    const auto writing = [&] {
        for (const auto& [name, text] : folderContents(out)) {
            if (name.ends_with(".tmp"))
                return true;
        }
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!writing() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(writing()) << "the run did not start";
    ::kill(child.pid(), SIGTERM);
    const ToolRun run = child.wait();
    EXPECT_EQ(run.signal, SIGTERM) << run.exitCode << " " << run.err;
    EXPECT_EQ(folderContents(out), before);
}

// The manifest vouches for the three files as one run's results, in the format `sha256sum
// --check` reads: one line per file, in the order calls, recordings, parameters.
TEST_F(AnalyzeCommandTest, TheManifestVouchesForTheResults) {
    const std::vector<std::string> manifest = lines(readFile(serialOut() / "results.sha256"));
    ASSERT_EQ(manifest.size(), 3u);
    const char* const names[] = {"calls.csv", "recordings.csv", "parameters.tsv"};
    for (std::size_t i = 0; i < manifest.size(); ++i) {
        EXPECT_EQ(manifest[i].size(), 64u + 2u + std::string_view(names[i]).size()) << manifest[i];
        EXPECT_EQ(manifest[i].substr(64), std::string("  ") + names[i]) << manifest[i];
    }
    EXPECT_TRUE(manifestMatches(serialOut()));

    // Results changed afterwards (or a set mixed from two runs) no longer match it.
    const fs::path out = root_->path() / "mixed";
    fs::create_directories(out);
    for (const char* name : {"calls.csv", "recordings.csv", "parameters.tsv", "results.sha256"})
        fs::copy_file(serialOut() / name, out / name);
    writeFile(out / "recordings.csv", readFile(serialOut() / "recordings.csv") + "\n");
    EXPECT_FALSE(manifestMatches(out));
}

// The three renames are separate steps; a run ended between two of them (here just before
// recordings.csv is replaced) leaves a new calls.csv beside the old others, and no manifest
// then vouches for the mix. The next run makes a whole set again.
TEST_F(AnalyzeCommandTest, ARunEndedBetweenItsRenamesLeavesNoManifest) {
    const fs::path out = root_->path() / "ended-between-renames";
    const std::string pond = (survey() / std::string(kPondFolder)).string();
    ASSERT_EQ(analyze({pond, "--out", out.string()}).exitCode, 0);
    ASSERT_TRUE(manifestMatches(out));
    const auto before = folderContents(out);

    std::vector<std::string> environment = {
        std::string("LD_PRELOAD=") + NOCTIVOX_KILL_AT_RENAME_LIBRARY,
        "NOCTIVOX_KILL_AT_RENAME=recordings.csv"};
    // The address sanitizer wants to be loaded first; here it cannot be.
    const char* sanitizerOptions = std::getenv("ASAN_OPTIONS");
    environment.push_back(std::string("ASAN_OPTIONS=") +
                          (sanitizerOptions != nullptr ? std::string(sanitizerOptions) + ":" : "") +
                          "verify_asan_link_order=0");
    const ToolRun ended = analyze({survey().string(), "--out", out.string(), "--jobs", "1"},
                                  ErrorTo::File, std::nullopt, environment);
    ASSERT_EQ(ended.signal, SIGKILL) << ended.exitCode << " " << ended.err;
    const auto after = folderContents(out);
    ASSERT_TRUE(after.count("calls.csv") && after.count("recordings.csv"));
    EXPECT_NE(after.at("calls.csv"), before.at("calls.csv")) << "the first rename was not made";
    EXPECT_EQ(after.at("recordings.csv"), before.at("recordings.csv"));
    EXPECT_FALSE(manifestMatches(out));
    EXPECT_EQ(after.count("results.sha256"), 0u);

    const ToolRun next = analyze({pond, "--out", out.string()});
    EXPECT_EQ(next.exitCode, 0) << next.err;
    EXPECT_TRUE(manifestMatches(out));
    EXPECT_EQ(folderContents(out), before);
}

// Two runs into one folder would mix their files: while one holds the folder, another is
// refused with a message and changes nothing; once it is free, the next run goes ahead.
TEST_F(AnalyzeCommandTest, ASecondRunIntoTheSameFolderIsRefused) {
    const fs::path out = oldResults("locked");
    const fs::path lockFile = out / ".noctivox-analyze.lock";
    const int lock = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0) << std::strerror(errno);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0) << std::strerror(errno);
    const auto before = folderContents(out);
    const std::string pond = (survey() / std::string(kPondFolder)).string();

    const ToolRun refused = analyze({pond, "--out", out.string()});
    EXPECT_EQ(refused.exitCode, 1) << refused.err;
    EXPECT_NE(refused.err.find("another analysis is writing its results into this folder"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(folderContents(out), before);

    ::close(lock);
    const ToolRun next = analyze({pond, "--out", out.string()});
    EXPECT_EQ(next.exitCode, 0) << next.err;
    EXPECT_TRUE(manifestMatches(out));
    EXPECT_FALSE(fs::exists(lockFile));
}

// A run killed outright cannot remove its temporary files; the next run into the folder does,
// and leaves everything else there alone.
TEST_F(AnalyzeCommandTest, TheNextRunRemovesWhatAKilledRunLeft) {
    const fs::path out = oldResults("killed");
    writeFile(out / ".mine.tmp", "mine\n");
    writeFile(out / "notes.txt", "mine\n");
    const auto before = folderContents(out);
    {
        Child child(command({longNight().string(), "--out", out.string(), "--jobs", "1"}),
                    ErrorTo::File);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (folderContents(out).size() < before.size() + 4 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::kill(child.pid(), SIGKILL);
        EXPECT_EQ(child.wait().signal, SIGKILL);
    }
    const auto left = folderContents(out);
    ASSERT_GT(left.size(), before.size()) << "the run left nothing behind";
    for (const auto& [name, content] : before) EXPECT_EQ(left.at(name), content) << name;

    // What a run killed at another moment leaves: the extra values of a parameter file's own
    // columns, and a spill file made under a name where an unnamed one could not be made.
    writeFile(out / ".parameters.tsv.extras.4194303.tmp", "1\n");
    writeFile(out / ".results.spill.4194303.tmp", "a,b\n");

    const std::string pond = (survey() / std::string(kPondFolder)).string();
    const ToolRun next = analyze({pond, "--out", out.string()});
    EXPECT_EQ(next.exitCode, 0) << next.err;
    std::set<std::string> names;
    for (const auto& [name, content] : folderContents(out)) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{".mine.tmp", "calls.csv", "notes.txt", "parameters.tsv",
                                            "recordings.csv", "results.sha256"}));
    EXPECT_TRUE(manifestMatches(out));
}

TEST_F(AnalyzeCommandTest, ProgressLineOnlyOnATerminal) {
    const std::string pond = (survey() / std::string(kPondFolder)).string();
    const ToolRun terminal =
        analyze({pond, "--out", (root_->path() / "tty").string()}, ErrorTo::Terminal);
    EXPECT_EQ(terminal.exitCode, 0) << terminal.err;
    EXPECT_NE(terminal.err.find("2/2 files, 6 calls, "), std::string::npos) << terminal.err;
    // ESC [ K erases from the cursor to the end of the line. The progress line needs it when it is
    // redrawn, so that a shorter text leaves nothing of a longer one behind.
    EXPECT_NE(terminal.err.find("\x1b[K"), std::string::npos) << terminal.err;

    const ToolRun quiet = analyze(
        {pond, "--out", (root_->path() / "tty-quiet").string(), "--quiet"}, ErrorTo::Terminal);
    EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
    // With --quiet and no unreadable file, not a single byte may reach the terminal.
    EXPECT_EQ(quiet.err, "");

    // Not a terminal: plain lines only, among them one per unreadable file.
    EXPECT_EQ(serial_.err.find("\x1b[K"), std::string::npos) << serial_.err;
    // A carriage return would mean a line redrawn in place, which in a log file would only leave
    // clutter.
    EXPECT_EQ(serial_.err.find('\r'), std::string::npos) << serial_.err;
    EXPECT_EQ(serial_.err.find(" files, "), std::string::npos) << serial_.err;
}

// ---------------------------------------------------------------------------------------------
// Surveys as recorders write them

std::string withGuano(std::string wav, const std::string& text) {
    return test::withGuanoChunk(std::move(wav), text);
}

TEST_F(AnalyzeCommandTest, SurveyOfARecorderWithUpperCaseNamesAndMetadata) {
    const fs::path folder = root_->path() / "recorder";
    fs::create_directories(folder / "SD1");
    synthesis::SynthesisOptions options;
    options.label = "pipistrellus";
    options.durationSeconds = 0.5;
    options.format = synthesis::RecordingFormat::Wav;
    options.sampleRate = 384000;
    std::string error;
    ASSERT_TRUE(synthesis::synthesizeToFile(options, root_->path() / "real-time.wav", error))
        << error;
    options.sampleRate = 96000;
    options.timeExpansion = 10;
    ASSERT_TRUE(synthesis::synthesizeToFile(options, root_->path() / "slow.wav", error)) << error;
    const std::string realTime = readFile(root_->path() / "real-time.wav");
    const std::string slow = readFile(root_->path() / "slow.wav");
    writeFile(folder / "SD1" / "A.WAV",
              withGuano(realTime,
                        "GUANO|Version: 1.0\nTimestamp: 2024-06-12T23:15:01+02:00\nTE: 1\n"
                        "Make: Acme, Inc.\nModel: Bat \"Box\" 2\n"
                        "Loc Position: 48.1371 11.5754\nNote: over the pond\n"));
    // The same 96 kHz file: marked real time, and without metadata (the rate rule).
    writeFile(folder / "SD1" / "b-96k.Wav", withGuano(slow, "GUANO|Version: 1.0\nTE: 1\n"));
    writeFile(folder / "SD1" / "c-96k.wav", slow);
    // Damaged metadata: the recording is read, the metadata refused with its reason.
    writeFile(folder / "SD1" / "d-latin1.wav", withGuano(realTime, "GUANO|Version: 1.0\nNote: \xE9t\xE9\n"));
    fs::copy_file(survey() / "01-pipistrellus.raw", folder / "SITE_20240613_013000_250.RAW");

    const fs::path out = root_->path() / "recorder-out";
    const ToolRun run = analyze({folder.string(), "--out", out.string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("SD1/d-latin1.wav: the GUANO metadata is not valid UTF-8"),
              std::string::npos)
        << run.err;

    const CsvFile table(out / "recordings.csv");
    // The origin's columns follow the status; only the user's own word comes after them.
    const std::vector<std::string> last(table.header.end() - 9, table.header.end());
    EXPECT_EQ(last, (std::vector<std::string>{"status", "timestamp", "timestampSource", "latitude",
                                              "longitude", "make", "model", "manualId",
                                              "unsure"}));
    struct Row {
        const char* folder;
        const char* file;
        const char* timeExpansion;
        const char* source;  // of the timestamp
        const char* timestamp;  // its first characters
        const char* latitude;
        const char* make;
    };
    const Row rows[] = {
        {"SD1", "A.WAV", "1", "guano", "2024-06-12T23:15:01+02:00", "48.1371", "Acme, Inc."},
        {"SD1", "b-96k.Wav", "1", "modification time", "20", "", ""},
        {"SD1", "c-96k.wav", "10", "modification time", "20", "", ""},
        {"SD1", "d-latin1.wav", "1", "modification time", "20", "", ""},
        {".", "SITE_20240613_013000_250.RAW", "1", "file name", "2024-06-13T01:30:00.250", "", ""},
    };
    ASSERT_EQ(table.rows.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].file);
        EXPECT_EQ(table.at(i, "folder"), rows[i].folder);
        EXPECT_EQ(table.at(i, "file"), rows[i].file);
        EXPECT_EQ(table.at(i, "status"), "ok");
        EXPECT_EQ(table.at(i, "timeExpansion"), rows[i].timeExpansion);
        EXPECT_EQ(table.at(i, "timestampSource"), rows[i].source);
        EXPECT_EQ(table.at(i, "timestamp").rfind(rows[i].timestamp, 0), 0u)
            << table.at(i, "timestamp");
        EXPECT_EQ(table.at(i, "latitude"), rows[i].latitude);
        EXPECT_EQ(table.at(i, "make"), rows[i].make);
    }
    EXPECT_EQ(table.at(0, "longitude"), "11.5754");
    EXPECT_EQ(table.at(0, "model"), "Bat \"Box\" 2");
    // Real time, the metadata says: ten times as long as the rate rule would make it.
    EXPECT_EQ(std::stod(table.at(1, "durationS")), 10 * std::stod(table.at(2, "durationS")));
}

TEST_F(AnalyzeCommandTest, AbsentResultsAreMissingValuesToPythonsCsvModule) {
    const fs::path python = "/usr/bin/python3";
    if (!fs::exists(python))
        GTEST_SKIP() << "no " << python;
    // Every probability is a number or missing, never "---" or a 0 beside a missing label; a
    // label and its probability are missing together; the scientific name is there with a label.
    const std::string script = R"PY(
import csv, sys
def check(path, pairs):
    with open(path, newline='', encoding='utf-8') as f:
        rows = list(csv.DictReader(f))
    missing = 0
    for row in rows:
        for value in row.values():
            assert value != '---', (path, row)
        for label, probability in pairs:
            assert (row[label] == '') == (row[probability] == ''), (path, label, row)
            if row[probability] == '':
                missing += 1
            else:
                assert 0 < float(row[probability]) <= 1, (path, probability, row)
    return rows, missing
gens = ['classic', '2024']
calls, missingCalls = check(sys.argv[1] + '/calls.csv',
    [(g + '.' + t, g + '.' + t + 'Probability') for g in gens
     for t in ('genus', 'species', 'speciesOnly')])
for row in calls:
    for g in gens:
        assert (row[g + '.scientificName'] == '') == (row[g + '.genus'] in ('', 'Spec')), row
recordings, _ = check(sys.argv[1] + '/recordings.csv',
    [(g + '.result', g + '.probability') for g in gens])
for row in recordings:
    for g in gens:
        assert (row[g + '.result'] == '') == (row[g + '.count'] == ''), row
failed = [r for r in recordings if r['status'] not in ('ok', 'no calls')]
assert failed and all(r['calls'] == '' and r['threshold'] == '' for r in failed), failed
print(len(calls), missingCalls, len(recordings))
)PY";
    writeFile(root_->path() / "check.py", script);
    const std::string command = python.string() + " " + (root_->path() / "check.py").string() +
                                " '" + serialOut().string() + "' > '" +
                                (root_->path() / "check.out").string() + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << readFile(root_->path() / "check.out");
    // The survey's parameter-file calls are genus-only for the classic generation's Myotis
    // model at some level: at least one missing value was read.
    const std::string counts = readFile(root_->path() / "check.out");
    EXPECT_EQ(counts.find(" 0 "), std::string::npos) << counts;
}

TEST_F(AnalyzeCommandTest, TheVettingFileAddsTheUsersIdentifications) {
    const fs::path folder = root_->path() / "vetted";
    fs::copy(survey() / std::string(kPondFolder), folder, fs::copy_options::recursive);
    const std::string vetting =
        "file,call,manualId,unsure,note,time\n"
        "a-callfile.raw,,Myotis daubentonii,1,\"low, over \"\"water\"\"\",2024-06-12T23:05:41Z\n"
        "a-callfile.raw,2,daubentonii,0,,\n"
        "deeper/b-params.raw,1,bart,0,,\n"
        "not-here.raw,,Myotis,0,,\n";
    writeFile(folder / "noctivox-vetting.csv", vetting);

    const fs::path out = root_->path() / "vetted-out";
    const ToolRun run = analyze({folder.string(), "--out", out.string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const CsvFile recordings(out / "recordings.csv");
    ASSERT_EQ(recordings.rows.size(), 2U);
    EXPECT_EQ(recordings.header.back(), "unsure");
    EXPECT_EQ(recordings.at(0, "file"), "a-callfile.raw");
    EXPECT_EQ(recordings.at(0, "manualId"), "Myotis daubentonii");
    EXPECT_EQ(recordings.at(0, "unsure"), "1");
    // Only the recording's own row counts for it: a call's row leaves it unvetted.
    EXPECT_EQ(recordings.at(1, "file"), "b-params.raw");
    EXPECT_EQ(recordings.at(1, "manualId"), "");
    EXPECT_EQ(recordings.at(1, "unsure"), "");

    const CsvFile calls(out / "calls.csv");
    EXPECT_EQ(calls.header.back(), "manualId");
    std::map<std::string, std::string> vetted;
    for (std::size_t i = 0; i < calls.rows.size(); ++i) {
        if (!calls.at(i, "manualId").empty())
            vetted[calls.at(i, "file") + " " + calls.at(i, "call")] = calls.at(i, "manualId");
    }
    EXPECT_EQ(vetted, (std::map<std::string, std::string>{{"a-callfile.raw 2", "daubentonii"},
                                                          {"b-params.raw 1", "bart"}}));
    EXPECT_EQ(readFile(folder / "noctivox-vetting.csv"), vetting);

    // Without the file the columns are there and empty: the same tables as before otherwise.
    const CsvFile plain(serialOut() / "recordings.csv");
    for (std::size_t i = 0; i < plain.rows.size(); ++i) {
        EXPECT_EQ(plain.at(i, "manualId"), "");
        EXPECT_EQ(plain.at(i, "unsure"), "");
    }
}

TEST_F(AnalyzeCommandTest, ADamagedVettingFileStopsTheRunAndIsLeftAsItIs) {
    const fs::path folder = root_->path() / "badly-vetted";
    fs::copy(survey() / std::string(kPondFolder), folder, fs::copy_options::recursive);
    const std::string damaged =
        "file,call,manualId,unsure,note,time\n"
        "a-callfile.raw,,Myotis,0,,\n"
        "deeper/b-params.raw,,Batman,0,,\n";
    writeFile(folder / "noctivox-vetting.csv", damaged);
    const fs::path out = oldResults("badly-vetted-out");
    const auto before = folderContents(out);
    const ToolRun run = analyze({folder.string(), "--out", out.string()});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("noctivox-vetting.csv: line 3: \"Batman\" is no label"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(folderContents(out), before);
    EXPECT_EQ(readFile(folder / "noctivox-vetting.csv"), damaged);
}

}  // namespace
}  // namespace noctivox::cli
