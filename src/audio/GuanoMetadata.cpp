/*
 * Turns the "guan" chunk of a recording into pairs of strings and converts single values from them
 * on request. readGuano fetches the bytes through libsndfile and passes them to parseGuano, which
 * checks size, encoding and the version field before it hands out metadata. Numbers and positions
 * are converted at each call, so a malformed value loses only itself and the other fields stay
 * usable. A refusal travels as text in the reading's error, while a reading with neither part set
 * means there was no chunk to read.
 */
#include "audio/GuanoMetadata.h"

#include <sndfile.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <system_error>

#include "audio/RecordingTime.h"

namespace noctivox {

namespace {

constexpr std::string_view kVersionKey = "GUANO|Version";

// Returns a view into the caller's characters, so the result lives no longer than they do. Text
// made only of white space becomes empty.
std::string_view trimmed(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

// A decimal number as recorders write coordinates ("51.9691633", "-2.89"); strtod would also
// take "nan", "inf" and hexadecimal forms.
std::optional<double> decimalNumber(std::string_view text) {
    if (text.empty() || text.size() > 32)
        return std::nullopt;
    std::size_t i = (text.front() == '-' || text.front() == '+') ? 1 : 0;
    bool digits = false;
    bool point = false;
    // Only digits and one point get through, so "1e5", "1.2.3" and "5-" are refused here, while
    // ".5" and "5." pass.
    for (; i < text.size(); ++i) {
        if (text[i] >= '0' && text[i] <= '9') {
            digits = true;
        } else if (text[i] == '.' && !point) {
            point = true;
        } else {
            return std::nullopt;
        }
    }
    // A lone sign or point reaches this line without a digit.
    if (!digits)
        return std::nullopt;
    // from_chars takes a leading minus but no plus, so "+2.5" is converted as "2.5".
    const std::string copy(text.front() == '+' ? text.substr(1) : text);
    double value = 0.0;
    const auto [end, ec] = std::from_chars(copy.data(), copy.data() + copy.size(), value);
    if (ec != std::errc() || end != copy.data() + copy.size())
        return std::nullopt;
    return value;
}

// Leaves the metadata unset, so a reading never carries both an error and metadata.
GuanoReading refusal(std::string reason) {
    GuanoReading reading;
    reading.error = std::move(reason);
    return reading;
}

}  // namespace

// Walks the text one sequence at a time: the lead byte fixes the length and the range of the
// second byte. The position reported is that of the lead byte even when a later byte is wrong:
// "a", 0xC3, "(" gives 1.
bool isValidUtf8(std::string_view text, std::size_t* badByte) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = byte(i);
        std::size_t length = 0;
        // These bounds apply to the second byte alone; later bytes take the full range 0x80 to
        // 0xBF.
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            // 0xC0 and 0xC1 are left out because they could only start a two-byte form of an ASCII
            // character.
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // No overlong forms, no surrogates.
            if (lead == 0xE0)
                low = 0xA0;
            if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            // The narrowed second byte shuts out overlong forms after 0xF0 and code points above
            // U+10FFFF after 0xF4.
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            if (lead == 0xF4)
                high = 0x8F;
        }
        // The length is still 0 for a stray continuation byte or an impossible lead. The
        // comparison with the size refuses a sequence cut off by the end before its bytes are
        // read.
        bool ok = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; ok && k < length; ++k) {
            const unsigned char c = byte(i + k);
            ok = k == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
        }
        if (!ok) {
            if (badByte != nullptr)
                *badByte = i;
            return false;
        }
        i += length;
    }
    return true;
}

// The pointer leads into `fields` and is valid only as long as that vector is unchanged.
const std::string* GuanoMetadata::value(std::string_view key) const {
    for (const auto& [name, text] : fields) {
        if (name == key)
            return &text;
    }
    return nullptr;
}

std::optional<std::int64_t> GuanoMetadata::timeExpansion() const {
    const std::string* text = value("TE");
    if (text == nullptr || text->empty())
        return std::nullopt;
    std::int64_t factor = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), factor);
    // The whole text must be consumed: "10" gives 10, but "10x", "10.0" and "+10" give nothing, as
    // do 0 and 1001.
    if (ec != std::errc() || end != text->data() + text->size() || factor < 1 || factor > 1000)
        return std::nullopt;
    return factor;
}

std::optional<GeoPosition> GuanoMetadata::position() const {
    const std::string* text = value("Loc Position");
    if (text == nullptr)
        return std::nullopt;
    std::string_view rest = *text;
    // For "51.97, -2.89" the comma splits the text into "51.97" and " -2.89", and the loop below
    // drops the remaining separators. A third number would stay inside the second part and make
    // decimalNumber refuse it.
    const std::size_t split = rest.find_first_of(" \t,");
    if (split == std::string_view::npos)
        return std::nullopt;
    const std::string_view first = trimmed(rest.substr(0, split));
    std::string_view second = rest.substr(split + 1);
    while (!second.empty() && (second.front() == ' ' || second.front() == ',' ||
                               second.front() == '\t'))
        second.remove_prefix(1);
    second = trimmed(second);
    const std::optional<double> latitude = decimalNumber(first);
    const std::optional<double> longitude = decimalNumber(second);
    if (!latitude || !longitude || std::fabs(*latitude) > 90.0 || std::fabs(*longitude) > 180.0)
        return std::nullopt;
    return GeoPosition{*latitude, *longitude, std::string(first), std::string(second)};
}

std::optional<std::string> GuanoMetadata::timestamp() const {
    const std::string* text = value("Timestamp");
    if (text == nullptr)
        return std::nullopt;
    return isoTimestamp(*text);
}

GuanoReading parseGuano(std::string_view chunk) {
    if (chunk.size() > kGuanoMaximumBytes) {
        return refusal("the GUANO metadata has " + std::to_string(chunk.size()) +
                       " bytes, more than the " + std::to_string(kGuanoMaximumBytes) +
                       " read");
    }
    // Writers pad the chunk to an even or a fixed size with NUL bytes.
    while (!chunk.empty() && chunk.back() == '\0') chunk.remove_suffix(1);
    // NUL counts as valid UTF-8, so one inside the text needs the separate search below. The byte
    // order mark is removed only afterwards, so the reported position counts from the start of the
    // chunk.
    std::size_t bad = 0;
    if (!isValidUtf8(chunk, &bad))
        return refusal("the GUANO metadata is not valid UTF-8 (byte " + std::to_string(bad) + ")");
    if (chunk.find('\0') != std::string_view::npos)
        return refusal("the GUANO metadata holds a NUL byte");

    GuanoMetadata metadata;
    // A UTF-8 byte order mark is no part of the first key.
    if (chunk.substr(0, 3) == "\xEF\xBB\xBF")
        chunk.remove_prefix(3);
    while (!chunk.empty()) {
        const std::size_t end = chunk.find('\n');
        const std::string_view line = chunk.substr(0, end);
        // A last line without a newline leaves the chunk empty, which ends the loop.
        chunk = end == std::string_view::npos ? std::string_view() : chunk.substr(end + 1);
        // Only the first colon separates, so "Timestamp: 2022-07-08T22:14:01" keeps the colons of
        // its time.
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view key = trimmed(line.substr(0, colon));
        if (key.empty())
            continue;
        metadata.fields.emplace_back(std::string(key), std::string(trimmed(line.substr(colon + 1))));
    }
    // Only the presence of the field counts, not its line or its value. An empty chunk is refused
    // here too.
    if (metadata.value(kVersionKey) == nullptr)
        return refusal("the \"guan\" chunk is no GUANO metadata (no GUANO|Version line)");
    GuanoReading reading;
    reading.metadata = std::move(metadata);
    return reading;
}

GuanoReading readGuano(const std::filesystem::path& location) {
    std::error_code ec;
    // libsndfile would block on a pipe.
    if (!std::filesystem::is_regular_file(location, ec))
        return {};
    SF_INFO info;
    // libsndfile expects the format field to be zero when it opens a file for reading, except for
    // raw files.
    std::memset(&info, 0, sizeof info);
    const std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> file(
        sf_open(location.c_str(), SFM_READ, &info), &sf_close);
    if (!file)
        return {};
    SF_CHUNK_INFO wanted;
    std::memset(&wanted, 0, sizeof wanted);
    std::memcpy(wanted.id, "guan", 4);
    // The four characters are copied without a terminating NUL, so the length has to be given.
    wanted.id_size = 4;
    // The iterator belongs to the file and goes with it.
    SF_CHUNK_ITERATOR* chunk = sf_get_chunk_iterator(file.get(), &wanted);
    if (chunk == nullptr)
        return {};
    SF_CHUNK_INFO found;
    std::memset(&found, 0, sizeof found);
    // The size is asked for first, because the caller must supply the buffer that the data call
    // fills.
    if (sf_get_chunk_size(chunk, &found) != SF_ERR_NO_ERROR)
        return refusal("the \"guan\" chunk cannot be read");
    if (found.datalen > kGuanoMaximumBytes) {
        return refusal("the GUANO metadata has " + std::to_string(found.datalen) +
                       " bytes, more than the " + std::to_string(kGuanoMaximumBytes) +
                       " read");
    }
    std::string bytes(found.datalen, '\0');
    found.data = bytes.data();
    if (found.datalen > 0 && sf_get_chunk_data(chunk, &found) != SF_ERR_NO_ERROR)
        return refusal("the \"guan\" chunk cannot be read");
    bytes.resize(found.datalen);
    return parseGuano(bytes);
}

}  // namespace noctivox
