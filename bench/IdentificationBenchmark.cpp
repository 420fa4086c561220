// Both model generations on one recording of 200 calls whose parameters are already derived.
//
// The models are trained at start-up on generated rows, at the size of real ones (50 rounds,
// depth up to 6, every feature noisy and some informative), so that loading and predicting
// cost what they cost with trained models.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "identification/ClassifierModel.h"
#include "identification/CoreMLIdentifier.h"
#include "identification/CoreMLIdentifier2024.h"
#include "identification/ModelTraining.h"
#include "identification/RecordingTables.h"
#include "measurements/ParameterTable.h"
#include "settings/Diagnostics.h"
#include "settings/MemorySettingsStore.h"

namespace {

using namespace noctivox;

struct Spec {
    std::string name;
    ModelOutputNames outputs;
    std::string feature;  // the feature whose value 10 * (k + 1) marks label k
    std::vector<std::string> labels;
};

const std::vector<std::string> kGenera = {"Nyctaloid",   "Myotis",   "Pipistrellus", "Barbastella",
                                          "Rhinolophus", "Plecotus", "Miniopterus",  "Hypsugo",
                                          "Tadarida",    "Stoerung"};
const std::vector<std::string> kMyotis = {"myotis",      "nattereri", "bechsteinii",
                                          "emarginatus", "dasycneme", "medium"};
const std::vector<std::string> kMedium = {"daubentonii", "bart", "alcathoe"};
const std::vector<std::string> kPipistrellus = {"pipistrellus", "pygmaeus", "nathusii", "kuhli"};

const std::vector<Spec>& specs() {
    static const std::vector<Spec> all = {
        {"GeneraWithBad", kGroupOutputs, "Dur", kGenera},
        {"NyctaloidmitMi", kSpeciesOutputs, "Sfreq", {"noctula", "nilssonii", "Nycmi"}},
        {"Nycmi", kSpeciesOutputs, "Efreq", {"leisleri", "serotinus", "Vespertilio"}},
        {"Myotis", kSpeciesOutputs, "Sfreq", kMyotis},
        {"MyotisMedium", kSpeciesOutputs, "Efreq", kMedium},
        {"Pipistrellus", kSpeciesOutputs, "Sfreq", kPipistrellus},
        {"GeneraWithBad2024", kGroupOutputs, "Dur", kGenera},
        {"Nyctaloid2024", kGroupOutputs, "Sfreq", {"Nyctalus", "Eptesicus", "Vespertilio"}},
        {"Nyctalus2024", kSpeciesOutputs, "Efreq", {"noctula", "leisleri"}},
        {"Eptesicus2024", kSpeciesOutputs, "Efreq", {"serotinus", "nilssonii"}},
        {"Myotis2024", kSpeciesOutputs, "Sfreq", kMyotis},
        {"MyotisMedium2024", kSpeciesOutputs, "Efreq", kMedium},
        {"Pipistrellus2024", kSpeciesOutputs, "Sfreq", kPipistrellus},
    };
    return all;
}

/// A row whose coding features are set by `codes` (feature → label index) and whose other
/// features are noise, some of them shifted with the label of the first code.
ParameterRow row(std::mt19937& random, const std::vector<std::pair<std::string, int>>& codes) {
    std::normal_distribution<float> noise(0.0f, 1.0f);
    ParameterRow values;
    const auto names = classifierFeatureNames();
    const int shift = codes.empty() ? 0 : codes.front().second;
    for (std::size_t i = 0; i < names.size(); ++i) {
        float value = noise(random);
        if (i % 6 == 0)
            value += 0.8f * static_cast<float>(shift);
        values.emplace(std::string(names[i]), value);
    }
    for (const auto& [feature, index] : codes) {
        values[feature] = 10.0f * static_cast<float>(index + 1) + noise(random);
    }
    return values;
}

int indexOf(const std::vector<std::string>& labels, const std::string& label) {
    for (std::size_t k = 0; k < labels.size(); ++k) {
        if (labels[k] == label)
            return static_cast<int>(k);
    }
    return 0;
}

class Fixture {
  public:
    Fixture() {
        directory_ = std::filesystem::temp_directory_path() /
                     ("noctivox-identification-bench-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(directory_);
        std::mt19937 random(5);
        for (const Spec& spec : specs()) {
            std::vector<ParameterRow> rows;
            std::vector<std::string> labels;
            for (std::size_t k = 0; k < spec.labels.size(); ++k) {
                for (int i = 0; i < 120; ++i) {
                    rows.push_back(row(random, {{spec.feature, static_cast<int>(k)}}));
                    labels.push_back(spec.labels[k]);
                }
            }
            TrainingOptions options;
            options.rounds = 50;
            options.seed = 1;
            options.threads = 4;
            std::string error;
            if (!trainClassifierModel(rows, labels, spec.name, spec.outputs, directory_, options,
                                      error)) {
                std::fprintf(stderr, "training %s failed: %s\n", spec.name.c_str(), error.c_str());
                std::abort();
            }
        }
        // 200 calls: 80 Myotis (a third of them of the medium group), 60 Pipistrellus,
        // 50 Nyctaloid, 10 disturbances; every species stage of both generations runs.
        for (int i = 0; i < 200; ++i) {
            const int kind = i % 20;
            if (kind < 8) {
                const std::string species = kind % 3 == 0 ? "medium" : "nattereri";
                calls_.push_back(row(random, {{"Dur", indexOf(kGenera, "Myotis")},
                                              {"Sfreq", indexOf(kMyotis, species)},
                                              {"Efreq", indexOf(kMedium, "bart")}}));
            } else if (kind < 14) {
                calls_.push_back(
                    row(random, {{"Dur", indexOf(kGenera, "Pipistrellus")}, {"Sfreq", kind % 4}}));
            } else if (kind < 19) {
                calls_.push_back(row(random, {{"Dur", indexOf(kGenera, "Nyctaloid")},
                                              {"Sfreq", kind % 3},
                                              {"Efreq", kind % 2}}));
            } else {
                calls_.push_back(row(random, {{"Dur", indexOf(kGenera, "Stoerung")}}));
            }
        }
        // The diagnostic lines of the summary would flood the output.
        setDiagnosticSink([](std::string_view) {});
    }
    ~Fixture() {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

    const std::filesystem::path& models() const { return directory_; }
    const std::vector<ParameterRow>& calls() const { return calls_; }

  private:
    std::filesystem::path directory_;
    std::vector<ParameterRow> calls_;
};

const Fixture& fixture() {
    static const Fixture instance;
    return instance;
}

void classifyBoth(const Fixture& data, const SettingsStore& settings,
                  const std::shared_ptr<const ModelSet>& models) {
    CoreMLIdentifier classic(data.calls(), settings, models);
    const auto summary = classic.classify(true);
    const std::string line = summaryLine(summary);
    const RecordingTables tables = recordingTables(classic.overallResults, data.calls().size());
    CoreMLIdentifier2024 modern(data.calls(), settings, models);
    modern.classify(true);
    const RecordingTables tables2024 = recordingTables(modern.overallResults, data.calls().size());
    benchmark::DoNotOptimize(line);
    benchmark::DoNotOptimize(tables.genus);
    benchmark::DoNotOptimize(tables2024.genus);
}

/// What the recording view costs once the models have been read: both pipelines, their
/// summaries and tables.
void BM_BothGenerations200Calls(benchmark::State& state) {
    const Fixture& data = fixture();
    MemorySettingsStore settings;
    const std::shared_ptr<const ModelSet> models = ModelSet::load(data.models());
    for (auto _ : state) classifyBoth(data, settings, models);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(data.calls().size()));
}
BENCHMARK(BM_BothGenerations200Calls)->Unit(benchmark::kMillisecond);

/// The same with the models loaded first (the first recording after start-up).
void BM_BothGenerations200CallsModelsParsed(benchmark::State& state) {
    const Fixture& data = fixture();
    MemorySettingsStore settings;
    for (auto _ : state) classifyBoth(data, settings, ModelSet::load(data.models()));
}
BENCHMARK(BM_BothGenerations200CallsModelsParsed)->Unit(benchmark::kMillisecond);

/// Only making the pipelines' own copies of the rows (part of the figure above).
void BM_PipelineRowCopies200Calls(benchmark::State& state) {
    const Fixture& data = fixture();
    for (auto _ : state) {
        benchmark::DoNotOptimize(identificationRows(data.calls()));
        benchmark::DoNotOptimize(identificationRows(data.calls()));
    }
}
BENCHMARK(BM_PipelineRowCopies200Calls)->Unit(benchmark::kMillisecond);

/// Parsing one genus/group model file.
void BM_LoadGenusModel(benchmark::State& state) {
    const Fixture& data = fixture();
    for (auto _ : state) {
        auto model = ClassifierModel::load(data.models(), "GeneraWithBad", kGroupOutputs);
        benchmark::DoNotOptimize(model);
    }
}
BENCHMARK(BM_LoadGenusModel)->Unit(benchmark::kMillisecond);

/// The genus model over 200 calls: one batch against one prediction per call.
void BM_GenusPrediction200Calls(benchmark::State& state) {
    const Fixture& data = fixture();
    const auto model = ClassifierModel::load(data.models(), "GeneraWithBad", kGroupOutputs);
    std::vector<FeatureVector> features;
    for (const ParameterRow& call : data.calls()) features.push_back(*featureVector(call));
    const bool batch = state.range(0) == 1;
    for (auto _ : state) {
        if (batch) {
            benchmark::DoNotOptimize(model->predict(features));
        } else {
            for (const FeatureVector& one : features) benchmark::DoNotOptimize(model->predict(one));
        }
    }
}
BENCHMARK(BM_GenusPrediction200Calls)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
