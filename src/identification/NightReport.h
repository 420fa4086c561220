#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace noctivox {

/// The hours of a night in the order they pass, noon to noon: slot 0 is 12:00–12:59, slot 11
/// 23:00–23:59, slot 12 0:00–0:59, slot 23 11:00–11:59.
inline constexpr int kHoursPerNight = 24;
int hourOfSlot(int slot);
int slotOfHour(int hour);

/// The passes of one kind of bat in one night: a genus/group label ("Pipistrellus") and, when
/// the recording's result went further, the species or sub-group label ("pygmaeus").
struct PassSeries {
    std::string group;
    std::string species;
    /// The scientific name of the finest of the two.
    std::string scientificName;
    std::array<int, kHoursPerNight> passes{};

    int total() const;
};

/// The bat passes (recordings whose result is a bat) of one folder in one night.
struct NightPasses {
    std::string folder;
    /// The date of the evening the night began ("2024-06-12").
    std::string night;
    /// Ordered by group, then species (a group's own series first).
    std::vector<PassSeries> series;

    int total() const;
    /// The passes of every series per hour slot.
    std::array<int, kHoursPerNight> perSlot() const;
};

/// What a night report is made of.
struct NightReport {
    /// By folder (in the order of the table), then night.
    std::vector<NightPasses> nights;
    int passes = 0;
    /// Recordings with a bat result but no usable timestamp (not counted in any night).
    int withoutTime = 0;
    /// Recordings not counted as passes: not read, no calls, disturbance or no result.
    int notBats = 0;
};

/// The report over the rows of an `analyze` recordings.csv (its whole text): each recording
/// whose status is "ok" and whose `GENERATION.result` (generation "classic" or "2024") is a
/// bat label (not "Stoerung", not "Spec") is one pass, in the hour and the night of its
/// `timestamp`. Nothing, with the reason in `error`, when the text is not such a table.
std::optional<NightReport> nightReport(std::string_view recordingsCsv, std::string_view generation,
                                       std::string& error);

/// The report as CSV: "folder,night,hour,group,species,scientificName,passes", one line per
/// series and hour that has passes, nights in the order of the report and hours noon to noon.
std::string nightReportCsv(const NightReport& report);

/// The fields of the CSV (RFC 4180) records in `text`; nothing when a quoted field is not
/// closed. A final line feed does not start another record.
std::optional<std::vector<std::vector<std::string>>> parseCsvRecords(std::string_view text);

}  // namespace noctivox
