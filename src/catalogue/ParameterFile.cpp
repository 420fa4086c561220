#include "catalogue/ParameterFile.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <set>
#include <system_error>

#include "catalogue/CLocale.h"
#include "catalogue/FileReading.h"
#include "catalogue/TextDecoding.h"
#include "measurements/ParameterTable.h"
#include "measurements/TabFields.h"
#include "settings/Diagnostics.h"

namespace noctivox {

namespace {

bool isCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Splits at every newline character of the format; the caller skips empty lines but line 0 is
// always the header, so empty lines are kept here.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t separatorLength = 0;
        const char c = text[i];
        if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            separatorLength = 1;
        } else if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\x85') {
            separatorLength = 2;  // U+0085 next line
        } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            separatorLength = 3;  // U+2028 line separator, U+2029 paragraph separator
        }
        if (separatorLength == 0) {
            ++i;
            continue;
        }
        lines.push_back(text.substr(start, i - start));
        i += separatorLength;
        start = i;
    }
    lines.push_back(text.substr(start));
    return lines;
}

// At most the first 40 bytes of `text` (not cutting a UTF-8 sequence), for a message.
std::string excerpt(std::string_view text) {
    constexpr std::size_t kLength = 40;
    if (text.size() <= kLength)
        return std::string(text);
    std::size_t cut = kLength;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U) --cut;
    return std::string(text.substr(0, cut)) + "...";
}

// The field's number, or nothing when the whole field is not one (see parameterFieldValue).
std::optional<float> fieldNumber(std::string_view field) {
    // strtof skips leading white space by itself; the format does not.
    if (field.empty() || isCSpace(field.front()))
        return std::nullopt;
    const locale_t locale = cLocale();
    if (locale == static_cast<locale_t>(nullptr))
        return std::nullopt;
    const std::string text(field);  // NUL-terminated; an embedded NUL stops the scan early
    char* end = nullptr;
    // Straight to float (through a double some decimals would be rounded twice), in the C
    // locale whatever the process locale is.
    const float value = strtof_l(text.c_str(), &end, locale);
    if (end != text.c_str() + text.size())
        return std::nullopt;
    return value;
}

}  // namespace

float parameterFieldValue(std::string_view field) {
    return fieldNumber(field).value_or(-std::numeric_limits<float>::infinity());
}

std::optional<ParameterFileContents> parseParameterText(std::string text, std::string* error) {
    for (char& c : text) {
        if (c == ',')
            c = '.';
    }
    const std::vector<std::string_view> lines = splitLines(text);
    if (lines.front().empty()) {
        if (error != nullptr)
            *error = "the first line (the header) is empty";
        return std::nullopt;
    }

    ParameterFileContents contents;
    std::set<std::string, std::less<>> seen;
    const std::vector<std::string_view> names = splitTabFields(lines.front());
    for (std::size_t column = 0; column < names.size(); ++column) {
        std::string name =
            names[column].empty() ? std::to_string(column) : std::string(names[column]);
        if (!seen.insert(name).second) {
            if (error != nullptr)
                *error = "the column name \"" + name + "\" appears twice";
            return std::nullopt;
        }
        contents.header.push_back(std::move(name));
    }

    // The columns in the key order of a row.
    std::vector<std::size_t> keyOrder(contents.header.size());
    for (std::size_t column = 0; column < keyOrder.size(); ++column) keyOrder[column] = column;
    std::sort(keyOrder.begin(), keyOrder.end(), [&](std::size_t a, std::size_t b) {
        return contents.header[a] < contents.header[b];
    });

    for (std::size_t lineNumber = 1; lineNumber < lines.size(); ++lineNumber) {
        if (lines[lineNumber].empty())
            continue;
        const std::vector<std::string_view> fields = splitTabFields(lines[lineNumber]);
        ParameterRow row;
        const std::size_t count = std::min(fields.size(), contents.header.size());
        row.reserve(count);
        // In key order, every entry is appended.
        std::size_t firstBadColumn = count;
        for (const std::size_t column : keyOrder) {
            if (column >= count)
                continue;
            const std::optional<float> value = fieldNumber(fields[column]);
            // An empty field is how the format leaves a value out; anything else that is no
            // number is a mistake the user should hear of.
            if (!value && !fields[column].empty()) {
                ++contents.unparsableFields;
                firstBadColumn = std::min(firstBadColumn, column);
            }
            row.emplace(contents.header[column],
                        value.value_or(-std::numeric_limits<float>::infinity()));
        }
        if (firstBadColumn < count && contents.firstUnparsable.empty()) {
            contents.firstUnparsable = "row " + std::to_string(contents.rows.size() + 1) +
                                       ", column \"" + excerpt(contents.header[firstBadColumn]) +
                                       "\": \"" + excerpt(fields[firstBadColumn]) + "\"";
        }
        contents.rows.push_back(std::move(row));
    }
    return contents;
}

std::optional<ParameterFileContents> readParameterFile(const std::filesystem::path& location,
                                                       std::string* problem) {
    std::error_code ec;
    if (!std::filesystem::exists(location, ec))
        return std::nullopt;
    auto fail = [&](const std::string& line, std::string reason) {
        diagnosticLine(line + location.string() + ": " + reason);
        if (problem != nullptr)
            *problem = std::move(reason);
        return std::nullopt;
    };

    std::optional<ParameterFileContents> contents;
    try {
        std::string readError;
        std::optional<std::string> bytes = readFileBytes(location, &readError);
        if (!bytes)
            return fail("Can't read parameter file ", readError);
        std::optional<DecodedText> decoded = decodeText(*bytes);
        if (!decoded)
            return fail("Can't read parameter file ",
                        "the text does not match its byte-order mark");
        bytes.reset();
        std::string error;
        contents = parseParameterText(std::move(decoded->utf8), &error);
        if (!contents)
            return fail("Invalid parameter file ", error);
    } catch (const std::bad_alloc&) {
        // The file is refused, not the whole run.
        return fail("Can't read parameter file ", "not enough memory to read it");
    }
    if (contents->unparsableFields > 0) {
        diagnosticLine("Parameter file " + location.string() + ": " +
                       std::to_string(contents->unparsableFields) +
                       (contents->unparsableFields == 1 ? " field is not a number"
                                                        : " fields are not numbers") +
                       " and count as missing values (the first at " + contents->firstUnparsable +
                       ")");
    }
    return contents;
}

std::vector<std::string> parameterFileColumns(const std::vector<ParameterRow>& rows,
                                              const std::vector<std::string>& fileHeader) {
    std::vector<std::string> columns;
    std::set<std::string, std::less<>> taken;
    auto add = [&](std::string_view name) {
        if (taken.insert(std::string(name)).second)
            columns.emplace_back(name);
    };
    for (const ParameterInfo& info : parameterTable()) add(info.name);
    for (const std::string& name : fileHeader) add(name);
    // Keys outside the table and the header are collected in name order, so that the column
    // order does not depend on which row first holds a key.
    std::set<std::string, std::less<>> rest;
    for (const ParameterRow& row : rows) {
        // Both are in key order: one walk along the taken names serves the whole row.
        auto name = taken.begin();
        for (const auto& entry : row) {
            while (name != taken.end() && *name < entry.first) ++name;
            if (name == taken.end() || *name != entry.first)
                rest.insert(entry.first);
        }
    }
    columns.insert(columns.end(), rest.begin(), rest.end());
    return columns;
}

std::string formatParameterFile(const std::vector<ParameterRow>& rows,
                                const std::vector<std::string>& columns,
                                std::string (*formatNumber)(float)) {
    std::string out;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i > 0)
            out.push_back('\t');
        out += columns[i];
    }
    out.push_back('\n');
    // The rows of a recording nearly always hold the same keys: where a column sits in a row
    // is looked up once and reused for every following row with the same keys.
    constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);
    std::vector<std::size_t> position(columns.size(), kAbsent);
    const ParameterRow* layout = nullptr;
    auto sameKeys = [](const ParameterRow& a, const ParameterRow& b) {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(),
                          [](const auto& x, const auto& y) { return x.first == y.first; });
    };
    for (const ParameterRow& row : rows) {
        if (layout == nullptr || !sameKeys(*layout, row)) {
            layout = &row;
            for (std::size_t i = 0; i < columns.size(); ++i) {
                const auto it = row.find(columns[i]);
                position[i] =
                    it == row.end() ? kAbsent : static_cast<std::size_t>(it - row.begin());
            }
        }
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (i > 0)
                out.push_back('\t');
            if (position[i] != kAbsent)
                out += formatNumber(row.begin()[static_cast<std::ptrdiff_t>(position[i])].second);
        }
        out.push_back('\n');
    }
    return out;
}

}  // namespace noctivox
