#include "identification/ClassifierModel.h"

#include <fmt/format.h>
#include <xgboost/c_api.h>

#include <nlohmann/json.hpp>

#ifdef _OPENMP
#include <omp.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <set>
#include <system_error>
#include <unordered_map>

#include "audio/MemoryReserve.h"
#include "identification/ClassifierModels.h"
#include "identification/ModelCalibration.h"
#include "identification/ModelFileCheck.h"
#include "identification/XGBoostError.h"

namespace noctivox {

namespace fs = std::filesystem;

namespace {

// Address space a model parse must find free before XGBoost starts on it: the parse of a model
// file takes some ten times its size for a while.
constexpr std::size_t kModelParseRoom = std::size_t{16} << 20;

// In-place prediction of XGBoost 1.7 needs "cache_id"; "strict_shape" gives rows x classes.
// NaN marks a missing value.
constexpr const char* kPredictConfig =
    R"({"type":0,"training":false,"iteration_begin":0,"iteration_end":0,)"
    R"("strict_shape":true,"cache_id":0,"missing":NaN})";

std::string quotedList(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += '"' + texts[i] + '"';
    }
    return out + "]";
}

std::atomic<std::size_t> liveBoosters{0};

struct BoosterDeleter {
    void operator()(void* handle) const {
        if (handle != nullptr) {
            XGBoosterFree(handle);
            liveBoosters.fetch_sub(1, std::memory_order_relaxed);
        }
    }
};
using BoosterPtr = std::unique_ptr<void, BoosterDeleter>;

/// XGBoost reads a model's trees with an OpenMP team as large as the machine, whatever the
/// booster's "nthread", and the team then spins for more work, keeping every core busy for a
/// while after each load. A load is quick on one thread; the calling thread's own setting is
/// given back afterwards.
class OneOpenMPThreadWhileLoading {
  public:
#ifdef _OPENMP
    OneOpenMPThreadWhileLoading() : saved_(omp_get_max_threads()) {
        omp_set_num_threads(1);
    }
    ~OneOpenMPThreadWhileLoading() {
        omp_set_num_threads(saved_);
    }

  private:
    int saved_;
#endif
};

}  // namespace

struct ClassifierModel::Loaded {
    std::string name;
    std::vector<std::string> outputs;
    std::shared_ptr<const std::vector<std::string>> labels;
    BoosterPtr booster;
    /// The probabilities' calibration stored with the model, if any.
    std::optional<ProbabilityCalibration> calibration;
    // In-place prediction of a tree model is safe from several threads at once (XGBoost 1.4
    // and later): the output buffer belongs to the booster and the calling thread. The lazy
    // configuration is not, so parseModelFile predicts once before the model is shared.

    std::vector<std::optional<ModelPrediction>> predict(
        std::span<const FeatureVector> features) const;
};

std::vector<std::optional<ModelPrediction>> ClassifierModel::Loaded::predict(
    std::span<const FeatureVector> features) const {
    std::vector<std::optional<ModelPrediction>> predictions(features.size());
    if (features.empty())
        return predictions;
    requireMemoryReserve();
    if (!prepareClassifierThread())
        throw std::bad_alloc();

    constexpr std::size_t columns = kClassifierFeatureCount;
    std::vector<float> matrix(features.size() * columns);
    for (std::size_t row = 0; row < features.size(); ++row) {
        for (std::size_t column = 0; column < columns; ++column) {
            // The features are 32-bit values widened to double, so this narrowing is exact.
            float value = static_cast<float>(features[row][column]);
            // XGBoost refuses infinities; a parameter file writes -inf for an empty field,
            // which is a missing value.
            if (std::isinf(value))
                value = std::numeric_limits<float>::quiet_NaN();
            matrix[row * columns + column] = value;
        }
    }
    const std::string arrayInterface =
        fmt::format(R"({{"data":[{},true],"shape":[{},{}],"typestr":"<f4","version":3}})",
                    reinterpret_cast<std::uintptr_t>(matrix.data()), features.size(), columns);

    const std::size_t classes = labels->size();
    std::vector<float> output;
    {
        const bst_ulong* shape = nullptr;
        bst_ulong dimensions = 0;
        const float* result = nullptr;
        if (XGBoosterPredictFromDense(booster.get(), arrayInterface.c_str(), kPredictConfig,
                                      nullptr, &shape, &dimensions, &result) != 0) {
            return predictions;
        }
        if (dimensions != 2 || shape[0] != features.size() || shape[1] != classes) {
            return predictions;
        }
        // The buffer belongs to XGBoost and is overwritten by its next prediction.
        output.assign(result, result + features.size() * classes);
    }
    for (std::size_t row = 0; row < features.size(); ++row) {
        std::vector<double> probabilities(classes);
        bool probable = true;
        for (std::size_t k = 0; k < classes; ++k) {
            probabilities[k] = static_cast<double>(output[row * classes + k]);
            // NaN fails both comparisons.
            probable = probable && probabilities[k] >= 0.0 && probabilities[k] <= 1.0;
        }
        if (probable && calibration)
            applyCalibration(*calibration, probabilities);
        // A model that got past the file check may still sum to something no probability is;
        // such a call gets no label rather than the first label with "nan".
        if (probable)
            predictions[row].emplace(labels, std::move(probabilities));
    }
    return predictions;
}

namespace {

std::optional<std::vector<std::string>> textArray(std::string_view json, std::string& problem) {
    const nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) {
        problem = "is not a JSON array";
        return std::nullopt;
    }
    std::vector<std::string> texts;
    for (const nlohmann::json& entry : parsed) {
        if (!entry.is_string()) {
            problem = "holds a value that is not a text";
            return std::nullopt;
        }
        texts.push_back(entry.get<std::string>());
    }
    return texts;
}

/// Parses and checks a model file; everything but the caller's output names.
std::shared_ptr<ClassifierModel::Loaded> parseModelFile(const fs::path& file, std::string_view name,
                                                        std::string& error) {
    const std::string where = file.string();
    // XGBoost does not survive every failed allocation (some are made where it may not throw):
    // without room for a parse the model is refused with std::bad_alloc before it starts.
    requireMemoryReserve(kModelParseRoom);
    if (!prepareClassifierThread())
        throw std::bad_alloc();
    void* handle = nullptr;
    if (XGBoosterCreate(nullptr, 0, &handle) != 0) {
        error = fmt::format("{}: {}", where, xgboostError());
        return nullptr;
    }
    liveBoosters.fetch_add(1, std::memory_order_relaxed);
    BoosterPtr booster(handle);
    // XGBoost trusts the indices in a model file; a damaged one must not reach it.
    std::string fileProblem;
    const std::optional<CheckedModel> checked =
        readCheckedModelFile(file, kClassifierFeatureCount, fileProblem);
    if (!checked) {
        error = fmt::format("{}: not a readable model (the file {})", where, fileProblem);
        return nullptr;
    }
    const OneOpenMPThreadWhileLoading oneThread;
    if (XGBoosterLoadModelFromBuffer(handle, checked->binary.data(), checked->binary.size()) !=
        0) {
        error = fmt::format("{}: not a readable model ({})", where, xgboostError());
        return nullptr;
    }
    // One thread per prediction: with all cores a single call costs milliseconds of thread
    // start-up, and a recording's predictions are small.
    if (XGBoosterSetParam(handle, "nthread", "1") != 0) {
        error = fmt::format("{}: {}", where, xgboostError());
        return nullptr;
    }
    // From here on, what XGBoost has read is what the check read: the checked document itself.

    // The features must be ours, in our order: a model trained on other columns would
    // silently read the wrong values.
    const std::vector<std::string>& featureNames = checked->featureNames;
    const auto expected = classifierFeatureNames();
    if (featureNames.size() != expected.size()) {
        error = fmt::format("{}: the model names {} features, expected the {} classifier features",
                            where, featureNames.size(), expected.size());
        return nullptr;
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (expected[i] != featureNames[i]) {
            error = fmt::format("{}: feature {} is \"{}\", expected \"{}\"", where, i + 1,
                                featureNames[i], expected[i]);
            return nullptr;
        }
    }

    // The objective must give one probability per class.
    const std::string& objective = checked->objective;
    const std::int64_t classCount = checked->classCount;
    if (objective != "multi:softprob") {
        error = fmt::format("{}: objective \"{}\", expected \"multi:softprob\"", where, objective);
        return nullptr;
    }

    const std::optional<std::string_view> labelsText = checked->attribute(kLabelsAttribute);
    if (!labelsText) {
        error = fmt::format("{}: no \"{}\" attribute", where, kLabelsAttribute);
        return nullptr;
    }
    std::string problem;
    std::optional<std::vector<std::string>> labels = textArray(*labelsText, problem);
    if (!labels) {
        error = fmt::format("{}: the \"{}\" attribute {}", where, kLabelsAttribute, problem);
        return nullptr;
    }
    if (static_cast<std::int64_t>(labels->size()) != classCount) {
        error = fmt::format("{}: {} labels for {} classes", where, labels->size(), classCount);
        return nullptr;
    }
    const std::set<std::string> distinct(labels->begin(), labels->end());
    if (distinct.size() != labels->size() || distinct.count(std::string()) > 0) {
        error = fmt::format("{}: the labels {} are not distinct non-empty texts", where,
                            quotedList(*labels));
        return nullptr;
    }

    if (const auto required = requiredModelLabels(name)) {
        const std::set<std::string> expected(required->begin(), required->end());
        // A model trained on a reference library that lacks some of the model's species knows
        // only those it saw; a label the pipelines do not have is never right.
        if (!std::includes(expected.begin(), expected.end(), distinct.begin(), distinct.end())) {
            error = fmt::format("{}: the labels {} are not those of the model {}: expected {}",
                                where, quotedList(*labels), name,
                                quotedList(std::vector<std::string>(expected.begin(),
                                                                    expected.end())));
            return nullptr;
        }
    }

    const std::optional<std::string_view> outputsText = checked->attribute(kOutputsAttribute);
    if (!outputsText) {
        error = fmt::format("{}: no \"{}\" attribute", where, kOutputsAttribute);
        return nullptr;
    }
    std::optional<std::vector<std::string>> outputs = textArray(*outputsText, problem);
    if (!outputs || outputs->size() != 2) {
        error = fmt::format("{}: the \"{}\" attribute is not an array of two texts", where,
                            kOutputsAttribute);
        return nullptr;
    }

    std::optional<ProbabilityCalibration> calibration;
    if (const std::optional<std::string_view> text = checked->attribute(kCalibrationAttribute)) {
        calibration = parseCalibration(*text, problem);
        if (!calibration) {
            error = fmt::format("{}: the \"{}\" attribute {}", where, kCalibrationAttribute,
                                problem);
            return nullptr;
        }
    }

    auto loaded = std::make_shared<ClassifierModel::Loaded>();
    loaded->calibration = calibration;
    loaded->name = std::string(name);
    loaded->outputs = std::move(*outputs);
    loaded->labels = std::make_shared<const std::vector<std::string>>(std::move(*labels));
    loaded->booster = std::move(booster);

    // One prediction now settles XGBoost's lazy configuration before the model is shared, and
    // proves that it gives one probability per label.
    FeatureVector missing;
    missing.fill(std::numeric_limits<double>::quiet_NaN());
    if (!loaded->predict(std::span<const FeatureVector>(&missing, 1)).front()) {
        error = fmt::format("{}: the model does not predict one probability per label", where);
        return nullptr;
    }
    return loaded;
}

}  // namespace

ModelPrediction::ModelPrediction(std::shared_ptr<const std::vector<std::string>> labels,
                                 std::vector<double> probabilities)
    : labels_(std::move(labels)), probabilities_(std::move(probabilities)) {
    // The first of equally probable labels wins, as an arg-max in class order.
    const auto best = std::max_element(probabilities_.begin(), probabilities_.end());
    labelIndex_ = static_cast<std::size_t>(best - probabilities_.begin());
}

std::optional<double> ModelPrediction::probability(std::string_view label) const {
    for (std::size_t k = 0; k < labels_->size(); ++k) {
        if ((*labels_)[k] == label)
            return probabilities_[k];
    }
    return std::nullopt;
}

std::map<std::string, double, std::less<>> ModelPrediction::probabilityMap() const {
    std::map<std::string, double, std::less<>> map;
    for (std::size_t k = 0; k < labels_->size(); ++k) map.emplace((*labels_)[k], probabilities_[k]);
    return map;
}

fs::path ClassifierModel::modelFile(const fs::path& directory, std::string_view name) {
    return directory / (std::string(name) + std::string(kModelFileExtension));
}

std::optional<ClassifierModel> ClassifierModel::load(const fs::path& directory,
                                                     std::string_view name,
                                                     ModelOutputNames outputs, std::string* error) {
    std::string reason;
    auto fail = [&](std::string text) -> std::optional<ClassifierModel> {
        if (error != nullptr)
            *error = std::move(text);
        return std::nullopt;
    };
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
        return fail(fmt::format("\"{}\" is not a model name", name));
    }
    const fs::path file = modelFile(directory, name);
    std::error_code ec;
    const bool regular = fs::is_regular_file(file, ec);
    if (regular && !ec)
        static_cast<void>(fs::file_size(file, ec));  // a file whose size cannot be read is none
    if (!regular || ec)
        return fail(fmt::format("{}: no such model file", file.string()));
    std::shared_ptr<const Loaded> loaded = parseModelFile(file, name, reason);
    if (!loaded)
        return fail(std::move(reason));

    if (loaded->outputs[0] != outputs.label || loaded->outputs[1] != outputs.probabilities) {
        return fail(fmt::format("{}: outputs {}, expected [\"{}\", \"{}\"]", file.string(),
                                quotedList(loaded->outputs), outputs.label, outputs.probabilities));
    }
    return ClassifierModel(std::move(loaded));
}

const std::string& ClassifierModel::name() const {
    return loaded_->name;
}

const std::vector<std::string>& ClassifierModel::labels() const {
    return *loaded_->labels;
}

std::optional<ProbabilityCalibration> ClassifierModel::calibration() const {
    return loaded_->calibration;
}

std::optional<ModelPrediction> ClassifierModel::predict(const FeatureVector& features) const {
    return std::move(loaded_->predict(std::span<const FeatureVector>(&features, 1)).front());
}

std::vector<std::optional<ModelPrediction>> ClassifierModel::predict(
    std::span<const FeatureVector> features) const {
    return loaded_->predict(features);
}

std::size_t liveClassifierBoosters() {
    return liveBoosters.load(std::memory_order_relaxed);
}

std::optional<std::size_t> classifierFeatureIndex(std::string_view name) {
    static const std::unordered_map<std::string_view, std::size_t> index = [] {
        std::unordered_map<std::string_view, std::size_t> built;
        const auto names = classifierFeatureNames();
        for (std::size_t i = 0; i < names.size(); ++i) built.emplace(names[i], i);
        return built;
    }();
    auto found = index.find(name);
    if (found == index.end())
        return std::nullopt;
    return found->second;
}

std::span<const std::pair<std::string_view, std::size_t>> detail::sortedClassifierFeatures() {
    static const std::vector<std::pair<std::string_view, std::size_t>> sorted = [] {
        std::vector<std::pair<std::string_view, std::size_t>> built;
        const auto names = classifierFeatureNames();
        for (std::size_t i = 0; i < names.size(); ++i) built.emplace_back(names[i], i);
        std::sort(built.begin(), built.end());
        return built;
    }();
    return sorted;
}

std::optional<FeatureVector> featureVector(const ParameterRow& row) {
    return featureVectorOf(row, [](float value) { return std::optional<float>(value); });
}

bool prepareClassifierThread() noexcept {
    // Per thread, without a destructor of its own to note.
    thread_local bool prepared = false;
    if (prepared)
        return true;
    // XGBoost keeps each thread's error text in a thread-local object made at its first use,
    // libgomp each thread's settings in memory of its own: glibc and libgomp end the process
    // when they cannot allocate those, so both are made now, on the memory reserve, rather
    // than at the first error (often one of memory) or the first parallel region.
    prepared = runOnMemoryReserve([] {
        static_cast<void>(XGBGetLastError());
#ifdef _OPENMP
        omp_set_num_threads(omp_get_max_threads());
#endif
    });
    return prepared;
}

}  // namespace noctivox
