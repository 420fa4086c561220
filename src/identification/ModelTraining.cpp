/*
 * Trains a multi-class gradient-boosted tree model with XGBoost and writes it as a JSON model
 * file, and reads the tab-separated tables that supply training rows. The table reader yields one
 * map of column name to number per line plus its label, the form in which the trainer takes its
 * input. The trainer turns these into a dense matrix with numbered classes, boosts for the
 * requested rounds, stores the feature names, labels and output names inside the model, and puts
 * the file in place by a rename. Both report failure by an empty optional with the reason in
 * `error`.
 */
#include "identification/ModelTraining.h"

#include <fmt/format.h>
#include <xgboost/c_api.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <system_error>

#include "identification/XGBoostError.h"
#include "measurements/TabFields.h"

namespace noctivox {

namespace fs = std::filesystem;

namespace {

// Lets a unique_ptr own XGBoost's untyped booster handle, so that each early return after its
// creation frees it.
struct BoosterDeleter {
    void operator()(void* handle) const {
        if (handle != nullptr)
            XGBoosterFree(handle);
    }
};
struct MatrixDeleter {
    void operator()(void* handle) const {
        if (handle != nullptr)
            XGDMatrixFree(handle);
    }
};

// Quotes and escapes text as a JSON string. Quotes and backslashes get a backslash, and other
// control bytes become a four-digit escape, so a tab (9) ends in 0009. Bytes from 0x80 up are
// copied as they are, which keeps UTF-8 text intact. The loop variable is unsigned because with a
// signed char those bytes would be negative and pass the `< 0x20` test.
std::string jsonText(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string jsonTextArray(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0)
            out += ",";
        out += jsonText(texts[i]);
    }
    return out + "]";
}

// The name becomes part of a file name, so a slash, which would lead into another directory, and a
// null byte, which would cut the path short in system calls, are refused.
bool validModelName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

// Checks all arguments before the first XGBoost call, so a refused request leaves no file behind.
// `rows` and `rowLabels` are parallel: label r belongs to row r.
std::optional<TrainedModel> trainClassifierModel(
    std::span<const ParameterRow> rows, std::span<const std::string> rowLabels,
    std::string_view modelName, ModelOutputNames outputs, const fs::path& directory,
    const TrainingOptions& options, std::string& error) {
    if (!validModelName(modelName)) {
        error = fmt::format("\"{}\" is not a model name", modelName);
        return std::nullopt;
    }
    if (rows.size() != rowLabels.size()) {
        error = fmt::format("{} rows but {} labels", rows.size(), rowLabels.size());
        return std::nullopt;
    }
    if (options.rounds < 1 || options.threads < 1 || options.maxDepth < 1) {
        error = "rounds, depth and threads must be at least 1";
        return std::nullopt;
    }
    const std::set<std::string> distinct(rowLabels.begin(), rowLabels.end());
    if (distinct.size() < 2) {
        error = "training needs calls of at least two labels";
        return std::nullopt;
    }
    if (distinct.count(std::string()) > 0) {
        error = "a call has an empty label";
        return std::nullopt;
    }
    // The set's sorted order fixes the class numbers, whatever the order of the rows: labels "b",
    // "a", "b" give {"a", "b"} and the classes 1, 0, 1. The same list is stored in the model and
    // returned, so position k must keep meaning class k.
    const std::vector<std::string> labels(distinct.begin(), distinct.end());
    std::map<std::string, float, std::less<>> classOf;
    for (std::size_t k = 0; k < labels.size(); ++k)
        classOf.emplace(labels[k], static_cast<float>(k));

    const auto names = classifierFeatureNames();
    const std::size_t columns = names.size();
    // Row-major, and filled with NaN so that a cell nobody writes counts as missing. With 3
    // columns, row 1, column 2 lies at 1 * 3 + 2 = 5.
    std::vector<float> matrix(rows.size() * columns, std::numeric_limits<float>::quiet_NaN());
    std::vector<float> classes(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (std::size_t c = 0; c < columns; ++c) {
            auto found = rows[r].find(names[c]);
            // XGBoost refuses infinities; like an absent value they are missing.
            if (found != rows[r].end() && !std::isinf(found->second)) {
                matrix[r * columns + c] = found->second;
            }
        }
        // The lookup cannot fail, since `classOf` was built from these same labels.
        classes[r] = classOf.find(rowLabels[r])->second;
    }

    DMatrixHandle matrixHandle = nullptr;
    if (XGDMatrixCreateFromMat(matrix.data(), rows.size(), columns,
                               std::numeric_limits<float>::quiet_NaN(), &matrixHandle) != 0) {
        error = xgboostError();
        return std::nullopt;
    }
    // Declared before the booster and therefore destroyed after it, so the matrix outlives the
    // booster created with it.
    std::unique_ptr<void, MatrixDeleter> data(matrixHandle);
    if (XGDMatrixSetFloatInfo(matrixHandle, "label", classes.data(), classes.size()) != 0) {
        error = xgboostError();
        return std::nullopt;
    }
    BoosterHandle boosterHandle = nullptr;
    if (XGBoosterCreate(&matrixHandle, 1, &boosterHandle) != 0) {
        error = xgboostError();
        return std::nullopt;
    }
    std::unique_ptr<void, BoosterDeleter> booster(boosterHandle);
    // `num_class` must match the classes set above, which run from 0 to one less than the number
    // of labels. The objective gives one probability per class.
    const std::vector<std::pair<std::string, std::string>> parameters = {
        {"objective", "multi:softprob"},
        {"num_class", std::to_string(labels.size())},
        {"tree_method", "hist"},
        {"max_depth", std::to_string(options.maxDepth)},
        {"eta", "0.3"},
        // Sampling rows and columns makes the trees less alike; the seed makes it repeatable.
        {"subsample", "0.8"},
        {"colsample_bytree", "0.8"},
        {"seed", std::to_string(options.seed)},
        {"nthread", std::to_string(options.threads)},
        {"verbosity", "1"},
    };
    for (const auto& [key, value] : parameters) {
        if (XGBoosterSetParam(boosterHandle, key.c_str(), value.c_str()) != 0) {
            error = xgboostError();
            return std::nullopt;
        }
    }
    // Each round grows one tree per class, so 10 rounds with 3 labels make 30 trees.
    for (int round = 0; round < options.rounds; ++round) {
        if (XGBoosterUpdateOneIter(boosterHandle, round, matrixHandle) != 0) {
            error = xgboostError();
            return std::nullopt;
        }
    }

    // The pointers refer into `nameTexts`, which is complete before the first is taken and must
    // not change until XGBoost has read them.
    std::vector<const char*> namePointers;
    std::vector<std::string> nameTexts(names.begin(), names.end());
    for (const std::string& name : nameTexts) namePointers.push_back(name.c_str());
    const std::vector<std::string> outputNames = {std::string(outputs.label),
                                                  std::string(outputs.probabilities)};
    // The names and attributes travel inside the saved model, so they have to be set before it is
    // serialised below.
    if (XGBoosterSetStrFeatureInfo(boosterHandle, "feature_name", namePointers.data(),
                                   namePointers.size()) != 0 ||
        XGBoosterSetAttr(boosterHandle, std::string(kLabelsAttribute).c_str(),
                         jsonTextArray(labels).c_str()) != 0 ||
        XGBoosterSetAttr(boosterHandle, std::string(kOutputsAttribute).c_str(),
                         jsonTextArray(outputNames).c_str()) != 0) {
        error = xgboostError();
        return std::nullopt;
    }
    // XGBoost owns the bytes behind `buffer`; they are not freed here and must be written out
    // while the booster still exists.
    bst_ulong length = 0;
    const char* buffer = nullptr;
    if (XGBoosterSaveModelToBuffer(boosterHandle, R"({"format":"json"})", &length, &buffer) != 0) {
        error = xgboostError();
        return std::nullopt;
    }

    // Written beside the target and renamed, so that a failed write leaves no half model.
    const fs::path file = ClassifierModel::modelFile(directory, modelName);
    const fs::path partial = directory / ("." + std::string(modelName) + ".json.part");
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(buffer, static_cast<std::streamsize>(length));
        // Closing flushes what is still buffered and can itself fail, so the stream is tested only
        // afterwards. That one test also covers a failed open or write.
        out.close();
        if (!out) {
            std::error_code ignored;
            fs::remove(partial, ignored);
            error = fmt::format("cannot write {}", file.string());
            return std::nullopt;
        }
    }
    std::error_code ec;
    // Replaces an existing model of this name in one step.
    fs::rename(partial, file, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(partial, ignored);
        error = fmt::format("cannot write {}: {}", file.string(), ec.message());
        return std::nullopt;
    }
    return TrainedModel{file, labels};
}

namespace {

// Reads a whole field as a number, with either a comma or a point as decimal mark: "3,5" and
// "+3.5" both give 3.5. The plus is skipped because from_chars does not accept one. Trailing
// characters, as in "3.5 kHz", make the field unreadable, as does an empty field.
std::optional<float> parseField(std::string_view field) {
    std::string text(field);
    std::replace(text.begin(), text.end(), ',', '.');
    float value = 0.0f;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (!text.empty() && *first == '+')
        ++first;
    const auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last || text.empty())
        return std::nullopt;
    return value;
}

}  // namespace

// Columns are found by their header names, so their order is free and additional ones are allowed.
// An empty `groupColumn` means that no groups are wanted, and `groups` then stays empty.
std::optional<TrainingTable> readTrainingTable(const fs::path& file, std::string_view labelColumn,
                                               std::string& error, std::string_view groupColumn) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = fmt::format("{}: cannot read the file", file.string());
        return std::nullopt;
    }
    // Lines, header and fields are all views into this string, so it must stay alive and unchanged
    // until the function returns. The extra parentheses keep the line from being parsed as a
    // function declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    std::vector<std::string_view> lines;
    {
        std::string_view rest(text);
        // Accepts both line endings: "a\r\nb" gives "a" and "b". Blank lines are kept here, so
        // that index n stays line n + 1 of the file for the error messages.
        while (!rest.empty()) {
            const std::size_t newline = rest.find('\n');
            std::string_view line = rest.substr(0, newline);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            lines.push_back(line);
            if (newline == std::string_view::npos)
                break;
            rest.remove_prefix(newline + 1);
        }
    }
    if (lines.empty() || lines.front().empty()) {
        error = fmt::format("{}: the first line must name the columns", file.string());
        return std::nullopt;
    }
    const std::vector<std::string_view> header = splitTabFields(lines.front());
    std::optional<std::size_t> labelIndex;
    std::optional<std::size_t> groupIndex;
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < header.size(); ++i) {
        // Rows are keyed by column name, so a repeated name could keep only one of its values.
        if (!seen.insert(header[i]).second) {
            error = fmt::format("{}: the column \"{}\" appears twice", file.string(), header[i]);
            return std::nullopt;
        }
        if (header[i] == labelColumn)
            labelIndex = i;
        if (!groupColumn.empty() && header[i] == groupColumn)
            groupIndex = i;
    }
    if (!groupColumn.empty() && !groupIndex) {
        error = fmt::format("{}: no column \"{}\"", file.string(), groupColumn);
        return std::nullopt;
    }
    if (!labelIndex) {
        error = fmt::format("{}: no column \"{}\"", file.string(), labelColumn);
        return std::nullopt;
    }
    // Without this check a misspelt feature column would pass as a feature missing from every row.
    for (std::string_view feature : classifierFeatureNames()) {
        if (seen.count(feature) == 0) {
            error = fmt::format("{}: no column for the feature \"{}\"", file.string(), feature);
            return std::nullopt;
        }
    }

    TrainingTable table;
    // A file with only a header gives an empty table, which the trainer then refuses for having
    // fewer than two labels.
    for (std::size_t n = 1; n < lines.size(); ++n) {
        if (lines[n].empty())
            continue;
        const std::vector<std::string_view> fields = splitTabFields(lines[n]);
        if (fields.size() <= *labelIndex || fields[*labelIndex].empty()) {
            error = fmt::format("{}: line {} has no label", file.string(), n + 1);
            return std::nullopt;
        }
        ParameterRow row;
        // A short line leaves its last columns out of the row, which training treats as missing;
        // fields beyond the header are ignored.
        for (std::size_t i = 0; i < header.size() && i < fields.size(); ++i) {
            if (i == *labelIndex)
                continue;
            // An unreadable value is missing; training copes with missing values.
            row.emplace(std::string(header[i]),
                        parseField(fields[i]).value_or(std::numeric_limits<float>::quiet_NaN()));
        }
        table.rows.push_back(std::move(row));
        table.labels.emplace_back(fields[*labelIndex]);
        // A line too short for the group column gets an empty group, so that `groups` stays
        // parallel to `rows`.
        if (groupIndex)
            table.groups.emplace_back(*groupIndex < fields.size() ? fields[*groupIndex]
                                                                  : std::string_view());
    }
    return table;
}

}  // namespace noctivox
