#pragma once

#include <cstddef>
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

/// Where the table lines of one recording go as they are made: whole lines, about
/// kTablePieceBytes at a time, so that a recording of a hundred thousand calls never holds all
/// its lines at once. A sink may take the text (move from it); what is left is cleared.
class TableLineSink {
  public:
    virtual ~TableLineSink() = default;
    /// Lines of calls.csv.
    virtual void calls(std::string& lines) = 0;
    /// Lines of parameters.tsv as far as parameterTableColumns go: "folder", "file" and those
    /// values, tab-separated.
    virtual void parameters(std::string& lines) = 0;
    /// For every parameter row, in the same order, one line of its values of the recording's
    /// extra columns (see parameterExtraColumns), tab-separated, empty where the row lacks one.
    /// Not called for a recording without extra columns.
    virtual void extraValues(std::string& lines) = 0;
};

inline constexpr std::size_t kTablePieceBytes = std::size_t{256} << 10;

/// The lines of calls.csv for one recording, one per parameter row, given to `sink`.
void makeCallsLines(const BatchRecording& recording, const RecordingAnalysis& analysis,
                    TableLineSink& sink);

/// The header line of recordings.csv.
std::string recordingsHeader();
/// The line of recordings.csv for one recording.
std::string recordingsLine(const BatchRecording& recording, const RecordingAnalysis& analysis);

/// The parameter-file columns every line of parameters.tsv has, in order: those of the
/// parameter table (as `noctivox-cli params` writes them). Columns beyond these that a
/// recording's rows have (a parameter file's own extra columns) are appended after them.
const std::vector<std::string>& parameterTableColumns();

/// The recording's columns beyond parameterTableColumns, in the order `noctivox-cli params`
/// would write them for it.
std::vector<std::string> parameterExtraColumns(const RecordingAnalysis& analysis);

/// The parameters.tsv lines of one recording (one per parameter row, written as
/// `noctivox-cli params` writes the numbers) and, with `extraColumns` (its
/// parameterExtraColumns) not empty, their extra values, given to `sink`.
void makeParameterLines(const BatchRecording& recording, const RecordingAnalysis& analysis,
                        const std::vector<std::string>& extraColumns, TableLineSink& sink);

/// parameters.tsv lines of one recording as a whole, without their line feeds: what a shard's
/// tables give back to merge.
struct ParameterLines {
    std::vector<std::string> lines;
    /// The recording's columns beyond parameterTableColumns.
    std::vector<std::string> extraColumns;
    /// For every row, its values of `extraColumns` (empty text where the row lacks one).
    std::vector<std::vector<std::string>> extraValues;
};

/// The header line of parameters.tsv: "folder", "file", parameterTableColumns, then `extra`.
std::string parametersHeader(const std::vector<std::string>& extra);

}  // namespace noctivox
