// Measures how the call finder's sensitivities and candidate "Auto" threshold rules fare on
// synthetic recordings of known truth (bat passes and non-bat ultrasound at set call levels and
// noise floors) and on real clips without labels. Prints Markdown tables on stdout.
//
//   noctivox_sensitivity_eval [--real DIR] [--seeds N] [--first-seed S] [--threads N]
//                             [--keep DIR]
//
// A true call counts as found when a detected call overlaps it (1 ms of slack before its start,
// 10 ms after its end, so that a detection that starts on the call's echo still counts). A
// detection that overlaps no true call is a false detection; in the non-bat recordings every
// detection is one.

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/BatSoundContainer.h"
#include "callfinder/BatCallFinderManager.h"
#include "callfinder/CallFinderSensitivity.h"
#include "settings/MemorySettingsStore.h"
#include "synthesis/RecordingSynthesizer.h"
#include "synthesis/RecordingWriter.h"

namespace fs = std::filesystem;
using namespace noctivox;

namespace {

// Runs a fixed list of threshold configurations over many recordings and reduces each run to
// counts that can be compared. For synthetic cases, worker threads synthesize, scale, write,
// search and score one recording at a time, and the reports start once the workers have joined.
// Real clips are searched one after another, and their detections are judged by how far their band
// stands above the stretch before them. Configurations are addressed by their position in the list
// throughout, so the tallies, totals and call lists depend on that order staying the same for the
// whole run.
struct Config {
    std::string name;
    std::optional<std::int64_t> sensitivity;  // a fixed table value
    AutoThresholdRule rule;                   // otherwise this rule
};

// Low, Mid and High must stay at positions 0, 1 and 2: main takes totals[2] as High and looks for
// the best rule from position 3, and printReal reads calls[2] as High. The rules follow, 4
// percentiles times 6 factors plus 2 with a longer window, which makes 29 entries in all.
std::vector<Config> configurations() {
    std::vector<Config> list = {{"Low", 0, {}}, {"Mid", 1, {}}, {"High", 2, {}}};
    auto add = [&list](double windowMs, double percentile, double factor) {
        // The name doubles as the lookup key of the report functions, so its format has to match
        // the one main uses for the chosen rule. A window of 1 ms, percentile 0.75 and factor 3
        // give "p75 x3 w1ms".
        list.push_back({fmt::format("p{:g} x{:g} w{:g}ms", percentile * 100.0, factor, windowMs),
                        std::nullopt,
                        {windowMs, percentile, factor}});
    };
    for (const double percentile : {0.1, 0.5, 0.75, 0.9}) {
        for (const double factor : {2.0, 3.0, 4.0, 5.0, 6.0, 8.0}) add(1.0, percentile, factor);
    }
    // Longer windows smooth the floor estimate; a few to see whether that matters.
    for (const double factor : {4.0, 6.0}) add(5.0, 0.5, factor);
    return list;
}

// Exact comparison of doubles works here because the fields are copied, not computed. If no listed
// rule equals kAutoThresholdRule, the comparison with the driver's own level in runCase does not
// take place.
bool isDefaultRule(const AutoThresholdRule& rule) {
    return rule.windowMs == kAutoThresholdRule.windowMs &&
           rule.percentile == kAutoThresholdRule.percentile &&
           rule.factor == kAutoThresholdRule.factor;
}

struct Interval {
    double startMs;
    double endMs;
};

// Counts of one configuration, for one recording or summed over many. Found calls and false
// detections are counted separately and do not add up to the number of detections, since one call
// may be hit several times and one detection may cover two calls.
struct Tally {
    std::int64_t trueCalls = 0;
    std::int64_t found = 0;
    std::int64_t falseInBat = 0;
    std::int64_t falseInNonBat = 0;
    std::int64_t nonBatRecordingsWithDetections = 0;
    // Sum of the base-10 logarithms of the thresholds, so that adding tallies still allows a
    // geometric mean. Thresholds 0.001 and 0.1 add up to -4, and 10^(-4 / 2) gives 0.01.
    double thresholdLogSum = 0.0;
    std::int64_t recordings = 0;

    void add(const Tally& other) {
        trueCalls += other.trueCalls;
        found += other.found;
        falseInBat += other.falseInBat;
        falseInNonBat += other.falseInNonBat;
        nonBatRecordingsWithDetections += other.nonBatRecordingsWithDetections;
        thresholdLogSum += other.thresholdLogSum;
        recordings += other.recordings;
    }
};

// One synthetic recording to make. Label, level, floor and seed together also form its file name,
// so no two cases may agree in all four. The label "Stoerung" marks non-bat material.
struct Case {
    std::string label;
    double callLevelDb;
    double noiseFloorDb;
    std::uint64_t seed;
};

// Results of one case: a tally per configuration.
struct CaseResult {
    Case what;
    std::vector<Tally> tallies;
    // Stays false when synthesis or writing fails. The tallies are then all zero and the reports
    // skip the case, so a failed recording does not count as missed calls.
    bool usable = false;
};

// Calls without "Start" or "Size" are left out, so the result can be shorter than the input and
// its positions need not match those of the calls.
std::vector<Interval> detections(const std::vector<CallMeasurements>& calls) {
    std::vector<Interval> out;
    for (const CallMeasurements& call : calls) {
        const auto start = call.callData.find("Start");
        const auto size = call.callData.find("Size");
        if (start == call.callData.end() || size == call.callData.end())
            continue;
        out.push_back({start->second, start->second + size->second});
    }
    return out;
}

// Both limits are inclusive. A true call at 100 ms lasting 5 ms accepts detections that start by
// 115 ms and end no earlier than 99 ms: one from 112 to 114 ms counts, one from 116 to 118 ms does
// not.
bool overlaps(const Interval& detected, const synthesis::TrueCall& truth) {
    return detected.startMs <= truth.startMs + truth.durationMs + 10.0 &&
           detected.endMs >= truth.startMs - 1.0;
}

// The samples a 16-bit recording of `recording`, scaled so that its loudest element peaks at
// `levelDb` dBFS, would hold.
void rescale(synthesis::SynthesizedRecording& recording, double levelDb) {
    double loudest = 0.0;
    for (const synthesis::TrueCall& call : recording.calls)
        loudest = std::max(loudest, call.amplitude);
    // Without a call of positive amplitude there is nothing to relate the level to, and the
    // division below would fail. The samples then stay as synthesized.
    if (loudest <= 0.0)
        return;
    // Amplitudes are relative to a full scale of 1. For -20 dBFS the target is 0.1, so a loudest
    // call of 0.5 gives a scale of 0.2.
    const double scale = std::pow(10.0, levelDb / 20.0) / loudest;
    for (std::int16_t& sample : recording.samples) {
        const long value = std::lround(static_cast<double>(sample) * scale);
        // Noise on top of a call can exceed the 16-bit range after scaling. Clamping saturates
        // such a sample, where a plain cast would wrap it to the opposite sign.
        sample = static_cast<std::int16_t>(std::clamp(value, -32768L, 32767L));
    }
    // The truth has to follow the samples, because writeRecordingFiles receives the recording
    // after scaling.
    for (synthesis::TrueCall& call : recording.calls) call.amplitude *= scale;
}

CaseResult runCase(const Case& what, const std::vector<Config>& configs, const fs::path& folder,
                   const SettingsStore& settings, std::atomic<int>& mismatches) {
    CaseResult result{what, std::vector<Tally>(configs.size()), false};
    synthesis::SynthesisOptions options;
    options.label = what.label;
    options.seed = what.seed;
    // The generator's SNR relates the loudest call's sine power (peak² ÷ 2) to the noise power.
    options.snrDb = what.callLevelDb - what.noiseFloorDb - 20.0 * std::log10(std::sqrt(2.0));
    std::string error;
    std::optional<synthesis::SynthesizedRecording> recording =
        synthesis::synthesizeRecording(options, error);
    if (!recording) {
        fmt::print(stderr, "{} seed {}: {}\n", what.label, what.seed, error);
        return result;
    }
    // Scaling moves calls and noise together and so keeps the SNR, which is what puts the noise on
    // its floor. For -20 and -60 dBFS the SNR is 40 - 3.01 = 36.99 dB; the scaled call has an RMS
    // of -23.01 dBFS, and the noise ends up 36.99 dB below it, at -60 dBFS.
    rescale(*recording, what.callLevelDb);
    // Workers share the folder, so the name must be unique per case. The levels are negated to
    // avoid double dashes: noctula at -20 and -60 dBFS with seed 1 becomes "noctula-20-60-1.raw".
    const fs::path file = folder / fmt::format("{}-{:g}-{:g}-{}.raw", what.label, -what.callLevelDb,
                                               -what.noiseFloorDb, what.seed);
    if (!synthesis::writeRecordingFiles(*recording, synthesis::RecordingFormat::Raw, file, error)) {
        fmt::print(stderr, "{}\n", error);
        return result;
    }
    const bool nonBat = what.label == "Stoerung";
    const BatSoundContainer loaded(file, settings, nullptr);
    // The span does not own the samples, so the container has to live as long as the loop over the
    // configurations.
    const std::span<const float> channel(loaded.soundData().data(),
                                         static_cast<std::size_t>(loaded.sampleCount()));

    for (std::size_t c = 0; c < configs.size(); ++c) {
        const Config& config = configs[c];
        // The 500 is the number of samples per millisecond at the 500 kHz of the synthetic
        // recordings. It has to change together with their sample rate.
        const double threshold = config.sensitivity ? thresholdForSensitivity(*config.sensitivity)
                                                    : autoThreshold(channel, 500, config.rule);
        BatCallFinderManager manager(settings);
        // A search without a result is scored as an empty list: it yields no false detections, but
        // the recording's true calls still count as missed.
        const std::vector<CallMeasurements> calls =
            manager.findCalls(file, threshold, kCallFinderSmooth)
                .value_or(std::vector<CallMeasurements>{});
        if (!config.sensitivity && isDefaultRule(config.rule)) {
            // The driver's own "Auto" path must land on the same level.
            BatCallFinderManager automatic(settings);
            automatic.findCalls(file, kDerivedThreshold, kCallFinderSmooth);
            // The levels are compared exactly, so any difference in how the driver loads the
            // samples or applies the rule shows up. The counter is atomic because workers share
            // it, and a nonzero value makes main return 1.
            if (automatic.searchThreshold() != threshold)
                ++mismatches;
        }
        Tally& tally = result.tallies[c];
        tally.recordings = 1;
        tally.thresholdLogSum = std::log10(threshold);
        const std::vector<Interval> found = detections(calls);
        // Non-bat recordings leave trueCalls at 0, so they do not lower the recall when their
        // tallies are added to those of bat recordings.
        if (nonBat) {
            tally.falseInNonBat = static_cast<std::int64_t>(found.size());
            tally.nonBatRecordingsWithDetections = found.empty() ? 0 : 1;
            continue;
        }
        // Two passes are needed because hits are not one to one. If two detections overlap the
        // same call, this pass counts one found call and the next counts no false detection; a
        // single detection spanning two calls makes both found.
        for (const synthesis::TrueCall& truth : recording->calls) {
            ++tally.trueCalls;
            if (std::any_of(found.begin(), found.end(),
                            [&](const Interval& d) { return overlaps(d, truth); }))
                ++tally.found;
        }
        for (const Interval& detected : found) {
            if (std::none_of(recording->calls.begin(), recording->calls.end(),
                             [&](const synthesis::TrueCall& t) { return overlaps(detected, t); }))
                ++tally.falseInBat;
        }
    }
    // The error-code overloads do not throw when a deletion fails. An exception leaving a worker
    // thread would end the whole program.
    std::error_code ignored;
    fs::remove(file, ignored);
    fs::remove(synthesis::truthTablePath(file), ignored);
    result.usable = true;
    return result;
}

// Returns a dash when there is nothing to divide by, as for recordings without true calls. 37 of
// 40 gives "92.5 %".
std::string percent(std::int64_t part, std::int64_t whole) {
    return whole > 0 ? fmt::format("{:.1f} %",
                                   100.0 * static_cast<double>(part) / static_cast<double>(whole))
                     : std::string("–");
}

// Expects totals in the order of configs, one entry for each.
void printOverall(const std::vector<Config>& configs, const std::vector<Tally>& totals) {
    fmt::print("## Synthetic recordings, all levels\n\n");
    fmt::print(
        "| rule | recall | found / true calls | false (bat recordings) | false (non-bat) | "
        "non-bat recordings with a detection | threshold (geometric mean) |\n");
    fmt::print("|---|---|---|---|---|---|---|\n");
    for (std::size_t c = 0; c < configs.size(); ++c) {
        const Tally& t = totals[c];
        const double meanThreshold =
            t.recordings > 0 ? std::pow(10.0, t.thresholdLogSum / static_cast<double>(t.recordings))
                             : 0.0;
        fmt::print("| {} | {} | {} / {} | {} | {} | {} | {:.3g} |\n", configs[c].name,
                   percent(t.found, t.trueCalls), t.found, t.trueCalls, t.falseInBat,
                   t.falseInNonBat, t.nonBatRecordingsWithDetections, meanThreshold);
    }
    fmt::print("\n");
}

// Prints one table per name in shown and skips names that match no configuration. A cell sums the
// usable cases of one level and floor over all labels and seeds, so its false detections come from
// bat and non-bat recordings together.
void printGrid(const std::vector<Config>& configs, const std::vector<CaseResult>& results,
               const std::vector<double>& levels, const std::vector<double>& floors,
               const std::vector<std::string>& shown) {
    for (const std::string& name : shown) {
        const auto config = std::find_if(configs.begin(), configs.end(),
                                         [&](const Config& c) { return c.name == name; });
        if (config == configs.end())
            continue;
        const auto c = static_cast<std::size_t>(config - configs.begin());
        fmt::print("### Recall (false detections) of {} by call level and noise floor\n\n", name);
        fmt::print("| call level \\ noise floor |");
        for (const double floor : floors) fmt::print(" {:g} dBFS |", floor);
        fmt::print("\n|---|");
        for (std::size_t i = 0; i < floors.size(); ++i) fmt::print("---|");
        fmt::print("\n");
        for (const double level : levels) {
            fmt::print("| {:g} dBFS |", level);
            for (const double floor : floors) {
                Tally cell;
                for (const CaseResult& r : results) {
                    // Comparing doubles for equality is sound here because main copies the levels
                    // and floors of the cases from the same lists that are passed in.
                    if (r.usable && r.what.callLevelDb == level && r.what.noiseFloorDb == floor)
                        cell.add(r.tallies[c]);
                }
                fmt::print(" {} ({}) |", percent(cell.found, cell.trueCalls),
                           cell.falseInBat + cell.falseInNonBat);
            }
            fmt::print("\n");
        }
        fmt::print("\n");
    }
}

// Resolves the names to column positions first, so that header and rows keep the same order.
// Unknown names get no column, and a name listed twice gets two.
void printSpecies(const std::vector<Config>& configs, const std::vector<CaseResult>& results,
                  const std::vector<std::string>& labels, const std::vector<std::string>& shown) {
    std::vector<std::size_t> columns;
    for (const std::string& name : shown) {
        for (std::size_t c = 0; c < configs.size(); ++c) {
            if (configs[c].name == name)
                columns.push_back(c);
        }
    }
    fmt::print("### Recall by species, all levels\n\n| species |");
    for (const std::size_t c : columns) fmt::print(" {} |", configs[c].name);
    fmt::print("\n|---|");
    for (std::size_t i = 0; i < columns.size(); ++i) fmt::print("---|");
    fmt::print("\n");
    for (const std::string& label : labels) {
        fmt::print("| {} |", label);
        for (const std::size_t c : columns) {
            Tally cell;
            for (const CaseResult& r : results) {
                if (r.usable && r.what.label == label)
                    cell.add(r.tallies[c]);
            }
            // Recall has no meaning for non-bat recordings, so their row shows the number of
            // detections instead.
            fmt::print(" {} |", label == "Stoerung"
                                    ? fmt::format("{} detections", cell.falseInNonBat)
                                    : percent(cell.found, cell.trueCalls));
        }
        fmt::print("\n");
    }
    fmt::print("\n");
}

// The largest amplitude of a tone between `lowKHz` and `highKHz` (2 kHz steps) in `window`,
// by the Goertzel recurrence.
double toneAmplitude(std::span<const float> window, double lowKHz, double highKHz,
                     double samplesPerMs) {
    double best = 0.0;
    if (window.empty())
        return best;
    // The small tolerance keeps the upper limit from being lost to rounding when it falls on a
    // step. From 45 to 50 kHz the frequencies tried are 45, 47 and 49; equal limits give a single
    // frequency.
    for (double f = lowKHz; f <= highKHz + 1e-9; f += 2.0) {
        // Kilohertz divided by samples per millisecond gives cycles per sample. 50 kHz at 500
        // samples per millisecond is 0.1 cycles, so k is 2 cos(36°), about 1.618.
        const double k = 2.0 * std::cos(2.0 * std::numbers::pi * f / samplesPerMs);
        double s1 = 0.0;
        double s2 = 0.0;
        for (const float x : window) {
            const double s0 = x + k * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        // This is the squared magnitude of the tone's component. Rounding can push it slightly
        // below zero when the tone is absent, which would make the square root NaN.
        const double power = std::max(0.0, s1 * s1 + s2 * s2 - k * s1 * s2);
        // A sine of amplitude A over N samples gives a magnitude of about A * N / 2, so doubling
        // and dividing by N restores A. With A = 0.1 and N = 1000 the magnitude is 50 and the
        // result 0.1. This makes windows of different length comparable.
        best = std::max(best, 2.0 * std::sqrt(power) / static_cast<double>(window.size()));
    }
    return best;
}

// How far a detection's band stands above the same band in the 100 ms before it: the tone
// amplitude in the detection over the median of equally long stretches before it. Near 1 means
// the finder followed noise; a real call stands well above.
double toneRatio(std::span<const float> channel, const CallMeasurements& call,
                 double samplesPerMs) {
    // The lookups below use at(), which throws if "Startsample", "Sizesample", "SFreq" or "EFreq"
    // is missing from the call.
    const FloatMap& data = call.callData;
    const auto start = static_cast<std::int64_t>(data.at("Startsample"));
    // At least 16 samples are used, so that a very short or zero length still gives a window to
    // measure and the loop below moves on.
    const auto length =
        std::max<std::int64_t>(16, static_cast<std::int64_t>(data.at("Sizesample")));
    // A falling call starts higher than it ends, so the two frequencies are put in order before
    // they serve as band limits.
    const double low = std::min(data.at("SFreq"), data.at("EFreq"));
    const double high = std::max(data.at("SFreq"), data.at("EFreq"));
    const auto total = static_cast<std::int64_t>(channel.size());
    if (start < 0 || start + length > total)
        return 0.0;
    const double at = toneAmplitude(
        channel.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(length)), low,
        high, samplesPerMs);
    std::vector<double> before;
    // The stretches keep 5 ms away from the detection, so that an onset the finder marked slightly
    // late does not raise the reference.
    const auto gap = static_cast<std::int64_t>(5.0 * samplesPerMs);
    const auto reach = static_cast<std::int64_t>(100.0 * samplesPerMs);
    // Walks back in steps of the detection's length. At 500 samples per millisecond, a start of
    // 100000 and a length of 2500, the stretches begin at 95000, 92500 and so on down to 52500, 18
    // in all.
    for (std::int64_t first = start - gap - length; first >= 0 && first > start - reach;
         first -= length) {
        before.push_back(toneAmplitude(
            channel.subspan(static_cast<std::size_t>(first), static_cast<std::size_t>(length)), low,
            high, samplesPerMs));
    }
    // Happens when the detection lies too near the beginning of the recording or lasts 95 ms or
    // longer. The 0 means no reference was available, yet it also falls below kWeakBandRatio in
    // printReal's count.
    if (before.empty())
        return 0.0;
    // The median keeps an earlier call within the 100 ms from dominating the reference. With an
    // even number of stretches the upper of the two middle values is taken: of 18, the tenth
    // smallest.
    std::nth_element(before.begin(), before.begin() + before.size() / 2, before.end());
    const double median = before[before.size() / 2];
    return median > 0.0 ? at / median : 0.0;
}

// Below this band ratio a detection stands no clearer above the stretch before it than noise.
constexpr double kWeakBandRatio = 2.0;

// Works in two passes. The first searches each clip with each configuration and prints the counts;
// the second lists what the rules in listed find beyond High, using the calls and samples kept
// from the first, so no clip is searched again.
void printReal(const std::vector<Config>& configs, const fs::path& folder,
               const SettingsStore& settings, const std::vector<std::string>& listed) {
    struct Clip {
        fs::path file;
        std::vector<std::vector<CallMeasurements>> calls;  // per configuration
        // Holds the loaded samples beyond the life of the manager that loaded them, because the
        // second pass measures band ratios on them.
        std::shared_ptr<BatSoundContainer> container;
        double samplesPerMs = 0.0;
    };
    std::vector<Clip> clips;
    std::vector<fs::path> files;
    std::error_code ec;
    // An error while walking the folder ends the search without an exception, and the files
    // collected so far are still evaluated.
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file() && it->path().extension() == ".wav")
            files.push_back(it->path());
    }
    // Directory order is unspecified; sorting keeps the rows in the same order from run to run.
    std::sort(files.begin(), files.end());
    if (files.empty())
        return;
    fmt::print("## Real clips (no labels): calls found\n\n| clip |");
    for (const Config& config : configs) fmt::print(" {} |", config.name);
    fmt::print(" Auto threshold |\n|---|");
    // Runs one step further than the number of configurations, for the threshold column at the
    // end.
    for (std::size_t i = 0; i <= configs.size(); ++i) fmt::print("---|");
    fmt::print("\n");
    std::vector<std::int64_t> totals(configs.size(), 0);
    std::vector<std::int64_t> weak(configs.size(), 0);
    for (const fs::path& file : files) {
        fmt::print("| {} |", file.filename().string());
        Clip& clip = clips.emplace_back();
        clip.file = file;
        // Sized before the clip is read, so that the second pass can index the lists of an
        // unreadable clip too and finds them empty.
        clip.calls.resize(configs.size());
        std::optional<double> automatic;
        // The driver derives the level itself; the rules under test are laid over the samples
        // it loaded, so time expansion and the channel are handled as it does.
        BatCallFinderManager probe(settings);
        probe.findCalls(file, kDerivedThreshold, kCallFinderSmooth);
        clip.container = probe.mySoundContainer();
        if (!clip.container || !clip.container->header()) {
            fmt::print(" could not be read |\n");
            continue;
        }
        const audioHeader& header = *clip.container->header();
        // Time expansion slows a recording down, so the real rate is the file's rate times the
        // factor: 50000 Hz expanded 10 times gives 500 samples per millisecond. A fraction is
        // dropped.
        const std::int64_t samplesPerMs = header.samplerate * header.timeExpansion / 1000;
        clip.samplesPerMs = static_cast<double>(samplesPerMs);
        const std::span<const float> channel(
            clip.container->soundData().data(),
            static_cast<std::size_t>(clip.container->sampleCount()));
        for (std::size_t c = 0; c < configs.size(); ++c) {
            BatCallFinderManager manager(settings);
            std::optional<std::vector<CallMeasurements>> calls;
            if (configs[c].sensitivity) {
                calls = manager.findCalls(file, thresholdForSensitivity(*configs[c].sensitivity),
                                          kCallFinderSmooth);
            } else {
                const double level = autoThreshold(channel, samplesPerMs, configs[c].rule);
                // Remembers the level of the default rule for the last column, which shows a dash
                // if that rule is not among the configurations.
                if (isDefaultRule(configs[c].rule))
                    automatic = level;
                calls = manager.findCalls(file, level, kCallFinderSmooth);
            }
            if (calls)
                clip.calls[c] = *calls;
            const std::size_t count = calls ? calls->size() : 0;
            totals[c] += static_cast<std::int64_t>(count);
            for (const CallMeasurements& call : clip.calls[c]) {
                if (toneRatio(channel, call, clip.samplesPerMs) < kWeakBandRatio)
                    ++weak[c];
            }
            fmt::print(" {} |", count);
        }
        fmt::print(" {} |\n", automatic ? fmt::format("{:.3g}", *automatic) : std::string("–"));
    }
    fmt::print("| all |");
    for (const std::int64_t total : totals) fmt::print(" {} |", total);
    fmt::print(" |\n| of them likely noise (band ratio < {:g}) |", kWeakBandRatio);
    for (const std::int64_t count : weak) fmt::print(" {} |", count);
    fmt::print(" |\n\n");

    // What a rule finds beyond "High", for checking by eye (and by the band's level against the
    // stretch before it).
    for (const std::string& name : listed) {
        const auto config = std::find_if(configs.begin(), configs.end(),
                                         [&](const Config& c) { return c.name == name; });
        if (config == configs.end())
            continue;
        const auto c = static_cast<std::size_t>(config - configs.begin());
        fmt::print("### Detections of {} that High does not make\n\n", name);
        fmt::print("| clip | start (ms) | duration (ms) | SFreq → EFreq (kHz) | band ratio |\n");
        fmt::print("|---|---|---|---|---|\n");
        for (const Clip& clip : clips) {
            if (!clip.container)
                continue;
            const std::span<const float> channel(
                clip.container->soundData().data(),
                static_cast<std::size_t>(clip.container->sampleCount()));
            const std::vector<Interval> high = detections(clip.calls[2]);
            for (const CallMeasurements& call : clip.calls[c]) {
                // Passing a single call through detections applies the same test for missing
                // entries as for the High list; an empty result means the call has no usable
                // interval.
                const std::vector<Interval> own = detections({call});
                if (own.empty())
                    continue;
                // No slack is given here, unlike in overlaps, but touching intervals count as
                // shared: a detection from 100 to 105 ms is left out if High has one from 105 to
                // 110 ms.
                if (std::any_of(high.begin(), high.end(), [&](const Interval& h) {
                        return h.startMs <= own[0].endMs && h.endMs >= own[0].startMs;
                    }))
                    continue;
                fmt::print("| {} | {:.1f} | {:.1f} | {:.0f} → {:.0f} | {:.1f} |\n",
                           clip.file.filename().string(), own[0].startMs,
                           own[0].endMs - own[0].startMs, call.callData.at("SFreq"),
                           call.callData.at("EFreq"), toneRatio(channel, call, clip.samplesPerMs));
            }
        }
        fmt::print("\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<fs::path> real;
    std::optional<fs::path> keep;
    std::uint64_t seeds = 1;
    std::uint64_t firstSeed = 1;
    unsigned threads = 4;
    // Options are read in pairs of name and value, and the condition guarantees that argv[i + 1]
    // exists.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--real") {
            real = argv[i + 1];
        } else if (option == "--seeds") {
            seeds = std::stoull(argv[i + 1]);
        } else if (option == "--first-seed") {
            firstSeed = std::stoull(argv[i + 1]);
        } else if (option == "--threads") {
            // At least one worker is needed, as without any no case would run and each result
            // would stay unusable.
            threads = static_cast<unsigned>(std::max(1, std::stoi(argv[i + 1])));
        } else if (option == "--keep") {
            keep = argv[i + 1];
        } else {
            fmt::print(stderr, "unknown option {}\n", option);
            return 1;
        }
    }

    const std::vector<Config> configs = configurations();
    const std::vector<double> levels = {-10, -15, -20, -25, -30, -35, -40, -45};
    const std::vector<double> floors = {-70, -60, -50, -40};
    const std::vector<std::string> bats = {"pipistrellus", "pygmaeus",   "noctula",
                                           "serotinus",    "nattereri",  "daubentonii",
                                           "Barbastella",  "Rhinolophus"};
    // Each of the 32 cells of level and floor gets 8 bat and 4 non-bat recordings per seed, so one
    // seed makes 384 cases. Non-bat seeds are spread out, 100 to 103 for seed 1 and 200 to 203 for
    // seed 2, which keeps their recordings and file names distinct.
    std::vector<Case> cases;
    for (const double level : levels) {
        for (const double floor : floors) {
            for (std::uint64_t seed = firstSeed; seed < firstSeed + seeds; ++seed) {
                for (const std::string& label : bats) cases.push_back({label, level, floor, seed});
                // Non-bat material gets as many recordings per cell as there are bat species.
                for (std::uint64_t k = 0; k < bats.size() / 2; ++k)
                    cases.push_back({"Stoerung", level, floor, seed * 100 + k});
            }
        }
    }

    // The process number in the default name keeps runs at the same time from writing into each
    // other's folder.
    const fs::path folder =
        keep.value_or(fs::temp_directory_path() /
                      fmt::format("noctivox-sensitivity-{}", static_cast<long>(::getpid())));
    fs::create_directories(folder);
    const MemorySettingsStore settings;
    // Sized in advance so that each worker writes only to the entry of its own case. This needs no
    // lock and keeps the results in case order, whichever worker finishes first.
    std::vector<CaseResult> results(cases.size());
    std::atomic<std::size_t> next{0};
    std::atomic<int> mismatches{0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            // The atomic increment hands each index to exactly one worker, so slow cases do not
            // hold up the others. A worker stops at the first index past the end.
            for (std::size_t i = next++; i < cases.size(); i = next++)
                results[i] = runCase(cases[i], configs, folder, settings, mismatches);
        });
    }
    // Joining has to come before the folder is removed and the results are read, since workers use
    // both until they finish.
    for (std::thread& worker : workers) worker.join();
    if (!keep) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    std::vector<Tally> totals(configs.size());
    for (const CaseResult& r : results) {
        if (!r.usable)
            continue;
        for (std::size_t c = 0; c < configs.size(); ++c) totals[c].add(r.tallies[c]);
    }
    fmt::print("# Call finder sensitivity evaluation\n\n");
    fmt::print(
        "{} synthetic recordings (2 s, 500 kHz raw): {} bat species × {} seed(s) from {} and {} "
        "non-bat recordings per cell, call levels {} … {} dBFS (peak of the loudest "
        "call), noise floors {} … {} dBFS (RMS).\n\n",
        cases.size(), bats.size(), seeds, firstSeed, bats.size() / 2 * seeds, levels.front(),
        levels.back(), floors.front(), floors.back());
    printOverall(configs, totals);
    // The pick: the best recall among the rules that give no more false detections than "High".
    const Tally& high = totals[2];
    std::optional<std::size_t> best;
    for (std::size_t c = 3; c < configs.size(); ++c) {
        const Tally& t = totals[c];
        // Bat and non-bat false detections are added with equal weight, and a rule that exactly
        // matches High's number is still admitted.
        if (t.falseInBat + t.falseInNonBat > high.falseInBat + high.falseInNonBat)
            continue;
        // Comparing found calls is the same as comparing recall, because the configurations are
        // scored on the same usable recordings. On a tie the rule earlier in the list stays.
        if (!best || t.found > totals[*best].found)
            best = c;
    }
    fmt::print("Best recall at no more false detections than High: {}\n\n",
               best ? configs[*best].name : std::string("none"));
    const std::string chosen =
        fmt::format("p{:g} x{:g} w{:g}ms", kAutoThresholdRule.percentile * 100.0,
                    kAutoThresholdRule.factor, kAutoThresholdRule.windowMs);
    printGrid(configs, results, levels, floors, {"Low", "Mid", "High", chosen});
    std::vector<std::string> labels = bats;
    labels.push_back("Stoerung");
    printSpecies(configs, results, labels, {"Low", "Mid", "High", "p10 x4 w1ms", chosen});
    if (real)
        printReal(configs, *real, settings, {chosen, "p75 x3 w1ms", "p10 x4 w1ms"});
    // Checked last so that the tables are printed in any case, while the exit status still reports
    // the disagreement.
    if (mismatches > 0) {
        fmt::print(stderr, "{} recordings where the driver's own Auto level differed\n",
                   mismatches.load());
        return 1;
    }
    return 0;
}
