#include "identification/ModelJsonReader.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <system_error>
#include <unordered_set>
#include <vector>

namespace noctivox::modelfile {

namespace {

using Json = nlohmann::json;

// A model nests six levels deep (learner, booster, model, trees, tree, its arrays). XGBoost's
// reader recurses once per level, so a document nested thousands deep would overflow its stack.
constexpr std::size_t kMaxNesting = 16;

// Up to this many members an object's keys are compared one by one; beyond, through a set.
constexpr std::uint32_t kKeysComparedInTurn = 32;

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

}  // namespace

bool readModelDocument(std::string_view text, Document& document, std::string& problem) {
    document = Document();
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
            return false;
        }
        builder.finish();
    }
    return true;
}

}  // namespace noctivox::modelfile
