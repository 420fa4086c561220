// Peak memory of the command-line tool on a recording whose companion file is large: `params`
// and `analyze` of a binary and of an XML call file and of a parameter file. A call file
// holds 100 000 calls of 50 contour points (NOCTIVOX_BENCH_CALLS sets another count; the XML
// file a quarter of them), the parameter file 100 000 rows of every parameter column
// (NOCTIVOX_BENCH_ROWS). The companions are generated once under bench-data/ in the build tree.
// NOCTIVOX_BENCH_CLI names another build of the tool to measure (an earlier one, to compare).
//
// Each run is the tool itself, its peak resident memory the kernel's accounting of the child.
// Counters: fileMB (the companion's size), peakRssMB, baseMB (the same command with a companion
// of one call or row: the program, its libraries and, for analyze, the models) and
// overBaseMB = peakRssMB - baseMB, the memory the companion's size costs. Reading the companion
// a call or a row at a time keeps overBaseMB near what the kept rows and the file's bytes take.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalogue/ParameterFile.h"
#include "identification/ModelsDirectory.h"
#include "ChildRun.h"
#include "TabularCounters.h"

namespace {

namespace fs = std::filesystem;
using namespace noctivox;

std::size_t countFromEnvironment(const char* name, std::size_t fallback) {
    if (const char* text = std::getenv(name)) {
        const long value = std::strtol(text, nullptr, 10);
        if (value > 0)
            return static_cast<std::size_t>(value);
    }
    return fallback;
}

fs::path dataFolder() {
    return fs::path(NOCTIVOX_BENCH_DATA_DIR) / "large-companions";
}

// Contour points of one call: a sweep from 90 to 40 kHz over 5 ms, every 0.1 ms.
constexpr int kPoints = 50;

struct Call {
    double startMs;
    double startKHz;
    double endKHz;
    std::vector<std::pair<double, double>> points;  // time after the start (ms), kHz
};

// Call `index` of a file: one every 0.09 ms of a 9 s recording, repeating, with frequencies
// that differ from call to call so that no two calls share their values.
Call makeCall(std::size_t index) {
    Call call;
    call.startMs = static_cast<double>(index % 100000) * 0.09;
    const double shift = static_cast<double>(index % 997) * 0.001;
    call.startKHz = 90.0 + shift;
    call.endKHz = 40.0 + shift;
    for (int k = 1; k <= kPoints; ++k) {
        const double t = k * 0.1;
        call.points.emplace_back(t,
                                 call.endKHz + (call.startKHz - call.endKHz) * std::exp(-t / 1.2));
    }
    return call;
}

constexpr double kSamplesPerMs = 500.0;  // a raw recording: 500 kHz

/// A binary property list written object by object, each referred to by its number.
class BinaryPlistWriter {
  public:
    explicit BinaryPlistWriter(const fs::path& file) : out_(file, std::ios::binary) {
        out_ << "bplist00";
        position_ = 8;
    }

    std::uint32_t string(std::string_view text) {
        const std::uint32_t ref = begin();
        marker(0x50, text.size());
        put(text);
        return ref;
    }
    std::uint32_t integer(std::uint32_t value) {
        const std::uint32_t ref = begin();
        byte(0x12);
        bigEndian(value, 4);
        return ref;
    }
    std::uint32_t real(double value) {
        const std::uint32_t ref = begin();
        byte(0x23);
        std::uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        bigEndian(bits, 8);
        return ref;
    }
    std::uint32_t dictionary(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& entries) {
        const std::uint32_t ref = begin();
        marker(0xD0, entries.size());
        for (const auto& entry : entries) bigEndian(entry.first, 4);
        for (const auto& entry : entries) bigEndian(entry.second, 4);
        return ref;
    }
    std::uint32_t array(const std::vector<std::uint32_t>& elements) {
        const std::uint32_t ref = begin();
        marker(0xA0, elements.size());
        for (const std::uint32_t element : elements) bigEndian(element, 4);
        return ref;
    }
    void finish(std::uint32_t top) {
        const std::uint64_t table = position_;
        for (const std::uint64_t offset : offsets_) bigEndian(offset, 8);
        for (int i = 0; i < 6; ++i) byte(0);
        byte(8);  // offset size
        byte(4);  // reference size
        bigEndian(offsets_.size(), 8);
        bigEndian(top, 8);
        bigEndian(table, 8);
        out_.close();
    }

  private:
    std::uint32_t begin() {
        offsets_.push_back(position_);
        return static_cast<std::uint32_t>(offsets_.size() - 1);
    }
    void byte(unsigned value) {
        out_.put(static_cast<char>(value));
        ++position_;
    }
    void put(std::string_view text) {
        out_.write(text.data(), static_cast<std::streamsize>(text.size()));
        position_ += text.size();
    }
    void bigEndian(std::uint64_t value, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) byte(static_cast<unsigned>((value >> (8 * i)) & 0xFF));
    }
    void marker(unsigned type, std::size_t count) {
        if (count < 15) {
            byte(type | static_cast<unsigned>(count));
            return;
        }
        byte(type | 0x0F);
        byte(0x12);
        bigEndian(count, 4);
    }

    std::ofstream out_;
    std::uint64_t position_ = 0;
    std::vector<std::uint64_t> offsets_;
};

void writeBinaryCallFile(const fs::path& file, std::size_t calls) {
    BinaryPlistWriter plist(file);
    // Keys once, shared by every call, as writers of binary lists do.
    std::vector<std::string> names = {"Call",       "Start", "Startsample", "Size",
                                      "Sizesample", "SFreq", "EFreq"};
    for (int k = 1; k <= kPoints; ++k) {
        names.push_back("Time" + std::to_string(k));
        names.push_back("Freq" + std::to_string(k));
    }
    std::vector<std::uint32_t> keys;
    for (const std::string& name : names) keys.push_back(plist.string(name));
    std::vector<std::uint32_t> elements;
    elements.reserve(calls);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
    for (std::size_t i = 0; i < calls; ++i) {
        const Call call = makeCall(i);
        entries.clear();
        std::size_t key = 0;
        entries.emplace_back(keys[key++], plist.integer(static_cast<std::uint32_t>(i + 1)));
        entries.emplace_back(keys[key++], plist.real(call.startMs));
        entries.emplace_back(keys[key++], plist.real(std::round(call.startMs * kSamplesPerMs)));
        entries.emplace_back(keys[key++], plist.real(kPoints * 0.1));
        entries.emplace_back(keys[key++], plist.real(kPoints * 0.1 * kSamplesPerMs));
        entries.emplace_back(keys[key++], plist.real(call.startKHz));
        entries.emplace_back(keys[key++], plist.real(call.endKHz));
        for (const auto& [time, frequency] : call.points) {
            entries.emplace_back(keys[key++], plist.real(time));
            entries.emplace_back(keys[key++], plist.real(frequency));
        }
        elements.push_back(plist.dictionary(entries));
    }
    plist.finish(plist.array(elements));
}

void writeXmlCallFile(const fs::path& file, std::size_t calls) {
    std::ofstream out(file, std::ios::binary);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<array>\n";
    const auto real = [&](const char* key, double value) {
        out << "\t\t<key>" << key << "</key>\n\t\t<real>" << value << "</real>\n";
    };
    for (std::size_t i = 0; i < calls; ++i) {
        const Call call = makeCall(i);
        out << "\t<dict>\n\t\t<key>Call</key>\n\t\t<integer>" << i + 1 << "</integer>\n";
        real("Start", call.startMs);
        real("Startsample", std::round(call.startMs * kSamplesPerMs));
        real("Size", kPoints * 0.1);
        real("Sizesample", kPoints * 0.1 * kSamplesPerMs);
        real("SFreq", call.startKHz);
        real("EFreq", call.endKHz);
        int k = 0;
        for (const auto& [time, frequency] : call.points) {
            ++k;
            real(("Time" + std::to_string(k)).c_str(), time);
            real(("Freq" + std::to_string(k)).c_str(), frequency);
        }
        out << "\t</dict>\n";
    }
    out << "</array>\n</plist>\n";
}

void writeParameterFile(const fs::path& file, std::size_t rows) {
    const std::vector<std::string> columns = parameterFileColumns({}, {});
    std::ofstream out(file, std::ios::binary);
    for (std::size_t c = 0; c < columns.size(); ++c) out << (c > 0 ? "\t" : "") << columns[c];
    out << '\n';
    std::uint64_t state = 12345;
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < columns.size(); ++c) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            const double value = static_cast<double>(state >> 40) / 16777216.0 * 100.0;
            char text[32];
            std::snprintf(text, sizeof text, "%.4g", value);
            out << (c > 0 ? "\t" : "") << text;
        }
        out << '\n';
    }
}

/// A folder with a 9 s raw recording ("r.raw", silence) and `write`'s companion beside it.
template <typename Write>
fs::path companionFolder(const std::string& name, const std::string& extension, Write write) {
    const fs::path folder = dataFolder() / name;
    const fs::path done = folder / "complete";
    if (fs::exists(done))
        return folder;
    fs::remove_all(folder);
    fs::create_directories(folder);
    {
        std::ofstream recording(folder / "r.raw", std::ios::binary);
        const std::vector<char> zeros(std::size_t{9} * 500000 * 2, 0);
        recording.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    write(folder / ("r" + extension));
    std::ofstream(done).put('\n');
    return folder;
}

using ToolRun = bench::ChildRun;


/// Runs the tool with `arguments`, its standard output into a file of the data folder.
ToolRun runTool(std::vector<std::string> arguments) {
    const fs::path settings = dataFolder() / "settings.ini";
    const fs::path output = dataFolder() / "stdout.txt";
    std::ofstream(settings, std::ios::trunc).flush();
    const char* tool = std::getenv("NOCTIVOX_BENCH_CLI");
    arguments.insert(arguments.begin(), {tool != nullptr && *tool != 0 ? tool : NOCTIVOX_CLI_PATH,
                                         "--settings", settings.string()});
    return bench::runChild(std::move(arguments), output.string());
}

ToolRun params(const fs::path& folder) {
    return runTool({"params", (folder / "r.raw").string()});
}

ToolRun analyze(const fs::path& folder) {
    const fs::path out = dataFolder() / ("out-" + folder.filename().string());
    fs::remove_all(out);
    return runTool({"analyze", folder.string(), "--out", out.string(), "--jobs", "1", "--models",
                    sourceModelsDirectory().string(), "--quiet"});
}

std::size_t callCount() {
    return countFromEnvironment("NOCTIVOX_BENCH_CALLS", 100000);
}
std::size_t rowCount() {
    return countFromEnvironment("NOCTIVOX_BENCH_ROWS", 100000);
}

// The companion of every case, large and of one call or row.
fs::path binaryCalls(std::size_t calls) {
    return companionFolder("binary-" + std::to_string(calls), ".fdCalls",
                           [&](const fs::path& file) { writeBinaryCallFile(file, calls); });
}
fs::path xmlCalls(std::size_t calls) {
    return companionFolder("xml-" + std::to_string(calls), ".fdCalls",
                           [&](const fs::path& file) { writeXmlCallFile(file, calls); });
}
fs::path parameterRows(std::size_t rows) {
    return companionFolder("rows-" + std::to_string(rows), ".noctivox2",
                           [&](const fs::path& file) { writeParameterFile(file, rows); });
}

template <typename Folder, typename Run>
void measure(benchmark::State& state, Folder folder, std::size_t count,
             const std::string& extension, Run run) {
    const fs::path large = folder(count);
    const fs::path small = folder(1);
    ToolRun result;
    ToolRun base;
    for (auto _ : state) {
        result = run(large);
        base = run(small);
    }
    if (!result.ok || !base.ok) {
        state.SkipWithError("the tool failed");
        return;
    }
    state.counters["fileMB"] =
        static_cast<double>(fs::file_size(large / ("r" + extension))) / (1024.0 * 1024.0);
    state.counters["peakRssMB"] = result.peakRssMB;
    state.counters["baseMB"] = base.peakRssMB;
    state.counters["overBaseMB"] = result.peakRssMB - base.peakRssMB;
}

void paramsOfBinaryCallFile(benchmark::State& state) {
    measure(state, binaryCalls, callCount(), ".fdCalls", params);
}
void paramsOfXmlCallFile(benchmark::State& state) {
    measure(state, xmlCalls, callCount() / 4, ".fdCalls", params);
}
void analyzeOfBinaryCallFile(benchmark::State& state) {
    measure(state, binaryCalls, callCount(), ".fdCalls", analyze);
}
void analyzeOfXmlCallFile(benchmark::State& state) {
    measure(state, xmlCalls, callCount() / 4, ".fdCalls", analyze);
}
void paramsOfParameterFile(benchmark::State& state) {
    measure(state, parameterRows, rowCount(), ".noctivox2", params);
}
void analyzeOfParameterFile(benchmark::State& state) {
    measure(state, parameterRows, rowCount(), ".noctivox2", analyze);
}
}  // namespace

BENCHMARK(paramsOfBinaryCallFile)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(paramsOfXmlCallFile)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(analyzeOfBinaryCallFile)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(analyzeOfXmlCallFile)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(paramsOfParameterFile)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(analyzeOfParameterFile)->Iterations(1)->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    return noctivox::bench::runWithTabularCounters(argc, argv);
}
