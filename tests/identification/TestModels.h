#pragma once

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "identification/ClassifierModel.h"
#include "identification/ModelSet.h"
#include "measurements/ParameterRow.h"

namespace noctivox::testing {

/// A tiny real model for the tests: it reads one feature, `feature`, whose value 10·(k+1)
/// stands for label k of `labels` (rows at -10 are 60 % label 0 and 40 % label 1, which gives
/// a middling probability). All other features are constant in training, so the models of one
/// pipeline path read independent features of one row.
struct TestModelSpec {
    std::string name;
    ModelOutputNames outputs;
    std::string feature;
    std::vector<std::string> labels;
};

/// The 13 models with the label sets of the shipped models.
const std::vector<TestModelSpec>& testModelSpecs();
const TestModelSpec& testModelSpec(std::string_view name);

/// The label text that asks `testRow` for the middling value of a model.
inline constexpr std::string_view kBlend = "~blend";

/// Trains the model of `spec` into `directory`.
void trainTestModel(const TestModelSpec& spec, const std::filesystem::path& directory);

/// Trains models from `testModelSpecs` into `directory` (all of them when `names` is empty).
void trainTestModels(const std::filesystem::path& directory,
                     const std::vector<std::string>& names = {});

/// A parameter row with every classifier feature 0 except the coding features: for each pair
/// (model, label) the model's feature gets the label's value (or the middling value for
/// kBlend). Also sets "Start", which no model reads.
ParameterRow testRow(std::initializer_list<std::pair<std::string_view, std::string_view>> codes);
/// The same for a spec that is not one of `testModelSpecs`.
void setCode(ParameterRow& row, const TestModelSpec& spec, std::string_view label);

/// The generated training rows of one spec (for tests of the trainer itself).
void trainingRows(const TestModelSpec& spec, std::vector<ParameterRow>& rows,
                  std::vector<std::string>& labels);

/// A fresh empty folder under the system's temporary folder, removed by the destructor.
class TemporaryFolder {
  public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

/// A suite whose tests share one folder of trained test models, made once for the suite and
/// removed (with its loaded model set freed) after its last test. A suite that needs only some
/// of the models gives their names from its own SetUpTestSuite.
class TrainedModelsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { trainSuiteModels(); }
    static void TearDownTestSuite();
    /// Trains the named models (all of them when `names` is empty) into the suite's folder.
    static void trainSuiteModels(const std::vector<std::string>& names = {});
    static const std::filesystem::path& models() { return folder_->path(); }
    /// The model set of the suite's folder, loaded at the first call.
    static const std::shared_ptr<const ModelSet>& modelSet();

  private:
    static inline TemporaryFolder* folder_ = nullptr;
    static inline std::shared_ptr<const ModelSet> modelSet_;
};

/// Collects diagnostic lines while alive (restores standard output afterwards).
class DiagnosticCapture {
  public:
    DiagnosticCapture();
    ~DiagnosticCapture();
    std::vector<std::string> lines() const;
    std::size_t count(std::string_view line) const;
};

}  // namespace noctivox::testing
