#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "identification/ClassifierModel.h"

/// Every model the pipelines run, with its output names. Each entry yields a model type
/// `models::NAME` and the types `NAMEInput` and `NAMEOutput` below, so adding a model is one
/// line here.
#define NOCTIVOX_CLASSIFIER_MODELS(X)    \
    X(GeneraWithBad, kGroupOutputs)      \
    X(NyctaloidmitMi, kSpeciesOutputs)   \
    X(Nycmi, kSpeciesOutputs)            \
    X(Myotis, kSpeciesOutputs)           \
    X(MyotisMedium, kSpeciesOutputs)     \
    X(Pipistrellus, kSpeciesOutputs)     \
    X(GeneraWithBad2024, kGroupOutputs)  \
    X(Nyctaloid2024, kGroupOutputs)      \
    X(Nyctalus2024, kSpeciesOutputs)     \
    X(Eptesicus2024, kSpeciesOutputs)    \
    X(Myotis2024, kSpeciesOutputs)       \
    X(MyotisMedium2024, kSpeciesOutputs) \
    X(Pipistrellus2024, kSpeciesOutputs)

namespace noctivox {

/// The labels each model of the pipelines gives, as fixed as its name: the pipelines act on
/// them (a "Myotis" call goes to the Myotis model, its "medium" calls to MyotisMedium), so a
/// file with other labels under that name (a species model of another genus, say) would give
/// confident answers to the wrong question. The order of a file's labels is its own.
namespace modelLabels {
inline constexpr std::string_view kGenera[] = {
    "Barbastella", "Hypsugo",  "Miniopterus", "Myotis",   "Nyctaloid",
    "Pipistrellus", "Plecotus", "Rhinolophus", "Stoerung", "Tadarida"};
inline constexpr std::string_view kNyctaloidmitMi[] = {"Nycmi", "nilssonii", "noctula"};
inline constexpr std::string_view kNycmi[] = {"Vespertilio", "leisleri", "serotinus"};
inline constexpr std::string_view kMyotis[] = {"bechsteinii", "dasycneme", "emarginatus",
                                               "medium",      "myotis",    "nattereri"};
inline constexpr std::string_view kMyotisMedium[] = {"alcathoe", "bart", "daubentonii"};
inline constexpr std::string_view kPipistrellus[] = {"kuhli", "nathusii", "pipistrellus",
                                                     "pygmaeus"};
inline constexpr std::string_view kNyctaloid2024[] = {"Eptesicus", "Nyctalus", "Vespertilio"};
inline constexpr std::string_view kNyctalus2024[] = {"leisleri", "noctula"};
inline constexpr std::string_view kEptesicus2024[] = {"nilssonii", "serotinus"};
}  // namespace modelLabels

/// A model name with the labels its file must hold.
struct ModelLabelSet {
    std::string_view model;
    std::span<const std::string_view> labels;
};

inline constexpr ModelLabelSet kModelLabelSets[] = {
    {"GeneraWithBad", modelLabels::kGenera},
    {"NyctaloidmitMi", modelLabels::kNyctaloidmitMi},
    {"Nycmi", modelLabels::kNycmi},
    {"Myotis", modelLabels::kMyotis},
    {"MyotisMedium", modelLabels::kMyotisMedium},
    {"Pipistrellus", modelLabels::kPipistrellus},
    {"GeneraWithBad2024", modelLabels::kGenera},
    {"Nyctaloid2024", modelLabels::kNyctaloid2024},
    {"Nyctalus2024", modelLabels::kNyctalus2024},
    {"Eptesicus2024", modelLabels::kEptesicus2024},
    {"Myotis2024", modelLabels::kMyotis},
    {"MyotisMedium2024", modelLabels::kMyotisMedium},
    {"Pipistrellus2024", modelLabels::kPipistrellus},
};

/// The labels a model of that name must hold (in any order); nothing for a name the pipelines
/// do not run, whose labels are its trainer's choice.
inline std::optional<std::span<const std::string_view>> requiredModelLabels(
    std::string_view model) {
    for (const ModelLabelSet& entry : kModelLabelSets) {
        if (entry.model == model)
            return entry.labels;
    }
    return std::nullopt;
}

namespace models {
#define NOCTIVOX_DECLARE_MODEL(Name, Outputs)                             \
    /** The model Name: its file name and its output names. */            \
    struct Name {                                                         \
        static constexpr std::string_view kName = #Name;                  \
        static constexpr ModelOutputNames kOutputs = ::noctivox::Outputs; \
    };
NOCTIVOX_CLASSIFIER_MODELS(NOCTIVOX_DECLARE_MODEL)
#undef NOCTIVOX_DECLARE_MODEL
}  // namespace models

/// The output names of a model the pipelines run, or nothing for another name.
inline std::optional<ModelOutputNames> outputsOfModel(std::string_view name) {
    std::optional<ModelOutputNames> outputs;
#define NOCTIVOX_MODEL_OUTPUTS(Name, Outputs) \
    if (name == models::Name::kName)          \
        outputs = models::Name::kOutputs;
    NOCTIVOX_CLASSIFIER_MODELS(NOCTIVOX_MODEL_OUTPUTS)
#undef NOCTIVOX_MODEL_OUTPUTS
    return outputs;
}

/// The input of `Model`: the 125 feature values as doubles, answered by feature name.
template <typename Model>
class ModelInput {
  public:
    explicit ModelInput(const FeatureVector& values) : values_(values) {}

    /// The input of a parameter row; nothing when the row lacks a feature.
    static std::optional<ModelInput> fromRow(const ParameterRow& row) {
        std::optional<FeatureVector> values = featureVector(row);
        if (!values)
            return std::nullopt;
        return ModelInput(*values);
    }

    /// The value of the feature `name`; nothing for a name that is not a feature.
    std::optional<double> featureValue(std::string_view name) const {
        const std::optional<std::size_t> index = classifierFeatureIndex(name);
        if (!index)
            return std::nullopt;
        return values_[*index];
    }

    /// All values in input order.
    const FeatureVector& values() const { return values_; }

  private:
    FeatureVector values_;
};

/// The output of `Model`: the label under its label output name ("Gruppe" or "Art") and the
/// probability map under its map name ("GruppeProbability" or "ArtProbability").
template <typename Model>
class ModelOutput {
  public:
    static constexpr ModelOutputNames kOutputNames = Model::kOutputs;

    explicit ModelOutput(ModelPrediction prediction) : prediction_(std::move(prediction)) {}

    /// The predicted label.
    const std::string& label() const { return prediction_.label(); }
    /// The probability map's entry for `label`; nothing when the map lacks it.
    std::optional<double> probability(std::string_view label) const {
        return prediction_.probability(label);
    }
    /// The whole probability map.
    std::map<std::string, double, std::less<>> probabilityMap() const {
        return prediction_.probabilityMap();
    }

    /// The text output of that name (the label), or nothing for another name.
    std::optional<std::string> textOutput(std::string_view name) const {
        if (name != kOutputNames.label)
            return std::nullopt;
        return label();
    }
    /// The map output of that name, or nothing for another name.
    std::optional<std::map<std::string, double, std::less<>>> mapOutput(
        std::string_view name) const {
        if (name != kOutputNames.probabilities)
            return std::nullopt;
        return probabilityMap();
    }

    const ModelPrediction& prediction() const { return prediction_; }

  private:
    ModelPrediction prediction_;
};

/// The loaded model `Model`, predicting its own input and output types.
template <typename Model>
class Classifier {
  public:
    using Input = ModelInput<Model>;
    using Output = ModelOutput<Model>;

    /// Loads the model's file from `directory`; nothing (reason in `error`) when it is missing
    /// or does not match the model's outputs and the classifier features.
    static std::optional<Classifier> load(const std::filesystem::path& directory,
                                          std::string* error = nullptr) {
        std::optional<ClassifierModel> model =
            ClassifierModel::load(directory, Model::kName, Model::kOutputs, error);
        if (!model)
            return std::nullopt;
        return Classifier(std::move(*model));
    }

    std::optional<Output> prediction(const Input& input) const {
        std::optional<ModelPrediction> predicted = model_.predict(input.values());
        if (!predicted)
            return std::nullopt;
        return Output(std::move(*predicted));
    }

    /// Predicts all inputs in one go; identical to predicting them one by one.
    std::vector<std::optional<Output>> predictions(std::span<const Input> inputs) const {
        std::vector<FeatureVector> values;
        values.reserve(inputs.size());
        for (const Input& input : inputs) values.push_back(input.values());
        std::vector<std::optional<Output>> outputs;
        outputs.reserve(inputs.size());
        for (std::optional<ModelPrediction>& predicted : model_.predict(values)) {
            if (predicted) {
                outputs.emplace_back(Output(std::move(*predicted)));
            } else {
                outputs.emplace_back(std::nullopt);
            }
        }
        return outputs;
    }

    const ClassifierModel& model() const { return model_; }

  private:
    explicit Classifier(ClassifierModel model) : model_(std::move(model)) {}

    ClassifierModel model_;
};

#define NOCTIVOX_DECLARE_MODEL_TYPES(Name, Outputs) \
    using Name##Input = ModelInput<models::Name>;   \
    using Name##Output = ModelOutput<models::Name>;
NOCTIVOX_CLASSIFIER_MODELS(NOCTIVOX_DECLARE_MODEL_TYPES)
#undef NOCTIVOX_DECLARE_MODEL_TYPES

}  // namespace noctivox
