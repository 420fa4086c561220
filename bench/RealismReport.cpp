// Compares what the call finder measures on folders of recordings: real field recordings beside
// generated ones. Prints one Markdown table row per folder (and with --per-file one per
// recording) on stdout.
//
//   noctivox_realism_report [--sensitivity low|mid|high|auto] [--threads N] [--per-file] DIR...
//
// Every ".wav" and ".raw" file under each DIR (recursively; folders named "ann", which hold
// another detector's boxes beside clips, are passed over) is searched as the command-line tool
// searches it: the default settings, the first channel, the sensitivity's level (default "mid", the
// application's default), the application's smoothing.
//
// Per recording: real-time seconds (effective rate, so time expansion counts), the peak sample
// (dBFS) and the noise floor: the median over the channel's 1 ms windows (real time) of the RMS
// about each window's mean, exactly constant windows (padding) left out. The median and not a
// lower percentile, because faint passes fill few windows and a lower percentile reads the
// recorder's quietest moments rather than the background a call must stand above.
//
// Per detected call: duration ("Size", ms), bandwidth (highest minus lowest of SFreq, EFreq and
// the contour points Freq1…FreqN, kHz), and peak (largest sample within the call, dBFS). Each
// call is put in one type by its bandwidth B (kHz), duration D (ms) and the spread C (kHz)
// between the 10th and 90th percentile of its contour points:
//   CF        C < 2 and D ≥ 8      long constant frequency (horseshoe bats, steady tones);
//   QCF       B < 8, not CF        shallow, narrowband (noctules in open space, call fragments);
//   steep FM  B ≥ 25 and B/D ≥ 10  broadband sweeps of a few ms (Myotis, long-eared bats);
//   FM-QCF    everything else      sweeps ending in a shallow tail (pipistrelles, serotines).
// The spread of the inner contour rather than B marks CF, so that a horseshoe bat's brief FM
// start and end (which take B to 10 kHz and more) do not hide its constant part. The slope
// bound keeps a pipistrelle's 35 kHz sweep over 5 ms (7 kHz/ms) out of steep FM,
// while a long-eared bat's 25 kHz in 2.5 ms (10 kHz/ms) stays in it.
//
// Ground truth: where FILE.truth.tsv lies beside a recording (the generator writes it), a true
// bat call (label other than "Stoerung") counts as found when a detection overlaps it in time;
// each detection is matched to the true row it overlaps most, and for detections matched to a
// bat call the ratios measured ÷ true duration and measured ÷ true bandwidth (true bandwidth:
// highest minus lowest of the start, end and peak frequency) are collected. Detections that
// overlap no true bat call are counted as off-call.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "callfinder/BatCallFinderManager.h"
#include "callfinder/CallFinderSensitivity.h"
#include "settings/MemorySettingsStore.h"
#include "synthesis/RecordingWriter.h"

namespace fs = std::filesystem;
using namespace noctivox;

namespace {

enum CallType { kCF, kQCF, kFMQCF, kSteepFM, kTypeCount };
constexpr const char* kTypeNames[kTypeCount] = {"CF", "QCF", "FM-QCF", "steep FM"};

CallType classify(double bandwidthKHz, double durationMs, double innerSpreadKHz) {
    if (innerSpreadKHz < 2.0 && durationMs >= 8.0)
        return kCF;
    if (bandwidthKHz < 8.0)
        return kQCF;
    if (bandwidthKHz >= 25.0 && durationMs > 0.0 && bandwidthKHz / durationMs >= 10.0)
        return kSteepFM;
    return kFMQCF;
}

struct TrueRow {
    double startMs = 0.0;
    double durationMs = 0.0;
    double bandwidthKHz = 0.0;
    bool bat = false;
};

struct Call {
    double durationMs = 0.0;
    double bandwidthKHz = 0.0;
    double innerSpreadKHz = 0.0;
    double peakDb = 0.0;
};

struct FileResult {
    fs::path file;
    std::size_t folder = 0;
    bool readable = false;
    double seconds = 0.0;
    double peakDb = 0.0;
    std::optional<double> noiseDb;
    std::vector<Call> calls;
    bool hasTruth = false;
    std::int64_t trueBatCalls = 0;
    std::int64_t foundBatCalls = 0;
    std::int64_t offCall = 0;
    std::vector<double> durationRatios;
    std::vector<double> bandwidthRatios;
};

double toDb(double amplitude) {
    return amplitude > 0.0 ? 20.0 * std::log10(amplitude) : -std::numeric_limits<double>::infinity();
}

// Linear interpolation between the order statistics; nothing for no values.
std::optional<double> quantile(std::vector<double> values, double q) {
    if (values.empty())
        return std::nullopt;
    std::sort(values.begin(), values.end());
    const double position = q * static_cast<double>(values.size() - 1);
    const auto below = static_cast<std::size_t>(std::floor(position));
    const std::size_t above = std::min(below + 1, values.size() - 1);
    const double share = position - static_cast<double>(below);
    return values[below] + share * (values[above] - values[below]);
}

std::string median(const std::vector<double>& values, const char* format) {
    const std::optional<double> m = quantile(values, 0.5);
    return m ? fmt::format(fmt::runtime(format), *m) : std::string("–");
}

std::string medianQuartiles(const std::vector<double>& values, const char* format) {
    const std::optional<double> m = quantile(values, 0.5);
    if (!m)
        return "–";
    const std::string f = fmt::format("{} ({}–{})", format, format, format);
    return fmt::format(fmt::runtime(f), *m, *quantile(values, 0.25), *quantile(values, 0.75));
}

std::string percent(std::int64_t part, std::int64_t whole) {
    return whole > 0 ? fmt::format("{:.0f} %",
                                   100.0 * static_cast<double>(part) / static_cast<double>(whole))
                     : std::string("–");
}

std::optional<std::vector<TrueRow>> readTruth(const fs::path& recording) {
    std::ifstream in(synthesis::truthTablePath(recording));
    if (!in)
        return std::nullopt;
    std::vector<TrueRow> rows;
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        double start = 0.0, duration = 0.0, startKHz = 0.0, endKHz = 0.0, peakKHz = 0.0;
        std::string label;
        if (!(fields >> start >> duration >> startKHz >> endKHz >> peakKHz >> label))
            continue;
        const double high = std::max({startKHz, endKHz, peakKHz});
        const double low = std::min({startKHz, endKHz, peakKHz});
        rows.push_back({start, duration, high - low, label != "Stoerung"});
    }
    return rows;
}

// The RMS about the mean of each full 1 ms window; exactly constant windows left out.
std::vector<double> windowLevels(std::span<const float> channel, std::int64_t samplesPerMs) {
    std::vector<double> levels;
    if (samplesPerMs <= 0)
        return levels;
    const auto window = static_cast<std::size_t>(samplesPerMs);
    for (std::size_t first = 0; first + window <= channel.size(); first += window) {
        double sum = 0.0;
        double squares = 0.0;
        bool constant = true;
        for (std::size_t i = first; i < first + window; ++i) {
            sum += channel[i];
            squares += static_cast<double>(channel[i]) * channel[i];
            constant = constant && channel[i] == channel[first];
        }
        if (constant)
            continue;
        const double mean = sum / static_cast<double>(window);
        levels.push_back(std::sqrt(std::max(0.0, squares / static_cast<double>(window) - mean * mean)));
    }
    return levels;
}

FileResult measure(const fs::path& file, std::size_t folder, DetectionLevel level,
                   const SettingsStore& settings) {
    FileResult result;
    result.file = file;
    result.folder = folder;
    BatCallFinderManager manager(settings);
    const CallSearchResult found = manager.findCalls(file, level, kCallFinderSmooth);
    const std::shared_ptr<BatSoundContainer>& container = manager.mySoundContainer();
    if (found.loadFailed || !container || !container->header())
        return result;
    const audioHeader& header = *container->header();
    const std::int64_t rate = header.samplerate * header.timeExpansion;
    if (rate <= 0)
        return result;
    result.readable = true;
    const std::span<const float> channel(container->soundData().data(),
                                         static_cast<std::size_t>(container->sampleCount()));
    result.seconds = static_cast<double>(channel.size()) / static_cast<double>(rate);
    float peak = 0.0f;
    for (const float x : channel) peak = std::max(peak, std::abs(x));
    result.peakDb = toDb(peak);
    const std::vector<double> levels = windowLevels(channel, rate / 1000);
    if (const std::optional<double> floor = quantile(levels, 0.5))
        result.noiseDb = toDb(*floor);

    struct Span {
        double startMs;
        double endMs;
    };
    std::vector<Span> spans;
    for (const CallMeasurements& call : found.calls) {
        const FloatMap& data = call.callData;
        const auto start = data.find("Start");
        const auto size = data.find("Size");
        if (start == data.end() || size == data.end())
            continue;
        double low = std::numeric_limits<double>::infinity();
        double high = -low;
        std::vector<double> points;
        for (const auto& [key, value] : data) {
            const bool point = key.size() > 4 && key.compare(0, 4, "Freq") == 0 &&
                               std::isdigit(static_cast<unsigned char>(key[4]));
            if (!(point || key == "SFreq" || key == "EFreq") || !std::isfinite(value))
                continue;
            low = std::min(low, static_cast<double>(value));
            high = std::max(high, static_cast<double>(value));
            if (point)
                points.push_back(value);
        }
        Call measured;
        measured.durationMs = size->second;
        measured.bandwidthKHz = high >= low ? high - low : 0.0;
        measured.innerSpreadKHz = points.empty() ? measured.bandwidthKHz
                                                 : *quantile(points, 0.9) - *quantile(points, 0.1);
        float callPeak = 0.0f;
        const auto first = data.find("Startsample");
        const auto count = data.find("Sizesample");
        if (first != data.end() && count != data.end()) {
            const auto from = static_cast<std::size_t>(std::clamp<double>(
                std::floor(first->second), 0.0, static_cast<double>(channel.size())));
            const auto to = static_cast<std::size_t>(std::clamp<double>(
                std::ceil(first->second + count->second), 0.0, static_cast<double>(channel.size())));
            for (std::size_t i = from; i < to; ++i) callPeak = std::max(callPeak, std::abs(channel[i]));
        }
        measured.peakDb = toDb(callPeak);
        result.calls.push_back(measured);
        spans.push_back({start->second, start->second + size->second});
    }

    const std::optional<std::vector<TrueRow>> truth = readTruth(file);
    if (!truth)
        return result;
    result.hasTruth = true;
    auto overlap = [](const Span& d, const TrueRow& t) {
        return std::min(d.endMs, t.startMs + t.durationMs) - std::max(d.startMs, t.startMs);
    };
    for (const TrueRow& row : *truth) {
        if (!row.bat)
            continue;
        ++result.trueBatCalls;
        if (std::any_of(spans.begin(), spans.end(),
                        [&](const Span& d) { return overlap(d, row) > 0.0; }))
            ++result.foundBatCalls;
    }
    for (std::size_t d = 0; d < spans.size(); ++d) {
        const TrueRow* best = nullptr;
        double most = 0.0;
        for (const TrueRow& row : *truth) {
            const double o = overlap(spans[d], row);
            if (o > most) {
                most = o;
                best = &row;
            }
        }
        if (!best || !best->bat) {
            ++result.offCall;
            continue;
        }
        if (best->durationMs > 0.0)
            result.durationRatios.push_back(result.calls[d].durationMs / best->durationMs);
        if (best->bandwidthKHz > 0.0)
            result.bandwidthRatios.push_back(result.calls[d].bandwidthKHz / best->bandwidthKHz);
    }
    return result;
}

// What a table row shows: one recording or all of a folder's.
struct Summary {
    std::int64_t recordings = 0;
    std::int64_t unreadable = 0;
    double seconds = 0.0;
    std::vector<double> recordingPeaks;
    std::vector<double> noiseFloors;
    std::vector<double> durations;
    std::vector<double> bandwidths;
    std::vector<double> callPeaks;
    std::int64_t types[kTypeCount] = {};
    bool hasTruth = false;
    std::int64_t trueBatCalls = 0;
    std::int64_t foundBatCalls = 0;
    std::int64_t offCall = 0;
    std::vector<double> durationRatios;
    std::vector<double> bandwidthRatios;

    void add(const FileResult& r) {
        ++recordings;
        if (!r.readable) {
            ++unreadable;
            return;
        }
        seconds += r.seconds;
        if (std::isfinite(r.peakDb))
            recordingPeaks.push_back(r.peakDb);
        if (r.noiseDb && std::isfinite(*r.noiseDb))
            noiseFloors.push_back(*r.noiseDb);
        for (const Call& call : r.calls) {
            durations.push_back(call.durationMs);
            bandwidths.push_back(call.bandwidthKHz);
            if (std::isfinite(call.peakDb))
                callPeaks.push_back(call.peakDb);
            ++types[classify(call.bandwidthKHz, call.durationMs, call.innerSpreadKHz)];
        }
        if (r.hasTruth) {
            hasTruth = true;
            trueBatCalls += r.trueBatCalls;
            foundBatCalls += r.foundBatCalls;
            offCall += r.offCall;
            durationRatios.insert(durationRatios.end(), r.durationRatios.begin(),
                                  r.durationRatios.end());
            bandwidthRatios.insert(bandwidthRatios.end(), r.bandwidthRatios.begin(),
                                   r.bandwidthRatios.end());
        }
    }
};

void printHeader(const char* first, bool counts) {
    fmt::print("| {} |{} seconds | calls/s | duration ms | bandwidth kHz | recording peak dBFS | "
               "call peak dBFS | noise floor dBFS |",
               first, counts ? " recordings |" : "");
    for (const char* name : kTypeNames) fmt::print(" {} |", name);
    fmt::print(" true calls found | off-call detections | duration ÷ true | bandwidth ÷ true |\n|---|");
    const int columns = (counts ? 1 : 0) + 7 + kTypeCount + 4;
    for (int i = 0; i < columns; ++i) fmt::print("---|");
    fmt::print("\n");
}

void printRow(const std::string& name, const Summary& s, bool counts) {
    const auto calls = static_cast<std::int64_t>(s.durations.size());
    fmt::print("| {} |", name);
    if (counts) {
        fmt::print(" {}{} |", s.recordings,
                   s.unreadable > 0 ? fmt::format(" ({} unreadable)", s.unreadable) : "");
    }
    if (counts || s.unreadable == 0) {
        fmt::print(" {:.1f} | {} | {} | {} | {} | {} | {} |", s.seconds,
                   s.seconds > 0.0 ? fmt::format("{:.1f}", static_cast<double>(calls) / s.seconds)
                                   : std::string("–"),
                   medianQuartiles(s.durations, "{:.1f}"), medianQuartiles(s.bandwidths, "{:.1f}"),
                   median(s.recordingPeaks, "{:.1f}"), median(s.callPeaks, "{:.1f}"),
                   median(s.noiseFloors, "{:.1f}"));
    } else {
        fmt::print(" unreadable | | | | | | |");
    }
    for (const std::int64_t count : s.types) fmt::print(" {} |", percent(count, calls));
    if (s.hasTruth && s.trueBatCalls == 0) {
        fmt::print(" no bat calls | {} | – | – |\n", percent(s.offCall, calls));
    } else if (s.hasTruth) {
        fmt::print(" {} of {} | {} | {} | {} |\n", percent(s.foundBatCalls, s.trueBatCalls),
                   s.trueBatCalls, percent(s.offCall, calls),
                   medianQuartiles(s.durationRatios, "{:.2f}"),
                   medianQuartiles(s.bandwidthRatios, "{:.2f}"));
    } else {
        fmt::print(" – | – | – | – |\n");
    }
}

bool isRecording(const fs::path& file) {
    std::string extension = file.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".wav" || extension == ".raw";
}

int usage() {
    fmt::print(stderr,
               "Usage: noctivox_realism_report [--sensitivity low|mid|high|auto] [--threads N] "
               "[--per-file] DIR...\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    CallFinderSensitivity sensitivity = CallFinderSensitivity::Middle;
    std::string sensitivityName = "mid";
    unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    bool perFile = false;
    std::vector<fs::path> folders;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--sensitivity" && i + 1 < argc) {
            sensitivityName = argv[++i];
            const std::string& s = sensitivityName;
            if (s == "low") {
                sensitivity = CallFinderSensitivity::Low;
            } else if (s == "mid") {
                sensitivity = CallFinderSensitivity::Middle;
            } else if (s == "high") {
                sensitivity = CallFinderSensitivity::High;
            } else if (const std::optional<CallFinderSensitivity> value = parseSensitivity(s)) {
                sensitivity = *value;
            } else {
                return usage();
            }
        } else if (option == "--threads" && i + 1 < argc) {
            threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
        } else if (option == "--per-file") {
            perFile = true;
        } else if (!option.empty() && option[0] == '-') {
            return usage();
        } else {
            folders.emplace_back(option);
        }
    }
    if (folders.empty())
        return usage();

    struct Job {
        fs::path file;
        std::size_t folder;
    };
    std::vector<Job> jobs;
    for (std::size_t f = 0; f < folders.size(); ++f) {
        std::vector<fs::path> files;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(folders[f], ec), end; !ec && it != end;
             it.increment(ec)) {
            if (it->is_directory() && it->path().filename() == "ann") {
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_regular_file() && isRecording(it->path()))
                files.push_back(it->path());
        }
        if (ec)
            fmt::print(stderr, "{}: {}\n", folders[f].string(), ec.message());
        std::sort(files.begin(), files.end());
        for (fs::path& file : files) jobs.push_back({std::move(file), f});
    }

    // Each search writes its load errors as diagnostic lines on stderr; the tables stay on stdout.
    const MemorySettingsStore settings;
    const DetectionLevel level = detectionLevelFor(sensitivity);
    std::vector<FileResult> results(jobs.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (std::size_t i = next++; i < jobs.size(); i = next++)
                results[i] = measure(jobs[i].file, jobs[i].folder, level, settings);
        });
    }
    for (std::thread& worker : workers) worker.join();

    fmt::print("## What the call finder measures (sensitivity {})\n\n", sensitivityName);
    printHeader("folder", true);
    for (std::size_t f = 0; f < folders.size(); ++f) {
        Summary summary;
        for (const FileResult& r : results) {
            if (r.folder == f)
                summary.add(r);
        }
        printRow(folders[f].string(), summary, true);
    }
    fmt::print("\n");
    if (perFile) {
        fmt::print("### Per recording\n\n");
        printHeader("recording", false);
        for (const FileResult& r : results) {
            Summary one;
            one.add(r);
            std::error_code ec;
            const fs::path shown = fs::relative(r.file, folders[r.folder], ec);
            printRow(ec || shown.empty() ? r.file.string() : shown.string(), one, false);
        }
        fmt::print("\n");
    }
    return 0;
}
