#include "batch/ResultsJob.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "TestModels.h"
#include "batch/BatchAnalysis.h"
#include "batch/ResultText.h"
#include "identification/BatchEngine.h"
#include "settings/MemorySettingsStore.h"

namespace noctivox {
namespace {

namespace fs = std::filesystem;

class QuietSink : public ProgressSink {
  public:
    void message(std::string_view) override {}
    void progress(const BatchProgress&) override {}
};

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> splitAt(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        parts.emplace_back(text.substr(start, end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

// Recordings with parameter files, some with columns of their own (and gaps in them): what
// each row's cell is to read in parameters.tsv, by file, row and column.
struct Survey {
    std::map<std::string, std::vector<std::map<std::string, std::string>>> cells;
};

float valueOf(std::size_t file, std::size_t row, std::size_t column) {
    // Quarters: written by formatFloat without rounding.
    return static_cast<float>((file * 7 + row * 3 + column) % 4000) / 4.0f;
}

Survey writeSurvey(const fs::path& folder) {
    struct File {
        const char* name;
        std::size_t rows;
        std::vector<std::string> own;
    };
    // Enough rows for several pieces of lines each; one file of no rows, and one whose own
    // columns come before and after the others' in name order.
    const std::vector<File> files = {
        {"a.raw", 1500, {}},          {"b.raw", 1500, {"Zeta"}}, {"c.raw", 12, {"Alpha", "Zeta"}},
        {"d.raw", 0, {"Omega"}},      {"e.raw", 1500, {"Alpha"}}, {"f.raw", 700, {}},
    };
    const std::vector<std::string>& table = parameterTableColumns();
    Survey survey;
    for (std::size_t f = 0; f < files.size(); ++f) {
        const File& file = files[f];
        std::ofstream(folder / file.name, std::ios::binary) << std::string(2, '\0');
        std::vector<std::string> columns = table;
        columns.insert(columns.end(), file.own.begin(), file.own.end());
        std::ofstream out(folder / (fs::path(file.name).stem().string() + ".noctivox2"),
                          std::ios::binary);
        for (std::size_t c = 0; c < columns.size(); ++c) out << (c > 0 ? "\t" : "") << columns[c];
        out << '\n';
        auto& cells = survey.cells[file.name];
        for (std::size_t r = 0; r < file.rows; ++r) {
            std::map<std::string, std::string> row;
            for (std::size_t c = 0; c < columns.size(); ++c) {
                // Every fifth row lacks its own columns' values.
                const bool gap = c >= table.size() && r % 5 == 0;
                const std::string text = gap ? "" : formatFloat(valueOf(f, r, c));
                out << (c > 0 ? "\t" : "") << text;
                // An empty field reads as negative infinity.
                row[columns[c]] =
                    gap ? formatFloat(-std::numeric_limits<float>::infinity()) : text;
            }
            out << '\n';
            cells.push_back(std::move(row));
        }
    }
    return survey;
}

/// Reads recording 0 once every other recording is finished, so that the writer waits for it
/// while the lines of all the others are set aside.
class FirstRecordingLastJob : public ResultsJob {
  public:
    using ResultsJob::ResultsJob;
    bool read(std::size_t index) override {
        if (index == 0) {
            std::unique_lock lock(mutex_);
            othersFinished_.wait(lock, [&] { return finished_ + 1 == size(); });
        }
        return ResultsJob::read(index);
    }
    void finish(std::size_t index) override {
        ResultsJob::finish(index);
        if (index == 0)
            return;
        {
            std::lock_guard lock(mutex_);
            ++finished_;
        }
        othersFinished_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable othersFinished_;
    std::size_t finished_ = 0;
};

class ResultsJobTest : public testing::TrainedModelsTest {
  protected:
    // The results of `folder` in `out`, with `heldLineBytes` for the lines that wait.
    template <typename Job = ResultsJob>
    void analyze(const fs::path& folder, const fs::path& out, unsigned jobs,
                 std::size_t heldLineBytes) {
        const std::optional<std::vector<BatchRecording>> recordings = batchRecordings(folder);
        ASSERT_TRUE(recordings);
        const MemorySettingsStore settings;
        QuietSink sink;
        const ModelCheck check(models(), sink);
        Job job(*recordings, settings, check, out, nullptr, heldLineBytes);
        ASSERT_EQ(runBatch(job, jobs, check, sink), BatchOutcome::Complete);
        ASSERT_TRUE(job.output()->commit()) << job.output()->error();
    }
};

// The lines of a recording the writer is not yet at wait in memory up to a bound and beyond it
// in a spill file: wherever they waited, the tables are the same, every value in its column.
TEST_F(ResultsJobTest, LinesThatWaitInMemoryOrOnDiskGiveTheSameTables) {
    testing::TemporaryFolder scratch;
    const fs::path in = scratch.path() / "in";
    fs::create_directories(in);
    const Survey survey = writeSurvey(in);

    analyze(in, scratch.path() / "held", 1, std::size_t{1} << 30);
    // Every recording but the first waits for the writer, with no room in memory.
    analyze<FirstRecordingLastJob>(in, scratch.path() / "spilled", 4, 0);

    for (const char* name : {"calls.csv", "recordings.csv", "parameters.tsv"}) {
        EXPECT_EQ(readFile(scratch.path() / "held" / name),
                  readFile(scratch.path() / "spilled" / name))
            << name;
    }
    // Nothing but the results is left in the folder.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(scratch.path() / "spilled"))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"calls.csv", "parameters.tsv", "recordings.csv",
                                            "results.sha256"}));

    // Every cell of parameters.tsv as the parameter files have it; a column a recording
    // lacks is empty in its lines.
    std::istringstream lines(readFile(scratch.path() / "spilled" / "parameters.tsv"));
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    const std::vector<std::string> header = splitAt(line, '\t');
    const std::vector<std::string> expectedOwn = {"Zeta", "Alpha", "Omega"};
    ASSERT_GE(header.size(), expectedOwn.size());
    EXPECT_EQ(std::vector<std::string>(header.end() - 3, header.end()), expectedOwn);
    std::map<std::string, std::size_t> rowOf;
    std::size_t checked = 0;
    while (std::getline(lines, line)) {
        const std::vector<std::string> fields = splitAt(line, '\t');
        ASSERT_EQ(fields.size(), header.size()) << line.substr(0, 80);
        const std::string& file = fields[1];
        const std::size_t row = rowOf[file]++;
        const auto& cells = survey.cells.at(file);
        ASSERT_LT(row, cells.size()) << file;
        for (std::size_t c = 2; c < header.size(); ++c) {
            const auto found = cells[row].find(header[c]);
            const std::string expected = found != cells[row].end() ? found->second : "";
            if (fields[c] != expected) {
                ADD_FAILURE() << file << " row " << row << " column " << header[c] << ": \""
                              << fields[c] << "\", not \"" << expected << "\"";
                return;
            }
        }
        ++checked;
    }
    for (const auto& [file, cells] : survey.cells) EXPECT_EQ(rowOf[file], cells.size()) << file;
    EXPECT_EQ(checked, 1500u * 3 + 12 + 700);
}

// Lines that cannot be set aside (the disk is full) fail the run, as a failed write does: they
// are not left out of tables that are then written as if complete.
TEST_F(ResultsJobTest, LinesThatCannotBeSetAsideFailTheRun) {
    testing::TemporaryFolder scratch;
    const fs::path in = scratch.path() / "in";
    fs::create_directories(in);
    writeSurvey(in);
    // First in the folder, and without rows: all the lines there are wait for it.
    std::ofstream(in / "0.raw", std::ios::binary) << std::string(2, '\0');
    const fs::path whole = scratch.path() / "whole";
    analyze(in, whole, 4, 0);
    // Room for each table, not for the lines of all but the first recording together.
    const std::uintmax_t calls = fs::file_size(whole / "calls.csv");
    const std::uintmax_t parameters = fs::file_size(whole / "parameters.tsv");
    const rlim_t limit = parameters + calls / 4;
    ASSERT_GT(limit, calls);

    const fs::path out = scratch.path() / "out";
    // In a child: the limit is the process's.
    const auto run = [&] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit fileSize{limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &fileSize) != 0)
            std::_Exit(10);
        const std::optional<std::vector<BatchRecording>> recordings = batchRecordings(in);
        const MemorySettingsStore settings;
        QuietSink sink;
        const ModelCheck check(models(), sink);
        {
            FirstRecordingLastJob job(*recordings, settings, check, out, nullptr, 0);
            const BatchOutcome outcome = runBatch(job, 4, check, sink);
            if (outcome != BatchOutcome::Stopped || !job.writeFailed())
                std::_Exit(11);
            std::fprintf(stderr, "%s\n", job.output()->error().c_str());
        }
        // Nothing of the run is left once the job is gone.
        std::_Exit(fs::is_empty(out) ? 0 : 12);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "cannot set lines aside \\(File too large\\)");
}

}  // namespace
}  // namespace noctivox
