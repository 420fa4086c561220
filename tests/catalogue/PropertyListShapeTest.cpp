/*
 * Builds property lists by hand, as XML text and as raw "bplist00" bytes, and checks which verdict
 * checkPropertyListShape gives on their nesting depth, node count and form. The binary builders
 * stack up: arrayObject encodes one object, binary adds header, offset table and trailer, and
 * binaryNestedArrays chains arrays through them. Hand-made input passes through shapeOf, which
 * fixes the depth limit at 16. The last test feeds in libplist's own output instead, so that the
 * hand-made encodings are not the only ones tried.
 */
#include "catalogue/PropertyListShape.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdint>
#include <string>
#include <vector>

namespace noctivox {
namespace {

std::string repeated(std::string_view part, std::size_t times) {
    std::string text;
    text.reserve(part.size() * times);
    for (std::size_t i = 0; i < times; ++i) text += part;
    return text;
}

// The body goes in unescaped and unchecked, so unbalanced or misplaced tags reach the checker
// exactly as a case wrote them.
std::string xml(std::string_view body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" +
           std::string(body) + "</plist>\n";
}

// The innermost array has separate opening and closing tags, so it counts as a level: depth 17 is
// one too many for a limit of 16.
std::string nestedArrays(std::size_t depth) {
    return repeated("<array>", depth) + repeated("</array>", depth);
}

void appendBigEndian(std::string& bytes, std::uint64_t value, int width) {
    // The most significant byte comes first. Width 4 starts at shift 24, so 1000 becomes 00 00 03
    // E8; bits above the width are dropped.
    for (int shift = 8 * (width - 1); shift >= 0; shift -= 8)
        bytes.push_back(static_cast<char>((value >> shift) & 0xFF));
}

/// A binary property list of `objects` (each given by its encoded bytes; references are four
/// bytes wide) with object `root` at the top.
std::string binary(const std::vector<std::string>& objects, std::uint64_t root = 0) {
    std::string bytes = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const std::string& object : objects) {
        // The offset is taken before the object is appended, so the first is 8, the length of the
        // header.
        offsets.push_back(bytes.size());
        bytes += object;
    }
    const std::uint64_t table = bytes.size();
    for (const std::uint64_t offset : offsets) appendBigEndian(bytes, offset, 4);
    // The trailer is 32 bytes: six zeros, two size bytes and three 8-byte numbers. It is found
    // from the end of the data, so nothing may be appended after it.
    bytes += std::string(6, '\0');
    bytes.push_back(4);  // offset size
    bytes.push_back(4);  // reference size
    appendBigEndian(bytes, objects.size(), 8);
    appendBigEndian(bytes, root, 8);
    appendBigEndian(bytes, table, 8);
    return bytes;
}

/// An array holding the objects `references` (one to fourteen of them; more take a size object).
std::string arrayObject(const std::vector<std::uint32_t>& references) {
    std::string object;
    // The marker's low four bits hold a count up to 14. The value 15 means that an integer object
    // with the count follows, here 0x12 for a four-byte one: 1000 references begin AF 12 00 00 03
    // E8.
    if (references.size() < 15) {
        object.push_back(static_cast<char>(0xA0 | references.size()));
    } else {
        object.push_back(static_cast<char>(0xAF));
        object.push_back(static_cast<char>(0x12));
        appendBigEndian(object, references.size(), 4);
    }
    for (const std::uint32_t reference : references) appendBigEndian(object, reference, 4);
    return object;
}

/// Arrays nested `depth` deep: object i holds object i + 1, the last is empty.
std::string binaryNestedArrays(std::uint32_t depth) {
    std::vector<std::string> objects;
    // Writing i + 1 < depth instead of i < depth - 1 keeps a depth of 0 from wrapping round; it
    // gives one empty array, as depth 1 does.
    for (std::uint32_t i = 0; i + 1 < depth; ++i) objects.push_back(arrayObject({i + 1}));
    objects.push_back(arrayObject({}));
    return binary(objects);
}

PropertyListShape shapeOf(const std::string& bytes, std::uint64_t maxNodes = 0) {
    PropertyListLimits limits;
    limits.maxDepth = 16;
    // Without a limit of its own, a case may have as many nodes as its input has bytes.
    limits.maxNodes = maxNodes == 0 ? bytes.size() : maxNodes;
    return checkPropertyListShape(bytes, limits);
}

TEST(PropertyListShape, RefusesNestingBeyondTheLimitInBothFormsWithoutRecursing) {
    using enum PropertyListShape;
    struct Case {
        const char* what;
        std::string bytes;
        PropertyListShape expected;
    };
    // The limit is tried from both sides, with 16 and 17 levels. An empty root adds a level to
    // what follows it, so 16 more make 17. The array holding itself has no bottom, and only the
    // depth limit ends the descent.
    const Case cases[] = {
        {"200 000 nested XML arrays", xml(nestedArrays(200'000)), TooDeep},
        {"100 000 nested XML dictionaries",
         xml(repeated("<dict><key>a</key>", 100'000) + repeated("</dict>", 100'000)), TooDeep},
        {"XML at the limit", xml(nestedArrays(16)), WithinLimits},
        {"XML one beyond", xml(nestedArrays(17)), TooDeep},
        {"XML empty containers add no level",
         xml("<array>" + repeated("<array/>", 100) + "<dict/><array />" + "</array>"),
         WithinLimits},
        // libplist hangs what follows an empty root below it.
        {"XML after an empty root", xml("<array/>" + nestedArrays(16)), TooDeep},
        {"XML in comments and CDATA",
         xml("<array><!--" + repeated("<array>", 100) + "--><string><![CDATA[" +
             repeated("<array>", 100) + "]]></string></array>"),
         WithinLimits},
        // libplist stops reading at the root's closing tag.
        {"XML after the root", xml("<array></array>" + repeated("<array>", 100)), WithinLimits},
        {"XML quotes that may hide a '>'",
         xml("<array a=\"><array>\">" + nestedArrays(16) + "</array>"), Malformed},
        {"XML closing tag of another container", xml("<array><dict></array></dict>"), Malformed},
        {"100 000 nested binary arrays", binaryNestedArrays(100'000), TooDeep},
        {"binary at the limit", binaryNestedArrays(16), WithinLimits},
        {"binary one beyond", binaryNestedArrays(17), TooDeep},
        {"binary array holding itself", binary({arrayObject({0})}), TooDeep},
        {"binary reference beyond the objects", binary({arrayObject({1})}), Malformed},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shapeOf(c.bytes), c.expected) << c.what;
    }
}

// Three levels of a thousand references each to the one array below make 10^9 nodes in
// libplist's tree from a file of 12 KB.
TEST(PropertyListShape, CountsSharedObjectsAtEveryReference) {
    // The tree has 1 + 10^3 + 10^6 + 10^9 nodes but only four levels, so the node limit alone can
    // refuse it.
    const std::vector<std::uint32_t> toOne(1000, 1);
    const std::vector<std::uint32_t> toTwo(1000, 2);
    const std::vector<std::uint32_t> toThree(1000, 3);
    const std::string bomb =
        binary({arrayObject(toOne), arrayObject(toTwo), arrayObject(toThree), arrayObject({})});
    EXPECT_EQ(shapeOf(bomb), PropertyListShape::TooManyNodes);

    // Leaves shared by many references count once per reference, which the file's size covers.
    std::string number;
    number.push_back(static_cast<char>(0x10));
    number.push_back(7);
    // The file takes 4056 bytes, which leaves room for the root and its 1000 references.
    const std::string sharedLeaf =
        binary({arrayObject(std::vector<std::uint32_t>(1000, 1)), number});
    EXPECT_EQ(shapeOf(sharedLeaf), PropertyListShape::WithinLimits);
    EXPECT_EQ(shapeOf(sharedLeaf, 1000), PropertyListShape::TooManyNodes);  // 1001 nodes
}

// What libplist writes passes, and is held to the limits like anything else.
TEST(PropertyListShape, AcceptsWhatLibplistWrites) {
    // Setting or appending an item hands it over to its container, so the single plist_free on the
    // root releases the whole tree.
    plist_t root = plist_new_array();
    for (int i = 0; i < 3; ++i) {
        plist_t call = plist_new_dict();
        plist_dict_set_item(call, "Call", plist_new_uint(static_cast<std::uint64_t>(i)));
        plist_dict_set_item(call, "Start", plist_new_real(1.5 * i));
        plist_t extra = plist_new_array();
        plist_array_append_item(extra, plist_new_string("nested"));
        plist_dict_set_item(call, "Extra", extra);
        plist_array_append_item(root, call);
    }
    char* text = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(root, &text, &length);
    // The explicit length matters because the binary form contains zero bytes. The copy is made
    // before the buffer is freed and the pointer reused for the XML form.
    const std::string binaryForm(text, length);
    plist_to_bin_free(text);
    plist_to_xml(root, &text, &length);
    const std::string xmlForm(text, length);
    plist_to_xml_free(text);
    plist_free(root);

    EXPECT_EQ(shapeOf(binaryForm), PropertyListShape::WithinLimits);
    EXPECT_EQ(shapeOf(xmlForm), PropertyListShape::WithinLimits);
    PropertyListLimits tight;
    // The "Extra" array is the third container down: root, dictionary, array. The node limit is
    // kept roomy so that depth decides.
    tight.maxDepth = 2;
    tight.maxNodes = 1000;
    EXPECT_EQ(checkPropertyListShape(binaryForm, tight), PropertyListShape::TooDeep);
    EXPECT_EQ(checkPropertyListShape(xmlForm, tight), PropertyListShape::TooDeep);
}

}  // namespace
}  // namespace noctivox
