// Measures how the call finder's sensitivities and candidate "Auto" threshold rules fare on
// synthetic recordings of known truth (bat passes and non-bat ultrasound at set call levels and
// noise floors), on field-like cases (faint calls in broadband noise, two species at once in
// different bands, insects and rain alone and mixed into bat passes) and on real clips without
// labels. Prints Markdown tables on stdout.
//
//   noctivox_sensitivity_eval [--real DIR] [--seeds N] [--first-seed S] [--threads N]
//                             [--keep DIR] [--rules all|none] [--rate HZ]
//
// `--rate` sets the synthetic recordings' sample rate (500000, the default, as headerless raw
// files; any other as WAV files). A rate below 192000 Hz is written as a recording
// time-expanded tenfold: `--rate 25000` holds the calls of a 250 kHz real-time recording.
//
// The sensitivities compared: Low, Mid, High, "old Auto" (the fixed level autoThreshold gives
// the loaded channel, handed to the finder as a threshold) and "new Auto" (the driver's own
// Auto, the derived DetectionLevel). `--rules all` (the default) adds the candidate threshold rules;
// `--rules none` leaves them out for a quick run.
//
// A true bat call counts as found when a detected call overlaps it (1 ms of slack before its
// start, 10 ms after its end, so that a detection that starts on the call's echo still counts).
// A detection that overlaps no true bat call is a false detection: in the non-bat recordings
// every detection is one, in a bat pass with insects or rain mixed in so is one on an insect.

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

#include "audio/AudioHeader.h"
#include "audio/BatSoundContainer.h"
#include "callfinder/BatCallFinderManager.h"
#include "callfinder/CallFinderSensitivity.h"
#include "settings/MemorySettingsStore.h"
#include "synthesis/RecordingSynthesizer.h"
#include "synthesis/RecordingWriter.h"

namespace fs = std::filesystem;
using namespace noctivox;

namespace {

struct Config {
    std::string name;
    std::optional<CallFinderSensitivity> sensitivity;  // a table value (Auto: the driver's own)
    AutoThresholdRule rule;                   // otherwise this rule's level of the channel
};

// The five columns every table shows, in this order, then the candidate rules when asked for.
constexpr std::size_t kHighColumn = 2;
constexpr std::size_t kFirstRule = 5;
const std::vector<std::string> kShown = {"Low", "Mid", "High", "old Auto", "new Auto"};

std::vector<Config> configurations(bool rules) {
    std::vector<Config> list = {{"Low", CallFinderSensitivity::Low, {}},
                                {"Mid", CallFinderSensitivity::Middle, {}},
                                {"High", CallFinderSensitivity::High, {}},
                                {"old Auto", std::nullopt, kAutoThresholdRule},
                                {"new Auto", CallFinderSensitivity::Auto, {}}};
    if (!rules)
        return list;
    auto add = [&list](double windowMs, double percentile, double factor) {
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

struct Interval {
    double startMs;
    double endMs;
};

struct Tally {
    std::int64_t trueCalls = 0;
    std::int64_t found = 0;
    // Of the found calls: the sum of |measured − true duration| (ms), the measured duration
    // being that of the longest detection overlapping the call.
    double durationErrorSum = 0.0;
    std::int64_t falseInBat = 0;
    std::int64_t falseInNonBat = 0;
    std::int64_t nonBatRecordingsWithDetections = 0;
    double thresholdLogSum = 0.0;
    std::int64_t recordings = 0;
    // Of a recording mixing two bat passes: the true and found calls of each.
    std::int64_t partTrue[2] = {};
    std::int64_t partFound[2] = {};

    void add(const Tally& other) {
        trueCalls += other.trueCalls;
        found += other.found;
        durationErrorSum += other.durationErrorSum;
        for (int p = 0; p < 2; ++p) {
            partTrue[p] += other.partTrue[p];
            partFound[p] += other.partFound[p];
        }
        falseInBat += other.falseInBat;
        falseInNonBat += other.falseInNonBat;
        nonBatRecordingsWithDetections += other.nonBatRecordingsWithDetections;
        thresholdLogSum += other.thresholdLogSum;
        recordings += other.recordings;
    }
};

// One synthesised source of a recording: a label at a peak level (dBFS of its loudest element).
// `kind`, when set, asks for a non-bat recording whose disturbances include a kind whose name
// contains it (the first seed from `seed` on that draws one).
struct Part {
    std::string label;
    double levelDb;
    std::uint64_t seed;
    std::string kind;
};

struct Case {
    std::string label;  // of the first part; the grid's tables group by it
    double callLevelDb;
    double noiseFloorDb;
    std::uint64_t seed;
    std::string scenario;     // empty: the level × noise grid
    std::vector<Part> mixed;  // further parts, added sample by sample (no noise of their own)
    std::string kind;         // for the first part, as Part::kind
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

bool drewKind(const synthesis::SynthesizedRecording& recording, const std::string& kind) {
    return std::any_of(recording.sources.begin(), recording.sources.end(),
                       [&](const std::string& s) { return s.find(kind) != std::string::npos; });
}

// The time expansion a synthetic recording at `rate` is written with (the reader takes WAV
// files below kRealTimeMinimumRate for time-expanded tenfold).
int timeExpansionAt(std::int64_t rate) {
    return rate < kRealTimeMinimumRate ? static_cast<int>(kTimeExpansionFactor) : 1;
}

// One part rendered at its level over `noiseFloorDb` (RMS of white noise across the band);
// `quiet` leaves out the noise (for parts added to another).
std::optional<synthesis::SynthesizedRecording> render(const Part& part, double noiseFloorDb,
                                                      bool quiet, std::int64_t rate) {
    synthesis::SynthesisOptions options;
    options.label = part.label;
    options.sampleRate = rate;
    options.timeExpansion = timeExpansionAt(rate);
    options.format =
        rate == 500000 ? synthesis::RecordingFormat::Raw : synthesis::RecordingFormat::Wav;
    // The generator's SNR relates the loudest call's sine power (peak² ÷ 2) to the noise power.
    options.snrDb = quiet ? 120.0
                          : part.levelDb - noiseFloorDb - 20.0 * std::log10(std::sqrt(2.0));
    std::string error;
    for (std::uint64_t seed = part.seed; seed < part.seed + 500; ++seed) {
        options.seed = seed;
        std::optional<synthesis::SynthesizedRecording> recording =
            synthesis::synthesizeRecording(options, error);
        if (!recording) {
            fmt::print(stderr, "{} seed {}: {}\n", part.label, seed, error);
            return std::nullopt;
        }
        if (!part.kind.empty() && !drewKind(*recording, part.kind))
            continue;
        rescale(*recording, part.levelDb);
        return recording;
    }
    fmt::print(stderr, "{}: no seed from {} draws \"{}\"\n", part.label, part.seed, part.kind);
    return std::nullopt;
}

CaseResult runCase(const Case& what, std::size_t index, const std::vector<Config>& configs,
                   const fs::path& folder, const SettingsStore& settings, std::int64_t rate,
                   std::atomic<int>& unreported) {
    CaseResult result{what, std::vector<Tally>(configs.size()), false};
    std::optional<synthesis::SynthesizedRecording> recording = render(
        {what.label, what.callLevelDb, what.seed, what.kind}, what.noiseFloorDb, false, rate);
    if (!recording)
        return result;
    // Which part each true call came from (0: the first).
    std::vector<int> partOf(recording->calls.size(), 0);
    for (std::size_t p = 0; p < what.mixed.size(); ++p) {
        const std::optional<synthesis::SynthesizedRecording> added =
            render(what.mixed[p], what.noiseFloorDb, true, rate);
        if (!added)
            return result;
        const std::size_t n = std::min(recording->samples.size(), added->samples.size());
        for (std::size_t i = 0; i < n; ++i) {
            const int sum = recording->samples[i] + added->samples[i];
            recording->samples[i] = static_cast<std::int16_t>(std::clamp(sum, -32768, 32767));
        }
        recording->calls.insert(recording->calls.end(), added->calls.begin(), added->calls.end());
        partOf.insert(partOf.end(), added->calls.size(), static_cast<int>(p) + 1);
    }
    std::vector<const synthesis::TrueCall*> bats;
    std::vector<int> batPart;
    for (std::size_t i = 0; i < recording->calls.size(); ++i) {
        if (recording->calls[i].label != "Stoerung") {
            bats.push_back(&recording->calls[i]);
            batPart.push_back(partOf[i]);
        }
    }
    const bool twoBats = !what.mixed.empty() && what.mixed.front().label != "Stoerung" &&
                         what.label != "Stoerung";
    // The case's number keeps apart cases that share label, levels and seed.
    const bool raw = rate == 500000;
    const fs::path file =
        folder / fmt::format("{}-{}-{:g}-{:g}-{}.{}", index, what.label, -what.callLevelDb,
                             -what.noiseFloorDb, what.seed, raw ? "raw" : "wav");
    std::string error;
    if (!synthesis::writeRecordingFiles(
            *recording, raw ? synthesis::RecordingFormat::Raw : synthesis::RecordingFormat::Wav,
            file, error)) {
        fmt::print(stderr, "{}\n", error);
        return result;
    }
    const bool nonBat = bats.empty();
    const BatSoundContainer loaded(file, settings, nullptr);
    const std::span<const float> channel(loaded.soundData().data(),
                                         static_cast<std::size_t>(loaded.sampleCount()));

    for (std::size_t c = 0; c < configs.size(); ++c) {
        const Config& config = configs[c];
        const DetectionLevel handed =
            config.sensitivity
                ? detectionLevelFor(*config.sensitivity)
                : DetectionLevel::fixed(autoThreshold(
                      channel, rate * timeExpansionAt(rate) / 1000, config.rule));
        BatCallFinderManager manager(settings);
        const CallSearchResult searched = manager.findCalls(file, handed, kCallFinderSmooth);
        const std::vector<CallMeasurements>& calls = searched.calls;
        // The driver's own Auto must say what it searched with; what that level means (one
        // band's or the whole channel's) is the driver's business.
        double threshold = handed.fixedLevel().value_or(kAutoThresholdLowest);
        if (handed.isDerived()) {
            if (searched.level) {
                threshold = *searched.level;
            } else {
                ++unreported;
            }
        }
        Tally& tally = result.tallies[c];
        tally.recordings = 1;
        tally.thresholdLogSum = std::log10(threshold);
        const std::vector<Interval> found = detections(calls);
        if (nonBat) {
            tally.falseInNonBat = static_cast<std::int64_t>(found.size());
            tally.nonBatRecordingsWithDetections = found.empty() ? 0 : 1;
            continue;
        }
        for (std::size_t b = 0; b < bats.size(); ++b) {
            ++tally.trueCalls;
            double longest = -1.0;
            for (const Interval& d : found) {
                if (overlaps(d, *bats[b]))
                    longest = std::max(longest, d.endMs - d.startMs);
            }
            const bool hit = longest >= 0.0;
            tally.found += hit ? 1 : 0;
            if (hit)
                tally.durationErrorSum += std::abs(longest - bats[b]->durationMs);
            if (twoBats && batPart[b] < 2) {
                ++tally.partTrue[batPart[b]];
                tally.partFound[batPart[b]] += hit ? 1 : 0;
            }
        }
        for (const Interval& detected : found) {
            if (std::none_of(bats.begin(), bats.end(),
                             [&](const synthesis::TrueCall* t) { return overlaps(detected, *t); }))
                ++tally.falseInBat;
        }
    }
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

std::string meanDurationError(const Tally& t) {
    return t.found > 0 ? fmt::format("{:.1f}", t.durationErrorSum / static_cast<double>(t.found))
                       : std::string("–");
}

void printOverall(const std::vector<Config>& configs, const std::vector<Tally>& totals) {
    fmt::print("## Synthetic recordings, all levels\n\n");
    fmt::print(
        "| rule | recall | found / true calls | false (bat recordings) | false (non-bat) | "
        "non-bat recordings with a detection | threshold (geometric mean) | duration error of "
        "found calls (mean, ms) |\n");
    fmt::print("|---|---|---|---|---|---|---|---|\n");
    for (std::size_t c = 0; c < configs.size(); ++c) {
        const Tally& t = totals[c];
        const double meanThreshold =
            t.recordings > 0 ? std::pow(10.0, t.thresholdLogSum / static_cast<double>(t.recordings))
                             : 0.0;
        fmt::print("| {} | {} | {} / {} | {} | {} | {} | {:.3g} | {} |\n", configs[c].name,
                   percent(t.found, t.trueCalls), t.found, t.trueCalls, t.falseInBat,
                   t.falseInNonBat, t.nonBatRecordingsWithDetections, meanThreshold,
                   meanDurationError(t));
    }
    fmt::print("\n");
}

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
                    if (r.usable && r.what.scenario.empty() && r.what.callLevelDb == level &&
                        r.what.noiseFloorDb == floor)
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

void printSpecies(const std::vector<Config>& configs, const std::vector<CaseResult>& results,
                  const std::vector<std::string>& labels, const std::vector<std::string>& shown) {
    std::vector<std::size_t> columns;
    for (const std::string& name : shown) {
        for (std::size_t c = 0; c < configs.size(); ++c) {
            if (configs[c].name == name)
                columns.push_back(c);
        }
    }
    fmt::print(
        "### Recall by species, all levels (mean duration error of the found calls, ms)\n\n"
        "| species |");
    for (const std::size_t c : columns) fmt::print(" {} |", configs[c].name);
    fmt::print("\n|---|");
    for (std::size_t i = 0; i < columns.size(); ++i) fmt::print("---|");
    fmt::print("\n");
    for (const std::string& label : labels) {
        fmt::print("| {} |", label);
        for (const std::size_t c : columns) {
            Tally cell;
            for (const CaseResult& r : results) {
                if (r.usable && r.what.scenario.empty() && r.what.label == label)
                    cell.add(r.tallies[c]);
            }
            fmt::print(" {} |", label == "Stoerung"
                                    ? fmt::format("{} detections", cell.falseInNonBat)
                                    : fmt::format("{} ({})", percent(cell.found, cell.trueCalls),
                                                  meanDurationError(cell)));
        }
        fmt::print("\n");
    }
    fmt::print("\n");
}

// The field-like cases, one row each: recall (false detections) per column; for two bat passes
// at once also the recall of each, for non-bat recordings only the detections.
void printScenarios(const std::vector<Config>& configs, const std::vector<CaseResult>& results,
                    const std::vector<std::string>& scenarios) {
    fmt::print("## Field-like cases: recall (false detections)\n\n| case | recordings |");
    for (const std::string& name : kShown) fmt::print(" {} |", name);
    fmt::print("\n|---|---|");
    for (std::size_t i = 0; i < kShown.size(); ++i) fmt::print("---|");
    fmt::print("\n");
    for (const std::string& scenario : scenarios) {
        std::int64_t recordings = 0;
        for (const CaseResult& r : results) recordings += r.usable && r.what.scenario == scenario;
        fmt::print("| {} | {} |", scenario, recordings);
        for (std::size_t c = 0; c < kShown.size() && c < configs.size(); ++c) {
            Tally cell;
            for (const CaseResult& r : results) {
                if (r.usable && r.what.scenario == scenario)
                    cell.add(r.tallies[c]);
            }
            const std::int64_t falses = cell.falseInBat + cell.falseInNonBat;
            if (cell.trueCalls == 0) {
                fmt::print(" {} detections |", falses);
            } else if (cell.partTrue[1] > 0) {
                fmt::print(" {} ({}): {} + {} |", percent(cell.found, cell.trueCalls), falses,
                           percent(cell.partFound[0], cell.partTrue[0]),
                           percent(cell.partFound[1], cell.partTrue[1]));
            } else {
                fmt::print(" {} ({}) |", percent(cell.found, cell.trueCalls), falses);
            }
        }
        fmt::print("\n");
    }
    fmt::print("\nTwo species at once: overall recall (false detections): recall of the first + of "
               "the second named.\n\n");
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

void printReal(const std::vector<Config>& configs, const fs::path& folder,
               const SettingsStore& settings, const std::vector<std::string>& listed) {
    struct Clip {
        fs::path file;
        std::vector<std::vector<CallMeasurements>> calls;  // per configuration
        std::shared_ptr<BatSoundContainer> container;
        double samplesPerMs = 0.0;
    };
    std::vector<Clip> clips;
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // Folders named "ann" hold another detector's boxes beside clips, no recordings.
        if (it->is_directory() && it->path().filename() == "ann") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file() && it->path().extension() == ".wav")
            files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    if (files.empty())
        return;
    fmt::print("## Real clips (no labels): calls found\n\n| clip |");
    for (const Config& config : configs) fmt::print(" {} |", config.name);
    fmt::print(" old Auto level | new Auto level |\n|---|");
    for (std::size_t i = 0; i <= configs.size() + 1; ++i) fmt::print("---|");
    fmt::print("\n");
    std::vector<std::int64_t> totals(configs.size(), 0);
    std::vector<std::int64_t> weak(configs.size(), 0);
    // Sums per top-level sub-folder (the species-named clips apart from the field recordings).
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> parts;
    for (const fs::path& file : files) {
        const fs::path relative = fs::relative(file, folder, ec);
        const std::string part =
            !ec && std::distance(relative.begin(), relative.end()) > 1 ? relative.begin()->string()
                                                                         : std::string(".");
        if (parts.empty() || parts.back().first != part)
            parts.emplace_back(part, std::vector<std::int64_t>(configs.size(), 0));
        fmt::print("| {} |", file.filename().string());
        Clip& clip = clips.emplace_back();
        clip.file = file;
        clip.calls.resize(configs.size());
        std::optional<double> automatic;
        std::optional<double> derived;
        // The driver derives the level itself; the rules under test are laid over the samples
        // it loaded, so time expansion and the channel are handled as it does.
        BatCallFinderManager probe(settings);
        derived = probe.findCalls(file, DetectionLevel::derived(), kCallFinderSmooth).level;
        clip.container = probe.mySoundContainer();
        if (!clip.container || !clip.container->header()) {
            fmt::print(" could not be read |\n");
            continue;
        }
        const audioHeader& header = *clip.container->header();
        const std::int64_t samplesPerMs = header.samplerate * header.timeExpansion / 1000;
        clip.samplesPerMs = static_cast<double>(samplesPerMs);
        const std::span<const float> channel(
            clip.container->soundData().data(),
            static_cast<std::size_t>(clip.container->sampleCount()));
        for (std::size_t c = 0; c < configs.size(); ++c) {
            BatCallFinderManager manager(settings);
            std::vector<CallMeasurements> calls;
            if (configs[c].sensitivity) {
                calls = manager
                            .findCalls(file, detectionLevelFor(*configs[c].sensitivity),
                                       kCallFinderSmooth)
                            .calls;
            } else {
                const double level = autoThreshold(channel, samplesPerMs, configs[c].rule);
                if (configs[c].name == "old Auto")
                    automatic = level;
                calls = manager.findCalls(file, DetectionLevel::fixed(level), kCallFinderSmooth).calls;
            }
            clip.calls[c] = calls;
            const std::size_t count = calls.size();
            totals[c] += static_cast<std::int64_t>(count);
            parts.back().second[c] += static_cast<std::int64_t>(count);
            for (const CallMeasurements& call : clip.calls[c]) {
                if (toneRatio(channel, call, clip.samplesPerMs) < kWeakBandRatio)
                    ++weak[c];
            }
            fmt::print(" {} |", count);
        }
        fmt::print(" {} | {} |\n", automatic ? fmt::format("{:.3g}", *automatic) : std::string("–"),
                   derived ? fmt::format("{:.3g}", *derived) : std::string("–"));
    }
    if (parts.size() > 1) {
        for (const auto& [part, counts] : parts) {
            fmt::print("| all in {}/ |", part);
            for (const std::int64_t count : counts) fmt::print(" {} |", count);
            fmt::print(" | |\n");
        }
    }
    fmt::print("| all |");
    for (const std::int64_t total : totals) fmt::print(" {} |", total);
    fmt::print(" | |\n| of them likely noise (band ratio < {:g}) |", kWeakBandRatio);
    for (const std::int64_t count : weak) fmt::print(" {} |", count);
    fmt::print(" | |\n\n");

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
            const std::vector<Interval> high = detections(clip.calls[kHighColumn]);
            for (const CallMeasurements& call : clip.calls[c]) {
                const std::vector<Interval> own = detections({call});
                if (own.empty())
                    continue;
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
    bool rules = true;
    std::int64_t rate = 500000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--real") {
            real = argv[i + 1];
        } else if (option == "--seeds") {
            seeds = std::stoull(argv[i + 1]);
        } else if (option == "--first-seed") {
            firstSeed = std::stoull(argv[i + 1]);
        } else if (option == "--threads") {
            threads = static_cast<unsigned>(std::max(1, std::stoi(argv[i + 1])));
        } else if (option == "--rate" && std::stoll(argv[i + 1]) >= 1000) {
            rate = std::stoll(argv[i + 1]);
        } else if (option == "--keep") {
            keep = argv[i + 1];
        } else if (option == "--rules" && (std::string(argv[i + 1]) == "all" ||
                                           std::string(argv[i + 1]) == "none")) {
            rules = std::string(argv[i + 1]) == "all";
        } else {
            fmt::print(stderr, "unknown option {}\n", option);
            return 1;
        }
    }

    const std::vector<Config> configs = configurations(rules);
    const std::vector<double> levels = {-10, -15, -20, -25, -30, -35, -40, -45};
    const std::vector<double> floors = {-70, -60, -50, -40};
    const std::vector<std::string> bats = {"pipistrellus", "pygmaeus",   "noctula",
                                           "serotinus",    "nattereri",  "daubentonii",
                                           "Barbastella",  "Rhinolophus"};
    std::vector<Case> cases;
    for (const double level : levels) {
        for (const double floor : floors) {
            for (std::uint64_t seed = firstSeed; seed < firstSeed + seeds; ++seed) {
                for (const std::string& label : bats) cases.push_back({label, level, floor, seed, {}, {}, {}});
                // Non-bat material gets as many recordings per cell as there are bat species.
                for (std::uint64_t k = 0; k < bats.size() / 2; ++k)
                    cases.push_back({"Stoerung", level, floor, seed * 100 + k, {}, {}, {}});
            }
        }
    }
    const std::size_t gridCases = cases.size();

    // Field-like cases. Faint calls: peaks at or a little above the RMS of white noise across the
    // whole band, so that only the call's own band stands above the noise.
    std::vector<std::string> scenarios;
    auto scenario = [&scenarios](std::string name) {
        scenarios.push_back(name);
        return name;
    };
    for (const double level : {-40.0, -45.0, -50.0}) {
        const std::string name =
            scenario(fmt::format("faint calls: peak {:g} dBFS over broadband noise at -50 dBFS", level));
        for (std::uint64_t seed = firstSeed; seed < firstSeed + seeds; ++seed) {
            for (const std::string& label : bats)
                cases.push_back({label, level, -50.0, seed, name, {}, {}});
        }
    }
    // Two species at once in different bands: equally loud, and the second 15 dB softer.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"noctula", "pygmaeus"}, {"pipistrellus", "Rhinolophus"}, {"serotinus", "nattereri"},
        {"pygmaeus", "Barbastella"}};
    for (const auto& [first, second] : pairs) {
        for (const double softer : {0.0, 15.0}) {
            const std::string name = scenario(fmt::format(
                "{} -25 dBFS + {} {:g} dBFS over -60 dBFS", first, second, -25.0 - softer));
            for (std::uint64_t seed = firstSeed; seed < firstSeed + seeds; ++seed) {
                for (std::uint64_t k = 0; k < 3; ++k) {
                    const std::uint64_t s = seed * 10 + k;
                    cases.push_back(
                        {first, -25.0, -60.0, s, name, {{second, -25.0 - softer, s + 5000, {}}}, {}});
                }
            }
        }
    }
    // Insects and rain: the disturbance kinds of the generator's non-bat label, alone and laid
    // over a bat pass (a little louder than the bat).
    const std::vector<std::pair<std::string, std::string>> disturbances = {
        {"insects (bush-cricket echemes)", "echemes"},
        {"insects (conehead buzz)", "conehead"},
        {"insects (bush-cricket clicks)", "clicks"},
        {"rain", "rain"}};
    for (const auto& [what, kind] : disturbances) {
        for (const double level : {-20.0, -40.0}) {
            const std::string name =
                scenario(fmt::format("{} alone, {:g} dBFS over -60 dBFS", what, level));
            for (std::uint64_t seed = firstSeed; seed < firstSeed + seeds; ++seed) {
                for (std::uint64_t k = 0; k < 4; ++k)
                    cases.push_back({"Stoerung", level, -60.0, seed * 1000 + k * 50, name, {}, kind});
            }
        }
        const std::string name =
            scenario(fmt::format("bat -30 dBFS with {} -25 dBFS over -60 dBFS", what));
        for (std::uint64_t seed = firstSeed; seed < firstSeed + seeds; ++seed) {
            for (std::size_t b = 0; b < bats.size(); ++b) {
                cases.push_back({bats[b], -30.0, -60.0, seed, name,
                                 {{"Stoerung", -25.0, seed * 1000 + b * 50 + 7, kind}}, {}});
            }
        }
    }

    const fs::path folder =
        keep.value_or(fs::temp_directory_path() /
                      fmt::format("noctivox-sensitivity-{}", static_cast<long>(::getpid())));
    fs::create_directories(folder);
    const MemorySettingsStore settings;
    std::vector<CaseResult> results(cases.size());
    std::atomic<std::size_t> next{0};
    std::atomic<int> unreported{0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (std::size_t i = next++; i < cases.size(); i = next++)
                results[i] = runCase(cases[i], i, configs, folder, settings, rate, unreported);
        });
    }
    for (std::thread& worker : workers) worker.join();
    if (!keep) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    std::vector<Tally> totals(configs.size());
    for (const CaseResult& r : results) {
        if (!r.usable || !r.what.scenario.empty())
            continue;
        for (std::size_t c = 0; c < configs.size(); ++c) totals[c].add(r.tallies[c]);
    }
    fmt::print("# Call finder sensitivity evaluation\n\n");
    fmt::print(
        "{} synthetic recordings (2 s, {:g} kHz {}{}): {} bat species × {} seed(s) from {} and {} "
        "non-bat recordings per cell, call levels {} … {} dBFS (peak of the loudest "
        "call), noise floors {} … {} dBFS (RMS); and {} field-like ones.\n\n",
        gridCases, static_cast<double>(rate) / 1000.0, rate == 500000 ? "raw" : "WAV",
        timeExpansionAt(rate) > 1 ? ", time-expanded tenfold" : "", bats.size(),
        seeds, firstSeed, bats.size() / 2 * seeds, levels.front(), levels.back(), floors.front(),
        floors.back(), cases.size() - gridCases);
    printOverall(configs, totals);
    if (configs.size() > kFirstRule) {
        // The pick: the best recall among the rules that give no more false detections than
        // "High" (the rule "old Auto" uses among them).
        const Tally& high = totals[kHighColumn];
        std::optional<std::size_t> best;
        for (std::size_t c = 3; c < configs.size(); ++c) {
            if (configs[c].sensitivity)
                continue;
            const Tally& t = totals[c];
            if (t.falseInBat + t.falseInNonBat > high.falseInBat + high.falseInNonBat)
                continue;
            if (!best || t.found > totals[*best].found)
                best = c;
        }
        fmt::print("Best recall at no more false detections than High: {}\n\n",
                   best ? configs[*best].name : std::string("none"));
    }
    printGrid(configs, results, levels, floors, kShown);
    std::vector<std::string> labels = bats;
    labels.push_back("Stoerung");
    printSpecies(configs, results, labels, kShown);
    printScenarios(configs, results, scenarios);
    if (real)
        printReal(configs, *real, settings, {"new Auto", "old Auto", "p75 x3 w1ms", "p10 x4 w1ms"});
    if (unreported > 0) {
        fmt::print(stderr, "{} recordings where the driver's own Auto reported no level\n",
                   unreported.load());
        return 1;
    }
    return 0;
}
