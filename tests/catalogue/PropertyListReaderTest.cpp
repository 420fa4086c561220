// The call file reader reads property lists itself, element by element, where it used to build
// libplist's tree of the whole file. It must read exactly what libplist reads, lax corners
// included: libplist stays the oracle here, on many generated and damaged files of both forms.

#include "catalogue/PropertyListReader.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "catalogue/ByteSource.h"
#include "catalogue/PropertyListShape.h"

namespace noctivox {
namespace {

using Kind = PlistValue::Kind;

// Gives a value one text form. Values from both readers pass through here, so comparing two values
// is comparing two strings, and a failed check shows both readably.
std::string describe(const PlistValue& value) {
    switch (value.kind) {
        case Kind::Integer:
            return "integer " + std::to_string(value.integer);
        case Kind::Real: {
            // The bit pattern is printed instead of the number: a NaN then equals the same NaN, 0
            // differs from -0, and no rounding in the output hides a difference.
            std::uint64_t bits = 0;
            std::memcpy(&bits, &value.real, sizeof bits);
            return "real " + std::to_string(bits);
        }
        case Kind::Boolean:
            return value.boolean ? "boolean true" : "boolean false";
        case Kind::String:
            return "string " + ::testing::PrintToString(value.text);
        // Containers are described by their kind alone; what lies inside a nested one is not
        // compared.
        case Kind::Dictionary:
            return "dict";
        case Kind::Array:
            return "array";
        case Kind::Other:
            return "other";
    }
    return "?";
}

// Copies a libplist node into a PlistValue and describes that, so both sides share one formatting
// and cannot differ by it.
std::string describe(plist_t node) {
    PlistValue value;
    switch (plist_get_node_type(node)) {
        case PLIST_UINT:
            value.kind = Kind::Integer;
            plist_get_uint_val(node, &value.integer);
            break;
        case PLIST_REAL:
            value.kind = Kind::Real;
            plist_get_real_val(node, &value.real);
            break;
        case PLIST_BOOLEAN: {
            value.kind = Kind::Boolean;
            std::uint8_t flag = 0;
            plist_get_bool_val(node, &flag);
            value.boolean = flag != 0;
            break;
        }
        case PLIST_STRING: {
            value.kind = Kind::String;
            std::uint64_t length = 0;
            // The text belongs to the node and is copied with its length, so a NUL inside it does
            // not cut it short.
            const char* text = plist_get_string_ptr(node, &length);
            value.text.assign(text, static_cast<std::size_t>(length));
            break;
        }
        case PLIST_DICT:
            value.kind = Kind::Dictionary;
            break;
        case PLIST_ARRAY:
            value.kind = Kind::Array;
            break;
        // Dates, data and other node types keep the kind a new PlistValue starts with.
        default:
            break;
    }
    return describe(value);
}

/// The keys a call is read by, and the others the generator uses.
const std::vector<std::string>& probeKeys() {
    // Holds the names as they read after decoding: the generator's "a&amp;b" is looked up as
    // "a&b", "&#65;" as "A" and "&#xE9;" as its two UTF-8 bytes.
    static const std::vector<std::string> keys = {
        "Call",  "Start", "SFreq", "Size", "DiscrSpecies", "Time1", "Freq1", "Time2",
        "Freq2", "a",     "b",     "",     "a&b",          "<",     "A",     "\xC3\xA9"};
    return keys;
}

// Bytes served a few at a time from a handful of blocks, as a file's window serves them: every
// boundary and every eviction the readers can meet in a large file, met in a small one.
class NarrowWindow final : public BlockByteSource {
  public:
    // Keeps a view and not a copy, so the bytes must outlive the window. The base class learns the
    // total size here.
    NarrowWindow(std::string_view bytes, Window window)
        : BlockByteSource(bytes.size(), window), bytes_(bytes) {}

  private:
    // Copies without a range check of its own: the base class must ask only for blocks inside the
    // size it was given.
    void readBlock(std::uint64_t at, std::size_t length, char* out) override {
        std::memcpy(out, bytes_.data() + at, length);
    }
    std::string_view bytes_;
};

// Everything the reader hands on, spelled out.
std::vector<std::string> spelledOut(const std::vector<PlistElement>& elements) {
    // Gives one line for an element's kind and an indented one for each entry, in the order the
    // reader handed them on, so a changed order counts as a difference.
    std::vector<std::string> lines;
    for (const PlistElement& element : elements) {
        PlistValue kind;
        kind.kind = element.kind;
        lines.push_back(describe(kind));
        for (const auto& [key, value] : element.entries)
            lines.push_back("  " + ::testing::PrintToString(key) + " " + describe(value));
    }
    return lines;
}

// The shape check and the reader find the same through windows of a few bytes as in the whole.
void expectSameThroughWindows(const std::string& bytes, const std::string& what) {
    // Generated files nest only a few levels, so a depth of 16 lets them through, and the node
    // limit grows with the file at one node per byte.
    PropertyListLimits limits;
    limits.maxDepth = 16;
    limits.maxNodes = bytes.size();
    const PropertyListShape shape = checkPropertyListShape(bytes, limits);
    std::vector<PlistElement> whole;
    // The reader runs only on a file whose shape was accepted. Otherwise read is false and the
    // list stays empty.
    const bool read = shape == PropertyListShape::WithinLimits &&
                      readPropertyListArray(bytes, [&](PlistElement&& e) { whole.push_back(e); });
    // From single bytes up to blocks of 64, so tokens and numbers are cut at many different
    // places.
    for (const BlockByteSource::Window window :
         {BlockByteSource::Window{1, 4}, BlockByteSource::Window{5, 8},
          BlockByteSource::Window{64, 4}}) {
        NarrowWindow narrow(bytes, window);
        // ASSERT leaves only this helper, not the test, which is why the loops in the tests ask
        // for failures themselves.
        ASSERT_EQ(checkPropertyListShape(narrow, limits), shape)
            << what << ", blocks of " << window.blockSize << "\n"
            << ::testing::PrintToString(bytes);
        if (shape != PropertyListShape::WithinLimits)
            continue;
        std::vector<PlistElement> windowed;
        EXPECT_EQ(readPropertyListArray(narrow, [&](PlistElement&& e) { windowed.push_back(e); }),
                  read)
            << what << ", blocks of " << window.blockSize << "\n"
            << ::testing::PrintToString(bytes);
        // Compared even when the reading failed: the elements handed on before the failure must be
        // the same as well.
        EXPECT_EQ(spelledOut(windowed), spelledOut(whole))
            << what << ", blocks of " << window.blockSize << "\n"
            << ::testing::PrintToString(bytes);
    }
}

// Both readers agree on `bytes`: whether the root is an array, and per element its kind and, for
// a dictionary, its size and the value libplist's search finds under every probe key and every
// key our reader saw. Only for files the call file reader hands on (libplist would crash on the
// others).
void expectSameReading(const std::string& bytes, const std::string& what) {
    // Comes first because the comparison through windows also covers files whose shape is refused,
    // which return early below.
    expectSameThroughWindows(bytes, what);
    PropertyListLimits limits;
    limits.maxDepth = 16;
    limits.maxNodes = bytes.size();
    if (checkPropertyListShape(bytes, limits) != PropertyListShape::WithinLimits)
        return;
    std::vector<PlistElement> ours;
    const bool read =
        readPropertyListArray(bytes, [&](PlistElement&& element) { ours.push_back(element); });

    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    // A file libplist cannot parse and a file whose root is no array count alike: our reader
    // returns false for both.
    const bool theirsRead = root != nullptr && plist_get_node_type(root) == PLIST_ARRAY;
    ASSERT_EQ(read, theirsRead) << what << "\n" << ::testing::PrintToString(bytes);
    if (!read) {
        plist_free(root);
        return;
    }
    const std::uint32_t size = plist_array_get_size(root);
    // Does not stop the test, so the elements both sides have are still compared when the counts
    // differ.
    EXPECT_EQ(ours.size(), size) << what << "\n" << ::testing::PrintToString(bytes);
    for (std::uint32_t i = 0; i < size && i < ours.size(); ++i) {
        // The item stays the property of the root and is not freed by itself.
        plist_t theirs = plist_array_get_item(root, i);
        // An element that is no dictionary is skipped by its kind alone.
        const std::string theirKind = describe(theirs);
        // Carries only the kind; its number or text is a default and must not be compared.
        PlistValue kind;
        kind.kind = ours[i].kind;
        const std::string ourKind = describe(kind);
        // Cuts each description at the first blank, so "integer 7" and "integer 0" both become
        // "integer". A description without a blank stays whole.
        EXPECT_EQ(ourKind.substr(0, ourKind.find(' ')), theirKind.substr(0, theirKind.find(' ')))
            << what << ", element " << i << "\n"
            << ::testing::PrintToString(bytes);
        // Entries exist on both sides only when both call the element a dictionary. A difference
        // in kind was reported just above.
        if (ours[i].kind != Kind::Dictionary || plist_get_node_type(theirs) != PLIST_DICT)
            continue;
        // Keys that our reader adds or loses show up here even when no probe asks for them.
        EXPECT_EQ(ours[i].entries.size(), plist_dict_get_size(theirs))
            << what << ", element " << i << "\n"
            << ::testing::PrintToString(bytes);
        // Joins the fixed probes with the keys our reader found. A probe that neither side has
        // compares as "missing" with "missing", so keys that must be absent are checked too.
        std::set<std::string> keys(probeKeys().begin(), probeKeys().end());
        for (const auto& [key, value] : ours[i].entries) keys.insert(key);
        for (const std::string& key : keys) {
            std::string mine = "missing";
            // The first entry with the name counts.
            for (const auto& [name, value] : ours[i].entries) {
                if (name == key) {
                    mine = describe(value);
                    break;
                }
            }
            const plist_t found = plist_dict_get_item(theirs, key.c_str());
            EXPECT_EQ(mine, found == nullptr ? "missing" : describe(found))
                << what << ", element " << i << ", key " << ::testing::PrintToString(key) << "\n"
                << ::testing::PrintToString(bytes);
        }
    }
    // Frees the whole tree, so descriptions are taken as strings before this point.
    plist_free(root);
}

// ---- Generated XML ---------------------------------------------------------------------

class XmlGenerator {
  public:
    // The same seed gives the same sequence of files with the same standard library, so the index
    // in a failure message is enough to find a file again.
    explicit XmlGenerator(std::uint32_t seed) : random_(seed) {}

    // Puts a file together from optional parts, many of them at odds with a well-formed list: a
    // missing or doubled plist tag, several roots, or text after the end. What matters is that
    // both readers agree on it, not that it is valid.
    std::string file() {
        std::string text;
        if (chance(0.7))
            text += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        if (chance(0.5))
            text += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"x.dtd\">\n";
        if (chance(0.1))
            text += "<!DOCTYPE plist [ <!ENTITY x \"y\"> ]>";
        text += pick({"<plist version=\"1.0\">", "<plist>", "", "<plist><plist>"});
        text += space();
        // One file in twenty has a single arbitrary value as its root, and one in twenty of the
        // rest has several values side by side. About nine in ten hold an array of up to four
        // elements.
        if (chance(0.05)) {
            text += value(0);
        } else if (chance(0.05)) {
            text += "<array/>" + value(1) + value(1);
        } else {
            text += "<array>";
            const int elements = below(5);
            for (int i = 0; i < elements; ++i) text += space() + (chance(0.85) ? call() : value(1));
            text += space() + "</array>";
        }
        text += space() + pick({"</plist>", "</plist>\n", "", "</plist></plist>", "</plist>x<"});
        // A value after the closing tag tests where each reader stops.
        if (chance(0.1))
            text += value(1);
        return text;
    }

  private:
    // The draw lies from 0 up to but not including 1, so a probability of 0 never holds and 1
    // always does.
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; }
    // Gives 0 to n - 1, so n must be at least 1.
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
    std::string pick(std::initializer_list<const char*> options) {
        return *(options.begin() + below(static_cast<int>(options.size())));
    }
    std::string space() {
        // Six times in ten there is nothing; otherwise white space or a comment, which may stand
        // between any two tags.
        return chance(0.6) ? "" : pick({" ", "\n\t", "\r\n", "<!-- note -->", " <!--x-->\n"});
    }

    std::string key() {
        std::string name =
            pick({"Call",   "Start", "SFreq", "Size", "DiscrSpecies", "Time1", "Freq1",
                  "Time2",  "Freq2", "a",     "b",    "a&amp;b",      "&lt;",  "&#65;",
                  "&#xE9;", "",      "Call ", "a&b;", "x&",           "a\0b"});
        if (name == "a\0b")
            name = std::string("a\0b", 3);
        if (chance(0.05))
            return "<key/>";
        // Inside CDATA an entity is plain text by the rules of XML, so the same name can mean
        // another key here.
        if (chance(0.05))
            return "<key><![CDATA[" + name + "]]></key>";
        return "<key>" + name + "</key>";
    }

    std::string number() {
        // Covers what number parsing is known to trip over: signs, blanks, hexadecimal and octal
        // prefixes, trailing letters, fractions in integers, and text split by a comment. Twenty
        // nines exceed 64 bits without a sign, and -9223372036854775809 is one below the smallest
        // signed value.
        return pick({"1",
                     "7",
                     "-3",
                     "+4",
                     " 12",
                     "0x1F",
                     "012",
                     "08",
                     "12abc",
                     "forty",
                     "",
                     "99999999999999999999",
                     "-9223372036854775809",
                     "--5",
                     "- 5",
                     "1.5",
                     "1e3",
                     "0x1p3",
                     "inf",
                     "nan",
                     "-0",
                     "1<!--c-->2",
                     "<![CDATA[42]]>",
                     "\t 3\n",
                     "4&amp;"});
    }

    std::string leaf() {
        // Cases 0 to 4 have one chance in ten each; the other half of the draws gives a plain real
        // number, as most values of a call are.
        switch (below(10)) {
            case 0:
                return "<integer>" + number() + "</integer>";
            case 1:
                return "<real>" + number() + "</real>";
            case 2:
                return pick({"<integer/>", "<real/>", "<true/>", "<false/>", "<string/>",
                             "<true></true>", "<false> </false>",
                             "<date>2020-01-01T00:00:00Z</date>", "<data>AAEC</data>", "<data/>",
                             "<integer />"});
            case 3:
                return "<string>" +
                       pick({"Ppip", "a&amp;b", "&lt;&gt;&quot;&apos;", "&#x1F600;", "&#0;",
                             "&bad;", "x&", "&;", "<![CDATA[<x>&amp;]]>", "a<!--c-->b",
                             "caf\xC3\xA9", "  sp  "}) +
                       "</string>";
            case 4:
                // Broken markup: wrong or missing closing tags, stray closing tags and a tag that
                // never ends.
                return pick({"<unknown>1</unknown>", "<integer>1</real>", "<string>a<b</string>",
                             "<integer>1", "<real>1</real >", "<true/ >", "</dict>", "</array>",
                             "<dict", "<string>x</string  >"});
            default:
                return "<real>" + pick({"45.5", "0.1", "-2.25", "3", "1e-3"}) + "</real>";
        }
    }

    std::string value(int depth) {
        // Containers are made only below depth 4 and their children are one level deeper, so the
        // recursion ends at depth 4 with leaves.
        if (depth < 4 && chance(0.15)) {
            if (chance(0.5)) {
                std::string text = "<array>";
                const int n = below(3);
                for (int i = 0; i < n; ++i) text += value(depth + 1);
                return text + "</array>";
            }
            std::string text = "<dict>";
            const int n = below(3);
            for (int i = 0; i < n; ++i) text += key() + value(depth + 1);
            return text + "</dict>";
        }
        // The self-closed and the written-out forms of an empty container must read alike.
        if (depth < 4 && chance(0.05))
            return pick({"<dict/>", "<array/>", "<dict></dict>", "<array ></array>"});
        return leaf();
    }

    // Makes a dictionary with up to seven entries. Values start at depth 2, which leaves room for
    // two levels of containers inside a call.
    std::string call() {
        std::string text = "<dict>";
        const int entries = below(8);
        for (int i = 0; i < entries; ++i) {
            // One entry in twenty lacks its key, and one in twenty of the others lacks its value,
            // which shifts the pairing of all that follow.
            if (chance(0.05)) {
                text += value(2);  // a value without its key
            } else if (chance(0.05)) {
                text += key();  // a key without its value
            } else {
                text += space() + key() + space() + value(2);
            }
        }
        return text + space() + "</dict>";
    }

    // Each draw advances this one state, so an added or removed draw changes all files after it.
    std::mt19937 random_;
};

// Damage as copies, disks and editors do it: a cut, a changed byte, a lost or doubled run.
std::string damaged(std::string bytes, std::mt19937& random) {
    // An empty file has no position to damage, and size() - 1 would wrap around to a huge upper
    // bound.
    if (bytes.empty())
        return bytes;
    std::uniform_int_distribution<std::size_t> at(0, bytes.size() - 1);
    switch (std::uniform_int_distribution<int>(0, 3)(random)) {
        case 0:
            // The new length is at most one less than the old, so something is always lost; it can
            // be everything.
            bytes.resize(at(random));
            break;
        case 1:
            bytes[at(random)] =
                static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random));
            break;
        case 2: {
            const std::size_t from = at(random);
            // Removes one to eight bytes, fewer when the end of the file comes first.
            bytes.erase(from, std::min<std::size_t>(bytes.size() - from, 1 + at(random) % 8));
            break;
        }
        default: {
            const std::size_t from = at(random);
            // Puts a copy of up to eight bytes in front of the same bytes, so the run appears
            // twice.
            bytes.insert(from, bytes.substr(from, 1 + at(random) % 8));
            break;
        }
    }
    return bytes;
}

TEST(PropertyListReader, ReadsGeneratedAndDamagedXmlAsLibplistDoes) {
    XmlGenerator generator(20240117);
    // A generator of its own for the damage, so the number of draws it takes does not change which
    // files follow.
    std::mt19937 random(7);
    for (int i = 0; i < 20000; ++i) {
        const std::string file = generator.file();
        expectSameReading(file, "file " + std::to_string(i));
        // Each round damages the intact file anew; the damage does not add up. With the file
        // itself this makes four comparisons per round of the loop.
        for (int k = 0; k < 3; ++k)
            expectSameReading(damaged(file, random), "damaged file " + std::to_string(i));
        if (::testing::Test::HasFailure())
            return;  // one file at a time is enough to read
    }
}

// ---- Generated binary ------------------------------------------------------------------

plist_t randomValue(std::mt19937& random, int depth) {
    // Kinds 8 and 9 are the containers and are drawn only below depth 3, which ends the recursion.
    const int kind = std::uniform_int_distribution<int>(0, depth < 3 ? 9 : 7)(random);
    switch (kind) {
        case 0:
            // Shifting by 0 to 63 bits spreads the numbers over all magnitudes: a shift of 56
            // leaves at most 255. Unshifted draws would nearly always need all eight bytes.
            return plist_new_uint(std::uniform_int_distribution<std::uint64_t>()(random) >>
                                  std::uniform_int_distribution<int>(0, 63)(random));
        case 1:
            return plist_new_real(std::uniform_real_distribution<double>(-1e6, 1e6)(random));
        case 2:
            return plist_new_bool(random() % 2);
        case 3:
            // The vector is gone after this line, but its pointers lead to literals, which stay
            // valid.
            return plist_new_string(std::vector<const char*>{
                "Ppip", "", "caf\xC3\xA9", "\xF0\x9F\x98\x80", "a"}[random() % 5]);
        case 4:
            return plist_new_data("\x01\x02", 2);
        case 5:
            return plist_new_date(1, 2);
        case 6:
            // As an unsigned number this is 18446744073709551611, so the highest bit is set and a
            // reader that mixes up signs would differ.
            return plist_new_uint(static_cast<std::uint64_t>(-5));
        case 7:
            return plist_new_real(0.1);
        case 8: {
            plist_t array = plist_new_array();
            // Up to two items, each owned by the array once it is appended.
            for (int i = random() % 3; i > 0; --i)
                plist_array_append_item(array, randomValue(random, depth + 1));
            return array;
        }
        default: {
            plist_t dict = plist_new_dict();
            for (int i = random() % 4; i > 0; --i) {
                const char* key = std::vector<const char*>{"Call", "Start",       "a",
                                                           "b",    "caf\xC3\xA9", ""}[random() % 6];
                // A key drawn twice replaces its earlier value, so the dictionary can end up with
                // fewer entries than rounds.
                plist_dict_set_item(dict, key, randomValue(random, depth + 1));
            }
            return dict;
        }
    }
}

// Builds an array of up to four elements with libplist and returns it in binary form, so the
// undamaged file is one libplist itself wrote.
std::string binaryFile(std::mt19937& random) {
    plist_t root = plist_new_array();
    for (int i = random() % 5; i > 0; --i) {
        // One element in six is an arbitrary value, which may be no dictionary at all.
        if (random() % 6 == 0) {
            plist_array_append_item(root, randomValue(random, 1));
            continue;
        }
        plist_t call = plist_new_dict();
        for (int k = random() % 7; k > 0; --k) {
            const char* key = std::vector<const char*>{
                "Call",  "Start", "SFreq",        "Size",        "Time1",
                "Freq1", "Time2", "DiscrSpecies", "caf\xC3\xA9", "a"}[random() % 10];
            plist_dict_set_item(call, key, randomValue(random, 2));
        }
        plist_array_append_item(root, call);
    }
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(root, &bytes, &length);
    plist_free(root);
    // Copied with its length, since binary data contains NUL bytes, and before libplist's buffer
    // is released.
    std::string file(bytes, length);
    plist_to_bin_free(bytes);
    return file;
}

// A binary list with one object's marker replaced by one of every type and size form, a
// string given a NUL byte, or the trailer's offset or reference size changed.
std::string retyped(std::string bytes, std::mt19937& random) {
    // A binary list starts with 8 bytes of header and ends with a trailer of 32, so this is where
    // the trailer begins. The shortest list binaryFile makes, an empty array, has 8 + 1 + 1 + 32 =
    // 42 bytes and gives 10 here.
    const std::size_t table = bytes.size() >= 40 ? bytes.size() - 32 : 0;
    if (table == 0)
        return bytes;
    static const unsigned char kMarkers[] = {0x00, 0x08, 0x09, 0x0F, 0x10, 0x13, 0x14, 0x15, 0x18,
                                             0x22, 0x23, 0x24, 0x33, 0x34, 0x40, 0x4F, 0x50, 0x51,
                                             0x5F, 0x60, 0x61, 0x6F, 0x70, 0x80, 0x83, 0x88, 0xA0,
                                             0xA1, 0xAF, 0xB0, 0xC1, 0xD0, 0xD1, 0xDF, 0xE0, 0xF0};
    switch (random() % 4) {
        case 0:
        case 1: {
            // Anywhere between header and trailer, so the byte hit can be an object's marker, part
            // of its content or an entry of the offset table.
            const std::size_t at = 8 + random() % (table - 8);
            bytes[at] = static_cast<char>(kMarkers[random() % sizeof kMarkers]);
            break;
        }
        case 2: {
            const std::size_t at = 8 + random() % (table - 8);
            bytes[at] = '\0';
            break;
        }
        default:
            // Bytes 6 and 7 of the trailer give the width of an entry in the offset table and of a
            // reference to an object. A wrong width makes each later lookup land elsewhere.
            bytes[table + 6 + random() % 2] =
                static_cast<char>(std::vector<int>{0, 1, 2, 3, 4, 8, 9, 16}[random() % 8]);
            break;
    }
    return bytes;
}

TEST(PropertyListReader, ReadsGeneratedAndDamagedBinaryListsAsLibplistDoes) {
    // One generator serves both the files and the damage, so a file depends on all draws before
    // it.
    std::mt19937 random(11);
    for (int i = 0; i < 20000; ++i) {
        const std::string file = binaryFile(random);
        expectSameReading(file, "file " + std::to_string(i));
        for (int k = 0; k < 2; ++k) {
            expectSameReading(damaged(file, random), "damaged file " + std::to_string(i));
            // Starts from the intact file like the line above, so each kind of change is met by
            // itself. Five comparisons are made per file.
            expectSameReading(retyped(file, random), "retyped file " + std::to_string(i));
        }
        if (::testing::Test::HasFailure())
            return;
    }
}

// Writers share each key among the calls: hundreds of keys, used by every call and inside the
// values of calls, read as libplist reads them however often each is met.
TEST(PropertyListReader, ReadsKeysSharedByManyCallsAsLibplistDoes) {
    plist_t root = plist_new_array();
    for (int call = 0; call < 4; ++call) {
        plist_t dict = plist_new_dict();
        for (int k = 0; k < 700; ++k) {
            // 3 and 700 have no common factor, so each call gets all 700 keys once, but from
            // another starting point: the first begins with k0, k3, k6 and the second with k131,
            // k134.
            const std::string key = "k" + std::to_string((k * 3 + call * 131) % 700);
            if (k % 50 == 0) {
                // A value that is itself a dictionary of the same keys.
                plist_t inner = plist_new_dict();
                // Gives k0 to k897 in steps of three. The first 234 are also keys of the calls;
                // from k702 on they occur only in these inner dictionaries.
                for (int j = 0; j < 300; ++j)
                    plist_dict_set_item(inner, ("k" + std::to_string(j * 3)).c_str(),
                                        plist_new_uint(static_cast<std::uint64_t>(j)));
                plist_dict_set_item(dict, key.c_str(), inner);
            } else {
                // The number tells call and position apart: call 2 and k 5 give 2005. A value
                // taken from another call would be noticed.
                plist_dict_set_item(dict, key.c_str(),
                                    plist_new_real(call * 1000.0 + static_cast<double>(k)));
            }
        }
        plist_array_append_item(root, dict);
    }
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(root, &bytes, &length);
    plist_free(root);
    const std::string file(bytes, length);
    plist_to_bin_free(bytes);
    expectSameReading(file, "shared keys");

    // A check that does not lean on libplist: expectSameReading returns without comparing when the
    // shape is refused, while this demands the elements themselves.
    std::vector<PlistElement> elements;
    ASSERT_TRUE(readPropertyListArray(
        file, [&](PlistElement&& element) { elements.push_back(std::move(element)); }));
    ASSERT_EQ(elements.size(), 4u);
    for (const PlistElement& element : elements) {
        // A set, so a key handed on twice in place of another would bring the count below 700.
        std::set<std::string> keys;
        for (const auto& [key, value] : element.entries) keys.insert(key);
        EXPECT_EQ(keys.size(), 700u);
    }
}

}  // namespace
}  // namespace noctivox
