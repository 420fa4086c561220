#include "catalogue/PropertyListShape.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace noctivox {

namespace {

constexpr std::size_t kNone = std::string_view::npos;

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
bool quotesAgree(std::string_view text, std::size_t from, std::size_t to) {
    const std::string_view part = text.substr(from, to - from);
    const auto doubles = std::count(part.begin(), part.end(), '"');
    const auto singles = std::count(part.begin(), part.end(), '\'');
    return doubles % 2 == 0 && singles % 2 == 0 && (doubles == 0 || singles == 0);
}

PropertyListShape xmlShape(std::string_view text, std::size_t maxDepth) {
    // The open arrays and dictionaries, innermost last.
    std::vector<bool> openIsDictionary;
    // libplist makes an empty root (<array/>) the parent of whatever follows it, one level
    // below no tag of its own.
    std::size_t rootLevels = 0;
    bool seenNode = false;
    std::size_t pos = 0;
    while (true) {
        const std::size_t open = text.find('<', pos);
        if (open == kNone || open + 1 >= text.size())
            return PropertyListShape::WithinLimits;
        const std::size_t at = open + 1;
        const std::string_view rest = text.substr(at);
        if (rest.starts_with("!--")) {
            const std::size_t end = text.find("-->", at + 3);
            if (end == kNone)
                return PropertyListShape::WithinLimits;  // libplist stops at the open comment
            pos = end + 3;
            continue;
        }
        if (rest.starts_with("![CDATA[")) {
            const std::size_t end = text.find("]]>", at + 8);
            if (end == kNone)
                return PropertyListShape::WithinLimits;
            pos = end + 3;
            continue;
        }
        if (rest.starts_with("?")) {
            const std::size_t end = text.find("?>", at + 1);
            if (end == kNone)
                return PropertyListShape::WithinLimits;
            if (!quotesAgree(text, at, end))
                return PropertyListShape::Malformed;
            pos = end + 2;
            continue;
        }
        if (rest.starts_with("!DOCTYPE")) {
            const std::size_t end = text.find_first_of("[>", at + 8);
            if (end == kNone)
                return PropertyListShape::WithinLimits;
            if (!quotesAgree(text, at, end))
                return PropertyListShape::Malformed;
            pos = end + 1;
            if (text[end] == '[') {
                const std::size_t subsetEnd = text.find("]>", end);
                if (subsetEnd == kNone)
                    return PropertyListShape::WithinLimits;
                if (!quotesAgree(text, end, subsetEnd))
                    return PropertyListShape::Malformed;
                pos = subsetEnd + 2;
            }
            continue;
        }
        if (rest.starts_with("!"))
            return PropertyListShape::Malformed;  // no construct a property list holds

        std::size_t nameEnd = at;
        while (nameEnd < text.size() && !endsTagName(text[nameEnd])) ++nameEnd;
        const std::size_t end = text.find_first_of("<>", nameEnd);
        if (end == kNone)
            return PropertyListShape::WithinLimits;  // libplist stops at the unfinished tag
        if (!quotesAgree(text, at, end) || text[end] == '<')
            return PropertyListShape::Malformed;
        pos = end + 1;
        const bool empty = text[end - 1] == '/';
        std::string_view name = text.substr(at, nameEnd - at);
        // "<array/>": the slash before '>' ends the name, as libplist cuts it.
        if (empty && end - 1 - at < name.size())
            name = name.substr(0, end - 1 - at);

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
    explicit BinaryWalk(std::string_view bytes) : bytes_(bytes) {}

    PropertyListShape run(const PropertyListLimits& limits) {
        constexpr std::size_t kHeader = 8;
        constexpr std::size_t kTrailer = 32;
        if (bytes_.size() < kHeader + kTrailer)
            return PropertyListShape::WithinLimits;  // libplist reads nothing from it
        const std::size_t trailer = bytes_.size() - kTrailer;
        offsetSize_ = static_cast<unsigned char>(bytes_[trailer + 6]);
        refSize_ = static_cast<unsigned char>(bytes_[trailer + 7]);
        const std::uint64_t objects = bigEndian(trailer + 8, 8);
        const std::uint64_t root = bigEndian(trailer + 16, 8);
        const std::uint64_t table = bigEndian(trailer + 24, 8);
        if (offsetSize_ == 0 || offsetSize_ > 8 || refSize_ == 0 || refSize_ > 8 || objects == 0 ||
            root >= objects || table < kHeader || table >= trailer ||
            objects > (trailer - table) / offsetSize_) {
            return PropertyListShape::Malformed;
        }
        objectCount_ = objects;
        table_ = static_cast<std::size_t>(table);

        struct Frame {
            std::size_t refs;    // where the next reference of the container is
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
        std::size_t firstReference = 0;
        std::uint64_t references = 0;
    };

    std::uint64_t bigEndian(std::size_t at, std::size_t width) const {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i)
            value = (value << 8) | static_cast<unsigned char>(bytes_[at + i]);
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
        const std::uint64_t offset =
            bigEndian(table_ + static_cast<std::size_t>(index) * offsetSize_, offsetSize_);
        if (offset < 8 || offset >= table_)
            return fail();
        std::size_t at = static_cast<std::size_t>(offset);
        const auto marker = static_cast<unsigned char>(bytes_[at++]);
        const unsigned type = marker & 0xF0U;
        // Arrays, sets and dictionaries: every other object is a leaf of one node.
        if (type != 0xA0U && type != 0xC0U && type != 0xD0U)
            return Object{};
        std::uint64_t count = marker & 0x0FU;
        if (count == 0x0F) {
            if (at >= table_)
                return fail();
            const auto sizeMarker = static_cast<unsigned char>(bytes_[at++]);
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

    std::string_view bytes_;
    std::size_t offsetSize_ = 0;
    std::size_t refSize_ = 0;
    std::uint64_t objectCount_ = 0;
    std::size_t table_ = 0;
    bool malformed_ = false;
};

}  // namespace

PropertyListShape checkPropertyListShape(std::string_view bytes, const PropertyListLimits& limits) {
    // libplist takes bytes with this start for a binary property list, all others for XML.
    if (bytes.starts_with("bplist00"))
        return BinaryWalk(bytes).run(limits);
    return xmlShape(bytes, limits.maxDepth);
}

}  // namespace noctivox
