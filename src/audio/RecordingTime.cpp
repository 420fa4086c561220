/*
 * Works out when a recording was made and which night it belongs to. The time comes from the GUANO
 * metadata, else from the file name, else from the file's modification time, and the source is
 * returned along with it. Times travel as ISO text built by one formatter with fixed column
 * positions; parsing a text back goes through the same validation before its fields are read by
 * position. Apart from the file status and the local time zone, the results depend on the
 * arguments alone.
 */
#include "audio/RecordingTime.h"

#include <sys/stat.h>

#include <ctime>

#include <fmt/format.h>

#include "audio/GuanoMetadata.h"

namespace noctivox {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

/// The number of the `count` digits at `text[at]`, or -1 when one of them is no digit.
int digitsAt(std::string_view text, std::size_t at, std::size_t count) {
    // Lets callers pass positions without checking the length first. The -1 cannot be mistaken for
    // a value, since digits alone never give a negative number.
    if (at + count > text.size())
        return -1;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (!isDigit(text[i]))
            return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

bool isLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// `month` must be 1 to 12, because it indexes the table directly.
int daysInMonth(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

// The order of the tests matters: the month is known to be in range before daysInMonth uses it as
// an index. A field that digitsAt gave as -1 fails here too.
bool isValid(const CivilTime& t) {
    // A leap second (":60") is a valid time of day.
    return t.year >= 1900 && t.year <= 9999 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
           t.day <= daysInMonth(t.year, t.month) && t.hour >= 0 && t.hour <= 23 &&
           t.minute >= 0 && t.minute <= 59 && t.second >= 0 && t.second <= 60;
}

// Zero padding keeps each field in its column, which civilTime relies on. Fraction and zone are
// left to the caller to append.
std::string isoText(const CivilTime& t) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour,
                       t.minute, t.second);
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
long daysFromCivil(int y, int m, int d) {
    // The year is counted from March, so January and February belong to the year before and a leap
    // day comes last, where it shifts no other month.
    y -= m <= 2 ? 1 : 0;
    // Integer division rounds towards zero; subtracting 399 first makes it round down for negative
    // years.
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long yoe = y - era * 400;
    const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days. For 1970-01-01 the year becomes 1969, era 4, yoe 369,
    // doy 306 and doe 135080, so 584388 + 135080 - 719468 gives 0.
    return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil: -1 gives era 4, doe 135079, yoe 369, doy 305 and mp 9, which is
// 1969-12-31.
CivilTime civilFromDays(long z) {
    z += 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const long doe = z - era * 146097;
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months since March: 0 is March, 9 December, 10 January and 11 February, hence the two cases
    // for the month and the year added back for the last two.
    const long mp = (5 * doy + 2) / 153;
    CivilTime t;
    t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    t.year = static_cast<int>(yoe + era * 400 + (t.month <= 2 ? 1 : 0));
    return t;
}

/// A file name's date and time starting at `at` in one of the two layouts; `length` receives
/// the characters it spans (milliseconds included).
std::optional<std::string> fileNameTimeAt(std::string_view name, std::size_t at) {
    CivilTime t;
    std::size_t end = 0;
    // The length is tested before any character is looked at, because indexing a string_view is
    // unchecked. The separators alone choose the layout; the digits are checked afterwards.
    if (name.size() >= at + 15 && name[at + 8] == '_') {
        // YYYYMMDD_HHMMSS
        t.year = digitsAt(name, at, 4);
        t.month = digitsAt(name, at + 4, 2);
        t.day = digitsAt(name, at + 6, 2);
        t.hour = digitsAt(name, at + 9, 2);
        t.minute = digitsAt(name, at + 11, 2);
        t.second = digitsAt(name, at + 13, 2);
        end = at + 15;
    } else if (name.size() >= at + 19 && name[at + 4] == '-' && name[at + 7] == '-' &&
               name[at + 10] == '_' && name[at + 13] == '-' && name[at + 16] == '-') {
        // YYYY-MM-DD_HH-MM-SS
        t.year = digitsAt(name, at, 4);
        t.month = digitsAt(name, at + 5, 2);
        t.day = digitsAt(name, at + 8, 2);
        t.hour = digitsAt(name, at + 11, 2);
        t.minute = digitsAt(name, at + 14, 2);
        t.second = digitsAt(name, at + 17, 2);
        end = at + 19;
    } else {
        return std::nullopt;
    }
    // Second 60 passes isValid but is refused in a file name, while isoTimestamp accepts it.
    if (t.year < 0 || t.month < 0 || t.day < 0 || t.hour < 0 || t.minute < 0 || t.second < 0 ||
        !isValid(t) || t.second == 60)
        return std::nullopt;
    // Not the tail of a longer number: "120240612_231501" is no date.
    if (end < name.size() && isDigit(name[end]))
        return std::nullopt;
    std::string iso = isoText(t);
    // Milliseconds count only as a separator and exactly three digits: "20240612_231501_123.wav"
    // gives "2024-06-12T23:15:01.123". With ".wav" or four digits there, the time is still
    // returned, without a fraction.
    if (end + 4 <= name.size() && (name[end] == '_' || name[end] == '.' || name[end] == '-') &&
        digitsAt(name, end + 1, 3) >= 0 && (end + 4 == name.size() || !isDigit(name[end + 4]))) {
        iso += '.';
        iso.append(name.substr(end + 1, 3));
    }
    return iso;
}

}  // namespace

std::string_view toString(TimestampSource source) {
    switch (source) {
        case TimestampSource::Guano:
            return "guano";
        case TimestampSource::FileName:
            return "file name";
        case TimestampSource::ModificationTime:
            return "modification time";
    }
    return "modification time";
}

// Normalises the text rather than just checking it: "2024-06-12 23:15:01,5+0200" becomes
// "2024-06-12T23:15:01.5+02:00". A text without a zone stays without one, and anything left over
// at the end makes the whole text invalid.
std::optional<std::string> isoTimestamp(std::string_view text) {
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' ||
        (text[10] != 'T' && text[10] != ' ') || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    CivilTime t;
    t.year = digitsAt(text, 0, 4);
    t.month = digitsAt(text, 5, 2);
    t.day = digitsAt(text, 8, 2);
    t.hour = digitsAt(text, 11, 2);
    t.minute = digitsAt(text, 14, 2);
    t.second = digitsAt(text, 17, 2);
    if (t.year < 0 || t.month < 0 || t.day < 0 || t.hour < 0 || t.minute < 0 || t.second < 0 ||
        !isValid(t))
        return std::nullopt;
    std::string iso = isoText(t);
    std::size_t at = 19;
    if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
        std::size_t digits = at + 1;
        while (digits < text.size() && isDigit(text[digits])) ++digits;
        // One to nine digits are accepted and copied as written, without rounding or padding.
        if (digits == at + 1 || digits - at - 1 > 9)
            return std::nullopt;
        iso += '.';
        iso.append(text.substr(at + 1, digits - at - 1));
        at = digits;
    }
    if (at == text.size())
        return iso;
    if (text[at] == 'Z' && at + 1 == text.size())
        return iso + "Z";
    if (text[at] != '+' && text[at] != '-')
        return std::nullopt;
    const std::string_view zone = text.substr(at + 1);
    // Stays -1 when the zone has none of the accepted shapes ("+02", "+0200", "+02:00"), so the
    // range check below rejects those as well as non-digits.
    int hours = -1;
    int minutes = 0;
    if (zone.size() == 2) {
        hours = digitsAt(zone, 0, 2);
    } else if (zone.size() == 4) {
        hours = digitsAt(zone, 0, 2);
        minutes = digitsAt(zone, 2, 2);
    } else if (zone.size() == 5 && zone[2] == ':') {
        hours = digitsAt(zone, 0, 2);
        minutes = digitsAt(zone, 3, 2);
    }
    if (hours < 0 || hours > 14 || minutes < 0 || minutes > 59)
        return std::nullopt;
    return iso + fmt::format("{}{:02}:{:02}", text[at], hours, minutes);
}

std::optional<std::string> timestampFromFileName(std::string_view fileName) {
    // The leftmost match wins. A start right after a digit is skipped, so a date is never picked
    // out of the middle of a longer number; in "BAT_20240612_231501.wav" the match starts at 4.
    for (std::size_t at = 0; at + 15 <= fileName.size(); ++at) {
        if (at > 0 && isDigit(fileName[at - 1]))
            continue;
        if (std::optional<std::string> iso = fileNameTimeAt(fileName, at))
            return iso;
    }
    return std::nullopt;
}

std::optional<std::string> modificationTimestamp(const std::filesystem::path& location) {
    struct stat info {};
    if (::stat(location.c_str(), &info) != 0)
        return std::nullopt;
    std::tm local{};
    const std::time_t seconds = info.st_mtim.tv_sec;
    if (::localtime_r(&seconds, &local) == nullptr)
        return std::nullopt;
    // The C library counts years from 1900 and months from 0.
    CivilTime t{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour,        local.tm_min,     local.tm_sec};
    const long offset = local.tm_gmtoff;
    // The sign is split off so that hours and minutes are both taken from a positive number:
    // -12600 seconds gives 3 and 30, written "-03:30".
    const long magnitude = offset < 0 ? -offset : offset;
    return isoText(t) + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600,
                                    magnitude % 3600 / 60);
}

std::optional<RecordingTimestamp> recordingTimestamp(const std::filesystem::path& location,
                                                     const GuanoMetadata* guano) {
    // `guano` may be null. Metadata without a timestamp falls through to the file name, just as
    // missing metadata does.
    if (guano != nullptr) {
        if (std::optional<std::string> iso = guano->timestamp())
            return RecordingTimestamp{std::move(*iso), TimestampSource::Guano};
    }
    // Only the last path component is searched, so a date in a folder's name has no effect.
    if (std::optional<std::string> iso = timestampFromFileName(location.filename().string()))
        return RecordingTimestamp{std::move(*iso), TimestampSource::FileName};
    if (std::optional<std::string> iso = modificationTimestamp(location))
        return RecordingTimestamp{std::move(*iso), TimestampSource::ModificationTime};
    return std::nullopt;
}

std::optional<CivilTime> civilTime(std::string_view iso) {
    // After this check the columns are fixed and hold digits, so the reads below cannot yield -1.
    // Fraction and zone are dropped: the result is the clock time as written, not converted.
    const std::optional<std::string> checked = isoTimestamp(iso);
    if (!checked)
        return std::nullopt;
    return CivilTime{digitsAt(*checked, 0, 4),  digitsAt(*checked, 5, 2),
                     digitsAt(*checked, 8, 2),  digitsAt(*checked, 11, 2),
                     digitsAt(*checked, 14, 2), digitsAt(*checked, 17, 2)};
}

// A night runs from noon to noon and is named after the date of its evening: 02:10 on 2024-06-13
// belongs to 2024-06-12, and 12:00 already to the 13th.
std::string nightOf(const CivilTime& time) {
    CivilTime evening = time;
    if (time.hour < 12) {
        // Stepping back through day numbers handles the starts of months and years: the day before
        // 2024-03-01 comes out as 2024-02-29.
        const CivilTime before = civilFromDays(daysFromCivil(time.year, time.month, time.day) - 1);
        evening.year = before.year;
        evening.month = before.month;
        evening.day = before.day;
    }
    return fmt::format("{:04}-{:02}-{:02}", evening.year, evening.month, evening.day);
}

}  // namespace noctivox
