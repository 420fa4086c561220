#pragma once

#include <string>
#include <string_view>

namespace noctivox {

/// Shortest decimal that reads back to the same 32-bit float; "nan", "inf", "-inf" otherwise.
std::string formatFloat(float value);
/// Shortest decimal that reads back to the same 64-bit float; "nan", "inf", "-inf" otherwise.
std::string formatDouble(double value);
/// `text` as valid UTF-8: every byte that does not belong to a well-formed UTF-8 sequence (text
/// in another encoding) becomes U+FFFD.
std::string validUtf8(std::string_view text);
/// A file or folder name as the result tables write it, so that it names the file whatever its
/// encoding: a backslash is doubled and every byte that does not belong to a well-formed UTF-8
/// sequence becomes "\xHH" (two upper-case hex digits); everything else is kept.
std::string escapedName(std::string_view name);
/// `text` as one field of a tab-separated line: a tab, line feed or carriage return (which would
/// shift the columns or split the line) becomes a space; every other byte is kept as it is.
std::string tsvField(std::string_view text);

}  // namespace noctivox
