/*
 * Turns one bat call into what a recorder picks up, as a single level plus a gain curve over
 * frequency. A pass is drawn first: drawFieldConditions looks the species up in the built-in table
 * and fixes distance, speed, weather, recorder and source level. receiveCall then takes those
 * conditions for a call at a given time, works out where the bat is, and sums absorption, beam and
 * microphone losses in decibels for each kHz. Spreading is the same at every frequency, so it goes
 * into the amplitude and not the curve. The parsed table is the only state kept between calls;
 * randomness comes solely from the caller's source.
 */
#include "synthesis/FieldRecording.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <sstream>

namespace noctivox::synthesis {

extern const char* const kBuiltInSourceLevelTable;

namespace {

// Source levels hold at this distance, so spreading and absorption both have to start counting
// from it.
constexpr double kReferenceDistanceM = 0.1;
constexpr double kSpeedOfSoundMps = 343.0;
// The table's distances are where bats are commonly recorded; passes reach beyond them to where
// a call barely rises above the recorder's noise, as most passes of a night do.
constexpr double kFarther = 1.0;

// Amplitude decibels, not power: -20 dB gives 0.1 and -6 dB about 0.5.
double fromDb(double db) {
    return std::pow(10.0, db / 20.0);
}

// An empty cell at the very end of a line is not returned, so a row may have fewer cells than the
// header has columns.
std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> cells;
    std::string cell;
    std::istringstream stream(line);
    while (std::getline(stream, cell, '\t')) cells.push_back(cell);
    return cells;
}

// The compiled-in table, read once; a malformed row is a build mistake and is left out (the
// tests check that every species of the call table has a row).
const std::map<std::string, SourceLevelRow, std::less<>>& sourceLevels() {
    // Built on first use and never changed afterwards, so pointers to its rows stay valid. The
    // transparent comparator lets a string_view be looked up without building a string.
    static const std::map<std::string, SourceLevelRow, std::less<>> table = [] {
        std::map<std::string, SourceLevelRow, std::less<>> rows;
        std::istringstream text(kBuiltInSourceLevelTable);
        std::string line;
        std::map<std::string, std::size_t> column;
        bool first = true;
        while (std::getline(text, line)) {
            if (line.empty())
                continue;
            const std::vector<std::string> cells = splitTabs(line);
            if (first) {
                for (std::size_t i = 0; i < cells.size(); ++i) column[cells[i]] = i;
                first = false;
                continue;
            }
            // A missing column or a short row yields an empty string. For a number column that
            // makes std::stod throw and drops the row; a text column just stays empty.
            auto cell = [&](const char* name) -> std::string {
                const auto found = column.find(name);
                return found != column.end() && found->second < cells.size() ? cells[found->second]
                                                                             : std::string();
            };
            try {
                SourceLevelRow row;
                row.species = cell("species");
                row.foraging = cell("foraging");
                row.sourceLevelDb = std::stod(cell("source_level_db"));
                row.spreadDb = std::stod(cell("source_level_spread_db"));
                row.closestMinM = std::stod(cell("closest_min_m"));
                row.closestMaxM = std::stod(cell("closest_max_m"));
                row.sources = cell("sources");
                // emplace keeps the first row if a species is listed twice.
                rows.emplace(row.species, row);
            } catch (const std::exception&) {
            }
        }
        return rows;
    }();
    return table;
}

}  // namespace

double atmosphericAbsorptionDbPerM(double frequencyKHz, double temperatureC,
                                   double relativeHumidityPercent, double pressureKPa) {
    // ISO 9613-1:1993, equations (3) to (5); the molar concentration of water vapour by annex B.
    constexpr double kReferencePressureKPa = 101.325;
    constexpr double kReferenceTemperatureK = 293.15;
    constexpr double kTriplePointK = 273.16;
    const double f = frequencyKHz * 1000.0;
    const double temperature = temperatureC + 273.15;
    const double pressure = pressureKPa / kReferencePressureKPa;
    const double relative = temperature / kReferenceTemperatureK;
    const double c = -6.8346 * std::pow(kTriplePointK / temperature, 1.261) + 4.6151;
    // Water vapour as a molar percentage: 20 °C, 70 % humidity and normal pressure give about 1.6.
    const double h = relativeHumidityPercent * std::pow(10.0, c) / pressure;
    // Relaxation frequencies of oxygen and nitrogen in Hz, the same unit as f; each one's loss
    // term below depends on f relative to it.
    const double oxygen = pressure * (24.0 + 4.04e4 * h * (0.02 + h) / (0.391 + h));
    const double nitrogen =
        pressure * std::pow(relative, -0.5) *
        (9.0 + 280.0 * h * std::exp(-4.170 * (std::pow(relative, -1.0 / 3.0) - 1.0)));
    return 8.686 * f * f *
           (1.84e-11 / pressure * std::sqrt(relative) +
            std::pow(relative, -2.5) *
                (0.01275 * std::exp(-2239.1 / temperature) / (oxygen + f * f / oxygen) +
                 0.1068 * std::exp(-3352.0 / temperature) / (nitrogen + f * f / nitrogen)));
}

double sphericalSpreadingDb(double distanceM) {
    // Distances under 0.1 m count as 0.1 m, so the loss is never negative; 10 m gives 40 dB.
    return 20.0 * std::log10(std::max(distanceM, kReferenceDistanceM) / kReferenceDistanceM);
}

double beamLossDb(double frequencyKHz, double angleDegrees, double mouthRadiusMm) {
    const double angle = std::clamp(std::abs(angleDegrees), 0.0, 180.0);
    // Held at 90° because the sine falls again behind the bat, which would make 180° as loud as
    // straight ahead.
    const double front = std::min(angle, 90.0) * std::numbers::pi / 180.0;
    const double k = 2.0 * std::numbers::pi * frequencyKHz * 1000.0 / kSpeedOfSoundMps;
    const double x = k * mouthRadiusMm / 1000.0 * std::sin(front);
    double loss = 0.0;
    // On the axis 2·J1(x)/x tends to 1, so the loss stays 0 dB and 0/0 is avoided.
    if (x > 1e-6) {
        const double directivity = std::abs(2.0 * std::cyl_bessel_j(1.0, x) / x);
        // The piston pattern has nulls; the inner limit keeps the logarithm finite there, the
        // outer one stops the loss at -30 dB.
        loss = std::max(20.0 * std::log10(std::max(directivity, 1e-9)), -30.0);
    }
    if (angle > 90.0)
        loss -= 10.0 * (angle - 90.0) / 90.0;
    return loss;
}

double microphoneResponseDb(double frequencyKHz, double lossAt100KHzDb) {
    double response = 0.0;
    if (frequencyKHz > 40.0)
        response -= lossAt100KHzDb * (frequencyKHz - 40.0) / 60.0;
    // First-order high-pass at 8 kHz.
    const double ratio = frequencyKHz / 8.0;
    // Gives -3 dB at 8 kHz; the tiny addend keeps 0 Hz finite, at -120 dB.
    response += 10.0 * std::log10(ratio * ratio / (1.0 + ratio * ratio) + 1e-12);
    return response;
}

const SourceLevelRow* sourceLevelFor(std::string_view species) {
    const auto& table = sourceLevels();
    const auto found = table.find(species);
    return found != table.end() ? &found->second : nullptr;
}

double FrequencyGain::at(double frequencyKHz) const {
    // Written as a negation so that NaN also ends here.
    if (!(frequencyKHz >= 0.0) || perKHz.empty())
        return 0.0;
    const auto below = static_cast<std::size_t>(frequencyKHz);
    // No upper neighbour to interpolate with: given three points, 2.5 kHz returns the third and 3
    // kHz returns 0.
    if (below + 1 >= perKHz.size())
        return below < perKHz.size() ? perKHz[below] : 0.0;
    const double w = frequencyKHz - static_cast<double>(below);
    return perKHz[below] + (perKHz[below + 1] - perKHz[below]) * w;
}

FieldConditions drawFieldConditions(std::string_view species, Situation situation,
                                    double durationSeconds, const FieldOptions& options,
                                    RandomSource& random) {
    // An unlisted species gets the struct's defaults: 120 dB, passing at 2 to 20 m.
    SourceLevelRow fallback;
    const SourceLevelRow* row = sourceLevelFor(species);
    if (row == nullptr)
        row = &fallback;
    double distanceFactor = 1.0;
    double levelOffsetDb = 0.0;
    double speedLow = 5.0;
    double speedHigh = 9.0;
    switch (situation) {
        case Situation::Edge:
            distanceFactor = 0.6;
            levelOffsetDb = -3.0;
            speedLow = 4.0;
            speedHigh = 7.0;
            break;
        case Situation::Clutter:
            distanceFactor = 0.3;
            levelOffsetDb = -8.0;
            speedLow = 2.0;
            speedHigh = 5.0;
            break;
        default:
            break;
    }
    FieldConditions conditions;
    const double nearest = std::max(0.3, row->closestMinM * distanceFactor);
    // At least 1.5 times the nearest distance, so the range never collapses or reverses. The
    // defaults in clutter give 0.6 to 6 m.
    const double furthest = std::max(nearest * 1.5, kFarther * row->closestMaxM * distanceFactor);
    // Uniform in the logarithm: from 0.6 to 6 m, half of the passes come closer than about 1.9 m.
    conditions.closestDistanceM = std::exp(random.uniform(std::log(nearest), std::log(furthest)));
    conditions.speedMps = random.uniform(speedLow, speedHigh);
    // Nearest somewhere around the recording: some passes are all approach or all recession.
    conditions.closestAtSeconds = random.uniform(-0.3, 1.3) * durationSeconds;
    conditions.temperatureC = random.uniform(5.0, 25.0);
    conditions.humidityPercent = random.uniform(40.0, 95.0);
    conditions.noiseFloorDbfs = random.uniform(-74.0, -46.0);
    conditions.fullScaleDbSpl = random.uniform(100.0, 114.0);
    conditions.microphoneLossAt100KHzDb = random.uniform(3.0, 14.0);
    conditions.mouthRadiusMm = random.uniform(2.5, 4.5);
    // Cut at two sigma: the defaults in open space stay within 112 to 128 dB.
    conditions.sourceLevelDb =
        row->sourceLevelDb + levelOffsetDb + row->spreadDb * std::clamp(random.normal(), -2.0, 2.0);
    // Options replace values only after everything is drawn, so fixing one leaves the other values
    // of the same seed unchanged.
    if (options.closestDistanceM)
        conditions.closestDistanceM = *options.closestDistanceM;
    if (options.temperatureC)
        conditions.temperatureC = *options.temperatureC;
    if (options.humidityPercent)
        conditions.humidityPercent = *options.humidityPercent;
    if (options.noiseFloorDbfs)
        conditions.noiseFloorDbfs = *options.noiseFloorDbfs;
    if (options.fullScaleDbSpl)
        conditions.fullScaleDbSpl = *options.fullScaleDbSpl;
    return conditions;
}

Reception receiveCall(const FieldConditions& conditions, double timeSeconds, double levelDb,
                      double aimDegrees, double highestKHz) {
    // The bat flies along x at `speedMps`, the microphone lies `closestDistanceM` off its path;
    // the angle is that between the flight direction (turned by the aim) and the microphone.
    const double along = conditions.speedMps * (timeSeconds - conditions.closestAtSeconds);
    // `along` is negative before the closest point and positive after it.
    const double distance = std::hypot(along, conditions.closestDistanceM);
    // Near 0° while the bat approaches from afar, 90° at the closest point, towards 180° as it
    // leaves.
    const double towards =
        std::atan2(conditions.closestDistanceM, -along) * 180.0 / std::numbers::pi;
    const double angle = std::abs(towards - aimDegrees);

    Reception reception;
    reception.distanceM = distance;
    reception.angleDegrees = angle;
    // A 120 dB source at 10 m with full scale at 106 dB: 120 - 106 - 40 = -26 dB, an amplitude of
    // about 0.05.
    reception.amplitude = fromDb(conditions.sourceLevelDb + levelDb - conditions.fullScaleDbSpl -
                                 sphericalSpreadingDb(distance));
    auto gain = std::make_shared<FrequencyGain>();
    // One point past the highest frequency, so interpolation there still has an upper neighbour:
    // 100 kHz gives 102 points, 0 to 101.
    const auto points = static_cast<std::size_t>(std::max(2.0, std::ceil(highestKHz) + 2.0));
    gain->perKHz.resize(points);
    // The source level already includes the first 0.1 m of air.
    const double path = std::max(0.0, distance - kReferenceDistanceM);
    for (std::size_t k = 0; k < points; ++k) {
        // Entry 0 is evaluated at 0.5 kHz, where the high-pass takes about 24 dB, not at its floor
        // for 0 Hz.
        const double f = std::max(static_cast<double>(k), 0.5);
        const double db =
            -atmosphericAbsorptionDbPerM(f, conditions.temperatureC, conditions.humidityPercent) *
                path +
            beamLossDb(f, angle, conditions.mouthRadiusMm) +
            microphoneResponseDb(f, conditions.microphoneLossAt100KHzDb);
        gain->perKHz[k] = static_cast<float>(fromDb(db));
    }
    reception.gain = std::move(gain);
    return reception;
}

}  // namespace noctivox::synthesis
