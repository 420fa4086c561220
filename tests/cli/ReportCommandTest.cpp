// `noctivox-cli report` run as a user runs it on the recordings.csv of a generated survey with
// known passes per folder, night and hour: the table's counts, the charts' pages and sizes, and
// the tables it refuses.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Columns as analyze writes them, shortened to those around the ones the report reads.
constexpr const char* kHeader =
    "folder,file,calls,classic.result,classic.scientificName,2024.result,2024.scientificName,"
    "status,timestamp,timestampSource\n";

// The generated survey: what each row is, and where it must land.
constexpr const char* kRows =
    // Night of 12 June at the pond: 21 h two common pipistrelles and one to genus only,
    // 23 h a noctule, after midnight a whiskered/Brandt's bat and, just before noon, a soprano.
    "\"pond, east\",a.wav,5,pipistrellus,,Pipistrellus,,ok,2024-06-12T21:05:00+02:00,guano\n"
    "\"pond, east\",b.wav,5,pipistrellus,,pipistrellus,,ok,2024-06-12T21:59:59.500,file name\n"
    "\"pond, east\",c.wav,2,Pipistrellus,,Pipistrellus,,ok,2024-06-12T21:40:00,file name\n"
    "\"pond, east\",d.wav,4,noctula,,Nyctalus,,ok,2024-06-12T23:59:59,file name\n"
    "\"pond, east\",e.wav,4,bart,,bart,,ok,2024-06-13T00:10:00,file name\n"
    "\"pond, east\",f.wav,4,pygmaeus,,pygmaeus,,ok,2024-06-13T11:59:59,file name\n"
    // Noon begins the next night.
    "\"pond, east\",g.wav,3,Myotis,,Myotis,,ok,2024-06-13T12:00:00,file name\n"
    // Not passes: a disturbance, no calls, unread, "Spec", no time.
    "\"pond, east\",h.wav,6,Stoerung,,Stoerung,,ok,2024-06-12T22:00:00,file name\n"
    "\"pond, east\",i.wav,0,,,,,no calls,2024-06-12T22:00:00,file name\n"
    "\"pond, east\",j.wav,,,,,,cannot be read,2024-06-12T22:00:00,modification time\n"
    "\"pond, east\",k.wav,3,Spec,,Spec,,ok,2024-06-12T22:00:00,file name\n"
    "\"pond, east\",l.wav,3,nattereri,,nattereri,,ok,,\n"
    // Another folder, the same night: the generations differ.
    "meadow,m.wav,7,nattereri,,Myotis,,ok,2024-06-12T22:30:00,file name\n";

class ReportCommandTest : public ::testing::Test {
  protected:
    ReportCommandTest() {
        std::string pattern = (fs::temp_directory_path() / "noctivox-report-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        fs::create_directories(dir_ / "results");
        writeResults(std::string(kHeader) + kRows);
    }
    ~ReportCommandTest() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    /// recordings.csv with `text` and a manifest that vouches for it.
    void writeResults(const std::string& text) {
        std::ofstream(dir_ / "results" / "recordings.csv", std::ios::binary) << text;
        const std::string command = "cd '" + (dir_ / "results").string() +
                                    "' && sha256sum recordings.csv > results.sha256";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    ToolRun run(const std::string& arguments) const {
        const std::string command = std::string("'") + NOCTIVOX_CLI_PATH + "' report " +
                                    arguments + " >'" + (dir_ / "out").string() + "' 2>'" +
                                    (dir_ / "err").string() + "'";
        const int raw = std::system(command.c_str());
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readText(dir_ / "out"),
                readText(dir_ / "err")};
    }
    std::string results() const { return "'" + (dir_ / "results").string() + "'"; }
    std::string report() const { return "'" + (dir_ / "report").string() + "'"; }

    fs::path dir_;
};

TEST_F(ReportCommandTest, CountsThePassesOfEveryFolderPerNightAndHour) {
    const ToolRun result = run(results() + " --out " + report());
    ASSERT_EQ(result.status, 0) << result.err;
    // Hours from noon; within an hour, by group then species (the group's own line first).
    EXPECT_EQ(readText(dir_ / "report" / "passes.csv"),
              "folder,night,hour,group,species,scientificName,passes\n"
              "\"pond, east\",2024-06-12,21,Pipistrellus,,Pipistrellus,1\n"
              "\"pond, east\",2024-06-12,21,Pipistrellus,pipistrellus,Pipistrellus pipistrellus,2\n"
              "\"pond, east\",2024-06-12,23,Nyctaloid,noctula,Nyctalus noctula,1\n"
              "\"pond, east\",2024-06-12,0,Myotis,bart,Myotis mystacinus/brandtii,1\n"
              "\"pond, east\",2024-06-12,11,Pipistrellus,pygmaeus,Pipistrellus pygmaeus,1\n"
              "\"pond, east\",2024-06-13,12,Myotis,,Myotis,1\n"
              "meadow,2024-06-12,22,Myotis,nattereri,Myotis nattereri,1\n");
    EXPECT_NE(result.out.find("\"passes\": 8"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\"withoutTime\": 1"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\"notBats\": 4"), std::string::npos) << result.out;

    // The other generation's results.
    ASSERT_EQ(run(results() + " --out " + report() + " --generation 2024").status, 0);
    const std::string modern = readText(dir_ / "report" / "passes.csv");
    EXPECT_NE(modern.find("meadow,2024-06-12,22,Myotis,,Myotis,1\n"), std::string::npos) << modern;
    EXPECT_NE(modern.find("\"pond, east\",2024-06-12,23,Nyctaloid,Nyctalus,Nyctalus,1\n"),
              std::string::npos)
        << modern;
}

TEST_F(ReportCommandTest, OnePdfPageANightAndAPrintablePicturePerNight) {
    ASSERT_EQ(run(results() + " --out " + report()).status, 0);
    struct Chart {
        const char* pdf;
        int pages;
    };
    for (const Chart& chart : {Chart{"nights-pond__east.pdf", 2}, Chart{"nights-meadow.pdf", 1}}) {
        SCOPED_TRACE(chart.pdf);
        const std::string pdf = readText(dir_ / "report" / chart.pdf);
        ASSERT_EQ(pdf.rfind("%PDF-", 0), 0u);
        int pages = 0;
        for (std::size_t at = pdf.find("/Type /Page"); at != std::string::npos;
             at = pdf.find("/Type /Page", at + 1)) {
            if (pdf.compare(at, 12, "/Type /Pages") != 0)
                ++pages;
        }
        EXPECT_EQ(pages, chart.pages);
        // A4 landscape, in points.
        EXPECT_NE(pdf.find("/MediaBox [0 0 842.000000 595.000000]"), std::string::npos);
    }
    for (const char* name : {"nights-pond__east-2024-06-12.png", "nights-pond__east-2024-06-13.png",
                             "nights-meadow-2024-06-12.png"}) {
        SCOPED_TRACE(name);
        const std::string png = readText(dir_ / "report" / name);
        ASSERT_GT(png.size(), 24u);
        ASSERT_EQ(png.substr(1, 3), "PNG");
        const auto big = [&](std::size_t at) {
            std::uint32_t value = 0;
            for (std::size_t k = 0; k < 4; ++k)
                value = value << 8 | static_cast<unsigned char>(png[at + k]);
            return value;
        };
        EXPECT_EQ(big(16), 1684u);
        EXPECT_EQ(big(20), 1190u);
    }
}

TEST_F(ReportCommandTest, RefusesTablesItCannotTrust) {
    struct Case {
        const char* name;
        std::string table;
        bool mendManifest;
        const char* reason;
    };
    const Case cases[] = {
        {"changed after the manifest", std::string(kHeader) + kRows + "x,y,1,myotis,,,,ok,,\n",
         false, "does not match results.sha256"},
        {"written before timestamps", "folder,file,classic.result,status\n.,a.wav,myotis,ok\n",
         true, "no column \"timestamp\""},
        {"cut inside a quoted field", std::string(kHeader) + "\"pond,a.wav", true,
         "ends inside a quoted field"},
        {"a short line", std::string(kHeader) + "pond,a.wav,1\n", true, "line 2 has 3 fields"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.mendManifest) {
            writeResults(c.table);
        } else {
            std::ofstream(dir_ / "results" / "recordings.csv", std::ios::binary) << c.table;
        }
        const ToolRun result = run(results() + " --out " + report());
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(dir_ / "report" / "passes.csv"));
    }
    // Without a manifest the report is made, with a warning.
    fs::remove(dir_ / "results" / "results.sha256");
    std::ofstream(dir_ / "results" / "recordings.csv", std::ios::binary)
        << std::string(kHeader) + kRows;
    const ToolRun result = run(results() + " --out " + report());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("no results.sha256"), std::string::npos) << result.err;
    // A folder in place of a chart is left alone.
    fs::remove(dir_ / "report" / "nights-meadow.pdf");
    fs::create_directories(dir_ / "report" / "nights-meadow.pdf");
    EXPECT_EQ(run(results() + " --out " + report()).status, 1);
    EXPECT_TRUE(fs::is_directory(dir_ / "report" / "nights-meadow.pdf"));
}

}  // namespace
