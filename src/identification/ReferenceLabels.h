#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace noctivox {

/// How a reference library's labels were written down.
enum class LabelFileForm {
    RavenSelections,  ///< "Begin Time (s)", "End Time (s)", frequencies, a species column
    AudacityLabels,   ///< start, end, text per line (seconds), "\" lines with frequencies
    CsvIntervals,     ///< file,start_ms,end_ms,label
    CsvRecordings,    ///< file,label
};

/// One labelled stretch of a recording, or a label for a whole recording.
struct ReferenceAnnotation {
    /// The recording it belongs to as the label file names it: a path relative to the
    /// library's folder with '/' between the names, or a bare file name.
    std::string recording;
    /// True when `recording` is a name without its extension (a Raven table or Audacity label
    /// track names its recording only through its own file name).
    bool recordingIsStem = false;
    /// True for a label of the whole recording: every call of it takes the label.
    bool wholeRecording = false;
    /// True when times and frequencies are those of the file as it plays (Raven, Audacity):
    /// for a time-expanded recording they are divided (times) and multiplied (frequencies) by
    /// its factor to be real. False: real time and frequency.
    bool fileTime = false;
    double startMs = 0.0;
    double endMs = 0.0;
    /// The frequency band, when the label file gives one (kHz; 0 and 0 when not).
    double lowKHz = 0.0;
    double highKHz = 0.0;
    /// The hierarchy label (see hierarchyLabelForName) and the text it was read from.
    std::string label;
    std::string text;
    /// Where it was read, for messages: "labels.csv:12".
    std::string origin;
};

/// The annotations of a label file, or why it cannot be used.
struct LabelFileReading {
    std::optional<LabelFileForm> form;
    std::vector<ReferenceAnnotation> annotations;
    /// Empty when the file was read; else the reason, naming the file (and the line, for an
    /// unknown label or a malformed line).
    std::string error;
};

/// Reads the label file at `file`, telling its form from its content: a tab-separated header
/// with "Begin Time (s)" is a Raven selection table (the label in `labelColumn`; "Species" when
/// empty; each selection once, however many views list it; the recording from its "Begin File"
/// column, else from the table's own name: "night1.Table.1.selections.txt" → "night1"); a
/// comma-separated header "file,start_ms,end_ms,label" or "file,label" is a CSV table; lines of
/// start, end and text separated by tabs are an Audacity label track (its recording named as
/// the track is, without the extension). Every label must be one hierarchyLabelForName knows.
LabelFileReading readLabelFile(const std::filesystem::path& file, std::string_view labelColumn);

/// Parses label-file text; `name` is the file's name (for the recording of a Raven table or
/// Audacity track, and for messages).
LabelFileReading parseLabelText(std::string_view text, std::string_view name,
                                std::string_view labelColumn);

/// A detected call, in real time (ms) and real frequencies (kHz).
struct DetectedSpan {
    double startMs = 0.0;
    double endMs = 0.0;
    double lowKHz = 0.0;
    double highKHz = 0.0;
};

/// Of `annotations` (those of one recording, `timeExpansion` its factor), the one whose
/// stretch `call` overlaps longest: annotations with a band count only when the call's band
/// meets it; of equal overlaps the first. Whole-recording labels stand behind every stretch:
/// the first of them is the answer when no stretch is overlapped. Nothing when the call
/// overlaps no annotation at all.
std::optional<std::size_t> bestAnnotation(std::span<const ReferenceAnnotation* const> annotations,
                                          const DetectedSpan& call, double timeExpansion);

}  // namespace noctivox
