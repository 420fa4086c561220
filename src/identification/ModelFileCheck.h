#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace noctivox {

/// A model file that passed the check: what to hand to XGBoost, and what the check read of the
/// learner on the way, which is what XGBoost holds once it has read that (so nobody need ask
/// XGBoost for it and read its answer again).
struct CheckedModel {
    /// The document in XGBoost's binary form.
    std::string binary;
    /// The learner's "feature_names" in input order; empty when it names none.
    std::vector<std::string> featureNames;
    /// The name of the learner's objective; empty when it has none.
    std::string objective;
    /// The learner's "num_class".
    std::int64_t classCount = 0;
    /// The learner's "attributes", each a text (XGBoost refuses a model with other values).
    std::map<std::string, std::string, std::less<>> attributes;

    /// The attribute `name`; nothing when the model has none of that name.
    std::optional<std::string_view> attribute(std::string_view name) const;

    friend bool operator==(const CheckedModel&, const CheckedModel&) = default;
};

/// Checks the JSON text of an XGBoost model file for what XGBoost's own reader and predictor
/// take on trust, and gives what to hand to XGBoost instead: the same document in XGBoost's
/// binary form (UBJSON), so that XGBoost reads exactly what was checked (no duplicate keys, no
/// escapes or number forms the two parsers might read differently) and need not parse text
/// again. Every number with a fraction or exponent becomes the 32-bit float nearest its text,
/// as XGBoost keeps it.
///
/// XGBoost 1.7 indexes with the numbers of the file unchecked: a repeated tree "id" makes two of
/// its loader threads fill one tree (a double free), a "parents", "left_children" or
/// "right_children" entry outside the tree or a child that leads back up reads outside the
/// nodes or never ends, a "split_indices" entry beyond the features reads outside the row, a
/// "tree_info" entry beyond the classes writes outside the output, and a "num_parallel_tree" of
/// 0 divides by zero. Such a file, whether damaged or edited by hand, must be refused before
/// XGBoost sees it.
///
/// Accepted: an object whose "learner" holds a "gbtree" booster of numerical splits over
/// `featureCount` features, with a consistent number of trees and classes, every tree a proper
/// tree, no value nested deeper than a model needs, no whole number beyond 64 bits, no
/// number beyond the range of 32-bit floats, leaf values within ±1000 and a "base_score" (when
/// given) within ±1000: beyond those, XGBoost's float sums overflow to NaN probabilities or
/// lose the leaves. Absent, with the reason in `problem`, otherwise.
/// Thread-safe.
std::optional<CheckedModel> checkedModel(std::string_view text, std::size_t featureCount,
                                        std::string& problem);

/// Reads the regular file `file` whole and applies checkedModel. Absent, with the reason in
/// `problem`, when it cannot be read or fails the checks.
std::optional<CheckedModel> readCheckedModelFile(const std::filesystem::path& file,
                                                std::size_t featureCount, std::string& problem);

}  // namespace noctivox
