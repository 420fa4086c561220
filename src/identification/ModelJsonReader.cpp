#include "identification/ModelJsonReader.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

namespace noctivox::modelfile {

namespace {

// A model nests six levels deep (learner, booster, model, trees, tree, its arrays). XGBoost's
// reader recurses once per level, so a document nested thousands deep would overflow its stack.
constexpr std::size_t kMaxNesting = 16;

// Up to this many members an object's keys are compared one by one; beyond, through a set.
constexpr std::uint32_t kKeysComparedInTurn = 32;

/// Builds the document from what the reader reads, refusing on the way what a JSON reader
/// would let through: values nested too deep and keys repeated in one object (one reader keeps
/// the last, XGBoost's own reader might keep another). Returning false stops the reading.
class CheckedDocumentBuilder {
  public:
    using number_integer_t = std::int64_t;
    using number_unsigned_t = std::uint64_t;
    using number_float_t = double;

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
    bool number_float(number_float_t value, std::string_view text) {
        // XGBoost keeps its numbers as 32-bit floats: the one nearest the text, as its own
        // reader takes it, not the float nearest the double nearest the text.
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
    bool parse_error(std::size_t position) {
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

/// Reads JSON text (RFC 8259, UTF-8, an optional byte order mark before it) into the builder,
/// the way the JSON library the rest of the program uses reads it, so that a file is accepted,
/// read and refused alike wherever it is read: the same values (the nearest double of a number
/// with a fraction or exponent, whole numbers within 64 bits, beyond them doubles as well), the
/// same grammar (a NUL byte where a value or the end may stand ends the text) and, for a text
/// that is not JSON, the same position: the characters read up to where the reading stopped,
/// counting the end of the text as one. Strings without escapes are handed over as views of
/// the text; the builder sees the values in the order they stand, each before the reader looks
/// at what follows it.
/// Our own rather than the JSON library's: a model file is megabytes of numbers read at every
/// start of a run, and the library builds a tree of every value (an allocation per value, many
/// times the file in memory) where the check needs a flat document it can hand on; its event
/// interface converts every number to a double, where XGBoost wants the float nearest the text. ModelJsonReaderTest holds the two readers to the same verdicts.
class JsonReader {
  public:
    JsonReader(std::string_view text, CheckedDocumentBuilder& builder)
        : text_(text), builder_(builder) {}

    /// The whole text; false when it is not one JSON value or the builder said no.
    bool read() {
        token_ = scan();
        if (!value())
            return false;
        return scan() == Token::EndOfInput || fail();
    }

  private:
    enum class Token {
        BeginArray,
        EndArray,
        BeginObject,
        EndObject,
        NameSeparator,
        ValueSeparator,
        True,
        False,
        Null,
        String,
        Unsigned,
        Integer,
        Float,
        EndOfInput,
        Error,
    };
    static constexpr int kEnd = -1;

    // ---- characters ----

    /// The next character (a byte, or kEnd), counted in the position.
    int get() {
        ++position_;
        if (unget_) {
            unget_ = false;
        } else {
            current_ = next_ < text_.size() ? static_cast<unsigned char>(text_[next_++]) : kEnd;
        }
        return current_;
    }
    /// Reads the current character again at the next `get`.
    void unget() {
        unget_ = true;
        --position_;
    }
    static bool isDigit(int c) { return c >= '0' && c <= '9'; }
    static bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    /// Reads on while `keep` holds for the next character (the current one is not looked at),
    /// as that many `get`s would; the next `get` reads the first character it did not keep.
    template <typename Keep>
    void skipWhile(Keep keep) {
        const std::size_t from = next_;
        while (next_ < text_.size() && keep(static_cast<unsigned char>(text_[next_]))) ++next_;
        position_ += next_ - from;
    }

    // ---- tokens ----

    Token scan() {
        if (position_ == 0 && !skipByteOrderMark())
            return Token::Error;
        get();
        while (isSpace(current_)) {
            skipWhile([](int c) { return isSpace(c); });
            get();
        }
        switch (current_) {
            case '[':
                return Token::BeginArray;
            case ']':
                return Token::EndArray;
            case '{':
                return Token::BeginObject;
            case '}':
                return Token::EndObject;
            case ':':
                return Token::NameSeparator;
            case ',':
                return Token::ValueSeparator;
            case 't':
                return literal("true", Token::True);
            case 'f':
                return literal("false", Token::False);
            case 'n':
                return literal("null", Token::Null);
            case '"':
                return scanString();
            case '-':
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9':
                return scanNumber();
            case '\0':
            case kEnd:
                return Token::EndOfInput;
            default:
                return Token::Error;
        }
    }
    bool skipByteOrderMark() {
        if (get() == 0xEF)
            return get() == 0xBB && get() == 0xBF;
        unget();
        return true;
    }
    Token literal(std::string_view word, Token token) {
        for (std::size_t i = 1; i < word.size(); ++i) {
            if (get() != static_cast<unsigned char>(word[i]))
                return Token::Error;
        }
        return token;
    }

    /// A string after its opening quote; its characters in `string_`.
    Token scanString() {
        const std::size_t begin = next_;
        bool copied = false;  // escapes: the characters are gathered in `unescaped_`
        const auto keep = [&](char c) {
            if (copied)
                unescaped_ += c;
        };
        const auto plain = [](int c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; };
        for (;;) {
            if (!copied)
                skipWhile(plain);
            const int c = get();
            if (c == kEnd)
                return Token::Error;
            if (c == '"') {
                string_ = copied ? std::string_view(unescaped_)
                                 : text_.substr(begin, next_ - 1 - begin);
                return Token::String;
            }
            if (c < 0x20)
                return Token::Error;  // a control character must be escaped
            if (c == '\\') {
                if (!copied) {
                    unescaped_.assign(text_.substr(begin, next_ - 1 - begin));
                    copied = true;
                }
                if (!escape())
                    return Token::Error;
                continue;
            }
            if (c < 0x80) {
                keep(static_cast<char>(c));
                continue;
            }
            // UTF-8: the lead byte gives the ranges of the bytes that follow it.
            const Utf8Sequence* sequence = utf8Sequence(c);
            if (sequence == nullptr)
                return Token::Error;
            keep(static_cast<char>(c));
            for (int k = 0; k < sequence->count; ++k) {
                const int following = get();
                if (following < sequence->ranges[k][0] || following > sequence->ranges[k][1])
                    return Token::Error;
                keep(static_cast<char>(following));
            }
        }
    }
    /// The bytes a UTF-8 lead byte asks for after it: each within its range (RFC 3629).
    struct Utf8Sequence {
        int count;
        int ranges[3][2];
    };
    static const Utf8Sequence* utf8Sequence(int lead) {
        static constexpr Utf8Sequence kTwo{1, {{0x80, 0xBF}}};
        static constexpr Utf8Sequence kThreeE0{2, {{0xA0, 0xBF}, {0x80, 0xBF}}};
        static constexpr Utf8Sequence kThree{2, {{0x80, 0xBF}, {0x80, 0xBF}}};
        static constexpr Utf8Sequence kThreeED{2, {{0x80, 0x9F}, {0x80, 0xBF}}};
        static constexpr Utf8Sequence kFourF0{3, {{0x90, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}};
        static constexpr Utf8Sequence kFour{3, {{0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}};
        static constexpr Utf8Sequence kFourF4{3, {{0x80, 0x8F}, {0x80, 0xBF}, {0x80, 0xBF}}};
        if (lead >= 0xC2 && lead <= 0xDF)
            return &kTwo;
        if (lead == 0xE0)
            return &kThreeE0;
        if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF)
            return &kThree;
        if (lead == 0xED)
            return &kThreeED;
        if (lead == 0xF0)
            return &kFourF0;
        if (lead >= 0xF1 && lead <= 0xF3)
            return &kFour;
        if (lead == 0xF4)
            return &kFourF4;
        return nullptr;
    }
    /// The escape after a backslash, its character added to `unescaped_`.
    bool escape() {
        switch (get()) {
            case '"':
                unescaped_ += '"';
                return true;
            case '\\':
                unescaped_ += '\\';
                return true;
            case '/':
                unescaped_ += '/';
                return true;
            case 'b':
                unescaped_ += '\b';
                return true;
            case 'f':
                unescaped_ += '\f';
                return true;
            case 'n':
                unescaped_ += '\n';
                return true;
            case 'r':
                unescaped_ += '\r';
                return true;
            case 't':
                unescaped_ += '\t';
                return true;
            case 'u':
                break;
            default:
                return false;
        }
        int codepoint = hexCodepoint();
        if (codepoint < 0)
            return false;
        if (codepoint >= 0xD800 && codepoint <= 0xDBFF) {
            // A high surrogate is followed by the escape of a low one.
            if (!(get() == '\\' && get() == 'u'))
                return false;
            const int low = hexCodepoint();
            if (low < 0xDC00 || low > 0xDFFF)
                return false;
            codepoint = ((codepoint - 0xD800) << 10) + (low - 0xDC00) + 0x10000;
        } else if (codepoint >= 0xDC00 && codepoint <= 0xDFFF) {
            return false;
        }
        const auto byte = [](int value) { return static_cast<char>(value); };
        if (codepoint < 0x80) {
            unescaped_ += byte(codepoint);
        } else if (codepoint < 0x800) {
            unescaped_ += byte(0xC0 | (codepoint >> 6));
            unescaped_ += byte(0x80 | (codepoint & 0x3F));
        } else if (codepoint < 0x10000) {
            unescaped_ += byte(0xE0 | (codepoint >> 12));
            unescaped_ += byte(0x80 | ((codepoint >> 6) & 0x3F));
            unescaped_ += byte(0x80 | (codepoint & 0x3F));
        } else {
            unescaped_ += byte(0xF0 | (codepoint >> 18));
            unescaped_ += byte(0x80 | ((codepoint >> 12) & 0x3F));
            unescaped_ += byte(0x80 | ((codepoint >> 6) & 0x3F));
            unescaped_ += byte(0x80 | (codepoint & 0x3F));
        }
        return true;
    }
    /// Four hex digits after "\u"; -1 at the first that is none.
    int hexCodepoint() {
        int codepoint = 0;
        for (int i = 0; i < 4; ++i) {
            const int c = get();
            int digit = 0;
            if (c >= '0' && c <= '9') {
                digit = c - '0';
            } else if (c >= 'A' && c <= 'F') {
                digit = c - 'A' + 10;
            } else if (c >= 'a' && c <= 'f') {
                digit = c - 'a' + 10;
            } else {
                return -1;
            }
            codepoint = codepoint * 16 + digit;
        }
        return codepoint;
    }

    /// A number, its first character current: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
    Token scanNumber() {
        const std::size_t begin = next_ - 1;
        const bool negative = current_ == '-';
        bool whole = true;
        int c = current_;
        if (negative) {
            c = get();
            if (!isDigit(c))
                return Token::Error;
        }
        if (c != '0')
            skipWhile([](int c) { return isDigit(c); });
        c = get();
        if (c == '.') {
            whole = false;
            if (!isDigit(get()))
                return Token::Error;
            skipWhile([](int c) { return isDigit(c); });
            c = get();
        }
        if (c == 'e' || c == 'E') {
            whole = false;
            c = get();
            if (c == '+' || c == '-')
                c = get();
            if (!isDigit(c))
                return Token::Error;
            skipWhile([](int c) { return isDigit(c); });
            c = get();
        }
        // The character after the number is read again as the start of the next token.
        const std::size_t end = c == kEnd ? text_.size() : next_ - 1;
        unget();
        number_ = text_.substr(begin, end - begin);
        if (whole) {
            // Whole numbers within 64 bits; beyond, the nearest double like any other number.
            std::uint64_t magnitude = 0;
            bool fits = true;
            for (const char digit : number_.substr(negative ? 1 : 0)) {
                const auto figure = static_cast<std::uint64_t>(digit - '0');
                if (magnitude > (std::numeric_limits<std::uint64_t>::max() - figure) / 10) {
                    fits = false;
                    break;
                }
                magnitude = magnitude * 10 + figure;
            }
            constexpr auto kLargest =
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
            if (fits && !negative) {
                unsigned_ = magnitude;
                return Token::Unsigned;
            }
            if (fits && magnitude <= kLargest + 1) {
                integer_ = magnitude == kLargest + 1 ? std::numeric_limits<std::int64_t>::min()
                                                     : -static_cast<std::int64_t>(magnitude);
                return Token::Integer;
            }
        }
        // Most numbers are floats that the builder keeps as they are: their double is finite.
        const char* const last = number_.data() + number_.size();
        const auto [floatStop, floatError] = std::from_chars(number_.data(), last, nearest_);
        nearestFits_ = floatError == std::errc() && floatStop == last;
        if (nearestFits_)
            return Token::Float;
        // The nearest double, as strtod gives it in the "C" locale (overflow: infinite).
        float_ = 0.0;
        const auto [stop, error] = std::from_chars(number_.data(), last, float_);
        if (error == std::errc::result_out_of_range && stop == last)
            float_ = nearestOutOfRange(number_);
        return Token::Float;
    }
    /// What strtod gives for a number beyond the range of doubles: infinity beyond the
    /// largest, a value nearer zero than the smallest otherwise.
    static double nearestOutOfRange(std::string_view number) {
        std::string terminated(number);
        static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", nullptr);
        return ::strtod_l(terminated.c_str(), nullptr, cLocale);
    }

    // ---- values ----

    bool fail() { return builder_.parse_error(position_); }

    /// The value that starts with `token_`, read to its end (its last token the current one).
    bool value() {
        // Containers are read without recursion: the builder bounds their nesting, but a
        // refused document should not cost a deep stack first.
        std::vector<bool> open;  // true: an array
        for (;;) {
            switch (token_) {
                case Token::BeginObject:
                    if (!builder_.start_object(0))
                        return false;
                    if ((token_ = scan()) == Token::EndObject) {
                        if (!builder_.end_object())
                            return false;
                        break;
                    }
                    if (token_ != Token::String)
                        return fail();
                    if (!builder_.key(string_))
                        return false;
                    if (scan() != Token::NameSeparator)
                        return fail();
                    open.push_back(false);
                    token_ = scan();
                    continue;
                case Token::BeginArray:
                    if (!builder_.start_array(0))
                        return false;
                    if ((token_ = scan()) == Token::EndArray) {
                        if (!builder_.end_array())
                            return false;
                        break;
                    }
                    open.push_back(true);
                    continue;
                case Token::Float:
                    if (nearestFits_) {
                        if (!builder_.nearestFloat(nearest_))
                            return false;
                        break;
                    }
                    if (!std::isfinite(float_))
                        return fail();
                    if (!builder_.number_float(float_, number_))
                        return false;
                    break;
                case Token::False:
                    if (!builder_.boolean(false))
                        return false;
                    break;
                case Token::Null:
                    if (!builder_.null())
                        return false;
                    break;
                case Token::True:
                    if (!builder_.boolean(true))
                        return false;
                    break;
                case Token::Integer:
                    if (!builder_.number_integer(integer_))
                        return false;
                    break;
                case Token::String:
                    if (!builder_.string(string_))
                        return false;
                    break;
                case Token::Unsigned:
                    if (!builder_.number_unsigned(unsigned_))
                        return false;
                    break;
                default:
                    return fail();
            }
            // A value has ended: what follows it in the containers around it.
            for (;;) {
                if (open.empty())
                    return true;
                token_ = scan();
                if (open.back()) {
                    if (token_ == Token::ValueSeparator) {
                        token_ = scan();
                        break;
                    }
                    if (token_ != Token::EndArray)
                        return fail();
                    if (!builder_.end_array())
                        return false;
                    open.pop_back();
                    continue;
                }
                if (token_ == Token::ValueSeparator) {
                    if (scan() != Token::String)
                        return fail();
                    if (!builder_.key(string_))
                        return false;
                    if (scan() != Token::NameSeparator)
                        return fail();
                    token_ = scan();
                    break;
                }
                if (token_ != Token::EndObject)
                    return fail();
                if (!builder_.end_object())
                    return false;
                open.pop_back();
            }
        }
    }

    std::string_view text_;
    CheckedDocumentBuilder& builder_;
    std::size_t next_ = 0;      // the index of the next character to read
    std::size_t position_ = 0;  // characters read, as the position of an error
    int current_ = kEnd;
    bool unget_ = false;
    Token token_ = Token::Error;
    std::string_view string_;  // the last string's characters
    std::string unescaped_;    // those of the last string with escapes
    std::string_view number_;  // the last number's text
    std::uint64_t unsigned_ = 0;
    std::int64_t integer_ = 0;
    double float_ = 0.0;
    float nearest_ = 0.0f;  // the float nearest the last number, when `nearestFits_`
    bool nearestFits_ = false;
};

}  // namespace

bool readModelDocument(std::string_view text, Document& document, std::string& problem) {
    document = Document();
    CheckedDocumentBuilder builder(document);
    if (!JsonReader(text, builder).read()) {
        problem = builder.problem.empty() ? "is not JSON" : builder.problem;
        return false;
    }
    builder.finish();
    return true;
}

}  // namespace noctivox::modelfile
