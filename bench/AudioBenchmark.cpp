// Loading speed of recordings against a plain read of the same file, side by side:
// a 60 s mono 500 kHz raw file (60 MB) and the same samples as a 16-bit WAV through libsndfile.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio/BatSoundContainer.h"
#include "settings/MemorySettingsStore.h"

namespace {

constexpr std::int64_t kSampleRate = 500000;
// 30,000,000 samples, which at two bytes each make the 60,000,000 bytes of the raw file.
constexpr std::int64_t kSamples = 60 * kSampleRate;

/// The two recordings, written once into a temporary folder and removed at exit.
struct Recordings {
    Recordings() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "noctivox-audio-bench-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable string
        // and holds the real folder name afterwards.
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        folder = pattern;
        raw = folder / "60s-500k.raw";
        wav = folder / "60s-500k-16.wav";

        std::vector<std::int16_t> samples(static_cast<std::size_t>(kSamples));
        std::uint32_t state = 12345;
        for (auto& sample : samples) {
            // A linear congruential generator modulo 2^32 with a fixed seed, so every run measures
            // the same samples. The upper 16 bits are taken because the low bits of such a
            // generator repeat after short periods. The first step leaves 87628868 in the state,
            // which gives the sample 1337.
            state = state * 1664525u + 1013904223u;
            sample = static_cast<std::int16_t>(state >> 16);
        }
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement.
        std::ofstream(raw, std::ios::binary)
            .write(reinterpret_cast<const char*>(samples.data()),
                   static_cast<std::streamsize>(samples.size() * 2));

        SF_INFO info;
        std::memset(&info, 0, sizeof info);
        info.samplerate = static_cast<int>(kSampleRate);
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* file = sf_open(wav.c_str(), SFM_WRITE, &info);
        if (file == nullptr)
            std::abort();
        // Counts frames, not single values; with one channel the two are the same.
        sf_writef_short(file, samples.data(), kSamples);
        sf_close(file);
    }
    ~Recordings() {
        // The overload with an error code reports a failed removal without throwing, which would
        // end the program from inside a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    std::filesystem::path folder;
    std::filesystem::path raw;
    std::filesystem::path wav;
};

// Built on the first call. The benchmarks call this before their timing loops start, so writing
// the files is not measured.
const Recordings& recordings() {
    static const Recordings files;
    return files;
}

/// A value of /proc/self/status in MB ("VmHWM", "VmRSS").
double statusMB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        // The keys in the file end in a colon. A line "VmRSS: 204800 kB" gives 200; a field that
        // is not found gives 0.
        if (key == std::string(field) + ":") {
            double kilobytes = 0;
            status >> kilobytes;
            return kilobytes / 1024.0;
        }
        status.ignore(1 << 10, '\n');
    }
    return 0.0;
}

/// Peak memory added by one call of `work`, in MB (resets the high-water mark first).
template <typename Work>
double peakMemoryMB(Work&& work) {
    // Writing 5 sets the peak back to the present resident size. The temporary stream closes here,
    // so the reset is done before the next line reads the starting value.
    std::ofstream("/proc/self/clear_refs") << "5";
    const double before = statusMB("VmRSS");
    work();
    // The high-water mark still includes what the work has already freed. Pages resident
    // beforehand and reused by it do not show up as growth.
    return statusMB("VmHWM") - before;
}

std::vector<char> readPlain(const std::filesystem::path& file) {
    // The vector zero-fills its bytes before the read, so allocation and filling are part of the
    // plain read's time.
    std::vector<char> bytes(std::filesystem::file_size(file));
    std::FILE* in = std::fopen(file.c_str(), "rb");
    if (in == nullptr || std::fread(bytes.data(), 1, bytes.size(), in) != bytes.size())
        std::abort();
    std::fclose(in);
    return bytes;
}

void plainRead(benchmark::State& state, const std::filesystem::path& file) {
    for (auto _ : state) {
        std::vector<char> bytes = readPlain(file);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(state.iterations() *
                            static_cast<std::int64_t>(std::filesystem::file_size(file)));
}

void load(benchmark::State& state, const std::filesystem::path& file) {
    const noctivox::MemorySettingsStore settings;
    // Measured on one separate load ahead of the loop, so the reads of the status file stay out of
    // the timing.
    state.counters["peakMB"] =
        peakMemoryMB([&] { noctivox::BatSoundContainer once(file, settings); });
    // The size of the samples as 32-bit floats, about 114.4 MB, to compare with the peak.
    state.counters["floatMB"] = static_cast<double>(kSamples) * 4 / (1024.0 * 1024.0);
    for (auto _ : state) {
        // Destroyed at the end of each pass, so releasing the container is timed too.
        noctivox::BatSoundContainer container(file, settings);
        benchmark::DoNotOptimize(container.soundData().data());
    }
    // Counts bytes of the file, not of the converted samples, so the rate compares directly with
    // the plain read.
    state.SetBytesProcessed(state.iterations() *
                            static_cast<std::int64_t>(std::filesystem::file_size(file)));
}

void BM_RawPlainRead(benchmark::State& state) {
    plainRead(state, recordings().raw);
}
void BM_RawLoad(benchmark::State& state) {
    load(state, recordings().raw);
}
void BM_Wav16PlainRead(benchmark::State& state) {
    plainRead(state, recordings().wav);
}
void BM_Wav16Load(benchmark::State& state) {
    load(state, recordings().wav);
}

// Rates are based on wall time, because CPU time would leave out waiting for the disk.
BENCHMARK(BM_RawPlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawLoad)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Wav16PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Wav16Load)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
