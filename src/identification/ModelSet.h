#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "identification/ClassifierModel.h"

namespace noctivox {

/// The models the pipelines run (kPipelineModels), loaded from one folder once for a run and
/// handed to every pipeline of it: each model, or why it could not be loaded. Nothing else
/// keeps them: the models are freed when the last holder of the set lets it go. Never changes
/// once loaded, so any number of threads may use it at once. A set must go before the program
/// ends, not with a static object: freeing a model touches XGBoost's thread-local state, which
/// the main thread has torn down by the time static objects are destroyed.
class ModelSet {
  public:
    /// Loads every model of kPipelineModels from `directory`, each on a thread of its own (with
    /// one XGBoost thread) when the system gives one, on the calling thread otherwise. A model
    /// that cannot be loaded (missing, broken, not the model of its name, or too large for the
    /// memory) is kept with its reason, as ClassifierModel::load gives it.
    static std::shared_ptr<const ModelSet> load(const std::filesystem::path& directory);

    const std::filesystem::path& directory() const { return directory_; }

    /// The model `name`; nullptr when it could not be loaded or is none of the pipelines'.
    const ClassifierModel* model(std::string_view name) const;
    /// Why the model `name` could not be loaded; empty when it was.
    const std::string& problem(std::string_view name) const;
    /// Whether the genus/group models of both generations are there: without one, its
    /// generation classifies nothing.
    bool usable() const;
    /// Whether every model file is as it was when the set was loaded (there or not, same size
    /// and modification time).
    bool current() const;

    /// One model of the set and the file it came from.
    struct Entry {
        std::string_view name;
        std::optional<ClassifierModel> model;
        std::string problem;
        /// The file as it was just before it was read.
        bool present = false;
        std::uintmax_t size = 0;
        std::filesystem::file_time_type modified{};
    };
    ModelSet(std::filesystem::path directory, std::vector<Entry> entries)
        : directory_(std::move(directory)), entries_(std::move(entries)) {}

  private:
    const Entry* entry(std::string_view name) const;

    std::filesystem::path directory_;
    std::vector<Entry> entries_;
};

/// The model set of one folder for an owner that classifies one recording after another over
/// a long time (the window): loaded when first asked for and loaded again once a model file has
/// changed, so that a model replaced meanwhile is used from the next recording on. Holds one
/// set at a time, freed with the library. Thread-safe.
class ModelLibrary {
  public:
    explicit ModelLibrary(std::filesystem::path directory) : directory_(std::move(directory)) {}

    const std::filesystem::path& directory() const { return directory_; }
    /// The current set of the folder.
    std::shared_ptr<const ModelSet> models();

  private:
    std::filesystem::path directory_;
    std::mutex mutex_;
    std::shared_ptr<const ModelSet> models_;
};

}  // namespace noctivox
