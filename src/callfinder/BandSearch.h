#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "callfinder/CallFinderSensitivity.h"
#include "measurements/CallMeasurements.h"

namespace noctivox {

/// A frequency band searched on its own by the "Auto" sensitivity, in real-time kHz (time
/// expansion taken into account).
struct SearchBand {
    double lowKHz = 0.0;
    double highKHz = 0.0;
    /// Calls shorter than this (ms) found in the band are dropped unless their frequency stays
    /// within 3 kHz from start to end; 0: the finder's own length filter only.
    double shortestSweepMs = 0.0;
    /// The band's level rule caps the spread of its window values at this (see
    /// AutoThresholdRule::quartileSpread); 0: no cap.
    double quartileSpread = 0.0;
};

/// The bands "Auto" searches besides the whole recording. Faint calls sink into broadband noise
/// that the zero-crossing search cannot see past; in a band a fraction of the recorder's range
/// wide the same call stands well above the noise that is left. The bands overlap so that every
/// search-phase call of a European species lies wholly or mostly inside one of them:
///   12–60 kHz: Tadarida, the Nyctaloids, Eptesicus, Barbastella, Plecotus, Hypsugo, the
///              common, Nathusius' and Kuhl's pipistrelles, the lower half of Myotis sweeps;
///   35–90 kHz: the soprano pipistrelle, Miniopterus, Myotis, Plecotus harmonics, the greater
///              horseshoe bat;
///   70–130 kHz: the other horseshoe bats and the upper half of Myotis sweeps.
/// In the top band the only calls not found whole by the other searches are the horseshoe
/// bats' constant-frequency calls (faint ones in pieces of a millisecond or two), while
/// band-passed noise there, with five samples a period at 500 kHz, now and then passes for a
/// sweep of a millisecond: pieces under 2 ms that are not of constant frequency are dropped.
/// Those constant-frequency calls last 20–65 ms every 80–250 ms and fill a third to a half of
/// the band's windows, lifting its upper quartile onto the calls: the top band's level is held
/// to 1.5 times its lower quartile. The lower bands are left without the cap: insects there
/// fill as large a share of the time, and the upper quartile keeps the level above them.
inline constexpr SearchBand kAutoSearchBands[] = {
    {12.0, 60.0, 0.0}, {35.0, 90.0, 0.0}, {70.0, 130.0, 2.0, 1.5}};

/// Highest band edge, as a share of the effective sample rate: above it the recorder's own
/// anti-alias filter leaves nothing to find.
inline constexpr double kHighestBandShareOfRate = 0.45;

/// How a band search derives its level from the band's own noise: three times the upper
/// quartile of its 1 ms window values, at least 8 steps of a 16-bit recorder. Band-passed
/// noise crosses its level at far more regular intervals than broadband noise does, so the
/// factor is higher than the whole recording's 2: with 2, white noise alone gave about one
/// false call a second in the 70–130 kHz band; with 3 none, for a tenth fewer faint calls
/// found (bench/SensitivityEvaluation.cpp). In a band the noise left is a fraction of the
/// broadband noise, so the floor lies below the whole recording's (kAutoThresholdLowest). A band
/// may cap the rule's spread (SearchBand::quartileSpread).
inline constexpr AutoThresholdRule kBandThresholdRule{1.0, 0.75, 3.0, 8.0 / 32768.0};

/// A band is brought up to this noise floor (full scale: the RMS of its quieter windows, the
/// upper quartile of kBandThresholdRule) before it is searched, when its own noise lies lower.
/// The finder's fine analysis steps over crossings within 0.6 × the noise of zero, but drops
/// that hysteresis altogether when it would be below 0.001 of full scale, and band-passed
/// noise is often that quiet: every noise crossing inside a call's region then counts, which
/// breaks the contour of a faint call into pieces and costs many times the work.
inline constexpr double kBandNoiseFloor = 0.004;

/// The bands of kAutoSearchBands that a recording at `samplesPerMs` (effective rate ÷ 1000)
/// can hold: each band's upper edge cut to kHighestBandShareOfRate of the rate, a band dropped
/// when what is left is less than half an octave wide.
std::vector<SearchBand> searchBandsFor(std::int64_t samplesPerMs);

/// Band-passes `input` into `output` (same length): a second-order Butterworth high-pass at
/// `band.lowKHz` and low-pass at `band.highKHz`, each run forward and then backward, so the
/// result has no phase shift (calls stay where they are in time) and falls by 24 dB per octave
/// outside the band. The recording is filtered in eight stretches side by side, each started
/// 4096 samples early so that its filter has settled where its own part begins; the result is
/// deterministic and differs from one long run by rounding only. Arithmetic in 32-bit floats.
void bandPass(std::span<const float> input, SearchBand band, double samplesPerMs,
              std::span<float> output);

/// bandPass for each of `bands` into the output of the same index, all in one go: each result
/// is exactly what bandPass gives for its band, at a fraction of the cost of one call a band
/// (the bands' filters run side by side over the samples). The length filtered is the shortest
/// of `input` and the outputs.
void bandPassEach(std::span<const float> input, std::span<const SearchBand> bands,
                  double samplesPerMs, std::span<const std::span<float>> outputs);

/// autoThreshold(channels[i], samplesPerMs, rule) for each of `channels`, exactly: channels of
/// equal length (the bands of one recording) are read side by side, for a fraction of the cost.
std::vector<double> autoThresholdEach(std::span<const std::span<float>> channels,
                                      std::int64_t samplesPerMs,
                                      const AutoThresholdRule& rule = kBandThresholdRule);

/// bandPassEach, and then autoThreshold(outputs[i], samplesPerMsOfRule, rule) of each output
/// (all `input.size()` long), exactly, with the rule's quartileSpread replaced by the band's
/// own (SearchBand::quartileSpread) where the band has one: the windows are read as the filter
/// writes them, while they are still in the cache, instead of in another pass over the whole
/// recording per band.
std::vector<double> bandPassEachWithLevels(std::span<const float> input,
                                           std::span<const SearchBand> bands, double samplesPerMs,
                                           std::span<const std::span<float>> outputs,
                                           std::int64_t samplesPerMsOfRule,
                                           const AutoThresholdRule& rule = kBandThresholdRule);

/// How far a stretch of a band-passed channel stands above its surroundings: the RMS of
/// `length` samples from `first` over the median RMS of equally long stretches before and
/// after it (from 5 ms away, the nearest ten on each side within 100 ms), at `samplesPerMs`.
/// 0 when there are none.
double bandContrast(std::span<const float> channel, std::int64_t first, std::int64_t length,
                    std::int64_t samplesPerMs);

/// Least contrast (bandContrast) of a call found in a band: a call stands above the noise
/// around it, a burst of noise that the finder took for a call does not.
inline constexpr double kLeastBandContrast = 2.0;

/// True when `call`, found in `band` of `channel` (the band-passed channel searched, at
/// `samplesPerMs`), is taken for the band's noise: its contrast is below kLeastBandContrast,
/// it is a short sweep in a band that keeps only constant frequencies (see SearchBand), or, in a
/// band with a cap on its level's spread, its frequencies lie wholly outside the band (a loud
/// sound of another band leaking in).
bool isBandNoise(const CallMeasurements& call, const SearchBand& band,
                 std::span<const float> channel, std::int64_t samplesPerMs);

/// The time (ms) and the frequencies (kHz) a measured call covers: from "Start" for "Size",
/// and from the lowest to the highest of its start, end and contour frequencies (+∞ to −∞
/// when it has none).
struct CallSpan {
    double startMs = 0.0;
    double endMs = 0.0;
    double lowKHz = 0.0;
    double highKHz = 0.0;
};

CallSpan callSpanOf(const CallMeasurements& call);

/// The largest of every BatSoundContainer::kPeakChunk samples of `samples` in order (the last
/// chunk may be shorter), into `peaks` (resized): what CallFinderDelegate::chunkPeaks offers.
void chunkPeaksInto(std::span<const float> samples, std::vector<float>& peaks);

/// Multiplies `samples` by `gain` (none when it is 1) and takes the chunk peaks of the result
/// into `peaks`, as chunkPeaksInto would, in one pass over the samples.
void amplifyWithPeaks(std::span<float> samples, float gain, std::vector<float>& peaks);

/// One search of an "Auto" run: its band (none for the whole recording), the level it used
/// (full scale) and how many of the merged calls it measured.
struct BandSearchReport {
    bool wholeRecording = false;
    SearchBand band;
    double level = 0.0;
    std::size_t callsKept = 0;
    /// Searched at twice the recording's rate (needsTwiceTheRate in BandUpsampling.h).
    bool twiceTheRate = false;
};

/// The finder's interval filter as it applies across the searches of one "Auto" run.
struct CallSpacing {
    bool adaptive = false;  ///< least gap = `factor` × the earlier call's "Sizesample"
    float factor = 5.0f;
    float fixedSamples = 0.0f;  ///< least gap otherwise (the recording's samples)
};

/// The calls of the searches of one recording merged into one list: one call found in several
/// searches is kept once, as the search that measured it longest measured it (a faint call's
/// quiet start and end are lost first); calls at the same time in bands apart (two species)
/// stay apart. Two detections are one call when they lie within 3 ms of each other in time
/// and within 5 kHz in frequency (a faint sweep breaks into different pieces in each band), or
/// when they start within 1 ms of each other, overlap by at least 70 % of the longer and one
/// lies an octave (or a twelfth) above the other (a harmonic found in a band of its own).
/// The interval filter (`spacing`) then holds among calls within 5 kHz of each other: one
/// bat's calls are spaced as one search would space them, while a call of another bat in
/// another band is kept however close in time. The list is in time order, numbered from 1,
/// with "IPI" from the preceding call as the finder gives it. `callsKept` of `reports` (one
/// per search, in the order of `searches`) counts what each search contributed.
/// `spacing` is in the recording's samples for every search, those at twice the rate
/// (BandSearchReport::twiceTheRate) as well: their least gap lasts as long as the others'
/// (atTwiceTheRate), and their calls' positions are brought back to the recording's rate.
std::vector<CallMeasurements> mergeBandCalls(std::vector<std::vector<CallMeasurements>> searches,
                                             const CallSpacing& spacing,
                                             std::vector<BandSearchReport>& reports);

/// The bands of an "Auto" run as one line, band searches only: "12-60:0.000244 35-90:0.000305"
/// (real kHz, then the level, full scale).
std::string describeSearchBands(const std::vector<BandSearchReport>& reports);

}  // namespace noctivox
