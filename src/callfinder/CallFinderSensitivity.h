#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace noctivox {

/// The smoothing value the application hands to every call search.
inline constexpr double kCallFinderSmooth = 20.0;

/// The call finder sensitivity: how high the detection level lies.
enum class CallFinderSensitivity : std::int64_t {
    Low = 0,     ///< level 0.0625 of full scale
    Middle = 1,  ///< level 0.015625
    High = 2,    ///< level 0.00390625
    /// The level comes from each searched channel's own noise floor (see autoThreshold), and
    /// the bands of searchBandsFor are searched as well (BandSearch.h).
    Auto = 3,
};

/// The value the setting "callFinderSensitivity" and the command line hold for `sensitivity`
/// (0 low, 1 middle, 2 high, 3 "Auto"); settings files keep these numbers.
constexpr std::int64_t storedValue(CallFinderSensitivity sensitivity) {
    return static_cast<std::int64_t>(sensitivity);
}

/// The sensitivity a stored value stands for: 0, 1, 2 and 3 as storedValue gives them; any
/// other value counts as the middle one.
CallFinderSensitivity sensitivityFromStored(std::int64_t stored);

/// Reads a sensitivity as the command line takes it: "0", "1", "2", "3" or "auto" (the same
/// as 3). Nothing for any other text.
std::optional<CallFinderSensitivity> parseSensitivity(std::string_view text);

/// How a search sets its detection level (`zfthreshold`): a fixed level, or one derived from
/// the samples searched ("Auto").
class DetectionLevel {
  public:
    /// The level `fullScale` (a fraction of full scale, not negative).
    static DetectionLevel fixed(double fullScale) { return DetectionLevel(fullScale); }
    /// The level derived from each searched channel's and band's noise floor (autoThreshold).
    static DetectionLevel derived() { return DetectionLevel(std::nullopt); }

    /// True for the derived level.
    bool isDerived() const { return !level_.has_value(); }
    /// The fixed level (full scale); absent for the derived one.
    std::optional<double> fixedLevel() const { return level_; }

    bool operator==(const DetectionLevel&) const = default;

  private:
    explicit DetectionLevel(std::optional<double> level) : level_(level) {}
    std::optional<double> level_;
};

/// The detection level of a sensitivity: Low 0.0625, Middle 0.015625, High 0.00390625 (full
/// scale), Auto the derived one. Every front end maps the sensitivity through this one
/// function.
DetectionLevel detectionLevelFor(CallFinderSensitivity sensitivity);

/// Lowest level the automatic sensitivity hands to the finder (full scale): a quarter of the
/// "High" level.
inline constexpr double kAutoThresholdLowest = 0.00390625 / 4;
/// Highest level the automatic sensitivity hands to the finder (full scale): the "Low" level.
inline constexpr double kAutoThresholdHighest = 0.0625;

/// How the automatic sensitivity turns a channel into a detection level: the channel is cut
/// into windows of `windowMs` milliseconds, the root mean square about each window's own mean
/// is taken, the value at `percentile` (0…1) of the sorted window values is the noise floor,
/// and the level is `factor` times that floor, kept inside [`lowestLevel`,
/// kAutoThresholdHighest]. Windows that are exactly constant (digital silence, padding) do
/// not count as noise.
struct AutoThresholdRule {
    double windowMs = 1.0;
    double percentile = 0.75;
    double factor = 2.0;
    /// Least level handed out (full scale); the highest is always kAutoThresholdHighest.
    double lowestLevel = kAutoThresholdLowest;
    /// When above 0, the floor is at most this many times the value at the lower quartile, as
    /// long as the windows above that come in bursts no longer than a call (100 ms).
    /// Horseshoe bats call for 30–55 % of the time (long constant-frequency calls), so the
    /// upper quartile of their recordings lies on the calls themselves and the level rises
    /// with them; noise alone keeps its upper quartile within a few tenths of its lower one,
    /// and a sound that lasts (a steady tone, a buzzing insect) keeps the upper quartile.
    double quartileSpread = 0.0;
};

/// The rule the "Auto" sensitivity uses: twice the upper quartile of 1 ms window values. Chosen
/// by measurement (bench/SensitivityEvaluation.cpp) as the rule with the best recall among those
/// that find no more non-bat sounds than "High". Bat calls fill only a small share of a
/// recording's windows, so the upper quartile is still the noise floor there; insects, rain and
/// other lasting sounds fill more, and lift the level above them.
inline constexpr AutoThresholdRule kAutoThresholdRule{};

/// The detection level (full scale) that `rule` derives from the samples of one channel, at
/// `samplesPerMs` samples per millisecond of the effective rate. Deterministic: sums in 64-bit,
/// windows laid from the channel's first sample, a trailing part window ignored unless the
/// channel is shorter than one window. A channel without any non-constant window gives the
/// rule's `lowestLevel` (there is no noise to stay above).
double autoThreshold(std::span<const float> channel, std::int64_t samplesPerMs,
                     const AutoThresholdRule& rule = kAutoThresholdRule);

/// The level autoThreshold derives from the values of a channel's windows, given in time order
/// with the constant windows left out: for a channel read some other way than autoThreshold
/// reads it.
double autoThresholdOfWindows(std::vector<double> deviations, const AutoThresholdRule& rule);

}  // namespace noctivox
