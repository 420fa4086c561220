#include "synthesis/RecordingSynthesizer.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "synthesis/BatPass.h"
#include "synthesis/Disturbances.h"
#include "synthesis/RandomSource.h"
#include "synthesis/SynthesisLabels.h"

namespace noctivox::synthesis {

namespace {

// The recording reader takes WAV files below this rate as time-expanded tenfold.
constexpr std::int64_t kTimeExpansionThresholdHz = 192000;
constexpr std::int64_t kRawRateHz = 500000;
constexpr double kMaximumEffectiveRateHz = 2'000'000.0;
constexpr double kMaximumDurationSeconds = 300.0;
// About 800 MB of working samples: beyond that a synthetic recording is a mistake, not a need.
constexpr double kMaximumSamples = 200'000'000.0;
// The loudest sample stays this far below full scale; above it the whole recording is scaled
// down (never clipped), so the truth stays valid and the SNR unchanged.
constexpr double kPeakLimit = 0.95;
// The loudest call never exceeds -1 dBFS.
constexpr double kLoudestCallLimit = 0.89;

// Independent random streams of one seed: which leaf a group label becomes, the calls, the
// background noise. Changing one never shifts another.
constexpr std::uint64_t kLeafStream = 1;
constexpr std::uint64_t kPlanStream = 2;
constexpr std::uint64_t kNoiseStream = 3;
constexpr std::uint64_t kFieldStream = 4;
constexpr std::uint64_t kExtrasStream = 5;

// Chances that a field pass has company: another bat passing at the same time, and insects,
// rain or electrical noise in the background (the share of such recordings in a passive
// monitoring night, roughly: most recordings hold one bat).
constexpr double kSecondBatChance = 0.15;
constexpr double kBackgroundChance = 0.2;

// Disturbances in a field recording: their loudest element this many dB above the noise floor.
constexpr double kDisturbanceLowestDb = 8.0;
constexpr double kDisturbanceHighestDb = 40.0;
constexpr double kBackgroundHighestDb = 30.0;

// Scales a disturbance plan rendered into `buffer` (impulsive parts) and `plan` (tonal parts
// and truth) so that its loudest element stands `aboveDb` over `floorRms`, as a sine peak.
void scaleDisturbance(std::vector<float>& buffer, SynthesisPlan& plan, double floorRms,
                      double aboveDb) {
    double loudest = 0.0;
    for (const TrueCall& call : plan.truth) loudest = std::max(loudest, call.amplitude);
    if (loudest <= 0.0)
        return;
    const double scale = std::numbers::sqrt2 * floorRms * std::pow(10.0, aboveDb / 20.0) / loudest;
    for (float& sample : buffer) sample = static_cast<float>(sample * scale);
    for (Tone& tone : plan.tones) tone.amplitude *= scale;
    for (TrueCall& call : plan.truth) call.amplitude *= scale;
}

// The leaves a second bat may be: every bat leaf of the labels.
std::vector<std::string> batLeaves() {
    std::vector<std::string> leaves;
    for (const SynthesisLabel& label : synthesisLabels()) {
        if (!label.isGroup && label.name != "Stoerung")
            leaves.emplace_back(label.name);
    }
    return leaves;
}

// The disturbance kinds of the table, every row of the label "Stoerung".
std::vector<const CallTypeRow*> disturbanceKinds(const SpeciesTable& table) {
    std::vector<const CallTypeRow*> kinds;
    for (const std::string& kind : table.speciesOf("Stoerung")) {
        for (const CallTypeRow* row : table.rowsFor("Stoerung", kind, Situation::Any))
            kinds.push_back(row);
    }
    return kinds;
}

// Plans one bat of `leaf` flying past in a field pass into `plan`; returns the species drawn
// and the conditions, or nothing (with `error`) when the table has no rows for the situation.
std::optional<std::pair<std::string, FieldConditions>> planFieldBat(
    const SynthesisOptions& options, const std::string& leaf, const SpeciesTable& table,
    double rateHz, RandomSource& random, RandomSource& fieldRandom, SynthesisPlan& plan,
    std::string& error) {
    const std::vector<std::string> species = table.speciesOf(leaf);
    if (species.empty()) {
        error = "the call table has no rows for \"" + leaf + "\"";
        return std::nullopt;
    }
    const std::string& chosen = species[random.index(species.size())];
    const std::vector<const CallTypeRow*> rows = table.rowsFor(leaf, chosen, options.situation);
    if (rows.empty()) {
        error = "the call table has no " + std::string(situationName(options.situation)) +
                " rows for " + chosen;
        return std::nullopt;
    }
    const FieldConditions conditions = drawFieldConditions(
        chosen, options.situation, options.durationSeconds, *options.field, fieldRandom);
    planBatPass(rows, options.situation, leaf, options.durationSeconds, rateHz, random, plan,
                &conditions);
    return std::pair{chosen, conditions};
}

std::optional<SynthesizedRecording> synthesizeFieldPass(const SynthesisOptions& options,
                                                        const std::string& leaf,
                                                        const std::vector<std::string>& species,
                                                        double rateHz, const SpeciesTable& table,
                                                        SynthesizedRecording result,
                                                        std::string& error) {
    const auto sampleCount =
        static_cast<std::size_t>(std::llround(options.durationSeconds * rateHz));
    std::vector<float> buffer(sampleCount, 0.0f);
    SynthesisPlan plan;
    RandomSource random(options.seed, kPlanStream);
    RandomSource fieldRandom(options.seed, kFieldStream);
    RandomSource extras(options.seed, kExtrasStream);

    // The recorder, drawn with the bat's pass (or alone for a disturbance).
    FieldConditions recorder = drawFieldConditions(
        species.front(), options.situation, options.durationSeconds, *options.field, fieldRandom);
    if (leaf == "Stoerung") {
        const std::vector<const CallTypeRow*> kinds = disturbanceKinds(table);
        result.sources =
            synthesizeDisturbances(kinds, options.durationSeconds, rateHz, random, buffer, plan);
        scaleDisturbance(buffer, plan, std::pow(10.0, recorder.noiseFloorDbfs / 20.0),
                         extras.uniform(kDisturbanceLowestDb, kDisturbanceHighestDb));
    } else {
        const auto bat =
            planFieldBat(options, leaf, table, rateHz, random, fieldRandom, plan, error);
        if (!bat)
            return std::nullopt;
        result.sources = {bat->first};
        recorder = bat->second;
        result.field = bat->second;
    }
    const double floorRms = std::pow(10.0, recorder.noiseFloorDbfs / 20.0);

    if (options.field->extras) {
        if (extras.chance(kSecondBatChance)) {
            // Another bat passing at the same time, heard through the same recorder.
            const std::vector<std::string> leaves = batLeaves();
            const std::string other = leaves[extras.index(leaves.size())];
            SynthesisOptions second = options;
            FieldOptions same = *options.field;
            same.noiseFloorDbfs = recorder.noiseFloorDbfs;
            same.fullScaleDbSpl = recorder.fullScaleDbSpl;
            same.temperatureC = recorder.temperatureC;
            same.humidityPercent = recorder.humidityPercent;
            same.closestDistanceM.reset();
            second.field = same;
            std::string ignored;
            if (const auto bat =
                    planFieldBat(second, other, table, rateHz, extras, extras, plan, ignored)) {
                result.extras.push_back("second bat: " + other);
                result.sources.push_back(bat->first);
            }
        }
        if (extras.chance(kBackgroundChance)) {
            // Insects, rain or an electrical whine in the background, by the kinds' shares.
            const std::vector<const CallTypeRow*> kinds = disturbanceKinds(table);
            std::vector<float> background(sampleCount, 0.0f);
            SynthesisPlan noisePlan;
            const std::vector<std::string> used = synthesizeDisturbances(
                kinds, options.durationSeconds, rateHz, extras, background, noisePlan);
            scaleDisturbance(background, noisePlan, floorRms,
                             extras.uniform(kDisturbanceLowestDb, kBackgroundHighestDb));
            for (std::size_t i = 0; i < sampleCount; ++i) buffer[i] += background[i];
            for (Tone& tone : noisePlan.tones) plan.tones.push_back(std::move(tone));
            for (TrueCall& call : noisePlan.truth) plan.truth.push_back(std::move(call));
            for (const std::string& kind : used) result.extras.push_back("background: " + kind);
        }
    }
    for (const Tone& tone : plan.tones) renderTone(tone, rateHz, buffer);

    // The recorder: its self-noise, then 16 bits, clipped at full scale where a bat passed
    // close (as a recorder clips; the truth keeps the calls' own levels).
    RandomSource noise(options.seed, kNoiseStream);
    std::size_t clipped = 0;
    result.samples.resize(sampleCount);
    for (std::size_t i = 0; i < sampleCount; ++i) {
        const double value = (static_cast<double>(buffer[i]) + floorRms * noise.normal()) * 32768.0;
        const long rounded = std::lround(std::clamp(value, -40000.0, 40000.0));
        if (rounded > 32767 || rounded < -32768)
            ++clipped;
        result.samples[i] = static_cast<std::int16_t>(std::clamp(rounded, -32768L, 32767L));
    }
    std::stable_sort(plan.truth.begin(), plan.truth.end(),
                     [](const TrueCall& a, const TrueCall& b) { return a.startMs < b.startMs; });
    result.calls = std::move(plan.truth);
    result.noiseRms = floorRms;
    result.gain = 1.0;
    result.clippedShare =
        sampleCount > 0 ? static_cast<double>(clipped) / static_cast<double>(sampleCount) : 0.0;
    return result;
}

}  // namespace

std::optional<std::string> validateOptions(const SynthesisOptions& options) {
    if (findSynthesisLabel(options.label) == nullptr) {
        return "unknown label \"" + options.label + "\"";
    }
    if (options.timeExpansion != 1 && options.timeExpansion != 10) {
        return "the time expansion must be 1 or 10";
    }
    if (options.format == RecordingFormat::Raw) {
        if (options.sampleRate != kRawRateHz || options.timeExpansion != 1) {
            return "a raw recording is always 500000 Hz real time (no other rate, no time "
                   "expansion)";
        }
    } else if (options.timeExpansion == 1) {
        if (options.sampleRate < kTimeExpansionThresholdHz) {
            return "a real-time WAV recording needs a rate of at least 192000 Hz (lower rates "
                   "are read as time-expanded tenfold)";
        }
    } else {
        if (options.sampleRate >= kTimeExpansionThresholdHz) {
            return "a time-expanded WAV recording needs a rate below 192000 Hz (higher rates are "
                   "read as real time)";
        }
        if (options.sampleRate < 1000)
            return "the sample rate must be at least 1000 Hz";
    }
    const double effectiveRate =
        static_cast<double>(options.sampleRate) * static_cast<double>(options.timeExpansion);
    if (effectiveRate > kMaximumEffectiveRateHz) {
        return "the real-time sample rate must not exceed 2000000 Hz";
    }
    if (!std::isfinite(options.durationSeconds) || options.durationSeconds <= 0.0 ||
        options.durationSeconds > kMaximumDurationSeconds) {
        return "the duration must be above 0 and at most 300 s";
    }
    if (options.durationSeconds * effectiveRate > kMaximumSamples) {
        return "the recording would be too long (more than 200 million samples)";
    }
    if (options.durationSeconds * effectiveRate < 1.0)
        return "the recording is shorter than one sample";
    if (!std::isfinite(options.snrDb) || options.snrDb < -20.0 || options.snrDb > 120.0) {
        return "the SNR must lie between -20 and 120 dB";
    }
    return std::nullopt;
}

std::optional<SynthesizedRecording> synthesizeRecording(const SynthesisOptions& options,
                                                        std::string& error,
                                                        const SpeciesTable& table) {
    if (const auto problem = validateOptions(options)) {
        error = *problem;
        return std::nullopt;
    }
    const SynthesisLabel& label = *findSynthesisLabel(options.label);
    std::string leaf(label.leaves.front());
    if (label.isGroup) {
        RandomSource choice(options.seed, kLeafStream);
        leaf = std::string(label.leaves[choice.index(label.leaves.size())]);
    }

    const double rateHz =
        static_cast<double>(options.sampleRate) * static_cast<double>(options.timeExpansion);
    const auto sampleCount =
        static_cast<std::size_t>(std::llround(options.durationSeconds * rateHz));
    std::vector<float> buffer(sampleCount, 0.0f);
    SynthesisPlan plan;
    RandomSource random(options.seed, kPlanStream);

    SynthesizedRecording result;
    result.sampleRate = options.sampleRate;
    result.timeExpansion = options.timeExpansion;
    result.label = leaf;

    const std::vector<std::string> species = table.speciesOf(leaf);
    if (species.empty()) {
        error = "the call table has no rows for \"" + leaf + "\"";
        return std::nullopt;
    }
    if (options.field)
        return synthesizeFieldPass(options, leaf, species, rateHz, table, std::move(result), error);
    if (leaf == "Stoerung") {
        std::vector<const CallTypeRow*> kinds;
        for (const std::string& kind : species) {
            for (const CallTypeRow* row : table.rowsFor(leaf, kind, Situation::Any)) {
                kinds.push_back(row);
            }
        }
        result.sources =
            synthesizeDisturbances(kinds, options.durationSeconds, rateHz, random, buffer, plan);
    } else {
        const std::string& chosen = species[random.index(species.size())];
        const std::vector<const CallTypeRow*> rows = table.rowsFor(leaf, chosen, options.situation);
        if (rows.empty()) {
            error = "the call table has no " + std::string(situationName(options.situation)) +
                    " rows for " + chosen;
            return std::nullopt;
        }
        planBatPass(rows, options.situation, leaf, options.durationSeconds, rateHz, random, plan);
        result.sources = {chosen};
    }
    for (const Tone& tone : plan.tones) renderTone(tone, rateHz, buffer);

    // Levels: the recorder's noise floor lies between -56 and -46 dBFS (RMS), the loudest call
    // the requested SNR above it. That keeps the noise well below the call finder's level
    // crossings (at -36 dBFS for the middle sensitivity), as on a real recorder, so a noisy
    // recording shows faint calls rather than a wall of false crossings. Where the SNR would put
    // the loudest call above -1 dBFS, the noise floor moves down instead.
    double loudest = 0.0;
    for (const TrueCall& call : plan.truth) loudest = std::max(loudest, call.amplitude);
    RandomSource noise(options.seed, kNoiseStream);
    const double snrFactor = std::numbers::sqrt2 * std::pow(10.0, options.snrDb / 20.0);
    const double floorRms = std::pow(10.0, noise.uniform(-56.0, -46.0) / 20.0);
    const double target = std::min(kLoudestCallLimit, floorRms * snrFactor);
    const double scale = loudest > 0.0 ? target / loudest : 1.0;
    const double noiseRms = loudest > 0.0 ? target / snrFactor : floorRms;
    double peak = 0.0;
    for (float& sample : buffer) {
        sample = static_cast<float>(sample * scale + noiseRms * noise.normal());
        peak = std::max(peak, static_cast<double>(std::abs(sample)));
    }
    const double gain = peak > kPeakLimit ? kPeakLimit / peak : 1.0;

    result.samples.resize(sampleCount);
    for (std::size_t i = 0; i < sampleCount; ++i) {
        const long value = std::lround(static_cast<double>(buffer[i]) * gain * 32768.0);
        result.samples[i] = static_cast<std::int16_t>(std::clamp(value, -32768L, 32767L));
    }
    std::stable_sort(plan.truth.begin(), plan.truth.end(),
                     [](const TrueCall& a, const TrueCall& b) { return a.startMs < b.startMs; });
    for (TrueCall& call : plan.truth) call.amplitude *= scale * gain;
    result.calls = std::move(plan.truth);
    result.noiseRms = noiseRms;
    result.gain = gain;
    return result;
}

}  // namespace noctivox::synthesis
