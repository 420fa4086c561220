/*
 * Decides whether a parsed XGBoost model document is consistent enough to predict with, before any
 * of its numbers are used as an index. The check goes from the outside in: the learner's
 * parameters first, then the booster's lists and their counts, then each tree by itself. Earlier
 * steps give later ones their bounds: the class count limits the tree groups, the feature count
 * limits the splits, and a tree's node count limits its child links. The first failure ends the
 * check and leaves its reason in `problem`.
 */
#include "identification/ModelValidation.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace noctivox::modelfile {

namespace {

// XGBoost adds a call's leaf values and the base score in 32-bit floats before the softmax.
// Leaves near the float limit overflow that sum to infinity and the softmax to NaN; a base score
// far above the leaves swallows them, so that every class ties. Trained leaves stay within a few
// units, the base score at 0.5; these bounds leave ample room for any training.
constexpr double kLargestLeafValue = 1000.0;
constexpr double kLargestBaseScore = 1000.0;

/// The array `key` of `tree` with `count` entries, each accepted by `entryOk`.
template <typename EntryOk>
const Node* nodeArray(const Document& document, const Node& tree, const char* key,
                      std::int64_t count, EntryOk entryOk, std::string& problem) {
    const Node* array = member(document, &tree, key);
    // The entry count has to match the node count exactly, because the caller indexes these arrays
    // by node number without testing the size again.
    if (array == nullptr || array->kind != Kind::Array ||
        static_cast<std::int64_t>(array->range.count) != count) {
        problem = fmt::format("\"{}\" is not an array of one entry per node", key);
        return nullptr;
    }
    // Checking the kind of each entry here lets the caller read `whole` directly from the arrays
    // that passed the integer test.
    for (const Node& entry : document.children(*array)) {
        if (!entryOk(entry)) {
            problem = fmt::format("\"{}\" holds an entry of the wrong kind", key);
            return nullptr;
        }
    }
    return array;
}

/// One tree of the booster: consistent node arrays, children and parents inside the tree, every
/// node reached from the root at most once, and numerical splits on existing features only.
bool checkTree(const Document& document, const Node& tree, std::size_t featureCount,
               std::string& problem) {
    const std::optional<std::int64_t> nodes = decimalParameter(
        document, member(document, member(document, &tree, "tree_param"), "num_nodes"));
    // At least one node is needed, since the walk below starts at node 0 and marks it without
    // asking whether it exists.
    if (!nodes || *nodes < 1 || *nodes > std::numeric_limits<std::int32_t>::max()) {
        problem = "\"tree_param\" has no valid \"num_nodes\"";
        return false;
    }
    const std::int64_t count = *nodes;
    // Both number kinds pass, so a reader of such an entry must look at its kind to know whether
    // `whole` or `number` holds the value, as the leaf check below does.
    const auto isNumber = [](const Node& entry) {
        return entry.kind == Kind::Whole || entry.kind == Kind::Float;
    };
    const auto isInteger = [](const Node& entry) { return entry.kind == Kind::Whole; };
    const auto isFlag = [](const Node& entry) {
        return entry.kind == Kind::Boolean ||
               (entry.kind == Kind::Whole && (entry.whole == 0 || entry.whole == 1));
    };
    // Categorical splits index further arrays; the classifier features are all numbers.
    const auto isNumericalSplit = [](const Node& entry) {
        return entry.kind == Kind::Whole && entry.whole == 0;
    };
    for (const char* key : {"loss_changes", "sum_hessian", "base_weights", "split_conditions"}) {
        if (!nodeArray(document, tree, key, count, isNumber, problem))
            return false;
    }
    // The order of these names fixes the meaning of the indices used below: 0 left children, 1
    // right children, 2 parents, 3 split features.
    const Node* arrays[4] = {};
    const char* const wholeArrays[4] = {"left_children", "right_children", "parents",
                                        "split_indices"};
    for (std::size_t i = 0; i < 4; ++i) {
        arrays[i] = nodeArray(document, tree, wholeArrays[i], count, isInteger, problem);
        if (arrays[i] == nullptr)
            return false;
    }
    if (!nodeArray(document, tree, "default_left", count, isFlag, problem))
        return false;
    // The array may be absent, but when present it must hold a 0 for each node. The message from
    // nodeArray is replaced by one that also names categorical splits.
    if (member(document, &tree, "split_type") != nullptr &&
        !nodeArray(document, tree, "split_type", count, isNumericalSplit, problem)) {
        problem = "it has categorical splits or a bad \"split_type\"";
        return false;
    }
    // These arrays may be missing or empty; a single entry in one of them is enough to refuse the
    // tree.
    for (const char* key :
         {"categories", "categories_nodes", "categories_segments", "categories_sizes"}) {
        const Node* array = member(document, &tree, key);
        if (array != nullptr && !(array->kind == Kind::Array && array->range.count == 0)) {
            problem = "it has categorical splits";
            return false;
        }
    }

    const std::span<const Node> lefts = document.children(*arrays[0]);
    const std::span<const Node> rights = document.children(*arrays[1]);
    const std::span<const Node> parents = document.children(*arrays[2]);
    const std::span<const Node> features = document.children(*arrays[3]);
    // A leaf's value is its entry in "split_conditions".
    const std::span<const Node> conditions =
        document.children(*member(document, &tree, "split_conditions"));
    // This pass looks at each node, even one the root does not lead to. It has to come before the
    // walk, which uses the child numbers as indices without checking them.
    for (std::int64_t node = 0; node < count; ++node) {
        const auto at = static_cast<std::size_t>(node);
        const std::int64_t left = lefts[at].whole;
        const std::int64_t right = rights[at].whole;
        const bool leaf = left == -1 && right == -1;
        if (leaf) {
            const Node& condition = conditions[at];
            const double value = condition.kind == Kind::Whole
                                     ? static_cast<double>(condition.whole)
                                     : static_cast<double>(condition.number);
            // The comparison is written as a negated "within" so that NaN is refused too: NaN <=
            // 1000 is false, and the negation makes it a failure. A value of exactly 1000 or -1000
            // passes.
            if (!(std::fabs(value) <= kLargestLeafValue)) {
                problem = fmt::format("leaf {} has the value {}, beyond ±{}", node, value,
                                      kLargestLeafValue);
                return false;
            }
        }
        // The root is nobody's child.
        if (!leaf && !(left >= 1 && left < count && right >= 1 && right < count && left != right)) {
            problem = fmt::format("node {} has children outside the tree", node);
            return false;
        }
        // Node 0 has no parent, so its entry is not held to this range.
        if (node >= 1) {
            const std::int64_t parent = parents[at].whole;
            if (parent < 0 || parent >= count) {
                problem = fmt::format("node {} has a parent outside the tree", node);
                return false;
            }
        }
    }
    // A prediction walks from the root to a leaf; in a proper tree that walk visits every node
    // at most once and always ends.
    std::vector<bool> reached(static_cast<std::size_t>(count), false);
    // Nodes still to visit, used as a stack. A node is marked when it is pushed, so none is pushed
    // twice and the loop ends after at most `count` rounds, even if the links form a loop.
    std::vector<std::int64_t> pending{0};
    reached[0] = true;
    while (!pending.empty()) {
        const auto node = static_cast<std::size_t>(pending.back());
        pending.pop_back();
        const std::int64_t left = lefts[node].whole;
        // Looking at the left child alone is enough, because the pass above refused nodes with
        // only one child set to -1.
        if (left == -1)
            continue;
        const std::int64_t feature = features[node].whole;
        // Only inner nodes reached from the root are tested, as a leaf splits on nothing. With 125
        // features, 124 is the last index allowed.
        if (feature < 0 || feature >= static_cast<std::int64_t>(featureCount)) {
            problem = fmt::format("node {} splits on feature {}, beyond the {} features", node,
                                  feature, featureCount);
            return false;
        }
        for (const std::int64_t child : {left, rights[node].whole}) {
            // Say node 0 has the children 1 and 2, and node 1 has 2 and 3. Node 2 is marked from
            // the root, so meeting it again under node 1 refuses the tree.
            if (reached[static_cast<std::size_t>(child)]) {
                problem = fmt::format("node {} is reached twice from the root", child);
                return false;
            }
            reached[static_cast<std::size_t>(child)] = true;
            pending.push_back(child);
        }
    }
    return true;
}

}  // namespace

// Works through the document in an order where each value is proven before something depends on
// it. `problem` is phrased to follow a subject, as in "has no ...", so a new message should keep
// that form.
bool checkModel(const Document& document, std::size_t featureCount, std::string& problem) {
    const auto get = [&document](const Node* object, std::string_view key) {
        return member(document, object, key);
    };
    const Node* learner = get(&document.root(), "learner");
    if (learner == nullptr || learner->kind != Kind::Object) {
        problem = "has no \"learner\" object";
        return false;
    }
    const Node* modelParam = get(learner, "learner_model_param");
    const std::optional<std::int64_t> classes =
        decimalParameter(document, get(modelParam, "num_class"));
    // `classes` is known to hold a value from here on, which the comparison with the objective and
    // the range test of the tree groups both rely on.
    if (!classes || *classes < 1) {
        problem = "has no valid \"num_class\"";
        return false;
    }
    const std::optional<std::int64_t> features =
        decimalParameter(document, get(modelParam, "num_feature"));
    // The count has to be equal, not merely large enough, so that the split indices checked later
    // refer to the same features the caller supplies.
    if (!features || *features != static_cast<std::int64_t>(featureCount)) {
        problem = fmt::format("does not have \"num_feature\" {}", featureCount);
        return false;
    }
    // Without a base score XGBoost refuses the file itself.
    if (const Node* baseScore = get(modelParam, "base_score"); baseScore != nullptr) {
        const std::optional<double> value = decimalNumber(document, baseScore);
        // As with the leaves, the negated comparison also refuses NaN.
        if (!value || !(std::fabs(*value) <= kLargestBaseScore)) {
            problem = fmt::format("has a \"base_score\" that is not a number within ±{}",
                                  kLargestBaseScore);
            return false;
        }
    }
    const Node* target = get(modelParam, "num_target");
    // An unreadable count comes back empty, and an empty optional differs from 1, so it is refused
    // as well. A missing entry is accepted.
    if (target != nullptr && decimalParameter(document, target) != 1) {
        problem = "has more than one target";
        return false;
    }
    // The softmax reshapes the output with the objective's own class count.
    const Node* objectiveClasses =
        get(get(get(learner, "objective"), "softmax_multiclass_param"), "num_class");
    // Compares two optionals. `classes` has a value here, so an objective count that cannot be
    // read never matches and the model is refused.
    if (objectiveClasses != nullptr && decimalParameter(document, objectiveClasses) != classes) {
        problem = "has an objective for another number of classes";
        return false;
    }

    const Node* booster = get(learner, "gradient_booster");
    if (!isString(document, get(booster, "name"), "gbtree")) {
        problem = "does not hold a \"gbtree\" booster";
        return false;
    }
    const Node* model = get(booster, "model");
    const Node* trees = get(model, "trees");
    const Node* treeInfo = get(model, "tree_info");
    if (trees == nullptr || trees->kind != Kind::Array || treeInfo == nullptr ||
        treeInfo->kind != Kind::Array) {
        problem = "has no \"trees\" and \"tree_info\" arrays";
        return false;
    }
    const auto treeCount = static_cast<std::int64_t>(trees->range.count);
    const Node* boosterParam = get(model, "gbtree_model_param");
    // Three counts must agree: the trees present, the stated "num_trees" and the entries of
    // "tree_info". For 150 trees, both others have to say 150.
    if (decimalParameter(document, get(boosterParam, "num_trees")) != treeCount ||
        static_cast<std::int64_t>(treeInfo->range.count) != treeCount) {
        problem = "does not give \"num_trees\" and \"tree_info\" for the trees it holds";
        return false;
    }
    const std::optional<std::int64_t> parallel =
        decimalParameter(document, get(boosterParam, "num_parallel_tree"));
    if (!parallel || *parallel < 1) {
        problem = "has no valid \"num_parallel_tree\"";
        return false;
    }
    // Each entry names the class whose score the tree at the same position adds to. With 3
    // classes, only 0, 1 and 2 are accepted.
    for (const Node& entry : document.children(*treeInfo)) {
        const std::optional<std::int64_t> group = integerOf(entry);
        if (!group || *group < 0 || *group >= *classes) {
            problem = "has a \"tree_info\" entry outside the classes";
            return false;
        }
    }
    // Tree ids must be distinct and lie between 0 and the tree count less one, so together they
    // use each number once, in any order. For 3 trees, 2, 0, 1 passes and 0, 1, 1 fails.
    std::vector<bool> idTaken(static_cast<std::size_t>(treeCount), false);
    std::int64_t index = 0;
    for (const Node& tree : document.children(*trees)) {
        const Node* id = get(&tree, "id");
        const std::optional<std::int64_t> value = id != nullptr ? integerOf(*id) : std::nullopt;
        // The range tests stand before the lookup because the value serves as an index into
        // `idTaken`.
        if (!value || *value < 0 || *value >= treeCount ||
            idTaken[static_cast<std::size_t>(*value)]) {
            problem = fmt::format("tree {} has a missing, repeated or out-of-range \"id\"", index);
            return false;
        }
        idTaken[static_cast<std::size_t>(*value)] = true;
        std::string treeProblem;
        if (!checkTree(document, tree, featureCount, treeProblem)) {
            // `index` is the tree's position in the array, counted from 0, which can differ from
            // its "id".
            problem = fmt::format("tree {} is broken: {}", index, treeProblem);
            return false;
        }
        ++index;
    }
    return true;
}

}  // namespace noctivox::modelfile
