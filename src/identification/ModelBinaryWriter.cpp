#include "identification/ModelBinaryWriter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

namespace noctivox::modelfile {

namespace {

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

std::string binaryModel(const Document& document, std::size_t expectedSize) {
    BinaryModelWriter writer(document);
    writer.written.reserve(expectedSize);
    writer.value(document.root());
    return std::move(writer.written);
}

}  // namespace noctivox::modelfile
