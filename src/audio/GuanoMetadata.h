#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace noctivox {

/// The largest "guan" chunk read: real ones hold a few hundred bytes; a bigger one is damage or
/// something else under that name, and is refused before it is read.
inline constexpr std::size_t kGuanoMaximumBytes = 1 << 20;

/// A recording position in decimal degrees.
struct GeoPosition {
    double latitude = 0.0;
    double longitude = 0.0;
    /// The numbers as the metadata wrote them, so that a table repeats them digit for digit.
    std::string latitudeText;
    std::string longitudeText;
};

/// The metadata of a WAV file's "guan" chunk: UTF-8 "key: value" lines, the first naming the
/// version ("GUANO|Version: 1.0"). Keys keep their namespace ("BATREC|Host OS"); keys without
/// one are those of the version 1.0 vocabulary ("Timestamp", "Loc Position", "Make", "TE", ...).
struct GuanoMetadata {
    /// Every field in the order of the chunk, values trimmed of surrounding white space.
    std::vector<std::pair<std::string, std::string>> fields;

    /// The value of the first field named exactly `key`, or null.
    const std::string* value(std::string_view key) const;

    /// "TE": the time-expansion factor, when it is a whole number from 1 to 1000.
    std::optional<std::int64_t> timeExpansion() const;
    /// "Loc Position": "latitude longitude" (a comma between them also counts), both in range.
    std::optional<GeoPosition> position() const;
    /// "Timestamp" in ISO 8601 ("2022-07-08T22:14:01+01:00"; a space for the "T", a zone
    /// written "+0100" and fractions of a second are accepted and written in that form), or
    /// nothing when it is absent or not a valid date and time.
    std::optional<std::string> timestamp() const;
};

/// What reading the metadata gave: the metadata, or why there is none. Neither is set when the
/// file has no "guan" chunk (or is no WAV file libsndfile opens).
struct GuanoReading {
    std::optional<GuanoMetadata> metadata;
    /// The refusal: "the GUANO metadata is not valid UTF-8 (byte 12)", ...
    std::string error;
};

/// Parses the content of a "guan" chunk. Refuses (with the reason in `error`) a chunk larger
/// than kGuanoMaximumBytes, one that is not valid UTF-8, and one without a "GUANO|Version"
/// field; lines without a colon are skipped; trailing NUL padding is ignored.
GuanoReading parseGuano(std::string_view chunk);

/// The "guan" chunk of the WAV file at `location`, read through libsndfile's chunk iterator
/// (refused, unread, when it is larger than kGuanoMaximumBytes). Never throws.
GuanoReading readGuano(const std::filesystem::path& location);

/// True when `text` is well-formed UTF-8; otherwise `badByte` receives the position of the
/// first byte that is not part of a well-formed sequence.
bool isValidUtf8(std::string_view text, std::size_t* badByte = nullptr);

}  // namespace noctivox
