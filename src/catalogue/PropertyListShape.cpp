#include "catalogue/PropertyListShape.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/ByteSource.h"

namespace noctivox {

namespace {

constexpr std::uint64_t kNone = ~std::uint64_t{0};

// ---- Scanning a source --------------------------------------------------------------------

// The first `c` at or after `from`; kNone when there is none.
std::uint64_t findByte(ByteSource& text, char c, std::uint64_t from) {
    while (from < text.size()) {
        const std::string_view part = text.span(from, std::size_t{1} << 20);
        const void* hit = std::memchr(part.data(), c, part.size());
        if (hit != nullptr)
            return from + static_cast<std::uint64_t>(static_cast<const char*>(hit) - part.data());
        from += part.size();
    }
    return kNone;
}

// The first occurrence of `what` (not empty) that starts at or after `from`, as
// std::string_view::find finds it; kNone when there is none.
std::uint64_t findText(ByteSource& text, std::string_view what, std::uint64_t from) {
    while (true) {
        const std::uint64_t at = findByte(text, what.front(), from);
        if (at == kNone || what.size() > text.size() - at)
            return kNone;
        if (text.matches(at, what))
            return at;
        from = at + 1;
    }
}

// The first byte at or after `from` that is one of `characters`; kNone when there is none.
std::uint64_t findFirstOf(ByteSource& text, std::string_view characters, std::uint64_t from) {
    while (from < text.size()) {
        const std::string_view part = text.span(from, std::size_t{1} << 20);
        const std::size_t hit = part.find_first_of(characters);
        if (hit != std::string_view::npos)
            return from + hit;
        from += part.size();
    }
    return kNone;
}

// ---- XML ----------------------------------------------------------------------------------
//
// The walk reads the tags the way libplist's XML reader does, so that it sees every array and
// dictionary that reader would open; it follows no other rule of the format. Where the two
// could part ways (a construct whose end depends on whether quotes protect a '>'), the bytes are
// refused rather than guessed at.

// libplist ends a tag's name at these characters, and only at these.
bool endsTagName(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '<' || c == '>';
}

// False when quotes inside [from, to) could hide the terminator found at `to` from a reader that
// honours them (libplist 2.2 honours double quotes in tags, a later one might honour single
// ones too): an odd number of either, or both kinds at once.
bool quotesAgree(ByteSource& text, std::uint64_t from, std::uint64_t to) {
    std::uint64_t doubles = 0;
    std::uint64_t singles = 0;
    while (from < to) {
        const std::string_view part =
            text.span(from, static_cast<std::size_t>(std::min<std::uint64_t>(to - from, 1 << 20)));
        doubles += static_cast<std::uint64_t>(std::count(part.begin(), part.end(), '"'));
        singles += static_cast<std::uint64_t>(std::count(part.begin(), part.end(), '\''));
        from += part.size();
    }
    return doubles % 2 == 0 && singles % 2 == 0 && (doubles == 0 || singles == 0);
}

// A tag's name for comparing with the names the walk knows, all of them short: a longer name
// is cut after a length none of them has, so that it still equals none.
std::string tagName(ByteSource& text, std::uint64_t at, std::uint64_t length) {
    constexpr std::uint64_t kLongerThanAnyName = 16;
    std::string name;
    text.append(at, static_cast<std::size_t>(std::min(length, kLongerThanAnyName)), name);
    return name;
}

PropertyListShape xmlShape(ByteSource& text, std::size_t maxDepth) {
    const std::uint64_t size = text.size();
    // The open arrays and dictionaries, innermost last.
    std::vector<bool> openIsDictionary;
    // libplist makes an empty root (<array/>) the parent of whatever follows it, one level
    // below no tag of its own.
    std::size_t rootLevels = 0;
    bool seenNode = false;
    std::uint64_t pos = 0;
    while (true) {
        const std::uint64_t open = findByte(text, '<', pos);
        if (open == kNone || open + 1 >= size)
            return PropertyListShape::WithinLimits;
        const std::uint64_t at = open + 1;
        // Comments, CDATA sections, declarations and instructions all start with one of these.
        const unsigned char first = text.byte(at);
        if (first == '!' || first == '?') {
            if (text.matches(at, "!--")) {
                const std::uint64_t end = findText(text, "-->", at + 3);
                if (end == kNone)
                    return PropertyListShape::WithinLimits;  // libplist stops at the open comment
                pos = end + 3;
                continue;
            }
            if (text.matches(at, "![CDATA[")) {
                const std::uint64_t end = findText(text, "]]>", at + 8);
                if (end == kNone)
                    return PropertyListShape::WithinLimits;
                pos = end + 3;
                continue;
            }
            if (text.matches(at, "?")) {
                const std::uint64_t end = findText(text, "?>", at + 1);
                if (end == kNone)
                    return PropertyListShape::WithinLimits;
                if (!quotesAgree(text, at, end))
                    return PropertyListShape::Malformed;
                pos = end + 2;
                continue;
            }
            if (text.matches(at, "!DOCTYPE")) {
                const std::uint64_t end = findFirstOf(text, "[>", at + 8);
                if (end == kNone)
                    return PropertyListShape::WithinLimits;
                if (!quotesAgree(text, at, end))
                    return PropertyListShape::Malformed;
                pos = end + 1;
                if (text.byte(end) == '[') {
                    const std::uint64_t subsetEnd = findText(text, "]>", end);
                    if (subsetEnd == kNone)
                        return PropertyListShape::WithinLimits;
                    if (!quotesAgree(text, end, subsetEnd))
                        return PropertyListShape::Malformed;
                    pos = subsetEnd + 2;
                }
                continue;
            }
            if (text.matches(at, "!"))
                return PropertyListShape::Malformed;  // no construct a property list holds
        }

        std::uint64_t nameEnd = at;
        while (nameEnd < size && !endsTagName(static_cast<char>(text.byte(nameEnd)))) ++nameEnd;
        const std::uint64_t end = findFirstOf(text, "<>", nameEnd);
        if (end == kNone)
            return PropertyListShape::WithinLimits;  // libplist stops at the unfinished tag
        if (!quotesAgree(text, at, end) || text.byte(end) == '<')
            return PropertyListShape::Malformed;
        pos = end + 1;
        const bool empty = text.byte(end - 1) == '/';
        std::uint64_t nameLength = nameEnd - at;
        // "<array/>": the slash before '>' ends the name, as libplist cuts it.
        if (empty && end - 1 - at < nameLength)
            nameLength = end - 1 - at;
        // Compared as a view: a size that differs then settles each comparison at once.
        const std::string nameText = tagName(text, at, nameLength);
        const std::string_view name = nameText;

        const bool isDictionary = name == "dict";
        if (isDictionary || name == "array") {
            if (!seenNode && empty)
                rootLevels = 1;
            seenNode = true;
            if (!empty) {
                openIsDictionary.push_back(isDictionary);
                if (rootLevels + openIsDictionary.size() > maxDepth)
                    return PropertyListShape::TooDeep;
            }
            continue;
        }
        if (name == "/dict" || name == "/array") {
            if (openIsDictionary.empty() || openIsDictionary.back() != (name == "/dict"))
                return PropertyListShape::Malformed;  // libplist refuses the mismatch as well
            openIsDictionary.pop_back();
            // The root's closing tag ends libplist's reading; what follows is never parsed.
            if (openIsDictionary.empty() && rootLevels == 0)
                return PropertyListShape::WithinLimits;
            continue;
        }
        if (name == "plist" || name == "/plist" || name.starts_with("/"))
            continue;
        // A value: a root value that is no container is all libplist reads.
        if (!seenNode)
            return PropertyListShape::WithinLimits;
    }
}

// ---- Binary -------------------------------------------------------------------------------
//
// Every reference is followed as libplist's reader follows it, which makes a node for each
// (shared objects are copied at every reference), but without recursion and stopping at the
// limits. Sizes in a form libplist reads differently from the format (a count held in more than
// eight bytes) are refused.

class BinaryWalk {
  public:
    explicit BinaryWalk(ByteSource& bytes) : bytes_(bytes) {}

    PropertyListShape run(const PropertyListLimits& limits) {
        constexpr std::size_t kHeader = 8;
        constexpr std::size_t kTrailer = 32;
        if (bytes_.size() < kHeader + kTrailer)
            return PropertyListShape::WithinLimits;  // libplist reads nothing from it
        const std::uint64_t trailer = bytes_.size() - kTrailer;
        offsetSize_ = bytes_.byte(trailer + 6);
        refSize_ = bytes_.byte(trailer + 7);
        const std::uint64_t objects = bigEndian(trailer + 8, 8);
        const std::uint64_t root = bigEndian(trailer + 16, 8);
        const std::uint64_t table = bigEndian(trailer + 24, 8);
        if (offsetSize_ == 0 || offsetSize_ > 8 || refSize_ == 0 || refSize_ > 8 || objects == 0 ||
            root >= objects || table < kHeader || table >= trailer ||
            objects > (trailer - table) / offsetSize_) {
            return PropertyListShape::Malformed;
        }
        objectCount_ = objects;
        table_ = table;

        struct Frame {
            std::uint64_t refs;  // where the next reference of the container is
            std::uint64_t left;  // references still to follow
        };
        std::vector<Frame> path;
        std::uint64_t nodes = 0;
        // The root is followed like any reference.
        std::optional<Object> object = objectAt(root);
        while (true) {
            if (object) {
                if (++nodes > limits.maxNodes)
                    return PropertyListShape::TooManyNodes;
                if (object->references > 0 || object->container) {
                    if (path.size() + 1 > limits.maxDepth)
                        return PropertyListShape::TooDeep;
                    path.push_back(Frame{object->firstReference, object->references});
                }
            } else if (malformed_) {
                return PropertyListShape::Malformed;
            }
            object.reset();
            while (!path.empty() && path.back().left == 0) path.pop_back();
            if (path.empty())
                return PropertyListShape::WithinLimits;
            Frame& frame = path.back();
            const std::uint64_t index = bigEndian(frame.refs, refSize_);
            frame.refs += refSize_;
            --frame.left;
            object = objectAt(index);
            if (!object)
                return PropertyListShape::Malformed;
        }
    }

  private:
    struct Object {
        bool container = false;
        std::uint64_t firstReference = 0;
        std::uint64_t references = 0;
    };

    std::uint64_t bigEndian(std::uint64_t at, std::size_t width) const {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) value = (value << 8) | bytes_.byte(at + i);
        return value;
    }

    // The object of number `index`; absent (and `malformed_` set) when it or its references
    // lie outside the objects.
    std::optional<Object> objectAt(std::uint64_t index) {
        auto fail = [this]() -> std::optional<Object> {
            malformed_ = true;
            return std::nullopt;
        };
        if (index >= objectCount_)
            return fail();
        if (leaves_[index % kKnownLeaves] == index)
            return Object{};
        const std::uint64_t offset = bigEndian(table_ + index * offsetSize_, offsetSize_);
        if (offset < 8 || offset >= table_)
            return fail();
        std::uint64_t at = offset;
        const unsigned char marker = bytes_.byte(at++);
        const unsigned type = marker & 0xF0U;
        // Arrays, sets and dictionaries: every other object is a leaf of one node.
        if (type != 0xA0U && type != 0xC0U && type != 0xD0U) {
            leaves_[index % kKnownLeaves] = index;
            return Object{};
        }
        std::uint64_t count = marker & 0x0FU;
        if (count == 0x0F) {
            if (at >= table_)
                return fail();
            const unsigned char sizeMarker = bytes_.byte(at++);
            if ((sizeMarker & 0xF0U) != 0x10U || (sizeMarker & 0x0FU) > 3)
                return fail();
            const std::size_t width = std::size_t{1} << (sizeMarker & 0x0FU);
            if (width > table_ - at)
                return fail();
            count = bigEndian(at, width);
            at += width;
        }
        const std::uint64_t references = type == 0xD0U ? 2 * count : count;
        if (count > table_ || references > (table_ - at) / refSize_)
            return fail();
        return Object{true, at, references};
    }

    // Leaves met before, by their number: the keys every call shares are looked up once.
    static constexpr std::size_t kKnownLeaves = 256;
    std::vector<std::uint64_t> leaves_ = std::vector<std::uint64_t>(kKnownLeaves, kNone);

    ByteSource& bytes_;
    std::size_t offsetSize_ = 0;
    std::size_t refSize_ = 0;
    std::uint64_t objectCount_ = 0;
    std::uint64_t table_ = 0;
    bool malformed_ = false;
};

}  // namespace

PropertyListShape checkPropertyListShape(ByteSource& bytes, const PropertyListLimits& limits) {
    // libplist takes bytes with this start for a binary property list, all others for XML.
    if (bytes.matches(0, "bplist00"))
        return BinaryWalk(bytes).run(limits);
    return xmlShape(bytes, limits.maxDepth);
}

PropertyListShape checkPropertyListShape(std::string_view bytes, const PropertyListLimits& limits) {
    MemoryByteSource source(bytes);
    return checkPropertyListShape(source, limits);
}

}  // namespace noctivox
