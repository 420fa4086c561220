#include "catalogue/ParameterFile.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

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

namespace {

// How the file's text is to be decoded, as decodeText decides it, with the length of its
// byte-order mark: its first bytes, and without a mark a pass over all of them.
std::optional<std::pair<TextEncoding, std::size_t>> pieceEncoding(
    const std::filesystem::path& location, std::string& error) {
    std::string start;
    if (!forEachFilePiece(location, 0, &error, [&](std::string_view piece) {
            start.assign(piece.substr(0, 4));
            return false;
        })) {
        return std::nullopt;
    }
    if (auto mark = PieceDecoder::byteOrderMark(start))
        return mark;
    Utf8Check check;
    if (!forEachFilePiece(location, 0, &error,
                          [&](std::string_view piece) { return check.add(piece); })) {
        return std::nullopt;
    }
    return std::make_pair(check.finish() ? TextEncoding::Utf8 : TextEncoding::Windows1252,
                          std::size_t{0});
}

// Parameter-file text read line by line as its pieces arrive, so that a file is never held as
// a whole (nor twice, decoded and split): memory is one line and the rows.
class ParameterTextReader {
  public:
    ParameterTextReader() = default;
    /// Rows go to `row` as they are read instead of into the contents, the header's names to
    /// `header` once it is read.
    ParameterTextReader(const std::function<void(const std::vector<std::string>&)>& header,
                        const std::function<void(ParameterRow&&)>& row)
        : headerSink_(&header), rowSink_(&row) {}

    /// The next piece of the text (UTF-8). False once the header is invalid.
    bool add(std::string_view piece) {
        if (failed_)
            return false;
        const std::size_t from = pending_.size();
        pending_.append(piece);
        // Decimal commas become points: every comma of the text, whatever it stands in.
        for (std::size_t i = from; i < pending_.size(); ++i) {
            if (pending_[i] == ',')
                pending_[i] = '.';
        }
        return splitLines(false);
    }

    /// The end of the text: its last line. Absent, with the reason in `error`, when the header
    /// is invalid.
    std::optional<ParameterFileContents> finish(std::string* error) {
        if (!failed_)
            splitLines(true);
        if (!failed_ && !headerRead_)
            line(pending_);
        if (failed_) {
            if (error != nullptr)
                *error = error_;
            return std::nullopt;
        }
        return std::move(contents_);
    }

  private:
    // Hands on every complete line of `pending_`; at the end of the text also the last one.
    // A separator of several bytes that a piece cuts in two waits for the next piece.
    bool splitLines(bool atEnd) {
        std::size_t start = 0;
        std::size_t i = scanned_;
        const std::string_view text = pending_;
        while (i < text.size() && !failed_) {
            std::size_t separatorLength = 0;
            const char c = text[i];
            if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
                separatorLength = 1;
            } else if (c == '\xC2' || c == '\xE2') {
                const std::size_t need = c == '\xC2' ? 2 : 3;
                if (i + need > text.size() && !atEnd)
                    break;  // the rest of a possible separator is in the next piece
                if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\x85') {
                    separatorLength = 2;  // U+0085 next line
                } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                           (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
                    separatorLength = 3;  // U+2028 line separator, U+2029 paragraph separator
                }
            }
            if (separatorLength == 0) {
                ++i;
                continue;
            }
            line(text.substr(start, i - start));
            i += separatorLength;
            start = i;
        }
        if (atEnd && !failed_) {
            // The text after the last separator is the last line.
            if (headerRead_) {
                line(text.substr(start));
                pending_.clear();
                headerRead_ = true;
                scanned_ = 0;
                return !failed_;
            }
        }
        pending_.erase(0, start);
        scanned_ = i - start;
        return !failed_;
    }

    void line(std::string_view text) {
        if (!headerRead_) {
            headerRead_ = true;
            header(text);
            return;
        }
        // Empty lines are skipped; only line 0 must hold something.
        if (text.empty())
            return;
        row(text);
    }

    void header(std::string_view text) {
        if (text.empty()) {
            fail("the first line (the header) is empty");
            return;
        }
        std::set<std::string, std::less<>> seen;
        const std::vector<std::string_view> names = splitTabFields(text);
        for (std::size_t column = 0; column < names.size(); ++column) {
            std::string name =
                names[column].empty() ? std::to_string(column) : std::string(names[column]);
            if (!seen.insert(name).second) {
                fail("the column name \"" + name + "\" appears twice");
                return;
            }
            contents_.header.push_back(std::move(name));
        }
        // The columns in the key order of a row.
        keyOrder_.resize(contents_.header.size());
        for (std::size_t column = 0; column < keyOrder_.size(); ++column)
            keyOrder_[column] = column;
        std::sort(keyOrder_.begin(), keyOrder_.end(), [&](std::size_t a, std::size_t b) {
            return contents_.header[a] < contents_.header[b];
        });
        if (headerSink_ != nullptr)
            (*headerSink_)(contents_.header);
    }

    void row(std::string_view text) {
        const std::vector<std::string_view> fields = splitTabFields(text);
        ParameterRow row;
        const std::size_t count = std::min(fields.size(), contents_.header.size());
        row.reserve(count);
        // In key order, every entry is appended.
        std::size_t firstBadColumn = count;
        for (const std::size_t column : keyOrder_) {
            if (column >= count)
                continue;
            const std::optional<float> value = fieldNumber(fields[column]);
            // An empty field is how the format leaves a value out; anything else that is no
            // number is a mistake the user should hear of.
            if (!value && !fields[column].empty()) {
                ++contents_.unparsableFields;
                firstBadColumn = std::min(firstBadColumn, column);
            }
            row.emplace(contents_.header[column],
                        value.value_or(-std::numeric_limits<float>::infinity()));
        }
        ++rowCount_;
        if (firstBadColumn < count && contents_.firstUnparsable.empty()) {
            contents_.firstUnparsable = "row " + std::to_string(rowCount_) + ", column \"" +
                                        excerpt(contents_.header[firstBadColumn]) + "\": \"" +
                                        excerpt(fields[firstBadColumn]) + "\"";
        }
        if (rowSink_ != nullptr) {
            (*rowSink_)(std::move(row));
        } else {
            contents_.rows.push_back(std::move(row));
        }
    }

    void fail(std::string reason) {
        failed_ = true;
        error_ = std::move(reason);
    }

    std::string pending_;
    std::size_t scanned_ = 0;  // how far `pending_` holds no separator
    bool headerRead_ = false;
    bool failed_ = false;
    std::string error_;
    std::vector<std::size_t> keyOrder_;
    std::size_t rowCount_ = 0;
    ParameterFileContents contents_;
    const std::function<void(const std::vector<std::string>&)>* headerSink_ = nullptr;
    const std::function<void(ParameterRow&&)>* rowSink_ = nullptr;
};

}  // namespace

std::optional<ParameterFileContents> parseParameterText(std::string text, std::string* error) {
    ParameterTextReader reader;
    reader.add(text);
    text = std::string();
    return reader.finish(error);
}

namespace {

// readParameterFile with the reader given.
std::optional<ParameterFileContents> readParameterFileWith(const std::filesystem::path& location,
                                                           std::string* problem,
                                                           ParameterTextReader& reader) {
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
        // Piece by piece: the file is read twice (once to tell UTF-8 from Windows-1252 when it
        // has no byte-order mark) rather than held whole, decoded and split at once.
        std::string readError;
        const auto encoding = pieceEncoding(location, readError);
        if (!encoding)
            return fail("Can't read parameter file ", readError);
        PieceDecoder decoder(encoding->first);
        std::string decoded;
        bool broken = false;
        const bool read =
            forEachFilePiece(location, encoding->second, &readError, [&](std::string_view piece) {
                decoded.clear();
                if (!decoder.decode(piece, decoded)) {
                    broken = true;
                    return false;
                }
                reader.add(decoded);
                return true;
            });
        if (broken || (read && !decoder.finish()))
            return fail("Can't read parameter file ",
                        "the text does not match its byte-order mark");
        if (!read)
            return fail("Can't read parameter file ", readError);
        std::string error;
        contents = reader.finish(&error);
        if (!contents)
            return fail("Invalid parameter file ", error);
    } catch (const std::bad_alloc&) {
        // The file is refused, not the whole run.
        return fail("Can't read parameter file ", "not enough memory to read it");
    }
    if (contents->unparsableFields > 0) {
        diagnosticLine("Parameter file " + location.string() + ": " +
                       std::to_string(contents->unparsableFields) +
                       (contents->unparsableFields == 1
                            ? " field is not a number and counts as a missing value"
                            : " fields are not numbers and count as missing values") +
                       " (the first at " + contents->firstUnparsable + ")");
    }
    return contents;
}

}  // namespace

std::optional<ParameterFileContents> readParameterFile(const std::filesystem::path& location,
                                                       std::string* problem) {
    ParameterTextReader reader;
    return readParameterFileWith(location, problem, reader);
}

std::optional<ParameterFileContents> readParameterFileRows(
    const std::filesystem::path& location, std::string* problem,
    const std::function<void(const std::vector<std::string>&)>& header,
    const std::function<void(ParameterRow&&)>& row) {
    ParameterTextReader reader(header, row);
    return readParameterFileWith(location, problem, reader);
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

std::vector<std::string> storedParameterFileColumns(const ParameterRowStore& rows,
                                                    const std::vector<std::string>& fileHeader) {
    std::vector<std::string> columns = parameterFileColumns({}, fileHeader);
    const std::set<std::string, std::less<>> taken(columns.begin(), columns.end());
    // Every row's keys are one of the store's key sets.
    std::set<std::string, std::less<>> rest;
    for (const std::vector<std::string>& keys : rows.keySets()) {
        for (const std::string& key : keys) {
            if (!taken.contains(key))
                rest.insert(key);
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
