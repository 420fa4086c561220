#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "batch/SpillFile.h"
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
// the lines are written. Beyond the first few megabytes the blocks wait in an unnamed spill file
// in the temporary folder: the lines cannot be written before the last row is read (a later row
// may bring a column, a file that fails half way gives way to the calls), but they need not wait
// in memory, where a parameter file's lines took as much as the file.
class ParamsLines {
  public:
    /// Starts over with the rows of a source whose file header is `fileHeader`.
    void begin(const std::vector<std::string>& fileHeader) {
        known_ = parameterFileColumns({}, fileHeader);
        knownNames_ = std::set<std::string, std::less<>>(known_.begin(), known_.end());
        blocks_.clear();
        heldBytes_ = 0;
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
        if (blocks_.empty() ||
            blocks_.back().text.capacity() - blocks_.back().text.size() < line_.size()) {
            if (!blocks_.empty())
                setAside(blocks_.back());
            blocks_.emplace_back();
            blocks_.back().text.reserve(std::max(kBlockBytes, line_.size()));
        }
        blocks_.back().text += line_;
        blocks_.back().size += line_.size();
        lineLengths_.push_back(line_.size());
    }

    /// Writes the lines; false when lines set aside cannot be read back (`error` says why).
    bool write(std::FILE* out, std::string& error) {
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
        if (!blocks_.empty() && !bring(blocks_.front(), error))
            return false;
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
            if (lineStart + lineLengths_[i] > blocks_[block].size) {
                std::string().swap(blocks_[block].text);  // its room goes
                ++block;
                lineStart = 0;
                if (!bring(blocks_[block], error))
                    return false;
            }
            std::fwrite(blocks_[block].text.data() + lineStart, 1, lineLengths_[i], out);
            std::fwrite(tail.data(), 1, tail.size(), out);
            lineStart += lineLengths_[i];
        }
        return true;
    }

  private:
    struct Block {
        std::string text;  // empty while set aside
        std::size_t size = 0;
        std::optional<SpillFile::Range> spilled;
    };

    // A full block goes to the spill file once the blocks in memory hold this much; where no
    // spill file can be made it stays.
    static constexpr std::size_t kHeldBytes = std::size_t{8} << 20;

    void setAside(Block& block) {
        heldBytes_ += block.size;
        if (heldBytes_ <= kHeldBytes || spillRefused_)
            return;
        if (!spill_) {
            std::error_code ec;
            const std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
            std::string error;
            if (!ec)
                spill_ = SpillFile::open(folder, "noctivox-params-XXXXXX", error);
            if (!spill_) {
                spillRefused_ = true;
                return;
            }
        }
        std::string error;
        if (const std::optional<SpillFile::Range> range = spill_->append(block.text, error)) {
            block.spilled = range;
            // Swapped, not assigned: an empty string assigned keeps the room of the old one.
            std::string().swap(block.text);
            heldBytes_ -= block.size;
        }
    }

    // The text of `block` in memory again.
    bool bring(Block& block, std::string& error) {
        if (!block.spilled)
            return true;
        block.text.reserve(block.size);
        const bool ok = spill_->take(*block.spilled, [&](std::string_view piece) {
            block.text += piece;
            return true;
        }, error);
        block.spilled.reset();
        return ok;
    }

    std::vector<std::string> known_;
    std::set<std::string, std::less<>> knownNames_;
    // The lines' texts one after the other, and the length of each.
    std::vector<Block> blocks_;
    std::size_t heldBytes_ = 0;
    std::unique_ptr<SpillFile> spill_;
    bool spillRefused_ = false;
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
    std::string spillError;
    if (!lines.write(context.out, spillError)) {
        fmt::print(context.err, "noctivox-cli params: {}: cannot read back the rows set aside ({})\n",
                   parsed->positional.front(), spillError);
        return 1;
    }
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
