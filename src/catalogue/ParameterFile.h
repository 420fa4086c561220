#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measurements/ParameterRow.h"
#include "measurements/ParameterRowStore.h"

namespace noctivox {

/// The rows of a parameter file (extension "noctivox2") with its column names in file order.
struct ParameterFileContents {
    /// The header's names; an empty name is replaced by its column number (from 0).
    std::vector<std::string> header;
    /// One row per non-empty line after the header, pairing names and values by position up to
    /// the shorter of the two.
    std::vector<ParameterRow> rows;
    /// How many fields of the rows are not empty and yet no number (each reads as negative
    /// infinity, as an empty field does), and where the first of them is, in words ("row 3,
    /// column \"Dur\": \"abc\"", rows counted from 1 after the header, long texts cut); empty
    /// when there is none.
    std::size_t unparsableFields = 0;
    std::string firstUnparsable;
};

/// The value of one tab-separated field: the whole field read as a C-locale floating-point
/// number (sign, digits, decimal point, exponent, and the hexadecimal, infinity and not-a-number
/// forms of the C library), whatever the user's locale is; negative infinity for an empty field,
/// leading white space or trailing characters. Out-of-range numbers give infinity or a
/// denormal/zero, as the C library rounds them.
float parameterFieldValue(std::string_view field);

/// Parses parameter-file text (UTF-8). Decimal commas become points, lines split at line feed,
/// carriage return, vertical tab, form feed, U+0085, U+2028 and U+2029 (so a CR LF pair leaves an
/// empty line between them), empty lines are skipped, line 0 is the header. Absent, with the
/// reason in `error`, when the first line is empty (no header) or a column name repeats.
std::optional<ParameterFileContents> parseParameterText(std::string text, std::string* error);

/// Reads the parameter file at `location`. Absent without a message when no file is there; absent
/// after one diagnostic line naming the file when it cannot be read as text or is invalid (see
/// parseParameterText), with the reason in `problem` when given. A file whose rows hold fields
/// that are no numbers is read, with one diagnostic line counting them. Thread-safe.
std::optional<ParameterFileContents> readParameterFile(const std::filesystem::path& location,
                                                       std::string* problem = nullptr);

/// readParameterFile without keeping the rows: the header's names go to `header` once the
/// header line is read, then every row to `row` as soon as it is read, so that memory holds one
/// row rather than the file's. The contents given back hold the header and the count of
/// unparsable fields but no rows. When it is absent after rows were handed on (a read that
/// fails further on), those rows belong to no readable file and are to be discarded.
std::optional<ParameterFileContents> readParameterFileRows(
    const std::filesystem::path& location, std::string* problem,
    const std::function<void(const std::vector<std::string>&)>& header,
    const std::function<void(ParameterRow&&)>& row);

/// The columns in which rows are written as a parameter file: every name of the parameter table
/// in its order (the classifier inputs, "X150", "Start"), then the names of `fileHeader` that are
/// not in the table, in that order, then any other key of `rows`, in name order.
std::vector<std::string> parameterFileColumns(const std::vector<ParameterRow>& rows,
                                              const std::vector<std::string>& fileHeader);
/// parameterFileColumns for rows held compactly.
std::vector<std::string> storedParameterFileColumns(const ParameterRowStore& rows,
                                                    const std::vector<std::string>& fileHeader);

/// Parameter-file text of `rows`: a header line of `columns`, then one line per row with the
/// tab-separated values written by `formatNumber`; a value the row lacks is an empty field.
/// Every line ends with a line feed. Reading the text back with parseParameterText gives the same
/// rows when every row holds every column (an empty field reads back as negative infinity).
std::string formatParameterFile(const std::vector<ParameterRow>& rows,
                                const std::vector<std::string>& columns,
                                std::string (*formatNumber)(float));

}  // namespace noctivox
