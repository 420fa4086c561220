// `noctivox-cli analyze` end to end on a survey folder: 200 synthetic recordings of 10 s at
// 500 kHz with a call every 100 ms (NOCTIVOX_BENCH_RECORDINGS sets another count for quick
// runs), analysed with 1, 2, 4, ... jobs up to the number of cores. Each run is the tool itself,
// so reading, finding, parameters, both model generations and writing the tables are all in the
// time, and its peak resident memory comes from the kernel's accounting of the child.
//
// The folder is generated once into the build tree and reused, read once before the runs so that
// every run finds it in memory. The models are the source tree's (NOCTIVOX_BENCH_MODELS names
// another folder).
//
// Counters: recordings/s, realtime (seconds of sound per second of wall time), speedup and
// efficiency against one job (efficiency = speedup / jobs), cpuMsPerRecording and coresUsed
// (CPU time over wall time), steadyEfficiency (the same without fixedS, the time of a run on an
// empty folder: start-up and model loading), peakRssMB of the whole process,
// perJobMB = (peak − the peak of a run on an empty folder) / jobs, and budgetMB = 1.5 × the
// float buffer of one recording + 50 MB.
//
// What the machine itself allows: machineEfficiency is the efficiency of as many threads each
// doing the same fixed piece of work from their own caches (no memory traffic), measured right
// after the tool's runs, and relativeEfficiency = efficiency / machineEfficiency. On a virtual
// machine whose host lends its cores to others, machineEfficiency falls below 1 as the threads
// grow; stolenShare is the share of the machine's busy time the host took (steal time) during
// the tool's runs. shareOutEfficiency is the efficiency of a program built like the tool's
// runs but doing nothing else: as many threads taking 200 equal pieces of arithmetic that keep
// a core's multipliers busy (no memory traffic, nothing shared but the counter) as they finish,
// against one thread doing them all; where the host places the threads on hardware threads
// that share a core, with one another or with other guests, it falls below 1.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "identification/ModelsDirectory.h"
#include "synthesis/CallContour.h"
#include "synthesis/RandomSource.h"
#include "ChildRun.h"
#include "TabularCounters.h"

namespace {

namespace fs = std::filesystem;
using namespace noctivox;

constexpr double kSampleRateHz = 500000.0;
constexpr double kDurationSeconds = 10.0;
constexpr double kCallIntervalSeconds = 0.1;
constexpr std::size_t kSamples = static_cast<std::size_t>(kSampleRateHz * kDurationSeconds);

std::size_t recordingCount() {
    if (const char* text = std::getenv("NOCTIVOX_BENCH_RECORDINGS")) {
        const long value = std::strtol(text, nullptr, 10);
        if (value > 0)
            return static_cast<std::size_t>(value);
    }
    return 200;
}

fs::path modelsFolder() {
    if (const char* text = std::getenv("NOCTIVOX_BENCH_MODELS"); text != nullptr && *text != 0)
        return text;
    return sourceModelsDirectory();
}

/// One recording: a pipistrelle-like call (a steep sweep into a shallow tail) every 100 ms,
/// its level rising and falling as in a pass, in white noise near -50 dBFS.
std::vector<std::int16_t> recordingSamples(std::uint64_t seed) {
    synthesis::RandomSource random(seed);
    std::vector<float> buffer(kSamples, 0.0f);
    const double endKHz = random.uniform(44.0, 50.0);
    for (int k = 0; k * kCallIntervalSeconds < kDurationSeconds - 0.02; ++k) {
        synthesis::Tone tone;
        tone.startSeconds = 0.01 + k * kCallIntervalSeconds + random.uniform(-0.003, 0.003);
        tone.contour.durationMs = random.uniform(5.0, 7.0);
        tone.contour.startKHz = random.uniform(70.0, 80.0);
        tone.contour.lineKHz = endKHz + 3.0;
        tone.contour.lineSlopeKHz = -3.0;
        tone.contour.headShare = 0.35;
        tone.contour.headCurve = 2.0;
        tone.contour.endKHz = endKHz;
        const double pass = std::sin(M_PI * (k + 0.5) * kCallIntervalSeconds / kDurationSeconds);
        tone.amplitude = 0.05 + 0.4 * pass;
        tone.phase = random.uniform(0.0, 2.0 * M_PI);
        synthesis::renderTone(tone, kSampleRateHz, buffer);
    }
    std::vector<std::int16_t> samples(kSamples);
    for (std::size_t i = 0; i < kSamples; ++i) {
        const double value = static_cast<double>(buffer[i]) + 0.003 * random.normal();
        samples[i] = static_cast<std::int16_t>(
            std::lround(std::clamp(value, -1.0, 32766.0 / 32767.0) * 32767.0));
    }
    return samples;
}

/// Reads every file under `root` once, so that the first run (one job, the reference of the
/// scaling) does not read from the disk what the later ones find in memory.
void readAllOnce(const fs::path& root) {
    std::vector<char> block(1 << 20);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        while (in.read(block.data(), static_cast<std::streamsize>(block.size()))) {
        }
    }
}

/// The survey folder in the build tree, made on first use: recordings in ten night folders.
const fs::path& surveyFolder() {
    static const fs::path folder = [] {
        const std::size_t count = recordingCount();
        const fs::path root =
            fs::path(NOCTIVOX_BENCH_DATA_DIR) / ("analyze-survey-" + std::to_string(count));
        const fs::path done = root / ".complete";
        if (fs::exists(done)) {
            readAllOnce(root);
            return root;
        }
        fs::remove_all(root);
        for (std::size_t i = 0; i < count; ++i) {
            const fs::path night = root / ("night-" + std::to_string(i % 10));
            fs::create_directories(night);
            const std::vector<std::int16_t> samples = recordingSamples(i + 1);
            std::string bytes(samples.size() * 2, '\0');
            for (std::size_t s = 0; s < samples.size(); ++s) {
                const auto value = static_cast<std::uint16_t>(samples[s]);
                bytes[2 * s] = static_cast<char>(value & 0xFF);
                bytes[2 * s + 1] = static_cast<char>(value >> 8);
            }
            char name[32];
            std::snprintf(name, sizeof name, "rec-%04zu.raw", i);
            std::ofstream(night / name, std::ios::binary).write(bytes.data(), bytes.size());
        }
        std::ofstream(done).put('\n');
        return root;
    }();
    return folder;
}

using ToolRun = bench::ChildRun;


/// Runs the tool on `folder` with `jobs` jobs, quietly, into a fresh output folder.
ToolRun analyze(const fs::path& folder, unsigned jobs) {
    const fs::path out = fs::path(NOCTIVOX_BENCH_DATA_DIR) / "analyze-out";
    const fs::path settings = fs::path(NOCTIVOX_BENCH_DATA_DIR) / "analyze-settings.ini";
    fs::create_directories(out);
    std::ofstream(settings, std::ios::trunc).flush();
    std::vector<std::string> args = {NOCTIVOX_CLI_PATH,
                                     "--settings",
                                     settings.string(),
                                     "analyze",
                                     folder.string(),
                                     "--out",
                                     out.string(),
                                     "--jobs",
                                     std::to_string(jobs),
                                     "--models",
                                     modelsFolder().string(),
                                     "--quiet"};
    // Not ok on status 2 as well: unreadable recordings, which this folder has none of.
    return bench::runChild(std::move(args), "/dev/null");
}

/// The tool without recordings: the program, its libraries and the models loaded, checked
/// and held. Its time is the fixed cost of a run, its memory what every run has anyway.
const ToolRun& baselineRun() {
    static const ToolRun baseline = [] {
        const fs::path empty = fs::path(NOCTIVOX_BENCH_DATA_DIR) / "analyze-empty";
        fs::create_directories(empty);
        ToolRun best = analyze(empty, 1);
        for (int i = 0; i < 2; ++i) {
            const ToolRun again = analyze(empty, 1);
            if (again.ok && again.seconds < best.seconds)
                best = again;
        }
        return best;
    }();
    return baseline;
}

/// Busy and stolen time of the whole machine so far, in clock ticks (/proc/stat).
struct MachineTicks {
    double busy = 0.0;
    double stolen = 0.0;
};

MachineTicks machineTicks() {
    MachineTicks ticks;
    std::ifstream stat("/proc/stat");
    std::string name;
    double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    if (stat >> name >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal &&
        name == "cpu") {
        ticks.busy = user + nice + system + irq + softirq + steal;
        ticks.stolen = steal;
    }
    return ticks;
}

/// The middle of three tries of `once`, which gives seconds: one try disturbed by the machine
/// does not count.
template <typename Try>
double medianOfThree(Try once) {
    double tries[3] = {once(), once(), once()};
    std::sort(std::begin(tries), std::end(tries));
    return tries[1];
}

/// Seconds a thread takes, on average, for a fixed piece of work when `threads` threads each
/// do one at once (the median of three tries): table look-ups within 256 KB and branches that
/// depend on them, so the cores' caches and execution units are shared as they are by the
/// tool's jobs, but not the memory bus. The jobs share out the recordings as they finish, so
/// the mean is what bounds them.
double referenceSeconds(unsigned threads) {
    return medianOfThree([threads] {
        std::vector<double> seconds(threads, 0.0);
        {
            std::vector<std::jthread> workers;
            for (unsigned t = 0; t < threads; ++t) {
                workers.emplace_back([&seconds, t] {
                    const auto start = std::chrono::steady_clock::now();
                    std::vector<std::uint32_t> table(65536);
                    for (std::uint32_t j = 0; j < table.size(); ++j) table[j] = j * 2654435761U;
                    std::uint32_t hash = 1;
                    std::uint64_t sum = 0;
                    for (std::uint32_t k = 0; k < 30'000'000; ++k) {
                        hash = table[hash & 65535U] ^ (hash * 31U + k);
                        if ((hash & 1U) != 0)
                            sum += hash;
                        else
                            sum ^= hash;
                    }
                    benchmark::DoNotOptimize(sum);
                    seconds[t] =
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                            .count();
                });
            }
        }
        double total = 0.0;
        for (const double value : seconds) total += value;
        return total / threads;
    });
}

/// Wall seconds for `threads` threads to do 200 equal pieces of work taken from a shared
/// counter as each thread finishes one, the way the tool's jobs take the recordings (the
/// median of three tries). A piece is about 5 ms of 64-bit multiplications in eight independent
/// chains, which keeps a core's multipliers busy from registers alone.
double shareOutSeconds(unsigned threads) {
    constexpr int kPieces = 200;
    return medianOfThree([threads] {
        std::atomic<int> next{0};
        const auto start = std::chrono::steady_clock::now();
        {
            std::vector<std::jthread> workers;
            for (unsigned t = 0; t < threads; ++t) {
                workers.emplace_back([&next] {
                    while (next.fetch_add(1, std::memory_order_relaxed) < kPieces) {
                        std::uint64_t chains[8] = {1, 2, 3, 4, 5, 6, 7, 8};
                        for (int k = 0; k < 1'000'000; ++k) {
                            for (std::uint64_t j = 0; j < 8; ++j)
                                chains[j] = chains[j] * 6364136223846793005ULL + j;
                        }
                        benchmark::DoNotOptimize(chains);
                    }
                });
            }
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
}

double gOneJobRecordingsPerSecond = 0.0;
double gOneJobSteadyRate = 0.0;

void analyzeSurvey(benchmark::State& state) {
    const auto jobs = static_cast<unsigned>(state.range(0));
    if (!fs::exists(modelsFolder() / "GeneraWithBad.json")) {
        state.SkipWithError("no models (set NOCTIVOX_BENCH_MODELS)");
        return;
    }
    const fs::path& folder = surveyFolder();
    const double baseline = baselineRun().peakRssMB;
    const double count = static_cast<double>(recordingCount());
    double peak = 0.0;
    double cpu = 0.0;
    double wall = 0.0;
    const MachineTicks before = machineTicks();
    for (auto _ : state) {
        const ToolRun run = analyze(folder, jobs);
        if (!run.ok) {
            state.SkipWithError("the analysis failed");
            return;
        }
        state.SetIterationTime(run.seconds);
        peak = std::max(peak, run.peakRssMB);
        cpu += run.cpuSeconds;
        wall += run.seconds;
    }
    // Per-iteration rates: the counters are averaged over the iterations.
    state.counters["recordings/s"] = benchmark::Counter(
        count * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["realtime"] =
        benchmark::Counter(count * kDurationSeconds * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    // On a loaded machine the jobs wait for cores: CPU time per recording that stays flat as
    // the jobs grow shows work that parallelises, and cpu/wall how many cores the run got.
    state.counters["cpuMsPerRecording"] =
        1000.0 * cpu / (count * static_cast<double>(state.iterations()));
    state.counters["coresUsed"] = wall > 0.0 ? cpu / wall : 0.0;
    state.counters["peakRssMB"] = peak;
    state.counters["perJobMB"] = (peak - baseline) / jobs;
    state.counters["budgetMB"] =
        1.5 * static_cast<double>(kSamples * sizeof(float)) / (1024.0 * 1024.0) + 50.0;
    state.counters["baselineMB"] = baseline;
    state.counters["fixedS"] = baselineRun().seconds;

    const MachineTicks after = machineTicks();
    const double busy = after.busy - before.busy;
    state.counters["stolenShare"] = busy > 0.0 ? (after.stolen - before.stolen) / busy : 0.0;
    const double one = referenceSeconds(1);
    const double machine = jobs == 1 ? 1.0 : one / referenceSeconds(jobs);
    state.counters["machineEfficiency"] = machine;
    state.counters["shareOutEfficiency"] =
        jobs == 1 ? 1.0 : shareOutSeconds(1) / (jobs * shareOutSeconds(jobs));

    // Scaling against the one-job run, which comes first. The steady rate leaves out the fixed
    // cost of starting (loading the models), which no job count shortens.
    const double seconds = wall / static_cast<double>(state.iterations());
    const double rate = count / seconds;
    const double steadyRate = count / std::max(seconds - baselineRun().seconds, 1e-9);
    if (jobs == 1) {
        gOneJobRecordingsPerSecond = rate;
        gOneJobSteadyRate = steadyRate;
    }
    if (gOneJobRecordingsPerSecond > 0.0) {
        const double efficiency = rate / gOneJobRecordingsPerSecond / jobs;
        state.counters["speedup"] = rate / gOneJobRecordingsPerSecond;
        state.counters["efficiency"] = efficiency;
        state.counters["steadyEfficiency"] = steadyRate / gOneJobSteadyRate / jobs;
        state.counters["relativeEfficiency"] = efficiency / machine;
    }
}

void withJobs(benchmark::State& state) {
    state.counters["jobs"] = static_cast<double>(state.range(0));
    analyzeSurvey(state);
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    std::vector<unsigned> jobCounts;
    for (unsigned jobs = 1; jobs < cores; jobs *= 2) jobCounts.push_back(jobs);
    jobCounts.push_back(cores);
    for (unsigned jobs : jobCounts) {
        benchmark::RegisterBenchmark("analyzeSurvey", withJobs)
            ->Arg(jobs)
            ->ArgName("jobs")
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kSecond);
    }
    return noctivox::bench::runWithTabularCounters(argc, argv);
}
