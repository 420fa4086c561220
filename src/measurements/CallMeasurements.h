#pragma once

#include <optional>
#include <string>
#include <vector>

#include "measurements/ParameterRow.h"

namespace noctivox {

class CallCSVExporter;
class ContourPoints;

/// The record of one echolocation call: its raw measurements, its number within the recording,
/// identification fields, shape values computed at construction and contour series computed on
/// first use.
///
/// `callData` maps measurement keys ("Start", "Startsample", "Size", "Sizesample", "SFreq",
/// "EFreq", "Freq1"..., "Time1"..., "IPI") to 32-bit values; frequencies in kHz, times in ms,
/// contour points 0.1 ms apart. The contour C is "SFreq", "Freq1" ... "Freq<n>" (n consecutive
/// keys from 1), "EFreq".
///
/// A plain value: copying it copies the caches. The cached accessors fill their cache on first
/// read and never recompute it, so reading them changes the record; a record read from several
/// threads must be copied per thread or have its caches filled first. Whoever changes
/// `callData` after construction calls `calculateCallShape()` again (the caches keep their
/// first values).
class CallMeasurements {
  public:
    /// Builds the record and runs `calculateCallShape()`.
    CallMeasurements(FloatMap callData, int callNumber, std::string species = {},
                     float speciesProb = 0.0f, float meanFrequency = 0.0f,
                     std::optional<FloatMap> identData = std::nullopt);

    FloatMap callData;
    int callNumber;
    /// Species label from a call file ("DiscrSpecies"), else empty.
    std::string species;
    /// Probability from a call file ("DiscrProb"), else 0.
    float speciesProb;
    float meanFrequency;
    /// Classification parameters (see CallCSVExporter); absent until derived.
    std::optional<FloatMap> identData;
    int callClass = 0;
    std::optional<std::vector<float>> callDist;
    /// 0 at construction; 1 (quasi-constant), 2 (both) or 3 (modulated) once derived.
    std::optional<int> callType = 0;

    /// Knee: frequency (kHz), contour index, bend angle (degrees), smoothed slope (kHz/0.1 ms).
    std::optional<float> kneeFreq = 0.0f;
    std::optional<float> kneePos = 0.0f;
    std::optional<float> kneeAlpha = 0.0f;
    std::optional<float> kneeR = 0.0f;
    /// End bend: frequency (kHz), contour index, bend angle (degrees), slope (kHz/0.1 ms).
    std::optional<float> myoFreq = 0.0f;
    std::optional<float> myoPos = 0.0f;
    std::optional<float> myoAlpha = 0.0f;
    std::optional<float> myoR = 0.0f;
    /// Median contour frequency (kHz).
    std::optional<float> medianFreq = 0.0f;
    /// Contour frequency at mid-call (kHz).
    std::optional<float> middleFreq = 0.0f;
    /// Duration of the longest quasi-constant-frequency stretch (ms).
    std::optional<float> dqcf = 0.0f;
    /// Duration of the longest frequency-modulated stretch (ms).
    std::optional<float> dfm = 0.0f;

    /// Window length of the smoothed slopes.
    static constexpr int stepSize = 4;

    /// Recomputes the knee, end bend, `middleFreq`, `medianFreq`, `dqcf` and `dfm` from
    /// `callData`. Leaves them unchanged when the contour has fewer than 4 values.
    void calculateCallShape();

    /// The contour C (kHz); absent with fewer than 4 values or without "SFreq"/"EFreq". Cached.
    const std::optional<std::vector<float>>& measurements();
    /// Differences of neighbouring contour values (kHz per 0.1 ms); absent with C. Cached.
    const std::optional<std::vector<float>>& steigungen();
    /// Slopes smoothed over `stepSize` differences; absent with the slopes. Cached.
    const std::optional<std::vector<float>>& steigungsMittel();
    /// Mean slope (kHz per 0.1 ms), 0 without a contour. Cached.
    float avgSteig();
    /// Median slope (kHz per 0.1 ms), 0 without a contour. Cached.
    float medSteig();
    /// Frequency half-way between the lowest and highest contour value (kHz). Cached.
    std::optional<float> Fmidf();
    /// Time at which the contour first reaches `Fmidf()` (ms). Cached.
    std::optional<float> tmidf();
    /// Smoothed slope at mid-call (kHz per 0.1 ms); 0 without smoothed slopes to read. Not
    /// cached; uses the cached smoothed slopes when they are filled.
    float midSteig() const;

    /// "Call Number: <n> with start and dur: <Start> <Size> \n".
    std::string description() const;

    /// Equal when `callNumber` and callData["Start"] (compared as floats) are equal.
    bool operator==(const CallMeasurements& other) const;

  private:
    friend class CallCSVExporter;
    // `measurements()` for a caller that has just read `callData` into `points`: fills an empty
    // cache from them instead of reading the dictionary a second time.
    const std::optional<std::vector<float>>& measurements(const ContourPoints& points);

    // Each cache is "not yet computed" while its outer optional is empty.
    std::optional<std::optional<std::vector<float>>> measurementsCache_;
    std::optional<std::optional<std::vector<float>>> steigungenCache_;
    std::optional<std::optional<std::vector<float>>> steigungsMittelCache_;
    std::optional<float> avgSteigCache_;
    std::optional<float> medSteigCache_;
    std::optional<std::optional<float>> fmidfCache_;
    std::optional<std::optional<float>> tmidfCache_;
};

}  // namespace noctivox
