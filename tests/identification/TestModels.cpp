/*
 * Trains small real classifiers on generated rows and builds parameter rows that steer them to a
 * chosen label. Training and steering share one coding of labels as feature values, written out in
 * both trainingRows and codeOf, so the two must change together. The suite fixture trains into a
 * temporary folder, loads the set on demand and frees it before the folder goes. DiagnosticCapture
 * redirects the program's diagnostic sink into one list guarded by a mutex.
 */
#include "TestModels.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <stdexcept>

#include "identification/ModelTraining.h"
#include "measurements/ParameterTable.h"
#include "settings/Diagnostics.h"

namespace noctivox::testing {

namespace {

constexpr int kRowsPerLabel = 40;
// Well below the lowest labelled value, which is 8 after jitter, so a tree can split the mixed
// rows off from the rest.
constexpr float kBlendValue = -10.0f;

// The counterpart of the values in trainingRows: "Myotis" is label 1 of GeneraWithBad, so its code
// is 20. An unknown label throws, so a misspelt one cannot pass as some other value.
float codeOf(const TestModelSpec& spec, std::string_view label) {
    if (label == kBlend)
        return kBlendValue;
    for (std::size_t k = 0; k < spec.labels.size(); ++k) {
        if (spec.labels[k] == label)
            return 10.0f * static_cast<float>(k + 1);
    }
    throw std::invalid_argument("no label " + std::string(label) + " in " + spec.name);
}

// Takes the names from the classifier's own feature list, so a row stays complete when that list
// changes.
ParameterRow zeroRow() {
    ParameterRow row;
    for (std::string_view name : classifierFeatureNames()) row.emplace(std::string(name), 0.0f);
    return row;
}

}  // namespace

// Built at the first call and kept, so references handed out by testModelSpec stay valid. Models
// that follow one another need different features: "Dur", then "Sfreq", then "Efreq". Alternatives
// of one stage, such as Myotis and Pipistrellus, may share one, since a call goes down a single
// branch.
const std::vector<TestModelSpec>& testModelSpecs() {
    static const std::vector<TestModelSpec> specs = {
        {"GeneraWithBad",
         kGroupOutputs,
         "Dur",
         {"Nyctaloid", "Myotis", "Pipistrellus", "Barbastella", "Rhinolophus", "Plecotus",
          "Miniopterus", "Hypsugo", "Tadarida", "Stoerung"}},
        // Sub-group labels first: their middling value then gives an untabled label (call
        // threshold 0.8) a probability near 0.6.
        {"NyctaloidmitMi", kSpeciesOutputs, "Sfreq", {"Nycmi", "noctula", "nilssonii"}},
        {"Nycmi", kSpeciesOutputs, "Efreq", {"leisleri", "serotinus", "Vespertilio"}},
        {"Myotis",
         kSpeciesOutputs,
         "Sfreq",
         {"medium", "myotis", "nattereri", "bechsteinii", "emarginatus", "dasycneme"}},
        {"MyotisMedium", kSpeciesOutputs, "Efreq", {"daubentonii", "bart", "alcathoe"}},
        {"Pipistrellus",
         kSpeciesOutputs,
         "Sfreq",
         {"pipistrellus", "pygmaeus", "nathusii", "kuhli"}},
        {"GeneraWithBad2024",
         kGroupOutputs,
         "NMod",
         {"Nyctaloid", "Myotis", "Pipistrellus", "Barbastella", "Rhinolophus", "Plecotus",
          "Miniopterus", "Hypsugo", "Tadarida", "Stoerung"}},
        {"Nyctaloid2024", kGroupOutputs, "FMod", {"Nyctalus", "Eptesicus", "Vespertilio"}},
        {"Nyctalus2024", kSpeciesOutputs, "FRmin", {"noctula", "leisleri"}},
        {"Eptesicus2024", kSpeciesOutputs, "FRmin", {"serotinus", "nilssonii"}},
        {"Myotis2024",
         kSpeciesOutputs,
         "FMod",
         {"medium", "myotis", "nattereri", "bechsteinii", "emarginatus", "dasycneme"}},
        {"MyotisMedium2024", kSpeciesOutputs, "FRmin", {"daubentonii", "bart", "alcathoe"}},
        {"Pipistrellus2024",
         kSpeciesOutputs,
         "FMod",
         {"pipistrellus", "pygmaeus", "nathusii", "kuhli"}},
    };
    return specs;
}

const TestModelSpec& testModelSpec(std::string_view name) {
    for (const TestModelSpec& spec : testModelSpecs()) {
        if (spec.name == name)
            return spec;
    }
    throw std::invalid_argument("no test model " + std::string(name));
}

// Appends to both lists in step. A spec of ten labels gives 400 labelled rows and 100 mixed ones.
void trainingRows(const TestModelSpec& spec, std::vector<ParameterRow>& rows,
                  std::vector<std::string>& labels) {
    // Seeded anew in each call, so a spec gets the same rows whichever models were trained before
    // it.
    std::mt19937 random(12345);
    auto jitter = [&random] {
        // Uniform in [-2, 2) from the raw generator output, identical on every platform.
        return static_cast<float>(random() % 4000) / 1000.0f - 2.0f;
    };
    const ParameterRow base = zeroRow();
    for (std::size_t k = 0; k < spec.labels.size(); ++k) {
        for (int i = 0; i < kRowsPerLabel; ++i) {
            ParameterRow row = base;
            // Label 0 covers 8 up to 12 and label 1 covers 18 up to 22; the gap of 6 keeps
            // neighbouring labels separable.
            row[spec.feature] = 10.0f * static_cast<float>(k + 1) + jitter();
            rows.push_back(std::move(row));
            labels.push_back(spec.labels[k]);
        }
    }
    // All at one value, so that no tree can tell the mixed rows apart.
    for (int i = 0; i < 100; ++i) {
        ParameterRow row = base;
        row[spec.feature] = kBlendValue;
        rows.push_back(std::move(row));
        // Three of every five rows go to label 0, 60 of the 100, and the rest to label 1. The spec
        // therefore needs at least two labels.
        labels.push_back(i % 5 < 3 ? spec.labels[0] : spec.labels[1]);
    }
}

void trainTestModel(const TestModelSpec& spec, const std::filesystem::path& directory) {
    std::filesystem::create_directories(directory);
    std::vector<ParameterRow> rows;
    std::vector<std::string> labels;
    trainingRows(spec, rows, labels);
    TrainingOptions options;
    options.rounds = 20;
    options.seed = 7;
    options.threads = 2;
    std::string error;
    if (!trainClassifierModel(rows, labels, spec.name, spec.outputs, directory, options, error)) {
        throw std::runtime_error("training " + spec.name + " failed: " + error);
    }
}

void trainTestModels(const std::filesystem::path& directory,
                     const std::vector<std::string>& names) {
    // Walks the specs and not the names, so training follows the order of the specs and a name
    // without a spec trains nothing.
    for (const TestModelSpec& spec : testModelSpecs()) {
        if (names.empty() || std::find(names.begin(), names.end(), spec.name) != names.end()) {
            trainTestModel(spec, directory);
        }
    }
}

ParameterRow testRow(std::initializer_list<std::pair<std::string_view, std::string_view>> codes) {
    ParameterRow row = zeroRow();
    for (const auto& [model, label] : codes) {
        const TestModelSpec& spec = testModelSpec(model);
        // Two models that read the same feature cannot both be steered in one row: the later pair
        // replaces the value of the earlier one.
        row[spec.feature] = codeOf(spec, label);
    }
    row["Start"] = 1.0f;
    return row;
}

void setCode(ParameterRow& row, const TestModelSpec& spec, std::string_view label) {
    row[spec.feature] = codeOf(spec, label);
}

TemporaryFolder::TemporaryFolder() {
    static std::atomic<int> counter{0};
    std::random_device seed;
    // The random number keeps apart test programs running at the same time, the counter the
    // folders within one program.
    path_ = std::filesystem::temp_directory_path() /
            ("noctivox-identification-" + std::to_string(seed()) + "-" +
             std::to_string(counter.fetch_add(1)));
    std::filesystem::create_directories(path_);
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ignored;
    // The overload with an error code does not throw on a failed removal, which would end the
    // program from a destructor.
    std::filesystem::remove_all(path_, ignored);
}

// Call it once per suite: folder_ is simply set, and TearDownTestSuite deletes the folder it
// points to.
void TrainedModelsTest::trainSuiteModels(const std::vector<std::string>& names) {
    folder_ = new TemporaryFolder();
    trainTestModels(folder_->path(), names);
}

const std::shared_ptr<const ModelSet>& TrainedModelsTest::modelSet() {
    // Loading waits for the first request, so a suite that trains only a few models and never asks
    // for the set does not need a folder that loads as one.
    if (!modelSet_)
        modelSet_ = ModelSet::load(models());
    return modelSet_;
}

void TrainedModelsTest::TearDownTestSuite() {
    // The set is released before its files are removed. These members are shared by all suites
    // built on the fixture, so a set left here would be returned to the next suite in place of its
    // own.
    modelSet_.reset();
    delete folder_;
    folder_ = nullptr;
}

namespace {
std::mutex captureMutex;
std::vector<std::string> captured;
}  // namespace

// Empties the list before the sink is set, so lines of an earlier capture do not show up. The list
// is shared, so keep one capture alive at a time: a second one clears the lines of the first, and
// its end stops both.
DiagnosticCapture::DiagnosticCapture() {
    {
        std::lock_guard lock(captureMutex);
        captured.clear();
    }
    setDiagnosticSink([](std::string_view line) {
        std::lock_guard lock(captureMutex);
        // The line is only a view, so its text is copied before the caller's buffer can change.
        captured.emplace_back(line);
    });
}

DiagnosticCapture::~DiagnosticCapture() {
    setDiagnosticSink({});
}

std::vector<std::string> DiagnosticCapture::lines() const {
    std::lock_guard lock(captureMutex);
    // Returns a copy made under the lock, so the caller can walk it while further lines arrive.
    return captured;
}

std::size_t DiagnosticCapture::count(std::string_view line) const {
    std::lock_guard lock(captureMutex);
    // Counts lines equal to the whole text, not lines that contain it.
    return static_cast<std::size_t>(std::count(captured.begin(), captured.end(), line));
}

}  // namespace noctivox::testing
