#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/ParameterFile.h"
#include "cli/CliArguments.h"
#include "cli/CliOutput.h"
#include "cli/Commands.h"
#include "cli/RecordingQuery.h"

namespace noctivox::cli {

namespace {

// The rows as the parameter-file writer writes them (formatParameterFile with the columns of
// parameterFileColumns), made line by line as the rows arrive: a row is kept as its text, a
// tenth of the memory of the row itself, the texts one after another in blocks of a megabyte
// (as many small blocks between the reader's short-lived ones they left the heap in pieces too
// small to reuse: 100 000 rows took 0.5 GB; as one growing block each growth copied it whole). The
// columns known before the rows (the table's and the file header's) are written at once; a key
// beyond them is kept with its row, and all such keys become the last columns, in name order, when
// the lines are written.
class ParamsLines {
  public:
    /// Starts over with the rows of a source whose file header is `fileHeader`.
    void begin(const std::vector<std::string>& fileHeader) {
        known_ = parameterFileColumns({}, fileHeader);
        knownNames_ = std::set<std::string, std::less<>>(known_.begin(), known_.end());
        blocks_.clear();
        lineLengths_.clear();
        extras_.clear();
        extraNames_.clear();
    }

    void add(const ParameterRow& row) {
        line_.clear();
        for (std::size_t i = 0; i < known_.size(); ++i) {
            if (i > 0)
                line_.push_back('\t');
            const auto found = row.find(known_[i]);
            if (found != row.end())
                line_ += formatFloat(found->second);
        }
        if (row.size() > 0) {
            std::vector<std::pair<std::string, float>> extra;
            for (const auto& [key, value] : row) {
                if (!knownNames_.contains(key)) {
                    extra.emplace_back(key, value);
                    extraNames_.insert(key);
                }
            }
            if (!extra.empty())
                extras_.emplace_back(lineLengths_.size(), std::move(extra));
        }
        constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
        if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < line_.size()) {
            blocks_.emplace_back();
            blocks_.back().reserve(std::max(kBlockBytes, line_.size()));
        }
        blocks_.back() += line_;
        lineLengths_.push_back(line_.size());
    }

    void write(std::FILE* out) const {
        const std::vector<std::string> extraColumns(extraNames_.begin(), extraNames_.end());
        std::vector<std::string> columns = known_;
        columns.insert(columns.end(), extraColumns.begin(), extraColumns.end());
        std::string header;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (i > 0)
                header.push_back('\t');
            header += columns[i];
        }
        header.push_back('\n');
        std::fwrite(header.data(), 1, header.size(), out);
        auto extra = extras_.begin();
        std::string tail;
        std::size_t block = 0;
        std::size_t lineStart = 0;
        for (std::size_t i = 0; i < lineLengths_.size(); ++i) {
            tail.clear();
            const bool hasExtras = extra != extras_.end() && extra->first == i;
            for (const std::string& name : extraColumns) {
                tail.push_back('\t');
                if (!hasExtras)
                    continue;
                for (const auto& [key, value] : extra->second) {
                    if (key == name) {
                        tail += formatFloat(value);
                        break;
                    }
                }
            }
            if (hasExtras)
                ++extra;
            tail.push_back('\n');
            // A line that did not fit the rest of its block began the next one.
            if (lineStart + lineLengths_[i] > blocks_[block].size()) {
                ++block;
                lineStart = 0;
            }
            std::fwrite(blocks_[block].data() + lineStart, 1, lineLengths_[i], out);
            std::fwrite(tail.data(), 1, tail.size(), out);
            lineStart += lineLengths_[i];
        }
    }

  private:
    std::vector<std::string> known_;
    std::set<std::string, std::less<>> knownNames_;
    // The lines' texts one after the other, and the length of each.
    std::vector<std::string> blocks_;
    std::vector<std::size_t> lineLengths_;
    std::string line_;  // the line being made
    // Rows holding keys beyond the known columns, by line number (ascending), with those keys.
    std::vector<std::pair<std::size_t, std::vector<std::pair<std::string, float>>>> extras_;
    std::set<std::string, std::less<>> extraNames_;
};

}  // namespace

int runParams(CommandContext& context) {
    std::string error;
    const auto parsed = parseArguments(context.args, std::span<const OptionSpec>{}, error);
    if (!parsed) {
        fmt::print(context.err, "noctivox-cli params: {}\n", error);
        return 1;
    }
    if (parsed->positional.size() != 1) {
        fmt::print(context.err, "Usage: noctivox-cli params FILE\n");
        return 1;
    }
    RecordingQuery query(parsed->positional.front(), context.settings);
    ParamsLines lines;
    std::string parameterFileProblem;
    const bool haveRows = query.node().forEachParameterRow(
        context.settings, query.search(),
        [&](const std::vector<std::string>& fileHeader) { lines.begin(fileHeader); },
        [&](ParameterRow&& row) { lines.add(row); }, &parameterFileProblem);
    if (!haveRows) {
        if (const std::optional<std::string> problem = query.problem()) {
            fmt::print(context.err, "noctivox-cli params: {}\n", *problem);
            return 1;
        }
        // A recording without calls gives a parameter file without rows.
        lines.begin({});
    }
    lines.write(context.out);
    // An unusable parameter file is a failure as an unreadable call file is, although its
    // rows came from the call finder instead (as `analyze` reports it too).
    if (!parameterFileProblem.empty()) {
        fmt::print(context.err,
                   "noctivox-cli params: {}: the parameter file {} cannot be used: {}; the rows "
                   "come from the calls instead\n",
                   parsed->positional.front(),
                   query.node().parameterFileLocation().filename().string(),
                   parameterFileProblem);
        return 1;
    }
    return 0;
}

}  // namespace noctivox::cli
