#include "identification/ModelFileCheck.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace noctivox {

namespace {

using Json = nlohmann::json;

// A model nests six levels deep (learner, booster, model, trees, tree, its arrays). XGBoost's
// reader recurses once per level, so a document nested thousands deep would overflow its stack.
constexpr std::size_t kMaxNesting = 16;

/// Builds the document as nlohmann's own reader does, refusing on the way what that reader
/// would let through: values nested too deep and keys repeated in one object (the reader would
/// keep the last, XGBoost's own reader might keep another). Returning false stops the parse.
class CheckedDocumentBuilder {
  public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit CheckedDocumentBuilder(Json& root) : builder_(root, false) {}

    std::string problem;

    bool null() { return builder_.null(); }
    bool boolean(bool value) { return builder_.boolean(value); }
    bool number_integer(number_integer_t value) { return builder_.number_integer(value); }
    bool number_unsigned(number_unsigned_t value) {
        // XGBoost's whole numbers are 64-bit signed.
        if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
            problem = "holds a whole number beyond 64 bits";
            return false;
        }
        return builder_.number_unsigned(value);
    }
    bool number_float(number_float_t value, const string_t& text) {
        // XGBoost keeps its numbers as 32-bit floats: the one nearest the text, as its own
        // reader takes it, not the float nearest the double nearest the text. The parser hands
        // over its token with the locale's decimal point in place of '.'.
        std::string number = text;
        for (char& c : number) {
            if ((c < '0' || c > '9') && c != '-' && c != '+' && c != 'e' && c != 'E')
                c = '.';
        }
        float nearest = 0.0f;
        const char* end = number.data() + number.size();
        const auto [stop, error] = std::from_chars(number.data(), end, nearest);
        if (error == std::errc::result_out_of_range && stop == end && std::fabs(value) < 1.0) {
            nearest = std::signbit(value) ? -0.0f : 0.0f;  // nearer to zero than any float
        } else if (error != std::errc() || stop != end) {
            problem = fmt::format("holds the number {}, beyond the range of 32-bit floats", number);
            return false;
        }
        return builder_.number_float(static_cast<double>(nearest), text);
    }
    bool string(string_t& value) { return builder_.string(value); }
    bool binary(binary_t& value) { return builder_.binary(value); }
    bool start_object(std::size_t elements) {
        keys_.emplace_back();
        return enter() && builder_.start_object(elements);
    }
    bool key(string_t& name) {
        if (!keys_.back().insert(name).second) {
            problem = fmt::format("the key \"{}\" appears twice in one object", name);
            return false;
        }
        return builder_.key(name);
    }
    bool end_object() {
        keys_.pop_back();
        --depth_;
        return builder_.end_object();
    }
    bool start_array(std::size_t elements) { return enter() && builder_.start_array(elements); }
    bool end_array() {
        --depth_;
        return builder_.end_array();
    }
    template <typename Exception>
    bool parse_error(std::size_t position, const std::string&, const Exception&) {
        problem = fmt::format("is not JSON (error at byte {})", position);
        return false;
    }

  private:
    bool enter() {
        if (++depth_ > kMaxNesting) {
            problem = fmt::format("nests values more than {} levels deep", kMaxNesting);
            return false;
        }
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<Json> builder_;
    std::size_t depth_ = 0;
    std::vector<std::set<std::string>> keys_;
};

const Json* member(const Json* object, const char* key) {
    if (object == nullptr || !object->is_object())
        return nullptr;
    const auto found = object->find(key);
    return found == object->end() ? nullptr : &*found;
}

/// An integer of the document that fits 64 bits.
std::optional<std::int64_t> integerOf(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<std::uint64_t>();
        if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(unsignedValue);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return std::nullopt;
}

/// XGBoost keeps its model parameters as texts: a whole number written in plain decimal digits.
std::optional<std::int64_t> decimalParameter(const Json* value) {
    if (value == nullptr || !value->is_string())
        return std::nullopt;
    const std::string& text = value->get_ref<const std::string&>();
    if (text.empty() || text.size() > 18)
        return std::nullopt;
    std::int64_t number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        number = number * 10 + (c - '0');
    }
    return number;
}

/// The array `key` of `tree` with `count` entries, each accepted by `entryOk`.
template <typename EntryOk>
bool nodeArray(const Json& tree, const char* key, std::int64_t count, EntryOk entryOk,
               std::string& problem) {
    const Json* array = member(&tree, key);
    if (array == nullptr || !array->is_array() ||
        static_cast<std::int64_t>(array->size()) != count) {
        problem = fmt::format("\"{}\" is not an array of one entry per node", key);
        return false;
    }
    for (const Json& entry : *array) {
        if (!entryOk(entry)) {
            problem = fmt::format("\"{}\" holds an entry of the wrong kind", key);
            return false;
        }
    }
    return true;
}

/// One tree of the booster: consistent node arrays, children and parents inside the tree, every
/// node reached from the root at most once, and numerical splits on existing features only.
bool checkTree(const Json& tree, std::size_t featureCount, std::string& problem) {
    const std::optional<std::int64_t> nodes =
        decimalParameter(member(member(&tree, "tree_param"), "num_nodes"));
    if (!nodes || *nodes < 1 || *nodes > std::numeric_limits<std::int32_t>::max()) {
        problem = "\"tree_param\" has no valid \"num_nodes\"";
        return false;
    }
    const std::int64_t count = *nodes;
    const auto isNumber = [](const Json& entry) { return entry.is_number(); };
    const auto isInteger = [](const Json& entry) { return integerOf(entry).has_value(); };
    const auto isFlag = [](const Json& entry) {
        const auto value = integerOf(entry);
        return entry.is_boolean() || (value && (*value == 0 || *value == 1));
    };
    // Categorical splits index further arrays; the classifier features are all numbers.
    const auto isNumericalSplit = [](const Json& entry) {
        const auto value = integerOf(entry);
        return value && *value == 0;
    };
    for (const char* key : {"loss_changes", "sum_hessian", "base_weights", "split_conditions"}) {
        if (!nodeArray(tree, key, count, isNumber, problem))
            return false;
    }
    for (const char* key : {"left_children", "right_children", "parents", "split_indices"}) {
        if (!nodeArray(tree, key, count, isInteger, problem))
            return false;
    }
    if (!nodeArray(tree, "default_left", count, isFlag, problem))
        return false;
    if (member(&tree, "split_type") != nullptr &&
        !nodeArray(tree, "split_type", count, isNumericalSplit, problem)) {
        problem = "it has categorical splits or a bad \"split_type\"";
        return false;
    }
    for (const char* key :
         {"categories", "categories_nodes", "categories_segments", "categories_sizes"}) {
        const Json* array = member(&tree, key);
        if (array != nullptr && !(array->is_array() && array->empty())) {
            problem = "it has categorical splits";
            return false;
        }
    }

    const Json& lefts = tree["left_children"];
    const Json& rights = tree["right_children"];
    const Json& parents = tree["parents"];
    const Json& features = tree["split_indices"];
    for (std::int64_t node = 0; node < count; ++node) {
        const std::int64_t left = *integerOf(lefts[node]);
        const std::int64_t right = *integerOf(rights[node]);
        const bool leaf = left == -1 && right == -1;
        // The root is nobody's child.
        if (!leaf && !(left >= 1 && left < count && right >= 1 && right < count && left != right)) {
            problem = fmt::format("node {} has children outside the tree", node);
            return false;
        }
        if (node >= 1) {
            const std::int64_t parent = *integerOf(parents[node]);
            if (parent < 0 || parent >= count) {
                problem = fmt::format("node {} has a parent outside the tree", node);
                return false;
            }
        }
    }
    // A prediction walks from the root to a leaf; in a proper tree that walk visits every node
    // at most once and always ends.
    std::vector<bool> reached(static_cast<std::size_t>(count), false);
    std::vector<std::int64_t> pending{0};
    reached[0] = true;
    while (!pending.empty()) {
        const std::int64_t node = pending.back();
        pending.pop_back();
        const std::int64_t left = *integerOf(lefts[node]);
        if (left == -1)
            continue;
        const std::int64_t feature = *integerOf(features[node]);
        if (feature < 0 || feature >= static_cast<std::int64_t>(featureCount)) {
            problem = fmt::format("node {} splits on feature {}, beyond the {} features", node,
                                  feature, featureCount);
            return false;
        }
        for (const std::int64_t child : {left, *integerOf(rights[node])}) {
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

bool checkModel(const Json& root, std::size_t featureCount, std::string& problem) {
    const Json* learner = member(&root, "learner");
    if (learner == nullptr || !learner->is_object()) {
        problem = "has no \"learner\" object";
        return false;
    }
    const Json* modelParam = member(learner, "learner_model_param");
    const std::optional<std::int64_t> classes = decimalParameter(member(modelParam, "num_class"));
    if (!classes || *classes < 1) {
        problem = "has no valid \"num_class\"";
        return false;
    }
    const std::optional<std::int64_t> features =
        decimalParameter(member(modelParam, "num_feature"));
    if (!features || *features != static_cast<std::int64_t>(featureCount)) {
        problem = fmt::format("does not have \"num_feature\" {}", featureCount);
        return false;
    }
    const Json* target = member(modelParam, "num_target");
    if (target != nullptr && decimalParameter(target) != 1) {
        problem = "has more than one target";
        return false;
    }
    // The softmax reshapes the output with the objective's own class count.
    const Json* objectiveClasses =
        member(member(member(learner, "objective"), "softmax_multiclass_param"), "num_class");
    if (objectiveClasses != nullptr && decimalParameter(objectiveClasses) != classes) {
        problem = "has an objective for another number of classes";
        return false;
    }

    const Json* booster = member(learner, "gradient_booster");
    const Json* name = member(booster, "name");
    if (name == nullptr || *name != "gbtree") {
        problem = "does not hold a \"gbtree\" booster";
        return false;
    }
    const Json* model = member(booster, "model");
    const Json* trees = member(model, "trees");
    const Json* treeInfo = member(model, "tree_info");
    if (trees == nullptr || !trees->is_array() || treeInfo == nullptr || !treeInfo->is_array()) {
        problem = "has no \"trees\" and \"tree_info\" arrays";
        return false;
    }
    const auto treeCount = static_cast<std::int64_t>(trees->size());
    const Json* boosterParam = member(model, "gbtree_model_param");
    if (decimalParameter(member(boosterParam, "num_trees")) != treeCount ||
        static_cast<std::int64_t>(treeInfo->size()) != treeCount) {
        problem = "does not give \"num_trees\" and \"tree_info\" for the trees it holds";
        return false;
    }
    const std::optional<std::int64_t> parallel =
        decimalParameter(member(boosterParam, "num_parallel_tree"));
    if (!parallel || *parallel < 1) {
        problem = "has no valid \"num_parallel_tree\"";
        return false;
    }
    for (const Json& entry : *treeInfo) {
        const std::optional<std::int64_t> group = integerOf(entry);
        if (!group || *group < 0 || *group >= *classes) {
            problem = "has a \"tree_info\" entry outside the classes";
            return false;
        }
    }
    std::vector<bool> idTaken(static_cast<std::size_t>(treeCount), false);
    for (std::int64_t index = 0; index < treeCount; ++index) {
        const Json& tree = (*trees)[static_cast<std::size_t>(index)];
        const Json* id = member(&tree, "id");
        const std::optional<std::int64_t> value = id != nullptr ? integerOf(*id) : std::nullopt;
        if (!value || *value < 0 || *value >= treeCount ||
            idTaken[static_cast<std::size_t>(*value)]) {
            problem = fmt::format("tree {} has a missing, repeated or out-of-range \"id\"", index);
            return false;
        }
        idTaken[static_cast<std::size_t>(*value)] = true;
        std::string treeProblem;
        if (!checkTree(tree, featureCount, treeProblem)) {
            problem = fmt::format("tree {} is broken: {}", index, treeProblem);
            return false;
        }
    }
    return true;
}

/// The arrays of a tree as XGBoost writes them in its binary form, each with its element type:
/// 'd' 32-bit float, 'l' 32-bit and 'L' 64-bit whole number, 'U' byte.
constexpr std::array<std::pair<std::string_view, char>, 14> kTreeArrays{{
    {"base_weights", 'd'},
    {"categories", 'l'},
    {"categories_nodes", 'l'},
    {"categories_segments", 'L'},
    {"categories_sizes", 'L'},
    {"default_left", 'U'},
    {"left_children", 'l'},
    {"loss_changes", 'd'},
    {"parents", 'l'},
    {"right_children", 'l'},
    {"split_conditions", 'd'},
    {"split_indices", 'l'},
    {"split_type", 'U'},
    {"sum_hessian", 'd'},
}};

/// Whether every entry of `array` is exactly a value of the element type `type`.
bool fitsType(const Json& array, char type) {
    if (!array.is_array())
        return false;
    for (const Json& entry : array) {
        if (type == 'd') {
            if (!entry.is_number_float())
                return false;
            continue;
        }
        const std::optional<std::int64_t> whole = integerOf(entry);
        if (!whole)
            return false;
        const bool fits = type == 'L' ||
                          (type == 'l' && *whole >= std::numeric_limits<std::int32_t>::min() &&
                           *whole <= std::numeric_limits<std::int32_t>::max()) ||
                          (type == 'U' && *whole >= 0 && *whole <= 255);
        if (!fits)
            return false;
    }
    return true;
}

/// Writes a document in the binary form XGBoost reads besides JSON: UBJSON as XGBoost itself
/// writes it (big-endian, every length an int64 'L', a tree's arrays typed as XGBoost types
/// them). Reading it spares XGBoost the parsing of the text again.
class BinaryModelWriter {
  public:
    std::string written;

    void value(const Json& item) {
        switch (item.type()) {
            case Json::value_t::null:
                written += 'Z';
                break;
            case Json::value_t::boolean:
                written += item.get<bool>() ? 'T' : 'F';
                break;
            case Json::value_t::number_integer:
            case Json::value_t::number_unsigned:
                // The builder refused whole numbers beyond the signed range.
                written += 'L';
                bigEndian(item.get<std::int64_t>());
                break;
            case Json::value_t::number_float:
                written += 'd';
                floatValue(item);
                break;
            case Json::value_t::string:
                written += 'S';
                text(item.get_ref<const std::string&>());
                break;
            case Json::value_t::array:
                written += '[';
                for (const Json& entry : item) value(entry);
                written += ']';
                break;
            case Json::value_t::object: {
                const bool typed = typedTree(item);
                written += '{';
                for (const auto& member : item.items()) {
                    text(member.key());
                    const char type = typed ? treeArrayType(member.key()) : 0;
                    if (type != 0)
                        typedArray(member.value(), type);
                    else
                        value(member.value());
                }
                written += '}';
                break;
            }
            case Json::value_t::binary:
            case Json::value_t::discarded:
                // Not made by the text parser.
                written += 'Z';
                break;
        }
    }

  private:
    template <typename Whole>
    void bigEndian(Whole number) {
        unsigned char bytes[sizeof(Whole)];
        std::memcpy(bytes, &number, sizeof(Whole));
        if constexpr (std::endian::native == std::endian::little) {
            for (std::size_t i = sizeof(Whole); i > 0; --i)
                written += static_cast<char>(bytes[i - 1]);
        } else {
            written.append(reinterpret_cast<const char*>(bytes), sizeof(Whole));
        }
    }
    // Exact: the builder stored every number with a fraction as its float.
    void floatValue(const Json& item) {
        bigEndian(std::bit_cast<std::uint32_t>(static_cast<float>(item.get<double>())));
    }
    void text(std::string_view characters) {
        written += 'L';
        bigEndian(static_cast<std::int64_t>(characters.size()));
        written += characters;
    }

    /// The element type of a tree's array `key`; 0 for the tree's other members.
    static char treeArrayType(std::string_view key) {
        const auto found = std::find_if(kTreeArrays.begin(), kTreeArrays.end(),
                                        [key](const auto& array) { return array.first == key; });
        return found == kTreeArrays.end() ? 0 : found->second;
    }

    /// Whether `object` is a tree whose arrays all fit their types: it is written with typed
    /// arrays then, which XGBoost reads whole instead of value by value. XGBoost reads a tree
    /// typed only when all of them are; any other tree is written as any other object.
    static bool typedTree(const Json& object) {
        for (const auto& [key, type] : kTreeArrays) {
            const auto found = object.find(key);
            if (found == object.end() || !fitsType(*found, type))
                return false;
        }
        return true;
    }

    /// An array whose entries fit `type` (see fitsType), as one typed array.
    void typedArray(const Json& array, char type) {
        written += "[$";
        written += type;
        written += "#L";
        bigEndian(static_cast<std::int64_t>(array.size()));
        for (const Json& number : array) {
            switch (type) {
                case 'd':
                    floatValue(number);
                    break;
                case 'l':
                    bigEndian(static_cast<std::int32_t>(number.get<std::int64_t>()));
                    break;
                case 'L':
                    bigEndian(number.get<std::int64_t>());
                    break;
                default:
                    written += static_cast<char>(number.get<std::int64_t>());
                    break;
            }
        }
    }
};

}  // namespace

std::optional<std::string> checkedModel(std::string_view text, std::size_t featureCount,
                                        std::string& problem) {
    Json root;
    CheckedDocumentBuilder builder(root);
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
        problem = builder.problem.empty() ? "is not JSON" : builder.problem;
        return std::nullopt;
    }
    if (!checkModel(root, featureCount, problem))
        return std::nullopt;
    BinaryModelWriter writer;
    writer.written.reserve(text.size());
    writer.value(root);
    return std::move(writer.written);
}

std::optional<std::string> readCheckedModelFile(const std::filesystem::path& file,
                                                std::size_t featureCount, std::string& problem) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
        problem = "is not a regular file";
        return std::nullopt;
    }
    std::string text;
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            problem = "cannot be opened";
            return std::nullopt;
        }
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) {
            problem = "cannot be read";
            return std::nullopt;
        }
        return checkedModel(text, featureCount, problem);
    } catch (const std::bad_alloc&) {
        problem = "is too large to read";
        return std::nullopt;
    } catch (const std::length_error&) {
        problem = "is too large to read";
        return std::nullopt;
    }
}

}  // namespace noctivox
