#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace noctivox {

class ByteSource;

/// How far a property list may reach before it is read the way libplist reads it (see
/// readPropertyListArray): a binary list is then walked once per reference, shared objects
/// copied at each, recursing once per level (libplist's own reader and `plist_free` overflowed
/// the stack at a few hundred thousand levels).
struct PropertyListLimits {
    /// Arrays and dictionaries inside one another, the outermost counting 1.
    std::size_t maxDepth = 16;
    /// Nodes of a binary property list once every reference is followed (each key and value of
    /// a dictionary and each element of an array is one node; the root is one more).
    std::uint64_t maxNodes = 0;
};

/// What checkPropertyListShape found.
enum class PropertyListShape {
    /// Within the limits, or no property list at all (libplist gives nothing for it).
    WithinLimits,
    /// A structure the check cannot follow the way libplist would: a reference or offset out of
    /// range, a size in an unusual form, an XML tag that ends differently depending on how its
    /// quotes are read, a closing tag that does not close the open array or dictionary.
    Malformed,
    /// Nested deeper than `maxDepth`.
    TooDeep,
    /// A binary property list whose shared objects make more than `maxNodes` nodes.
    TooManyNodes,
};

/// Checks `bytes` (an XML or binary property list, told apart as libplist tells them) against
/// `limits` without building anything: an iterative walk of the tags, or of the binary offset
/// table and object references. Whatever libplist would build from bytes that pass is nested no
/// deeper and, for a binary list, holds no more nodes. Time is linear in the bytes (at most
/// `maxNodes` references are followed); memory is proportional to the depth. Thread-safe.
PropertyListShape checkPropertyListShape(std::string_view bytes, const PropertyListLimits& limits);

/// checkPropertyListShape of the bytes of `bytes`, read through it (a failed read throws its
/// ByteSourceError).
PropertyListShape checkPropertyListShape(ByteSource& bytes, const PropertyListLimits& limits);

}  // namespace noctivox
