#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "synthesis/RandomSource.h"
#include "synthesis/SpeciesTable.h"

namespace noctivox::synthesis {

/// The physics between a bat and a passive recorder's samples, for field passes: how loud a
/// species calls, how far it flies from the microphone, what the air, the call beam and the
/// microphone take from each frequency, and what the recorder adds.

/// Atmospheric absorption (dB per metre) at `frequencyKHz`, by ISO 9613-1:1993 (equations 3
/// to 5 and annex B), at `temperatureC`, `relativeHumidityPercent` and `pressureKPa`.
double atmosphericAbsorptionDbPerM(double frequencyKHz, double temperatureC,
                                   double relativeHumidityPercent, double pressureKPa = 101.325);

/// Loss by spherical spreading (dB) from the reference distance of source levels, 0.1 m, to
/// `distanceM`: 20 log10(distance / 0.1), 6 dB for every doubling.
double sphericalSpreadingDb(double distanceM);

/// Off-axis loss (dB, at most 0) of a call beam at `frequencyKHz`, `angleDegrees` off the
/// bat's axis: a circular piston of `mouthRadiusMm` in a baffle (2·J1(ka·sin θ)/(ka·sin θ)),
/// the way bats' beams are modelled (Strother & Mogus 1970; Jakobsen, Ratcliffe & Surlykke
/// 2013, Nature 493:93-96), not below −30 dB in front; behind the bat (beyond 90°) a further
/// 10 dB by 180°. High frequencies are beamed more narrowly, so they fade first off-axis.
double beamLossDb(double frequencyKHz, double angleDegrees, double mouthRadiusMm);

/// Response (dB) of a passive recorder's MEMS microphone: flat within a few dB from 10 to
/// 40 kHz, falling linearly to `lossAt100KHzDb` below that at 100 kHz and on at the same slope
/// above, with a first-order roll-off below 8 kHz (as the data sheets of the ultrasonic MEMS
/// microphones in such recorders show).
double microphoneResponseDb(double frequencyKHz, double lossAt100KHzDb);

/// How loud a species calls and how close it passes (models/source-levels.tsv).
struct SourceLevelRow {
    std::string species;
    std::string foraging;          ///< hawker, trawler, edge, gleaner, stealth, CF
    double sourceLevelDb = 120.0;  ///< dB peSPL re 20 µPa at 0.1 m, typical search call
    double spreadDb = 4.0;         ///< individuals and calls vary by about this much (1 σ)
    double closestMinM = 2.0;      ///< closest approach to the microphone in open space (m)
    double closestMaxM = 20.0;
    std::string sources;
};

/// The rows of models/source-levels.tsv (compiled in); nothing for a species not listed.
const SourceLevelRow* sourceLevelFor(std::string_view species);

/// A gain over frequency (linear amplitude factor), sampled every kHz from 0 upwards and
/// interpolated linearly; 0 beyond the last point.
struct FrequencyGain {
    std::vector<float> perKHz;

    double at(double frequencyKHz) const;
};

/// What a field pass may be told instead of drawing it.
struct FieldOptions {
    std::optional<double> closestDistanceM;
    std::optional<double> temperatureC;
    std::optional<double> humidityPercent;
    /// The recorder's self-noise, RMS over the whole band (dBFS).
    std::optional<double> noiseFloorDbfs;
    /// The sound pressure (dB peSPL) that reaches full scale: microphone sensitivity and gain.
    std::optional<double> fullScaleDbSpl;
    /// A second bat, insects, rain or electrical noise mixed into the recording, by chance.
    bool extras = true;
};

/// The conditions one field pass was drawn with.
struct FieldConditions {
    double closestDistanceM = 10.0;
    double speedMps = 5.0;
    double closestAtSeconds = 0.5;  ///< when the bat is closest (may lie outside the recording)
    double temperatureC = 15.0;
    double humidityPercent = 70.0;
    double noiseFloorDbfs = -70.0;
    double fullScaleDbSpl = 106.0;
    double microphoneLossAt100KHzDb = 6.0;
    double mouthRadiusMm = 3.5;
    double sourceLevelDb = 120.0;  ///< the individual's own level
};

/// Draws the conditions of one pass of a bat of `species` in `situation` (the options' values
/// where given). Edges and clutter bring the bat closer and make it call softer: by 3 and 8 dB,
/// at 0.6 and 0.3 times the open-space distances (bats near vegetation call more softly than
/// in the open, Surlykke & Kalko 2008). Distances are drawn evenly on a logarithmic scale.
FieldConditions drawFieldConditions(std::string_view species, Situation situation,
                                    double durationSeconds, const FieldOptions& options,
                                    RandomSource& random);

/// What reaches the recorder from one call.
struct Reception {
    double amplitude = 0.0;  ///< full-scale amplitude at the call's maximum, before `gain`
    std::shared_ptr<const FrequencyGain> gain;  ///< spreading aside: absorption, beam, microphone
    double distanceM = 0.0;
    double angleDegrees = 0.0;
};

/// The call emitted at `timeSeconds` `levelDb` above the pass's source level, with the bat's
/// beam `aimDegrees` off its flight direction, as the recorder receives it: the bat flies a
/// straight path at `conditions.closestDistanceM` past the microphone, nearest at
/// `closestAtSeconds`; the gain table reaches `highestKHz`.
Reception receiveCall(const FieldConditions& conditions, double timeSeconds, double levelDb,
                      double aimDegrees, double highestKHz);

}  // namespace noctivox::synthesis
