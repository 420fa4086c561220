#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "batch/BatchAnalysis.h"
#include "batch/ResultText.h"

namespace noctivox {

/// One CSV field (RFC 4180): valid UTF-8, and in double quotes, with inner quotes doubled,
/// when it holds a comma, a double quote, a carriage return or a line feed.
std::string csvField(std::string_view text);

/// The header line of calls.csv (ending in a line feed).
std::string callsHeader();
/// The lines of calls.csv for one recording: one per parameter row.
std::string callsLines(const BatchRecording& recording, const RecordingAnalysis& analysis);

/// The header line of recordings.csv.
std::string recordingsHeader();
/// The line of recordings.csv for one recording.
std::string recordingsLine(const BatchRecording& recording, const RecordingAnalysis& analysis);

/// The parameter-file columns every line of parameters.tsv has, in order: those of the
/// parameter table (as `noctivox-cli params` writes them). Columns beyond these that a
/// recording's rows have (a parameter file's own extra columns) are appended after them.
const std::vector<std::string>& parameterTableColumns();

/// parameters.tsv lines of one recording, without their line feeds: "folder", "file" and the
/// parameterTableColumns values, tab-separated, one entry per parameter row.
struct ParameterLines {
    std::vector<std::string> lines;
    /// The recording's columns beyond parameterTableColumns, in the order `noctivox-cli params`
    /// would write them for it.
    std::vector<std::string> extraColumns;
    /// For every row, its values of `extraColumns` (empty text where the row lacks one).
    std::vector<std::vector<std::string>> extraValues;
};

ParameterLines parameterLines(const BatchRecording& recording, const RecordingAnalysis& analysis);

/// The header line of parameters.tsv: "folder", "file", parameterTableColumns, then `extra`.
std::string parametersHeader(const std::vector<std::string>& extra);

}  // namespace noctivox
