#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "identification/ClassifierModel.h"
#include "measurements/ParameterRow.h"

namespace noctivox {

/// How a model is trained. The same rows, labels and options give the same file, whatever
/// the thread count.
struct TrainingOptions {
    /// Boosting rounds (trees per class).
    int rounds = 50;
    /// Greatest depth of a tree; shallower trees give smaller files.
    int maxDepth = 6;
    /// Seed of the row and column sampling.
    std::uint64_t seed = 0;
    /// Threads used for training (predicting always uses one).
    int threads = 1;
};

/// A model written by trainClassifierModel.
struct TrainedModel {
    std::filesystem::path file;
    /// Class labels in class-index order (sorted).
    std::vector<std::string> labels;
};

/// Trains a multi-class model on `rows` (their 125 classifier features; a missing or infinite
/// value counts as missing) with `rowLabels[i]` the class of row i, and writes it as
/// `directory`/`modelName`.json with the attributes ClassifierModel::load checks: the feature
/// names, `labels` (the distinct labels, sorted) and `outputs`. The file is written whole or
/// not at all. Gives nothing, with the reason in `error`, on failure.
std::optional<TrainedModel> trainClassifierModel(
    std::span<const ParameterRow> rows, std::span<const std::string> rowLabels,
    std::string_view modelName, ModelOutputNames outputs, const std::filesystem::path& directory,
    const TrainingOptions& options, std::string& error);

/// A training table: parameter rows with one class label each.
struct TrainingTable {
    std::vector<ParameterRow> rows;
    std::vector<std::string> labels;
    /// Each call's group (the recording it came from), when a group column was asked for.
    std::vector<std::string> groups;
};

/// Reads a tab-separated training table: a header line of column names, then one call per
/// line. `labelColumn` holds each call's class (text, must not be empty); every other field is
/// a C-locale number (a decimal comma is read as a point), and an empty or unreadable field
/// is a missing value. Every classifier feature must have a column. Empty lines are skipped.
/// With `groupColumn`, that column (which must exist) is also kept as text in `groups`.
std::optional<TrainingTable> readTrainingTable(const std::filesystem::path& file,
                                               std::string_view labelColumn, std::string& error,
                                               std::string_view groupColumn = {});

}  // namespace noctivox
