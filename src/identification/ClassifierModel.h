#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "identification/ModelCalibration.h"
#include "measurements/ParameterRow.h"
#include "measurements/ParameterTable.h"

namespace noctivox {

/// Names of a model's two outputs: the label and the map from label to probability.
struct ModelOutputNames {
    std::string_view label;
    std::string_view probabilities;

    friend bool operator==(const ModelOutputNames&, const ModelOutputNames&) = default;
};

/// Outputs of the genus/group models.
inline constexpr ModelOutputNames kGroupOutputs{"Gruppe", "GruppeProbability"};
/// Outputs of the species models.
inline constexpr ModelOutputNames kSpeciesOutputs{"Art", "ArtProbability"};

/// Model files are XGBoost JSON models named after the model: "GeneraWithBad.json".
inline constexpr std::string_view kModelFileExtension = ".json";
/// XGBoost attribute holding the class labels in class-index order (a JSON array of texts).
inline constexpr std::string_view kLabelsAttribute = "labels";
/// XGBoost attribute holding the two output names (a JSON array of two texts).
inline constexpr std::string_view kOutputsAttribute = "outputs";

/// The classifier input of one call: the 125 features in input order.
using FeatureVector = std::array<double, kClassifierFeatureCount>;

/// Position of `name` among the classifier features, or nothing.
std::optional<std::size_t> classifierFeatureIndex(std::string_view name);

/// The features of a row, each taken as its 32-bit value widened to double; nothing when the
/// row lacks one of them or none of them is a finite number (missing values all: such a row
/// tells a classifier nothing, and a label for it would be made up). Other keys of the row are
/// ignored.
std::optional<FeatureVector> featureVector(const ParameterRow& row);

/// The features of any map keyed by text (ordered with std::less<>) whose values `floatOf`
/// turns into a 32-bit float or nothing; nothing when a feature is missing or not a float, or
/// when no feature is finite.
/// Walks the row once (the feature names are matched in sorted order), so it is cheap.
template <typename Row, typename FloatOf>
std::optional<FeatureVector> featureVectorOf(const Row& row, FloatOf floatOf);

/// One prediction: the label with the highest probability and the probability of every label.
class ModelPrediction {
  public:
    ModelPrediction(std::shared_ptr<const std::vector<std::string>> labels,
                    std::vector<double> probabilities);

    /// The predicted label (the first of the most probable ones).
    const std::string& label() const { return (*labels_)[labelIndex_]; }
    /// The probability of `label`, or nothing when the model has no such label.
    std::optional<double> probability(std::string_view label) const;
    /// Label → probability for every label of the model.
    std::map<std::string, double, std::less<>> probabilityMap() const;
    /// The model's labels in class-index order and their probabilities.
    const std::vector<std::string>& labels() const { return *labels_; }
    const std::vector<double>& classProbabilities() const { return probabilities_; }

  private:
    std::shared_ptr<const std::vector<std::string>> labels_;
    std::vector<double> probabilities_;
    std::size_t labelIndex_ = 0;
};

/// A trained classifier loaded from its model file (XGBoost behind this interface).
///
/// Loading checks the model against what the caller expects: the 125 feature names in input
/// order, the `outputs` attribute equal to the caller's output names, a `labels` attribute with
/// one distinct label per class (for a model the pipelines run, labels of its name only,
/// requiredModelLabels in ClassifierModels.h: all of them, or the part a reference library had
/// calls of), and a multi-class probability objective. Copies share one
/// loaded model. Predicting is thread-safe and uses one thread per call.
class ClassifierModel {
  public:
    /// Loads `directory`/`name`.json. Gives nothing, with the reason in `error` when given, if
    /// the file is missing or unreadable or does not match.
    ///
    /// Parsing a model file is much slower than predicting a whole recording: a run loads its
    /// models once (ModelSet.h) and hands them to every pipeline. Each call reads the file
    /// afresh; the model is freed with its last copy. Uses one XGBoost thread, starts none.
    static std::optional<ClassifierModel> load(const std::filesystem::path& directory,
                                               std::string_view name, ModelOutputNames outputs,
                                               std::string* error = nullptr);

    /// The file a model of that name has in `directory`.
    static std::filesystem::path modelFile(const std::filesystem::path& directory,
                                           std::string_view name);

    const std::string& name() const;
    /// Class labels in class-index order.
    const std::vector<std::string>& labels() const;
    /// The calibration stored with the model (its "calibration" attribute, ModelCalibration.h),
    /// which every prediction applies; nothing for a model without one.
    std::optional<ProbabilityCalibration> calibration() const;

    /// Predicts one call; infinite values count as missing, like NaN. Nothing on failure, and
    /// nothing when a class probability comes out as no number between 0 and 1.
    std::optional<ModelPrediction> predict(const FeatureVector& features) const;
    /// Predicts many calls in one go; entry i belongs to `features[i]` and is identical to what
    /// `predict` gives for it. All entries are empty when the prediction fails.
    std::vector<std::optional<ModelPrediction>> predict(
        std::span<const FeatureVector> features) const;

    struct Loaded;

  private:
    explicit ClassifierModel(std::shared_ptr<const Loaded> loaded) : loaded_(std::move(loaded)) {}

    std::shared_ptr<const Loaded> loaded_;
};

/// The number of loaded models alive in the process (each holds an XGBoost booster until its
/// last copy goes).
std::size_t liveClassifierBoosters();

/// Readies the calling thread for loading and predicting (the libraries' per-thread state,
/// made on the memory reserve, see the definition); loading and predicting do it themselves,
/// a thread may do it first thing. Cheap after the first call. False when there was no memory
/// for it: the thread then must not call the libraries.
bool prepareClassifierThread() noexcept;

// ---- template definitions ----

namespace detail {
/// The feature names sorted by text, each with its input position.
std::span<const std::pair<std::string_view, std::size_t>> sortedClassifierFeatures();
}  // namespace detail

template <typename Row, typename FloatOf>
std::optional<FeatureVector> featureVectorOf(const Row& row, FloatOf floatOf) {
    FeatureVector values{};
    bool anyFinite = false;
    auto it = row.begin();
    for (const auto& [name, position] : detail::sortedClassifierFeatures()) {
        while (it != row.end() && std::string_view(it->first) < name) ++it;
        if (it == row.end() || std::string_view(it->first) != name)
            return std::nullopt;
        const std::optional<float> value = floatOf(it->second);
        if (!value)
            return std::nullopt;
        anyFinite = anyFinite || std::isfinite(*value);
        values[position] = static_cast<double>(*value);
    }
    if (!anyFinite)
        return std::nullopt;
    return values;
}

}  // namespace noctivox
