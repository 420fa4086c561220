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
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

namespace noctivox {

namespace {

using Json = nlohmann::json;

// A model nests six levels deep (learner, booster, model, trees, tree, its arrays). XGBoost's
// reader recurses once per level, so a document nested thousands deep would overflow its stack.
constexpr std::size_t kMaxNesting = 16;

// Up to this many members an object's keys are compared one by one; beyond, through a set.
constexpr std::uint32_t kKeysComparedInTurn = 32;

// XGBoost adds a call's leaf values and the base score in 32-bit floats before the softmax.
// Leaves near the float limit overflow that sum to infinity and the softmax to NaN; a base score
// far above the leaves swallows them, so that every class ties. Trained leaves stay within a few
// units, the base score at 0.5; these bounds leave ample room for any training.
constexpr double kLargestLeafValue = 1000.0;
constexpr double kLargestBaseScore = 1000.0;

enum class Kind : std::uint8_t { Null, Boolean, Whole, Float, String, Array, Object };

/// Where a container's children lie in Document::nodes, or a string's characters in
/// Document::text.
struct Range {
    std::uint32_t first;
    std::uint32_t count;
};

/// One value of the document. Whole numbers are those the reader took as integers (within 64
/// bits, signed); every number with a fraction or exponent is the 32-bit float nearest its text.
struct Node {
    union {
        std::int64_t whole;
        float number;
        Range range;  // Array and Object: children; String: characters
    };
    std::uint32_t key = 0;  // an object's member: its key, an index into Document::keys
    Kind kind = Kind::Null;
    bool flag = false;  // Boolean
};

/// A parsed document: every value one small node, the children of a container side by side,
/// an object's members in the order of their keys (as XGBoost and nlohmann's reader keep them),
/// every text in one store.
struct Document {
    std::vector<Node> nodes;
    std::vector<Range> keys;
    std::string text;

    const Node& root() const { return nodes.back(); }
    std::span<const Node> children(const Node& container) const {
        return {nodes.data() + container.range.first, container.range.count};
    }
    std::string_view characters(Range range) const {
        return std::string_view(text).substr(range.first, range.count);
    }
    std::string_view keyOf(const Node& member) const { return characters(keys[member.key]); }
    std::string_view string(const Node& value) const { return characters(value.range); }
};

/// Builds the document as nlohmann's reader reads the text, refusing on the way what that
/// reader would let through: values nested too deep and keys repeated in one object (the reader
/// would keep the last, XGBoost's own reader might keep another). Returning false stops the
/// parse.
class CheckedDocumentBuilder {
  public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit CheckedDocumentBuilder(Document& document) : document_(document) {}

    std::string problem;

    bool null() { return add(Node{}); }
    bool boolean(bool value) {
        Node node{};
        node.kind = Kind::Boolean;
        node.flag = value;
        return add(node);
    }
    bool number_integer(number_integer_t value) { return addWhole(value); }
    bool number_unsigned(number_unsigned_t value) {
        // XGBoost's whole numbers are 64-bit signed.
        if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
            problem = "holds a whole number beyond 64 bits";
            return false;
        }
        return addWhole(static_cast<std::int64_t>(value));
    }
    bool number_float(number_float_t value, const string_t& text) {
        // XGBoost keeps its numbers as 32-bit floats: the one nearest the text, as its own
        // reader takes it, not the float nearest the double nearest the text. The parser hands
        // over its token with the locale's decimal point in place of '.'.
        char shortNumber[32];
        std::string longNumber;
        char* number = shortNumber;
        if (text.size() > sizeof shortNumber) {
            longNumber.resize(text.size());
            number = longNumber.data();
        }
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            const bool kept =
                (c >= '0' && c <= '9') || c == '-' || c == '+' || c == 'e' || c == 'E';
            number[i] = kept ? c : '.';
        }
        float nearest = 0.0f;
        const char* end = number + text.size();
        const auto [stop, error] = std::from_chars(number, end, nearest);
        if (error == std::errc::result_out_of_range && stop == end && std::fabs(value) < 1.0) {
            nearest = std::signbit(value) ? -0.0f : 0.0f;  // nearer to zero than any float
        } else if (error != std::errc() || stop != end) {
            problem = fmt::format("holds the number {}, beyond the range of 32-bit floats",
                                  std::string_view(number, text.size()));
            return false;
        }
        return nearestFloat(nearest);
    }
    bool nearestFloat(float nearest) {
        Node node{};
        node.kind = Kind::Float;
        node.number = nearest;
        return add(node);
    }
    bool string(std::string_view value) {
        Node node{};
        node.kind = Kind::String;
        node.range = store(value);
        return add(node);
    }
    bool binary(binary_t&) {
        problem = "is not JSON";  // not made by the text parser
        return false;
    }
    bool start_object(std::size_t) { return open(Kind::Object); }
    bool key(std::string_view name) {
        Frame& frame = frames_.back();
        if (frame.members < kKeysComparedInTurn) {
            for (std::size_t i = frame.start; i < pending_.size(); ++i) {
                if (document_.keyOf(pending_[i]) == name)
                    return repeatedKey(name);
            }
        } else {
            if (!frame.keySet) {
                frame.keySet = std::make_unique<std::unordered_set<std::string>>();
                for (std::size_t i = frame.start; i < pending_.size(); ++i)
                    frame.keySet->emplace(document_.keyOf(pending_[i]));
            }
            if (!frame.keySet->emplace(name).second)
                return repeatedKey(name);
        }
        ++frame.members;
        document_.keys.push_back(store(name));
        key_ = static_cast<std::uint32_t>(document_.keys.size() - 1);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Kind::Array); }
    bool end_array() { return close(); }
    template <typename Exception>
    bool parse_error(std::size_t position, const std::string&, const Exception&) {
        problem = fmt::format("is not JSON (error at byte {})", position);
        return false;
    }

    /// After a successful parse: the root as the document's last node.
    void finish() { document_.nodes.push_back(pending_.front()); }

  private:
    struct Frame {
        std::size_t start = 0;  // the container's first child in pending_
        std::uint32_t members = 0;
        std::unique_ptr<std::unordered_set<std::string>> keySet;
    };

    Range store(std::string_view characters) {
        const Range range{static_cast<std::uint32_t>(document_.text.size()),
                          static_cast<std::uint32_t>(characters.size())};
        document_.text += characters;
        return range;
    }
    bool add(Node node) {
        node.key = key_;
        pending_.push_back(node);
        return true;
    }
    bool addWhole(std::int64_t value) {
        Node node{};
        node.kind = Kind::Whole;
        node.whole = value;
        return add(node);
    }
    bool open(Kind kind) {
        if (frames_.size() + 1 > kMaxNesting) {
            problem = fmt::format("nests values more than {} levels deep", kMaxNesting);
            return false;
        }
        Node node{};
        node.kind = kind;
        add(node);
        frames_.push_back(Frame{pending_.size(), 0, nullptr});
        return true;
    }
    /// Moves the children of the innermost container to their place in the document.
    bool close() {
        const std::size_t start = frames_.back().start;
        frames_.pop_back();
        Node& container = pending_[start - 1];
        const auto begin = pending_.begin() + static_cast<std::ptrdiff_t>(start);
        if (container.kind == Kind::Object) {
            std::sort(begin, pending_.end(), [this](const Node& a, const Node& b) {
                return document_.keyOf(a) < document_.keyOf(b);
            });
        }
        container.range = Range{static_cast<std::uint32_t>(document_.nodes.size()),
                                static_cast<std::uint32_t>(pending_.size() - start)};
        document_.nodes.insert(document_.nodes.end(), begin, pending_.end());
        pending_.erase(begin, pending_.end());
        return true;
    }
    bool repeatedKey(std::string_view name) {
        problem = fmt::format("the key \"{}\" appears twice in one object", name);
        return false;
    }

    Document& document_;
    std::vector<Node> pending_;  // the values of the open containers, innermost last
    std::vector<Frame> frames_;
    std::uint32_t key_ = 0;
};

/// Reads the plain JSON that model writers produce (strings of printable ASCII, numbers within
/// XGBoost's types, nothing before or after the document but white space) into the builder, as
/// nlohmann's reader would but several times faster. False on anything else and on whatever the
/// builder refuses: nlohmann's reader then reads the text afresh and gives its own verdict and
/// reason, so this reader only ever accepts what that one accepts, read alike.
class PlainJsonReader {
  public:
    PlainJsonReader(std::string_view text, CheckedDocumentBuilder& builder)
        : at_(text.data()), end_(text.data() + text.size()), builder_(builder) {}

    bool read() {
        if (!value())
            return false;
        skipSpace();
        return at_ == end_;
    }

  private:
    void skipSpace() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
    }
    bool take(char c) {
        skipSpace();
        if (at_ == end_ || *at_ != c)
            return false;
        ++at_;
        return true;
    }
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    // Nesting is bounded: the builder refuses containers beyond its depth before this recurses
    // further.
    bool value() {
        skipSpace();
        if (at_ == end_)
            return false;
        switch (*at_) {
            case '{':
                return object();
            case '[':
                return array();
            case '"': {
                std::string_view text;
                return string(text) && builder_.string(text);
            }
            case 't':
                return literal("true") && builder_.boolean(true);
            case 'f':
                return literal("false") && builder_.boolean(false);
            case 'n':
                return literal("null") && builder_.null();
            default:
                return number();
        }
    }
    bool object() {
        ++at_;
        if (!builder_.start_object(0))
            return false;
        skipSpace();
        if (at_ != end_ && *at_ == '}') {
            ++at_;
            return builder_.end_object();
        }
        for (;;) {
            std::string_view key;
            skipSpace();
            if (!string(key) || !take(':') || !builder_.key(key) || !value())
                return false;
            if (take(','))
                continue;
            return take('}') && builder_.end_object();
        }
    }
    bool array() {
        ++at_;
        if (!builder_.start_array(0))
            return false;
        skipSpace();
        if (at_ != end_ && *at_ == ']') {
            ++at_;
            return builder_.end_array();
        }
        for (;;) {
            if (!value())
                return false;
            if (take(','))
                continue;
            return take(']') && builder_.end_array();
        }
    }
    /// A string at the reading position: printable ASCII, with the escapes of one character
    /// after a backslash (\u escapes go the general way).
    bool string(std::string_view& text) {
        if (at_ == end_ || *at_ != '"')
            return false;
        const char* begin = ++at_;
        bool escaped = false;
        while (at_ != end_ && *at_ != '"') {
            const auto c = static_cast<unsigned char>(*at_);
            if (c < 0x20 || c > 0x7E)
                return false;
            if (c == '\\') {
                escaped = true;
                if (++at_ == end_)
                    return false;
            }
            ++at_;
        }
        if (at_ == end_)
            return false;
        text = std::string_view(begin, static_cast<std::size_t>(at_ - begin));
        ++at_;
        return !escaped || unescape(text);
    }
    bool unescape(std::string_view& text) {
        unescaped_.clear();
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '\\') {
                unescaped_ += text[i];
                continue;
            }
            switch (text[++i]) {
                case '"':
                case '\\':
                case '/':
                    unescaped_ += text[i];
                    break;
                case 'b':
                    unescaped_ += '\b';
                    break;
                case 'f':
                    unescaped_ += '\f';
                    break;
                case 'n':
                    unescaped_ += '\n';
                    break;
                case 'r':
                    unescaped_ += '\r';
                    break;
                case 't':
                    unescaped_ += '\t';
                    break;
                default:
                    return false;
            }
        }
        text = unescaped_;
        return true;
    }
    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - at_) < word.size() ||
            std::string_view(at_, word.size()) != word)
            return false;
        at_ += word.size();
        return true;
    }
    /// A number as JSON writes them: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
    bool number() {
        const char* begin = at_;
        const bool negative = *at_ == '-';
        if (negative)
            ++at_;
        if (at_ == end_ || !isDigit(*at_))
            return false;
        if (*at_ == '0') {
            ++at_;
        } else {
            while (at_ != end_ && isDigit(*at_)) ++at_;
        }
        const char* wholeEnd = at_;
        bool fraction = false;
        if (at_ != end_ && *at_ == '.') {
            ++at_;
            if (at_ == end_ || !isDigit(*at_))
                return false;
            while (at_ != end_ && isDigit(*at_)) ++at_;
            fraction = true;
        }
        if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
            ++at_;
            if (at_ != end_ && (*at_ == '+' || *at_ == '-'))
                ++at_;
            if (at_ == end_ || !isDigit(*at_))
                return false;
            while (at_ != end_ && isDigit(*at_)) ++at_;
            fraction = true;
        }
        if (fraction) {
            // Numbers beyond the range of floats (made zero or refused) go the general way.
            float nearest = 0.0f;
            const auto [stop, error] = std::from_chars(begin, at_, nearest);
            return error == std::errc() && stop == at_ && builder_.nearestFloat(nearest);
        }
        // Whole numbers within 64 bits, signed; the rest go the general way.
        std::uint64_t magnitude = 0;
        for (const char* digit = negative ? begin + 1 : begin; digit != wholeEnd; ++digit) {
            const auto figure = static_cast<std::uint64_t>(*digit - '0');
            if (magnitude > (std::numeric_limits<std::uint64_t>::max() - figure) / 10)
                return false;
            magnitude = magnitude * 10 + figure;
        }
        constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (negative) {
            if (magnitude > kMax + 1)
                return false;
            return builder_.number_integer(magnitude == kMax + 1
                                               ? std::numeric_limits<std::int64_t>::min()
                                               : -static_cast<std::int64_t>(magnitude));
        }
        return magnitude <= kMax && builder_.number_integer(static_cast<std::int64_t>(magnitude));
    }

    const char* at_;
    const char* end_;
    CheckedDocumentBuilder& builder_;
    std::string unescaped_;  // the characters of the last string with escapes
};

/// The member `key` of `object`; null when `object` is null, not an object or has no such
/// member.
const Node* member(const Document& document, const Node* object, std::string_view key) {
    if (object == nullptr || object->kind != Kind::Object)
        return nullptr;
    const std::span<const Node> members = document.children(*object);
    const auto found = std::lower_bound(
        members.begin(), members.end(), key,
        [&document](const Node& m, std::string_view k) { return document.keyOf(m) < k; });
    return found != members.end() && document.keyOf(*found) == key ? &*found : nullptr;
}

bool isString(const Document& document, const Node* value, std::string_view text) {
    return value != nullptr && value->kind == Kind::String && document.string(*value) == text;
}

/// A whole number of the document (all fit 64 bits).
std::optional<std::int64_t> integerOf(const Node& value) {
    if (value.kind == Kind::Whole)
        return value.whole;
    return std::nullopt;
}

/// XGBoost keeps its model parameters as texts: a whole number written in plain decimal digits.
std::optional<std::int64_t> decimalParameter(const Document& document, const Node* value) {
    if (value == nullptr || value->kind != Kind::String)
        return std::nullopt;
    const std::string_view text = document.string(*value);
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

/// A model parameter that XGBoost keeps as a text holding a number ("5E-1"), as the 32-bit
/// float XGBoost makes of it.
std::optional<double> decimalNumber(const Document& document, const Node* value) {
    if (value == nullptr || value->kind != Kind::String)
        return std::nullopt;
    const std::string_view text = document.string(*value);
    float number = 0.0f;
    const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || stop != text.data() + text.size())
        return std::nullopt;
    return static_cast<double>(number);
}

/// The array `key` of `tree` with `count` entries, each accepted by `entryOk`.
template <typename EntryOk>
const Node* nodeArray(const Document& document, const Node& tree, const char* key,
                      std::int64_t count, EntryOk entryOk, std::string& problem) {
    const Node* array = member(document, &tree, key);
    if (array == nullptr || array->kind != Kind::Array ||
        static_cast<std::int64_t>(array->range.count) != count) {
        problem = fmt::format("\"{}\" is not an array of one entry per node", key);
        return nullptr;
    }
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
    if (!nodes || *nodes < 1 || *nodes > std::numeric_limits<std::int32_t>::max()) {
        problem = "\"tree_param\" has no valid \"num_nodes\"";
        return false;
    }
    const std::int64_t count = *nodes;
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
    if (member(document, &tree, "split_type") != nullptr &&
        !nodeArray(document, tree, "split_type", count, isNumericalSplit, problem)) {
        problem = "it has categorical splits or a bad \"split_type\"";
        return false;
    }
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
    std::vector<std::int64_t> pending{0};
    reached[0] = true;
    while (!pending.empty()) {
        const auto node = static_cast<std::size_t>(pending.back());
        pending.pop_back();
        const std::int64_t left = lefts[node].whole;
        if (left == -1)
            continue;
        const std::int64_t feature = features[node].whole;
        if (feature < 0 || feature >= static_cast<std::int64_t>(featureCount)) {
            problem = fmt::format("node {} splits on feature {}, beyond the {} features", node,
                                  feature, featureCount);
            return false;
        }
        for (const std::int64_t child : {left, rights[node].whole}) {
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
    if (!classes || *classes < 1) {
        problem = "has no valid \"num_class\"";
        return false;
    }
    const std::optional<std::int64_t> features =
        decimalParameter(document, get(modelParam, "num_feature"));
    if (!features || *features != static_cast<std::int64_t>(featureCount)) {
        problem = fmt::format("does not have \"num_feature\" {}", featureCount);
        return false;
    }
    // Without a base score XGBoost refuses the file itself.
    if (const Node* baseScore = get(modelParam, "base_score"); baseScore != nullptr) {
        const std::optional<double> value = decimalNumber(document, baseScore);
        if (!value || !(std::fabs(*value) <= kLargestBaseScore)) {
            problem = fmt::format("has a \"base_score\" that is not a number within ±{}",
                                  kLargestBaseScore);
            return false;
        }
    }
    const Node* target = get(modelParam, "num_target");
    if (target != nullptr && decimalParameter(document, target) != 1) {
        problem = "has more than one target";
        return false;
    }
    // The softmax reshapes the output with the objective's own class count.
    const Node* objectiveClasses =
        get(get(get(learner, "objective"), "softmax_multiclass_param"), "num_class");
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
    for (const Node& entry : document.children(*treeInfo)) {
        const std::optional<std::int64_t> group = integerOf(entry);
        if (!group || *group < 0 || *group >= *classes) {
            problem = "has a \"tree_info\" entry outside the classes";
            return false;
        }
    }
    std::vector<bool> idTaken(static_cast<std::size_t>(treeCount), false);
    std::int64_t index = 0;
    for (const Node& tree : document.children(*trees)) {
        const Node* id = get(&tree, "id");
        const std::optional<std::int64_t> value = id != nullptr ? integerOf(*id) : std::nullopt;
        if (!value || *value < 0 || *value >= treeCount ||
            idTaken[static_cast<std::size_t>(*value)]) {
            problem = fmt::format("tree {} has a missing, repeated or out-of-range \"id\"", index);
            return false;
        }
        idTaken[static_cast<std::size_t>(*value)] = true;
        std::string treeProblem;
        if (!checkTree(document, tree, featureCount, treeProblem)) {
            problem = fmt::format("tree {} is broken: {}", index, treeProblem);
            return false;
        }
        ++index;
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
bool fitsType(const Document& document, const Node& array, char type) {
    if (array.kind != Kind::Array)
        return false;
    for (const Node& entry : document.children(array)) {
        if (type == 'd') {
            if (entry.kind != Kind::Float)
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
    explicit BinaryModelWriter(const Document& document) : document_(document) {}

    std::string written;

    void value(const Node& item) {
        switch (item.kind) {
            case Kind::Null:
                written += 'Z';
                break;
            case Kind::Boolean:
                written += item.flag ? 'T' : 'F';
                break;
            case Kind::Whole:
                written += 'L';
                bigEndian(item.whole);
                break;
            case Kind::Float:
                written += 'd';
                bigEndian(std::bit_cast<std::uint32_t>(item.number));
                break;
            case Kind::String:
                written += 'S';
                text(document_.string(item));
                break;
            case Kind::Array:
                written += '[';
                for (const Node& entry : document_.children(item)) value(entry);
                written += ']';
                break;
            case Kind::Object: {
                const bool typed = typedTree(item);
                written += '{';
                for (const Node& member : document_.children(item)) {
                    const std::string_view key = document_.keyOf(member);
                    text(key);
                    const char type = typed ? treeArrayType(key) : 0;
                    if (type != 0)
                        typedArray(member, type);
                    else
                        value(member);
                }
                written += '}';
                break;
            }
        }
    }

  private:
    template <typename Whole>
    void bigEndian(Whole number) {
        char bytes[sizeof(Whole)];
        std::memcpy(bytes, &number, sizeof(Whole));
        if constexpr (std::endian::native == std::endian::little)
            std::reverse(std::begin(bytes), std::end(bytes));
        written.append(bytes, sizeof(Whole));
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
    bool typedTree(const Node& object) const {
        for (const auto& [key, type] : kTreeArrays) {
            const Node* found = member(document_, &object, key);
            if (found == nullptr || !fitsType(document_, *found, type))
                return false;
        }
        return true;
    }

    /// An array whose entries fit `type` (see fitsType), as one typed array.
    void typedArray(const Node& array, char type) {
        written += "[$";
        written += type;
        written += "#L";
        bigEndian(static_cast<std::int64_t>(array.range.count));
        for (const Node& number : document_.children(array)) {
            switch (type) {
                case 'd':
                    bigEndian(std::bit_cast<std::uint32_t>(number.number));
                    break;
                case 'l':
                    bigEndian(static_cast<std::int32_t>(number.whole));
                    break;
                case 'L':
                    bigEndian(number.whole);
                    break;
                default:
                    written += static_cast<char>(number.whole);
                    break;
            }
        }
    }

    const Document& document_;
};

}  // namespace

std::optional<std::string> checkedModel(std::string_view text, std::size_t featureCount,
                                        std::string& problem) {
    // The document's positions are 32-bit: every value and every text takes at least a byte.
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
        problem = "is too large to read";
        return std::nullopt;
    }
    Document document;
    bool read = false;
    {
        CheckedDocumentBuilder builder(document);
        read = PlainJsonReader(text, builder).read();
        if (read)
            builder.finish();
    }
    if (!read) {
        document = Document();
        CheckedDocumentBuilder builder(document);
        if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
            problem = builder.problem.empty() ? "is not JSON" : builder.problem;
            return std::nullopt;
        }
        builder.finish();
    }
    if (!checkModel(document, featureCount, problem))
        return std::nullopt;
    BinaryModelWriter writer(document);
    writer.written.reserve(text.size());
    writer.value(document.root());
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
        // In blocks rather than character by character; the size is only a first guess (the
        // file may change meanwhile), the end of the file ends the reading.
        const std::uintmax_t expected = std::filesystem::file_size(file, ec);
        text.reserve(ec ? 0
                        : static_cast<std::size_t>(std::min<std::uintmax_t>(
                              expected, std::numeric_limits<std::uint32_t>::max())));
        char block[1 << 16];
        while (in.read(block, sizeof block) || in.gcount() > 0)
            text.append(block, static_cast<std::size_t>(in.gcount()));
        if (in.bad()) {
            problem = "cannot be read";
            return std::nullopt;
        }
        return checkedModel(text, featureCount, problem);
    } catch (const std::bad_alloc&) {
        // Not the file's fault: a 1 MB model is no model too large, however little memory there is.
        problem = "cannot be read: not enough memory";
        return std::nullopt;
    } catch (const std::length_error&) {
        problem = "is too large to read";
        return std::nullopt;
    }
}

}  // namespace noctivox
