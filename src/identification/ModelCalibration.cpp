/*
 * Finds, applies, measures and stores the temperature that rescales a classifier's class
 * probabilities. fitTemperature searches for the temperature with the least loss; that loss and
 * the reliability table both pass a copy of each call's vector through applyCalibration, so the
 * input stays unscaled. expectedCalibrationError condenses a finished table into one number.
 * calibrationText and parseCalibration convert the calibration to and from JSON, and
 * writeCalibration stores that text as an attribute inside a model file.
 */
#include "identification/ModelCalibration.h"

#include <fmt/format.h>
#include <xgboost/c_api.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <system_error>

#include "identification/XGBoostError.h"

namespace noctivox {

namespace {

// Floor under a probability before its logarithm is taken: a true class given 0 then costs about
// 27.6 instead of making the whole mean infinite.
constexpr double kSmallestProbability = 1e-12;

// Also rejects an empty vector, since no index is below 0, so callers may index by the true class
// and take the maximum.
bool usable(const std::vector<double>& probabilities, std::size_t truth) {
    return truth < probabilities.size();
}

}  // namespace

std::optional<ProbabilityCalibration> parseCalibration(std::string_view text,
                                                       std::string& problem) {
    // The false turns exceptions off: malformed text gives a discarded value, which the next test
    // catches.
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        problem = "is not a JSON object";
        return std::nullopt;
    }
    if (parsed.value("method", std::string()) != "temperature") {
        problem = "has no \"method\": \"temperature\"";
        return std::nullopt;
    }
    const auto temperature = parsed.find("temperature");
    if (temperature == parsed.end() || !temperature->is_number()) {
        problem = "has no numeric \"temperature\"";
        return std::nullopt;
    }
    const double value = temperature->get<double>();
    // Written as a negated range test so that a NaN would be refused too; both limits themselves
    // are accepted.
    if (!(value >= kLowestTemperature && value <= kHighestTemperature)) {
        problem = fmt::format("has the temperature {}, outside {} to {}", value, kLowestTemperature,
                              kHighestTemperature);
        return std::nullopt;
    }
    return ProbabilityCalibration{value};
}

std::string calibrationText(const ProbabilityCalibration& calibration) {
    nlohmann::json object;
    object["method"] = "temperature";
    object["temperature"] = calibration.temperature;
    return object.dump();
}

void applyCalibration(const ProbabilityCalibration& calibration,
                      std::vector<double>& probabilities) {
    // The exponent 1 changes nothing, so the vector is left untouched, its sum included.
    if (calibration.temperature == 1.0 || probabilities.empty())
        return;
    // In logarithms, shifted by the largest, so that a sharp temperature cannot overflow.
    const double inverse = 1.0 / calibration.temperature;
    double largest = -std::numeric_limits<double>::infinity();
    for (const double p : probabilities) {
        if (p > 0.0)
            largest = std::max(largest, std::log(p) * inverse);
    }
    // Still minus infinity when no entry is above 0; the sum below would then be 0 and the
    // division meaningless.
    if (!std::isfinite(largest))
        return;
    // The shift makes the largest entry exp(0) = 1, so the sum is at least 1. With T = 0.5, {0.8,
    // 0.2} becomes {1, 0.0625}, the sum is 1.0625 and the result about {0.941, 0.059}, the same as
    // 0.64 and 0.04 divided by 0.68.
    double sum = 0.0;
    for (double& p : probabilities) {
        p = p > 0.0 ? std::exp(std::log(p) * inverse - largest) : 0.0;
        sum += p;
    }
    for (double& p : probabilities) p /= sum;
}

double meanNegativeLogLikelihood(std::span<const std::vector<double>> probabilities,
                                 std::span<const std::size_t> truth,
                                 const ProbabilityCalibration& calibration) {
    double sum = 0.0;
    std::size_t count = 0;
    std::vector<double> calibrated;
    for (std::size_t i = 0; i < probabilities.size() && i < truth.size(); ++i) {
        if (!usable(probabilities[i], truth[i]))
            continue;
        // A copy, because applyCalibration works in place; the one vector is reused from call to
        // call.
        calibrated = probabilities[i];
        applyCalibration(calibration, calibrated);
        sum -= std::log(std::max(calibrated[truth[i]], kSmallestProbability));
        ++count;
    }
    return count > 0 ? sum / static_cast<double>(count) : 0.0;
}

double fitTemperature(std::span<const std::vector<double>> probabilities,
                      std::span<const std::size_t> truth) {
    // Searching over log T makes halving and doubling equally large steps and keeps the
    // temperature positive.
    const auto loss = [&](double logTemperature) {
        return meanNegativeLogLikelihood(probabilities, truth,
                                         ProbabilityCalibration{std::exp(logTemperature)});
    };
    // The likelihood is unimodal in the temperature; 60 golden-section steps narrow the
    // interval to far below anything that shows in a probability.
    double low = std::log(kLowestTemperature);
    double high = std::log(kHighestTemperature);
    // The golden section, about 0.618. The first two probes lie at log T of about -0.707 and
    // 0.707, which are temperatures of about 0.49 and 2.03.
    const double ratio = (std::sqrt(5.0) - 1.0) / 2.0;
    double a = high - ratio * (high - low);
    double b = low + ratio * (high - low);
    double la = loss(a);
    double lb = loss(b);
    for (int step = 0; step < 60; ++step) {
        // The minimum lies below b, so the part above b is dropped. Because ratio squared equals 1
        // - ratio, the old a is just where the shorter interval needs its b; its loss is carried
        // over and each step evaluates only one new point.
        if (la <= lb) {
            high = b;
            b = a;
            lb = la;
            a = high - ratio * (high - low);
            la = loss(a);
        } else {
            low = a;
            a = b;
            la = lb;
            b = low + ratio * (high - low);
            lb = loss(b);
        }
    }
    // The interval is by now only about 2e-12 wide in log T, so its middle serves as the answer.
    return std::exp(0.5 * (low + high));
}

std::vector<ReliabilityBucket> reliabilityTable(std::span<const std::vector<double>> probabilities,
                                                std::span<const std::size_t> truth,
                                                const ProbabilityCalibration& calibration,
                                                std::size_t buckets) {
    // At least one bucket, so that the divisions by the table size and the index size - 1 below
    // hold even when 0 is asked for.
    std::vector<ReliabilityBucket> table(std::max<std::size_t>(buckets, 1));
    for (std::size_t k = 0; k < table.size(); ++k) {
        table[k].low = static_cast<double>(k) / static_cast<double>(table.size());
        table[k].high = static_cast<double>(k + 1) / static_cast<double>(table.size());
    }
    std::vector<double> statedSum(table.size(), 0.0);
    std::vector<std::size_t> right(table.size(), 0);
    std::vector<double> calibrated;
    for (std::size_t i = 0; i < probabilities.size() && i < truth.size(); ++i) {
        if (!usable(probabilities[i], truth[i]))
            continue;
        calibrated = probabilities[i];
        applyCalibration(calibration, calibrated);
        // On a tie max_element gives the first, so the lowest class index counts as the predicted
        // label.
        const auto best = static_cast<std::size_t>(
            std::max_element(calibrated.begin(), calibrated.end()) - calibrated.begin());
        const double stated = calibrated[best];
        // With ten buckets a stated 0.73 falls into bucket 7; a stated 1.0 would give 10 and is
        // held in the last one, 9.
        const auto k = std::min(
            table.size() - 1, static_cast<std::size_t>(stated * static_cast<double>(table.size())));
        ++table[k].calls;
        statedSum[k] += stated;
        if (best == truth[i])
            ++right[k];
    }
    // Until here the sums are kept apart; a bucket without calls keeps 0 for both averages instead
    // of dividing by zero.
    for (std::size_t k = 0; k < table.size(); ++k) {
        if (table[k].calls > 0) {
            table[k].stated = statedSum[k] / static_cast<double>(table[k].calls);
            table[k].observed = static_cast<double>(right[k]) / static_cast<double>(table[k].calls);
        }
    }
    return table;
}

// An empty bucket has weight 0 and adds nothing. With 30 calls off by 0.1 and 10 calls off by 0,
// the result is 3 / 40 = 0.075.
double expectedCalibrationError(std::span<const ReliabilityBucket> table) {
    double weighted = 0.0;
    std::size_t calls = 0;
    for (const ReliabilityBucket& bucket : table) {
        weighted += static_cast<double>(bucket.calls) * std::abs(bucket.stated - bucket.observed);
        calls += bucket.calls;
    }
    return calls > 0 ? weighted / static_cast<double>(calls) : 0.0;
}

bool writeCalibration(const std::filesystem::path& file, const ProbabilityCalibration& calibration,
                      std::string& error) {
    BoosterHandle booster = nullptr;
    if (XGBoosterCreate(nullptr, 0, &booster) != 0) {
        error = xgboostError();
        return false;
    }
    // Frees the booster on every return below; it is set up only once creation has succeeded.
    struct Release {
        BoosterHandle handle;
        ~Release() { XGBoosterFree(handle); }
    } release{booster};
    // One thread: the model is only read and written again.
    XGBoosterSetParam(booster, "nthread", "1");
    if (XGBoosterLoadModel(booster, file.string().c_str()) != 0) {
        error = fmt::format("{}: not a readable model ({})", file.string(), xgboostError());
        return false;
    }
    bst_ulong length = 0;
    const char* buffer = nullptr;
    // XGBoost owns the memory behind buffer, so nothing here frees it; release keeps the booster
    // alive until after the bytes are written.
    if (XGBoosterSetAttr(booster, std::string(kCalibrationAttribute).c_str(),
                         calibrationText(calibration).c_str()) != 0 ||
        XGBoosterSaveModelToBuffer(booster, R"({"format":"json"})", &length, &buffer) != 0) {
        error = fmt::format("{}: {}", file.string(), xgboostError());
        return false;
    }
    // In the same directory as the model, so the rename stays within one file system: model.json
    // is first written as .model.json.part.
    const std::filesystem::path partial =
        file.parent_path() / ("." + file.filename().string() + ".part");
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(buffer, static_cast<std::streamsize>(length));
        // Closed before the test, so that a failure to flush the last bytes shows in the stream's
        // state as well.
        out.close();
        if (!out) {
            std::error_code ignored;
            std::filesystem::remove(partial, ignored);
            error = fmt::format("cannot write {}", file.string());
            return false;
        }
    }
    std::error_code ec;
    // The old model is replaced only here, after the new bytes were written and the stream closed
    // without error.
    std::filesystem::rename(partial, file, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
        error = fmt::format("cannot write {}: {}", file.string(), ec.message());
        return false;
    }
    return true;
}

}  // namespace noctivox
