#include "catalogue/PropertyListReader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "catalogue/ByteSource.h"
#include "catalogue/CLocale.h"

namespace noctivox {

namespace {

using Kind = PlistValue::Kind;

// The text up to its first NUL byte: how libplist stores a key (it copies keys as C strings).
std::string keyText(std::string_view text) {
    return std::string(text.substr(0, text.find('\0')));
}

// ---- XML ----------------------------------------------------------------------------------
//
// libplist's XML reader, step by step: its scanning rules (which characters end a tag name,
// that double quotes protect a '>', where comments and CDATA sections may stand), its lax
// number reading (strtoull with the base taken from the text, atof) and its entity rules
// (prefixes of the entity names count) decide which files are read and what they hold, so they
// are followed here as they are, odd corners included.

class XmlReader {
  public:
    XmlReader(ByteSource& text, const std::function<void(PlistElement&&)>& sink)
        : text_(text), pos_(0), end_(static_cast<std::int64_t>(text.size())), sink_(sink) {}

    bool read();

  private:
    // Positions are signed, as the pointers of libplist's reader compare: a bound such as
    // "end - 8" may lie before the start.
    struct Part {
        std::int64_t begin;
        std::size_t length;
        bool cdata;
    };

    char at(std::int64_t position) {
        return static_cast<char>(text_.byte(static_cast<std::uint64_t>(position)));
    }
    bool matchesAt(std::int64_t position, std::string_view what) {
        return text_.matches(static_cast<std::uint64_t>(position), what);
    }

    void skipWhiteSpace() {
        while (pos_ < end_) {
            const char c = at(pos_);
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
                break;
            ++pos_;
        }
    }
    void findChar(char c) {
        while (pos_ < end_) {
            const std::string_view part =
                text_.span(static_cast<std::uint64_t>(pos_), static_cast<std::size_t>(end_ - pos_));
            const void* hit = std::memchr(part.data(), c, part.size());
            if (hit != nullptr) {
                pos_ += static_cast<const char*>(hit) - part.data();
                return;
            }
            pos_ += static_cast<std::int64_t>(part.size());
        }
    }
    // A double-quoted run: leaves pos_ on the closing quote, or at the end.
    void skipQuoted() {
        ++pos_;
        findChar('"');
    }
    void findString(std::string_view what, bool skipQuotes) {
        while (pos_ < end_ - static_cast<std::int64_t>(what.size())) {
            if (matchesAt(pos_, what))
                break;
            if (skipQuotes && at(pos_) == '"') {
                skipQuoted();
                if (pos_ >= end_)
                    return;
            }
            ++pos_;
        }
    }
    void findNext(std::string_view characters, bool skipQuotes) {
        while (pos_ < end_) {
            const char c = at(pos_);
            if (skipQuotes && c == '"') {
                skipQuoted();
                if (pos_ >= end_)
                    return;
            }
            if (characters.find(at(pos_)) != std::string_view::npos)
                return;
            ++pos_;
        }
    }

    // The `length` bytes of a tag's name from `from` up to the first NUL byte, for comparing
    // with the names the reader knows, all of them short: a longer name is cut after a length
    // none of them has, so that it still equals none (and keeps its first character).
    std::string tagName(std::int64_t from, std::int64_t length) {
        constexpr std::int64_t kLongerThanAnyName = 16;
        std::string name;
        for (std::int64_t i = 0; i < length && i <= kLongerThanAnyName; ++i) {
            const char c = at(from + i);
            if (c == '\0')
                break;
            name.push_back(c);
        }
        return name;
    }

    bool textParts(std::string_view tag, std::int64_t tagLength, bool skipWhiteSpaceFirst,
                   std::vector<Part>* parts);
    static bool unescapeEntities(std::string& text);
    std::optional<std::string> content(const std::vector<Part>& parts, bool unescape);

    // The container being read at each level below the root (the root is level 0).
    struct Level {
        Kind kind;
    };

    void attach(PlistValue&& value, bool openContainer);

    ByteSource& text_;
    std::int64_t pos_;
    std::int64_t end_;
    const std::function<void(PlistElement&&)>& sink_;

    // libplist's tag path (plist, dict and array tags that are open) and its chain of parents
    // (which starts at the root even when the root is an empty container, with no tag open).
    std::vector<std::string_view> tagPath_;
    std::vector<Level> parents_;
    bool haveRoot_ = false;
    std::optional<std::string> keyName_;
    // The root array's element being read, with the positions of its keys.
    PlistElement element_;
    std::unordered_map<std::string, std::size_t> elementKeys_;
};

// `tag` is the tag's name up to its first NUL byte, `tagLength` the length of its bytes: the
// closing tag repeats them, compared as C strings (up to the NUL, which must be there too).
bool XmlReader::textParts(std::string_view tag, std::int64_t tagLength, bool skipWhiteSpaceFirst,
                          std::vector<Part>* parts) {
    if (skipWhiteSpaceFirst)
        skipWhiteSpace();
    std::int64_t p = 0;
    std::int64_t q = 0;
    auto add = [parts](std::int64_t from, std::size_t length, bool cdata) {
        if (parts != nullptr)
            parts->push_back(Part{from, length, cdata});
    };
    while (true) {
        p = pos_;
        findChar('<');
        if (pos_ >= end_)
            return false;
        q = pos_;
        ++pos_;
        if (pos_ >= end_)
            return false;
        if (at(pos_) == '!') {
            ++pos_;
            if (pos_ >= end_ - 1)
                return false;
            if (at(pos_) == '-' && at(pos_ + 1) == '-') {
                add(p, static_cast<std::size_t>(q - p), false);
                pos_ += 2;
                findString("-->", false);
                if (pos_ > end_ - 3 || !matchesAt(pos_, "-->"))
                    return false;
                pos_ += 3;
            } else if (at(pos_) == '[') {
                ++pos_;
                if (pos_ >= end_ - 8)
                    return false;
                if (!matchesAt(pos_, "CDATA["))
                    return false;
                if (q - p > 0)
                    add(p, static_cast<std::size_t>(q - p), false);
                pos_ += 6;
                p = pos_;
                findString("]]>", false);
                if (pos_ > end_ - 3 || !matchesAt(pos_, "]]>"))
                    return false;
                add(p, static_cast<std::size_t>(pos_ - p), true);
                pos_ += 3;
            } else {
                return false;
            }
        } else if (at(pos_) == '/') {
            break;
        } else {
            return false;
        }
    }
    ++pos_;
    if (pos_ >= end_ - tagLength || !matchesAt(pos_, tag) ||
        (tagLength > static_cast<std::int64_t>(tag.size()) &&
         at(pos_ + static_cast<std::int64_t>(tag.size())) != '\0')) {
        return false;
    }
    pos_ += tagLength;
    skipWhiteSpace();
    if (pos_ >= end_ || at(pos_) != '>')
        return false;
    ++pos_;
    if (q - p > 0)
        add(p, static_cast<std::size_t>(q - p), false);
    return true;
}

// libplist's entity rules on `text` (a part, NUL-terminated one past its length): "&amp",
// "&apos", "&quot", "&lt", "&gt" count as prefixes of whatever stands before the ';', numeric
// references take up to eight characters, the last character is never looked at.
bool XmlReader::unescapeEntities(std::string& text) {
    std::size_t i = 0;
    std::size_t length = text.size();
    char* s = text.data();
    while (length > 0 && i < length - 1) {
        if (s[i] == '&') {
            char* entity = s + i + 1;
            while (i < length && s[i] != ';') ++i;
            if (i >= length)
                return false;
            if (s + i < entity + 1)
                return false;  // "&;"
            const long entityLength = static_cast<long>(s + i - entity);
            int written = 1;
            if (std::strncmp(entity, "amp", 3) == 0) {
                // the '&' is there already
            } else if (std::strncmp(entity, "apos", 4) == 0) {
                entity[-1] = '\'';
            } else if (std::strncmp(entity, "quot", 4) == 0) {
                entity[-1] = '"';
            } else if (std::strncmp(entity, "lt", 2) == 0) {
                entity[-1] = '<';
            } else if (std::strncmp(entity, "gt", 2) == 0) {
                entity[-1] = '>';
            } else if (*entity == '#') {
                if (entityLength > 8)
                    return false;
                std::uint64_t value = 0;
                char* stop = nullptr;
                if (entity[1] == 'x' || entity[1] == 'X') {
                    if (entityLength < 3)
                        return false;
                    value = std::strtoull(entity + 2, &stop, 16);
                } else {
                    if (entityLength < 2)
                        return false;
                    value = std::strtoull(entity + 1, &stop, 10);
                }
                if (value == 0 || value > 0x10FFFF || stop - entity != entityLength)
                    return false;
                if (value >= 0x10000) {
                    entity[-1] = static_cast<char>(0xF0 + ((value >> 18) & 0x7));
                    entity[0] = static_cast<char>(0x80 + ((value >> 12) & 0x3F));
                    entity[1] = static_cast<char>(0x80 + ((value >> 6) & 0x3F));
                    entity[2] = static_cast<char>(0x80 + (value & 0x3F));
                    entity += 3;
                    written = 4;
                } else if (value >= 0x800) {
                    entity[-1] = static_cast<char>(0xE0 + ((value >> 12) & 0xF));
                    entity[0] = static_cast<char>(0x80 + ((value >> 6) & 0x3F));
                    entity[1] = static_cast<char>(0x80 + (value & 0x3F));
                    entity += 2;
                    written = 3;
                } else if (value >= 0x80) {
                    entity[-1] = static_cast<char>(0xC0 + ((value >> 6) & 0x1F));
                    entity[0] = static_cast<char>(0x80 + (value & 0x3F));
                    entity += 1;
                    written = 2;
                } else {
                    entity[-1] = static_cast<char>(value & 0x7F);
                }
            } else {
                return false;
            }
            std::memmove(entity, s + i + 1, length - i);
            i -= static_cast<std::size_t>(entityLength + 1 - written);
            length -= static_cast<std::size_t>(entityLength + 2 - written);
            continue;
        }
        ++i;
    }
    text.resize(length);
    return true;
}

// The parts joined as libplist joins them: each copied with strncpy (a NUL ends the copy and the
// rest of the part becomes NUL bytes), entities replaced outside CDATA when asked. Absent when
// an entity is invalid.
std::optional<std::string> XmlReader::content(const std::vector<Part>& parts, bool unescape) {
    std::string joined;
    for (const Part& part : parts) {
        std::string copied;
        text_.append(static_cast<std::uint64_t>(part.begin), part.length, copied);
        const std::size_t nul = copied.find('\0');
        if (nul != std::string::npos)
            std::fill(copied.begin() + static_cast<std::ptrdiff_t>(nul), copied.end(), '\0');
        if (unescape && !part.cdata) {
            // NUL-terminated one past the end, as the entity scan may read there.
            copied.reserve(copied.size() + 1);
            if (!unescapeEntities(copied))
                return std::nullopt;
        }
        joined += copied;
    }
    return joined;
}

void XmlReader::attach(PlistValue&& value, bool openContainer) {
    const std::size_t level = parents_.size();  // the new node's level below the root
    if (level == 1) {
        // An element of the root array.
        if (!openContainer) {
            PlistElement element;
            element.kind = value.kind;
            sink_(std::move(element));
            return;
        }
        element_ = PlistElement{};
        element_.kind = value.kind;
        elementKeys_.clear();
        return;
    }
    if (level == 2 && parents_.back().kind == Kind::Dictionary) {
        // A value of the element's dictionary: a repeated key replaces the value in its place.
        std::string key = keyText(*keyName_);
        const auto found = elementKeys_.find(key);
        if (found != elementKeys_.end()) {
            element_.entries[found->second].second = std::move(value);
        } else {
            elementKeys_.emplace(key, element_.entries.size());
            element_.entries.emplace_back(std::move(key), std::move(value));
        }
    }
}

bool XmlReader::read() {
    bool hasContent = false;
    while (pos_ < end_) {
        skipWhiteSpace();
        if (pos_ >= end_)
            break;
        if (at(pos_) != '<')
            return false;
        ++pos_;
        if (pos_ >= end_)
            return false;
        if (at(pos_) == '?') {
            findString("?>", true);
            if (pos_ > end_ - 2 || !matchesAt(pos_, "?>"))
                return false;
            pos_ += 2;
            continue;
        }
        if (at(pos_) == '!') {
            if (end_ - pos_ > 3 && matchesAt(pos_, "!--")) {
                pos_ += 3;
                findString("-->", false);
                if (pos_ > end_ - 3 || !matchesAt(pos_, "-->"))
                    return false;
                pos_ += 3;
            } else if (end_ - pos_ > 8 && matchesAt(pos_, "!DOCTYPE")) {
                bool embedded = false;
                pos_ += 8;
                while (pos_ < end_) {
                    findNext(" \t\r\n[>", true);
                    if (pos_ >= end_)
                        return false;
                    if (at(pos_) == '[') {
                        embedded = true;
                        break;
                    }
                    if (at(pos_) == '>') {
                        ++pos_;
                        break;
                    }
                    skipWhiteSpace();
                }
                if (embedded) {
                    findString("]>", true);
                    if (pos_ > end_ - 2 || !matchesAt(pos_, "]>"))
                        return false;
                    pos_ += 2;
                }
            } else {
                return false;
            }
            continue;
        }

        const std::int64_t p = pos_;
        findNext(" \r\n\t<>", false);
        if (pos_ >= end_)
            return false;
        // The length of the name's bytes, which a closing tag must repeat, and the name as
        // libplist compares it (a C string: up to a NUL byte).
        const std::int64_t tagLength = pos_ - p;
        std::int64_t nameLength = tagLength;
        if (at(pos_) != '>')
            findNext("<>", true);
        if (pos_ >= end_ || at(pos_) != '>')
            return false;
        bool empty = false;
        if (at(pos_ - 1) == '/') {
            const std::int64_t cut = pos_ - p - 1;
            if (cut < nameLength)
                nameLength = cut;
            empty = true;
        }
        // Compared as a view: a size that differs then settles each comparison at once.
        const std::string tagText = tagName(p, nameLength);
        const std::string_view tag = tagText;
        ++pos_;

        if (tag == "plist") {
            hasContent = false;
            if (tagPath_.empty() && haveRoot_)
                break;  // a second top-level <plist> ends the reading
            if (empty)
                return false;
            tagPath_.push_back("plist");
            continue;
        }
        if (tag == "/plist") {
            if (!hasContent || tagPath_.empty() || tagPath_.back() != "plist")
                return false;
            tagPath_.pop_back();
            continue;
        }
        hasContent = true;

        PlistValue value;
        bool closing = false;
        if (tag == "dict") {
            value.kind = Kind::Dictionary;
        } else if (tag == "array") {
            value.kind = Kind::Array;
        } else if (tag == "integer") {
            value.kind = Kind::Integer;
            std::vector<Part> parts;
            if (!empty) {
                if (!textParts(tag, tagLength, true, &parts))
                    return false;
            }
            if (!parts.empty()) {
                const std::string text = *content(parts, false);
                const char* digits = text.c_str();
                bool negative = false;
                if (digits[0] == '-' || digits[0] == '+') {
                    negative = digits[0] == '-';
                    ++digits;
                }
                std::uint64_t number = std::strtoull(digits, nullptr, 0);
                if (negative)
                    number = 0 - number;
                value.integer = number;
            }
        } else if (tag == "real") {
            value.kind = Kind::Real;
            std::vector<Part> parts;
            if (!empty) {
                if (!textParts(tag, tagLength, true, &parts))
                    return false;
            }
            if (!parts.empty()) {
                const std::string text = *content(parts, false);
                value.real = strtod_l(text.c_str(), nullptr, cLocale());
            }
        } else if (tag == "true" || tag == "false") {
            value.kind = Kind::Boolean;
            value.boolean = tag == "true";
            if (!empty && !textParts(tag, tagLength, true, nullptr))
                return false;
        } else if (tag == "string" || tag == "key") {
            std::string text;
            if (!empty) {
                std::vector<Part> parts;
                if (!textParts(tag, tagLength, false, &parts))
                    return false;
                std::optional<std::string> joined = content(parts, true);
                if (!joined)
                    return false;
                text = std::move(*joined);
            }
            // A key names the next value of a dictionary; anywhere else, when a key is
            // pending already, or when it is an empty tag (<key/>), it is a string.
            if (tag == "key" && !empty && !keyName_ && !parents_.empty() &&
                parents_.back().kind == Kind::Dictionary) {
                keyName_ = std::move(text);
                continue;
            }
            value.kind = Kind::String;
            value.text = std::move(text);
        } else if (tag == "data" || tag == "date") {
            value.kind = Kind::Other;
            if (!empty && !textParts(tag, tagLength, true, nullptr))
                return false;
        } else if (tag.starts_with("/")) {
            closing = true;
        } else {
            return false;
        }

        if (!closing) {
            const bool container = value.kind == Kind::Dictionary || value.kind == Kind::Array;
            if (!haveRoot_) {
                haveRoot_ = true;
                // The root: a call file's is an array; anything else gives no calls, so the
                // reading can stop here.
                if (value.kind != Kind::Array)
                    return false;
                parents_.push_back(Level{Kind::Array});
                if (!empty)
                    tagPath_.push_back("array");
            } else {
                if (parents_.back().kind == Kind::Dictionary && !keyName_)
                    return false;  // a value without its key
                const Kind kind = value.kind;
                attach(std::move(value), container && !empty);
                if (container && !empty) {
                    tagPath_.push_back(kind == Kind::Dictionary ? "dict" : "array");
                    parents_.push_back(Level{kind});
                }
            }
        } else {
            if (tagPath_.empty() || tagPath_.back() != tag.substr(1))
                return false;
            tagPath_.pop_back();
            if (parents_.size() == 2) {
                // The element of the root array is complete.
                sink_(std::move(element_));
                element_ = PlistElement{};
                elementKeys_.clear();
            }
            parents_.pop_back();
            if (parents_.empty())
                return true;  // the root closed: libplist reads no further
        }
        keyName_.reset();
    }
    if (!tagPath_.empty())
        return false;
    return haveRoot_;
}

// ---- Binary -------------------------------------------------------------------------------
//
// libplist's binary reader: an object is read at every reference to it, each reference and
// offset is checked where libplist checks it, and only the types libplist knows are accepted.
// The caller's shape check has bounded the depth (which also rules out cycles) and the number
// of nodes, so the recursion and the work stay small.

class BinaryReader {
  public:
    BinaryReader(ByteSource& bytes, const std::function<void(PlistElement&&)>& sink)
        : bytes_(bytes), sink_(sink) {}

    bool read();

  private:
    static constexpr unsigned char kMask = 0xF0;

    // libplist's UINT_TO_HOST: big endian; of more than eight bytes the last eight count.
    std::uint64_t bigEndian(std::uint64_t at, std::size_t width) const {
        if (width > 8) {
            at += width - 8;
            width = 8;
        }
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) value = (value << 8) | bytes_.byte(at + i);
        return value;
    }

    // The object at `index`; `entries`, when given, receives a dictionary's entries (the
    // values of nested containers by their kind). Absent when libplist would fail.
    std::optional<PlistValue> node(std::uint64_t index,
                                   std::vector<std::pair<std::string, PlistValue>>* entries);
    std::optional<PlistValue> object(std::uint64_t at,
                                     std::vector<std::pair<std::string, PlistValue>>* entries);
    std::optional<std::string> utf16(std::uint64_t at, std::uint64_t units) const;

    // The key object `index` as a dictionary holds it; nullptr when it is no string. Writers
    // share each key among all calls: its text is read once, not once per call.
    const std::string* keyOf(std::uint64_t index) {
        KeyText& known = keys_[index % keys_.size()];
        if (known.index != index) {
            std::optional<PlistValue> key = node(index, nullptr);
            if (!key || key->kind != Kind::String)
                return nullptr;
            known.index = index;
            known.text = keyText(key->text);
        }
        return &known.text;
    }

    struct KeyText {
        std::uint64_t index = ~std::uint64_t{0};
        std::string text;
    };
    std::vector<KeyText> keys_ = std::vector<KeyText>(256);

    ByteSource& bytes_;
    const std::function<void(PlistElement&&)>& sink_;
    std::size_t offsetSize_ = 0;
    std::size_t refSize_ = 0;
    std::uint64_t objects_ = 0;
    std::uint64_t table_ = 0;
};

std::optional<std::string> BinaryReader::utf16(std::uint64_t at, std::uint64_t units) const {
    if (units == 0)
        return std::nullopt;  // libplist's converter refuses an empty string
    std::string out;
    out.reserve(static_cast<std::size_t>(units) * 3);
    bool lead = false;
    std::uint32_t w = 0;
    for (std::uint64_t i = 0; i < units; ++i) {
        const auto wc = static_cast<std::uint32_t>(bigEndian(at + 2 * i, 2));
        if (wc >= 0xD800 && wc <= 0xDBFF) {
            if (!lead) {
                lead = true;
                w = 0x010000 + ((wc & 0x3FF) << 10);
            } else {
                lead = false;  // two leads: both are dropped
            }
        } else if (wc >= 0xDC00 && wc <= 0xDFFF) {
            if (lead) {
                lead = false;
                w = w | (wc & 0x3FF);
                out.push_back(static_cast<char>(0xF0 + ((w >> 18) & 0x7)));
                out.push_back(static_cast<char>(0x80 + ((w >> 12) & 0x3F)));
                out.push_back(static_cast<char>(0x80 + ((w >> 6) & 0x3F)));
                out.push_back(static_cast<char>(0x80 + (w & 0x3F)));
            }
        } else if (wc >= 0x800) {
            out.push_back(static_cast<char>(0xE0 + ((wc >> 12) & 0xF)));
            out.push_back(static_cast<char>(0x80 + ((wc >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 + (wc & 0x3F)));
        } else if (wc >= 0x80) {
            out.push_back(static_cast<char>(0xC0 + ((wc >> 6) & 0x1F)));
            out.push_back(static_cast<char>(0x80 + (wc & 0x3F)));
        } else {
            out.push_back(static_cast<char>(wc & 0x7F));
        }
    }
    return out;
}

std::optional<PlistValue> BinaryReader::node(
    std::uint64_t index, std::vector<std::pair<std::string, PlistValue>>* entries) {
    if (index >= objects_)
        return std::nullopt;
    const std::uint64_t offset = bigEndian(table_ + index * offsetSize_, offsetSize_);
    if (offset < 8 || offset >= table_)
        return std::nullopt;
    return object(offset, entries);
}

std::optional<PlistValue> BinaryReader::object(
    std::uint64_t at, std::vector<std::pair<std::string, PlistValue>>* entries) {
    const unsigned char marker = bytes_.byte(at++);
    const unsigned type = marker & kMask;
    std::uint64_t size = marker & 0x0FU;
    if (size == 0x0F && (type == 0x40 || type == 0x50 || type == 0x60 || type == 0xA0 ||
                         type == 0xC0 || type == 0xD0)) {
        const unsigned char sizeMarker = bytes_.byte(at);
        if ((sizeMarker & kMask) != 0x10)
            return std::nullopt;
        ++at;
        const std::size_t width = std::size_t{1} << (sizeMarker & 0x0FU);
        if (width > table_ || at > table_ - width)
            return std::nullopt;
        size = bigEndian(at, width);
        at += width;
    }
    // What is left before the offset table, where every object must end.
    const std::uint64_t room = at <= table_ ? table_ - at : 0;
    const bool inside = at <= table_;
    PlistValue value;
    switch (type) {
        case 0x00:
            if (size == 0x8 || size == 0x9) {
                value.kind = Kind::Boolean;
                value.boolean = size == 0x9;
                return value;
            }
            return std::nullopt;  // libplist 2.2 reads no null (nor a fill byte)
        case 0x10: {
            const std::uint64_t width = std::uint64_t{1} << size;
            if (!inside || width > room)
                return std::nullopt;
            if (width != 1 && width != 2 && width != 4 && width != 8 && width != 16)
                return std::nullopt;
            value.kind = Kind::Integer;
            value.integer = bigEndian(at, static_cast<std::size_t>(width));
            return value;
        }
        case 0x20: {
            const std::uint64_t width = std::uint64_t{1} << size;
            if (!inside || width > room)
                return std::nullopt;
            value.kind = Kind::Real;
            if (width == 4) {
                const auto bits = static_cast<std::uint32_t>(bigEndian(at, 4));
                float number = 0;
                std::memcpy(&number, &bits, sizeof number);
                value.real = number;
            } else if (width == 8) {
                const std::uint64_t bits = bigEndian(at, 8);
                std::memcpy(&value.real, &bits, sizeof value.real);
            } else {
                return std::nullopt;
            }
            return value;
        }
        case 0x30:
            if (size != 3 || !inside || room < 8)
                return std::nullopt;
            return value;  // a date
        case 0x40:
            if (!inside || size > room)
                return std::nullopt;
            return value;  // data
        case 0x50: {
            if (!inside || size > room)
                return std::nullopt;
            value.kind = Kind::String;
            // libplist keeps the string up to its first NUL byte.
            const std::string_view together =
                size > 0 ? bytes_.span(at, static_cast<std::size_t>(size)) : std::string_view();
            if (together.size() == size) {
                value.text = keyText(together);
            } else {
                std::string text;
                bytes_.append(at, static_cast<std::size_t>(size), text);
                value.text = keyText(text);
            }
            return value;
        }
        case 0x60: {
            if (size * 2 < size || !inside || size * 2 > room)
                return std::nullopt;
            std::optional<std::string> text = utf16(at, size);
            if (!text)
                return std::nullopt;
            value.kind = Kind::String;
            value.text = std::move(*text);
            return value;
        }
        case 0x80:
            if (!inside || size + 1 > room ||
                bigEndian(at, static_cast<std::size_t>(size + 1)) > 0xFFFFFFFFULL)
                return std::nullopt;
            return value;  // a UID
        case 0xA0:
        case 0xC0: {
            if (!inside || size > room)
                return std::nullopt;
            for (std::uint64_t j = 0; j < size; ++j) {
                const std::uint64_t ref = at + j * refSize_;
                if (ref + refSize_ > table_)
                    return std::nullopt;
                const std::uint64_t index = bigEndian(ref, refSize_);
                if (index >= objects_ || !node(index, nullptr))
                    return std::nullopt;
            }
            value.kind = Kind::Array;
            return value;
        }
        case 0xD0: {
            if (!inside || size > room)
                return std::nullopt;
            for (std::uint64_t j = 0; j < size; ++j) {
                const std::uint64_t keyRef = at + j * refSize_;
                const std::uint64_t valueRef = at + (j + size) * refSize_;
                if (keyRef + refSize_ > table_ || valueRef + refSize_ > table_)
                    return std::nullopt;
                const std::uint64_t keyIndex = bigEndian(keyRef, refSize_);
                const std::uint64_t valueIndex = bigEndian(valueRef, refSize_);
                if (keyIndex >= objects_ || valueIndex >= objects_)
                    return std::nullopt;
                const std::string* key = keyOf(keyIndex);
                if (key == nullptr)
                    return std::nullopt;
                // A copy: the value may be a dictionary whose keys take the key's place.
                std::string name = *key;
                std::optional<PlistValue> entry = node(valueIndex, nullptr);
                if (!entry)
                    return std::nullopt;
                if (entries != nullptr)
                    entries->emplace_back(std::move(name), std::move(*entry));
            }
            value.kind = Kind::Dictionary;
            return value;
        }
        default:
            return std::nullopt;
    }
}

bool BinaryReader::read() {
    constexpr std::size_t kHeader = 8;
    constexpr std::size_t kTrailer = 32;
    if (bytes_.size() < kHeader + kTrailer)
        return false;
    const std::uint64_t trailer = bytes_.size() - kTrailer;
    offsetSize_ = bytes_.byte(trailer + 6);
    refSize_ = bytes_.byte(trailer + 7);
    objects_ = bigEndian(trailer + 8, 8);
    const std::uint64_t root = bigEndian(trailer + 16, 8);
    const std::uint64_t table = bigEndian(trailer + 24, 8);
    if (table > trailer || objects_ == 0 || offsetSize_ == 0 || refSize_ == 0 || root >= objects_ ||
        table < kHeader || table >= trailer) {
        return false;
    }
    table_ = table;
    if (objects_ > (trailer - table_) / offsetSize_)
        return false;

    const std::uint64_t rootOffset = bigEndian(table_ + root * offsetSize_, offsetSize_);
    if (rootOffset < kHeader || rootOffset >= table_)
        return false;
    std::uint64_t at = rootOffset;
    const unsigned char marker = bytes_.byte(at);
    const unsigned type = marker & kMask;
    if (type != 0xA0 && type != 0xC0)
        return false;  // a root that is no array gives no calls
    // The root's size, as object() reads it.
    ++at;
    std::uint64_t size = marker & 0x0FU;
    if (size == 0x0F) {
        const unsigned char sizeMarker = bytes_.byte(at);
        if ((sizeMarker & kMask) != 0x10)
            return false;
        ++at;
        const std::size_t width = std::size_t{1} << (sizeMarker & 0x0FU);
        if (width > table_ || at > table_ - width)
            return false;
        size = bigEndian(at, width);
        at += width;
    }
    if (at > table_ || size > table_ - at)
        return false;
    for (std::uint64_t j = 0; j < size; ++j) {
        const std::uint64_t ref = at + j * refSize_;
        if (ref + refSize_ > table_)
            return false;
        const std::uint64_t index = bigEndian(ref, refSize_);
        PlistElement element;
        std::optional<PlistValue> value = node(index, &element.entries);
        if (!value)
            return false;
        element.kind = value->kind;
        sink_(std::move(element));
    }
    return true;
}

}  // namespace

bool readPropertyListArray(ByteSource& bytes, const std::function<void(PlistElement&&)>& element) {
    // libplist takes bytes with this start for a binary property list, all others for XML.
    if (bytes.matches(0, "bplist00"))
        return BinaryReader(bytes, element).read();
    if (bytes.size() == 0)
        return false;
    return XmlReader(bytes, element).read();
}

bool readPropertyListArray(std::string_view bytes,
                           const std::function<void(PlistElement&&)>& element) {
    MemoryByteSource source(bytes);
    return readPropertyListArray(source, element);
}

}  // namespace noctivox
