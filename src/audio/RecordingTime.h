#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace noctivox {

struct GuanoMetadata;

/// Where a recording's time came from.
enum class TimestampSource { Guano, FileName, ModificationTime };

/// "guano", "file name" or "modification time".
std::string_view toString(TimestampSource source);

/// When a recording was made: ISO 8601 local date and time, with the zone when it is known
/// ("2022-07-08T22:14:01+01:00", "2014-10-04T21:09:09.463"), and where that came from.
struct RecordingTimestamp {
    std::string iso;
    TimestampSource source = TimestampSource::ModificationTime;
};

/// A date and time of day as a clock on the site showed it (the zone, if any, left aside).
struct CivilTime {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

/// `text` as ISO 8601 when it is a valid date and time "YYYY-MM-DDTHH:MM:SS" (a space for the
/// "T" is accepted), optionally with a fraction of a second (",": written as ".") and a zone
/// ("Z", "+HH:MM", "+HHMM", "+HH": written "+HH:MM"); nothing otherwise.
std::optional<std::string> isoTimestamp(std::string_view text);

/// The time recorders write into file names: "YYYYMMDD_HHMMSS" or "YYYY-MM-DD_HH-MM-SS"
/// anywhere in the name (after a prefix such as "SITE_"), not inside a longer run of digits,
/// optionally followed by milliseconds ("_123", ".123" or "-123"). Only valid dates and times
/// count. Gives the ISO form without a zone ("2014-10-04T21:09:09.463").
std::optional<std::string> timestampFromFileName(std::string_view fileName);

/// The file's modification time in this machine's zone, ISO 8601 with the zone.
std::optional<std::string> modificationTimestamp(const std::filesystem::path& location);

/// The recording's time: the GUANO "Timestamp" when `guano` has a valid one, else the file
/// name's, else the modification time; nothing when none is known (the file has gone).
std::optional<RecordingTimestamp> recordingTimestamp(const std::filesystem::path& location,
                                                     const GuanoMetadata* guano);

/// The date and time of an ISO 8601 text as isoTimestamp writes it (its first 19 characters).
std::optional<CivilTime> civilTime(std::string_view iso);

/// The night a moment belongs to, noon to noon: the date of its evening ("YYYY-MM-DD"); a time
/// before noon belongs to the night that began the day before.
std::string nightOf(const CivilTime& time);

}  // namespace noctivox
