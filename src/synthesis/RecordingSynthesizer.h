#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "synthesis/FieldRecording.h"
#include "synthesis/SpeciesTable.h"
#include "synthesis/SynthesisPlan.h"

namespace noctivox::synthesis {

/// File kind of a synthetic recording: headerless 16-bit little-endian "raw" at 500 kHz, or a
/// 16-bit mono WAV file.
enum class RecordingFormat { Raw, Wav };

/// What to synthesise. `durationSeconds` is real time: a recording time-expanded tenfold
/// plays ten times longer. `sampleRate` is the rate written into the file; with a time
/// expansion of 10 it represents `sampleRate` × 10 real-time samples per second.
struct SynthesisOptions {
    std::string label;  ///< any label of `synthesisLabels()`
    Situation situation = Situation::Edge;
    RecordingFormat format = RecordingFormat::Raw;
    std::int64_t sampleRate = 500000;
    int timeExpansion = 1;
    double durationSeconds = 2.0;
    /// Signal-to-noise ratio in dB: the power of the loudest call (a sine of its peak
    /// amplitude) over the power of the white background noise across the whole band. The
    /// noise floor itself lies between -56 and -46 dBFS (lower when the loudest call would
    /// otherwise exceed -1 dBFS).
    double snrDb = 30.0;
    std::uint64_t seed = 1;
    /// A field pass instead of a set SNR: the bat's calls reach the recorder as the physics
    /// give them (FieldRecording.h), over the recorder's own noise floor, 16-bit and clipped
    /// where a bat passes close; `snrDb` is then not used. Disturbances ("Stoerung") lie 8 to
    /// 40 dB above that floor.
    std::optional<FieldOptions> field;
};

/// A synthesised recording in memory.
struct SynthesizedRecording {
    std::vector<std::int16_t> samples;  ///< as stored in the file, one channel
    std::int64_t sampleRate = 0;        ///< as stored in the file
    int timeExpansion = 1;
    std::string label;                 ///< the leaf label the recording was made for
    std::vector<std::string> sources;  ///< the species (or disturbance kinds) used
    std::vector<TrueCall> calls;       ///< ground truth, in time order
    double noiseRms = 0.0;             ///< of the background noise, full scale, before `gain`
    double gain = 1.0;                 ///< scaling applied to keep the peak below full scale
    /// For a field pass: what its bat's pass was drawn with (not for "Stoerung"), what was
    /// mixed in ("second bat: LABEL", "insects: KIND", ...) and the share of samples clipped.
    std::optional<FieldConditions> field;
    std::vector<std::string> extras;
    double clippedShare = 0.0;
};

/// Refuses option combinations that would give a file the reader takes for something else or
/// that make no sense; returns the reason, or nothing when the options are usable.
std::optional<std::string> validateOptions(const SynthesisOptions& options);

/// Synthesises one recording: the same options and seed give the same samples on every run.
/// For a group label one of its leaves is drawn by the seed (and the seed's recording is the
/// same as the one made for that leaf directly). Returns nothing and sets `error` on invalid
/// options or a label the table has no rows for.
std::optional<SynthesizedRecording> synthesizeRecording(
    const SynthesisOptions& options, std::string& error,
    const SpeciesTable& table = SpeciesTable::builtIn());

}  // namespace noctivox::synthesis
