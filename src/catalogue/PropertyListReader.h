#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace noctivox {

class ByteSource;

/// A value of a property list as the call file reader needs it: numbers, texts and booleans with
/// their contents, every other type by its kind alone.
struct PlistValue {
    enum class Kind { Integer, Real, Boolean, String, Dictionary, Array, Other };
    Kind kind = Kind::Other;
    /// An integer as libplist holds it: 64 bits unsigned, a negative number as its two's
    /// complement.
    std::uint64_t integer = 0;
    double real = 0.0;
    bool boolean = false;
    /// A string's bytes (UTF-16 strings of a binary list converted to UTF-8).
    std::string text;
};

/// One element of the root array: its kind and, for a dictionary, its entries in file order.
/// A key holds its text up to the first NUL byte (libplist compares keys as C strings); a value
/// that is itself a container is given by its kind only.
struct PlistElement {
    PlistValue::Kind kind = PlistValue::Kind::Other;
    std::vector<std::pair<std::string, PlistValue>> entries;
};

/// Reads `bytes`, an XML or binary property list (told apart as libplist tells them), exactly as
/// libplist 2.2 reads it, and hands every element of its root array to `element`, in order, as
/// soon as the element is complete: a file is never held as a whole tree, so that memory is
/// proportional to one element (beyond the bytes themselves, or the window of them that the
/// ByteSource overload holds). Dictionaries keep the entries libplist would: in XML a repeated
/// key replaces the earlier value in its place, in a binary list both stay (and the first is the
/// one found).
///
/// True when libplist would give a tree whose root is an array; false otherwise, also after
/// elements were already handed on (a fault further on fails the whole file, as it fails
/// libplist's parse: the caller discards what it was given). The caller bounds the nesting first
/// (checkPropertyListShape): the reader recurses once per level. A failed allocation throws
/// std::bad_alloc. XML reals are read in the C locale. Thread-safe.
bool readPropertyListArray(std::string_view bytes,
                           const std::function<void(PlistElement&&)>& element);

/// readPropertyListArray of the bytes of `bytes`, read through it, so that memory holds one
/// element and the source's window instead of the whole file (a failed read throws its
/// ByteSourceError).
bool readPropertyListArray(ByteSource& bytes, const std::function<void(PlistElement&&)>& element);

}  // namespace noctivox
