#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace noctivox {

/// The model attribute that holds a model's calibration: the JSON text
/// {"method":"temperature","temperature":T}. A model without it gives its probabilities as
/// trained.
inline constexpr std::string_view kCalibrationAttribute = "calibration";

/// Temperature scaling of a classifier's class probabilities: p_k ← p_k^(1/T) / Σ_j p_j^(1/T),
/// which is the softmax of the model's margins divided by T. T > 1 softens probabilities that
/// are more confident than the model is right, T < 1 sharpens them; the ranking of the classes,
/// and so every predicted label, stays as it was.
struct ProbabilityCalibration {
    double temperature = 1.0;
};

/// The temperatures a calibration may have; outside them it is a broken file.
inline constexpr double kLowestTemperature = 0.05;
inline constexpr double kHighestTemperature = 20.0;

/// Reads the attribute text. Nothing, with the reason in `problem`, when it is not the JSON
/// object above or its temperature lies outside [kLowestTemperature, kHighestTemperature].
std::optional<ProbabilityCalibration> parseCalibration(std::string_view text, std::string& problem);
/// The attribute text of `calibration`.
std::string calibrationText(const ProbabilityCalibration& calibration);

/// Applies the calibration to one call's class probabilities in place (64-bit; they sum to 1
/// afterwards). Probabilities of 0 stay 0.
void applyCalibration(const ProbabilityCalibration& calibration,
                      std::vector<double>& probabilities);

/// The temperature that makes `probabilities` (one vector per call) best predict `truth` (the
/// true class index of each call): the least mean negative log-likelihood, found by a
/// golden-section search over log T in [kLowestTemperature, kHighestTemperature]. Calls whose
/// true class lies outside their vector are left out; without any call the result is 1.
double fitTemperature(std::span<const std::vector<double>> probabilities,
                      std::span<const std::size_t> truth);

/// Mean negative log-likelihood of the true classes (natural log; a probability of 0 counts as
/// 1e-12), after `calibration`.
double meanNegativeLogLikelihood(std::span<const std::vector<double>> probabilities,
                                 std::span<const std::size_t> truth,
                                 const ProbabilityCalibration& calibration = {});

/// One bucket of a reliability table: the calls whose stated probability (that of the label
/// predicted) lies in [low, high), how confident they were said to be on average, and how
/// often the predicted label was right.
struct ReliabilityBucket {
    double low = 0.0;
    double high = 0.0;
    std::size_t calls = 0;
    double stated = 0.0;
    double observed = 0.0;
};

/// The reliability table of `buckets` equal buckets over [0, 1] (the last one closed), after
/// `calibration`; empty buckets included.
std::vector<ReliabilityBucket> reliabilityTable(std::span<const std::vector<double>> probabilities,
                                                std::span<const std::size_t> truth,
                                                const ProbabilityCalibration& calibration = {},
                                                std::size_t buckets = 10);

/// Expected calibration error: the calls' share-weighted mean of |stated − observed| over the
/// buckets of a reliability table.
double expectedCalibrationError(std::span<const ReliabilityBucket> table);

/// Stores `calibration` in the model file `file` (XGBoost JSON), leaving the rest of the model
/// as it is; written beside the file and renamed, so a failure leaves the old file. False,
/// with the reason in `error`, on failure.
bool writeCalibration(const std::filesystem::path& file, const ProbabilityCalibration& calibration,
                      std::string& error);

}  // namespace noctivox
