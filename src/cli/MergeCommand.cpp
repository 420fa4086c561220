/*
 * Joins the output folders of several shard runs into one set of result tables. Each folder is
 * first checked against its own manifests and compared with the first folder; then a table indexed
 * by position in the whole folder records which shard holds which recording. Recordings are copied
 * in that order, so the shards are read by turns, each strictly forward through its open tables.
 * The output is committed only after every recording has been copied and every shard table has
 * been found at its end.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/types.h>

#include <array>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "batch/BatchOutputFiles.h"
#include "batch/BatchTables.h"
#include "cli/CliArguments.h"
#include "cli/Commands.h"
#include "cli/ShardManifest.h"

namespace noctivox::cli {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUsage = "Usage: noctivox-cli merge DIR... --out DIR [--partial]\n";

constexpr std::array<OptionSpec, 2> kOptions{{
    {"--out", true},
    {"--partial", false},
}};

// An empty file gives an empty string, which is a value and so differs from nothing.
std::optional<std::string> readWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad())
        return std::nullopt;
    return text;
}

/// A shard's output folder: its manifest, checked against its tables, and the tables open for
/// reading in batch order.
struct Shard {
    fs::path directory;
    ShardManifest manifest;
    // The three tables stay null until openTables sets them, and the destructor closes those that
    // were opened, so an early return from runMerge needs no cleanup.
    std::FILE* calls = nullptr;
    std::FILE* recordings = nullptr;
    std::FILE* parameters = nullptr;
    /// parameters.tsv's columns beyond the parameter table: name → place among them.
    std::unordered_map<std::string, std::size_t> extraColumns;
    std::size_t next = 0;  // the next of manifest.recordings to be copied

    Shard() = default;
    // The destructor closes the tables, so a copy would close them a second time. runMerge holds
    // shards by unique_ptr, which also keeps the addresses in its index and owner tables valid
    // while its vector grows.
    Shard(const Shard&) = delete;
    Shard& operator=(const Shard&) = delete;
    ~Shard() {
        for (std::FILE* file : {calls, recordings, parameters}) {
            if (file != nullptr)
                std::fclose(file);
        }
    }
};

/// Why the results in `directory` are not one finished shard run, or nothing when they are.
std::optional<std::string> checkShard(Shard& shard) {
    // Works down a chain of digests: the shard file holds the digest of the results manifest, and
    // that manifest holds the digest of each table. The message names the first link that does not
    // hold.
    const fs::path& directory = shard.directory;
    const std::optional<std::string> text = readWhole(directory / std::string(kShardFileName));
    if (!text)
        return fmt::format("{}: there is no {} (not the output of analyze --shard)",
                           directory.string(), kShardFileName);
    std::string error;
    std::optional<ShardManifest> manifest = parseShardManifest(*text, error);
    if (!manifest)
        return fmt::format("{}: {}: {}", directory.string(), kShardFileName, error);
    shard.manifest = std::move(*manifest);

    const std::optional<std::string> sums = readWhole(directory / std::string(kManifestFileName));
    const std::optional<std::string> sumsDigest =
        sums ? sha256OfFile(directory / std::string(kManifestFileName)) : std::nullopt;
    if (!sumsDigest || *sumsDigest != shard.manifest.results)
        return fmt::format(
            "{}: its {} is missing or is not the one written with its {} (the shard's run did "
            "not finish: run it again)",
            directory.string(), kManifestFileName, kShardFileName);
    // The manifest vouches for the tables only while they still match it.
    std::size_t listed = 0;
    // Each line is a digest, two spaces and a file name. For "ab12  name" the gap is at 4, the
    // digest is the first 4 characters and the name starts at 6. A last line without a line feed
    // is accepted too.
    std::size_t lineStart = 0;
    while (lineStart < sums->size()) {
        std::size_t lineEnd = sums->find('\n', lineStart);
        if (lineEnd == std::string::npos)
            lineEnd = sums->size();
        const std::string_view line(sums->data() + lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        const std::size_t gap = line.find("  ");
        if (gap == std::string_view::npos)
            return fmt::format("{}: {} is not a manifest of results", directory.string(),
                               kManifestFileName);
        const std::string name(line.substr(gap + 2));
        // Tested before the name is joined to the folder, so that no path other than one of the
        // three tables is opened from what the manifest says.
        if (name != kCallsFileName && name != kRecordingsFileName && name != kParametersFileName)
            return fmt::format("{}: {} names {}, which is no result of analyze", directory.string(),
                               kManifestFileName, name);
        const std::optional<std::string> digest = sha256OfFile(directory / name);
        if (!digest || *digest != line.substr(0, gap))
            return fmt::format(
                "{}: {} {} (run the shard again)", directory.string(), name,
                digest ? "has changed since the shard was written" : "cannot be read");
        ++listed;
    }
    if (listed != 3)
        return fmt::format("{}: {} does not list the three tables", directory.string(),
                           kManifestFileName);

    // Positions must rise strictly and stay below the folder's count, because runMerge uses them
    // unchecked as indexes into its owner table and takes the entries in list order. Positions 0,
    // 3, 3 fail at the third, since 3 is not above 3. The first entry is exempt from the
    // comparison because position 0 equals the starting value of `previous`.
    std::size_t previous = 0;
    for (std::size_t i = 0; i < shard.manifest.recordings.size(); ++i) {
        const std::size_t position = shard.manifest.recordings[i].position;
        if (position >= shard.manifest.folderRecordings || (i > 0 && position <= previous))
            return fmt::format("{}: {} lists its recordings out of order", directory.string(),
                               kShardFileName);
        previous = position;
    }
    return std::nullopt;
}

// Anything that is not a string reads as the built-in value, including the null that mismatch puts
// in for a key the other shard lacks.
std::string settingText(const nlohmann::json& value) {
    return value.is_string() ? value.get<std::string>() : std::string("the built-in value");
}

/// How `shard` differs from `first` in what makes the results, or nothing when it does not.
std::optional<std::string> mismatch(const Shard& first, const Shard& shard) {
    const ShardManifest& a = first.manifest;
    const ShardManifest& b = shard.manifest;
    const std::string against = fmt::format("than {}", first.directory.string());
    // The messages continue a sentence that runMerge begins with the shard's folder, hence "it".
    if (a.shard.count != b.shard.count)
        return fmt::format("it is one of {} shards, {} is one of {}", b.shard.count,
                           first.directory.string(), a.shard.count);
    if (a.version != b.version)
        return fmt::format("it was made by version {}, {} by version {}", b.version,
                           first.directory.string(), a.version);
    if (a.models != b.models)
        return fmt::format("it was made with other models {}", against);
    if (a.settings != b.settings) {
        // Looks for a differing key to name in the message. Only the first shard's keys are
        // walked, so a key that only the other shard has is not found here and gets the general
        // message after the loop.
        for (const auto& [key, value] : a.settings.items()) {
            const nlohmann::json other =
                b.settings.contains(key) ? b.settings.at(key) : nlohmann::json();
            if (other != value)
                return fmt::format("it was made with other settings {} ({} {} against {})", against,
                                   key, settingText(other), settingText(value));
        }
        return fmt::format("it was made with other settings {}", against);
    }
    if (a.vetting != b.vetting)
        return fmt::format("it was made with other rows of the folder's {} {}", kVettingFileName,
                           against);
    // The counts in the message can be equal, when only the listing differs.
    if (a.folderRecordings != b.folderRecordings || a.listing != b.listing)
        return fmt::format("it saw another list of recordings {} ({} against {})", against,
                           b.folderRecordings, a.folderRecordings);
    return std::nullopt;
}

/// Opens the shard's tables and reads their header lines.
std::optional<std::string> openTables(Shard& shard) {
    // Writes the handle straight into the shard, so tables already open are closed by its
    // destructor even when a later one fails to open.
    const auto open = [&](std::string_view name, std::FILE*& file) {
        file = std::fopen((shard.directory / std::string(name)).c_str(), "rb");
        return file != nullptr;
    };
    if (!open(kCallsFileName, shard.calls) || !open(kRecordingsFileName, shard.recordings) ||
        !open(kParametersFileName, shard.parameters))
        return fmt::format("{}: its tables cannot be read", shard.directory.string());
    // Reads up to and including the line feed and no further, which leaves the table at its first
    // data byte, where takeRecording goes on. `c` is an int because EOF lies outside the values of
    // a byte.
    const auto header = [](std::FILE* file) {
        std::string line;
        int c = 0;
        while ((c = std::fgetc(file)) != EOF) {
            line += static_cast<char>(c);
            if (c == '\n')
                break;
        }
        return line;
    };
    const std::string parameters = header(shard.parameters);
    // The plain header without its line feed must be the start of the shard's header; what remains
    // are the extra columns. With a base of "a, b" and a file header of "a, b, x, y" (tabs for
    // commas), x gets place 0 and y place 1.
    const std::string base = parametersHeader({});
    const std::string_view baseLine(base.data(), base.size() - 1);
    if (header(shard.calls) != callsHeader() || header(shard.recordings) != recordingsHeader() ||
        !parameters.starts_with(baseLine) || !parameters.ends_with('\n'))
        return fmt::format("{}: its tables are not those of analyze", shard.directory.string());
    std::string_view extra(parameters);
    extra.remove_prefix(baseLine.size());
    extra.remove_suffix(1);
    std::size_t place = 0;
    while (!extra.empty()) {
        // Each extra column is a tab and its name.
        extra.remove_prefix(1);
        const std::size_t tab = extra.find('\t');
        // For the last column `tab` is npos and substr takes the whole rest. A repeated name keeps
        // its first place, while the places after it still count on.
        shard.extraColumns.emplace(std::string(extra.substr(0, tab)), place++);
        extra = tab == std::string_view::npos ? std::string_view() : extra.substr(tab);
    }
    return std::nullopt;
}

// A count of zero succeeds with an empty string, so a recording without lines in a table is no
// error.
bool readBytes(std::FILE* file, std::size_t count, std::string& bytes) {
    bytes.resize(count);
    return std::fread(bytes.data(), 1, count, file) == count;
}

/// The next recording's lines from `shard`, as analyze had them before it wrote them.
std::optional<std::string> takeRecording(Shard& shard, std::string& calls, std::string& recording,
                                         ParameterLines& parameters) {
    // Steps the cursor on at once, so each call uses up one entry and the caller must not call
    // more often than the manifest has entries. The three tables move forward together with it,
    // which is why entries have to be taken in list order.
    const ShardEntry& entry = shard.manifest.recordings[shard.next++];
    const auto early = [&] {
        return fmt::format("{}: its tables end before those of {}", shard.directory.string(),
                           entry.name);
    };
    if (!readBytes(shard.calls, entry.callsBytes, calls) ||
        !readBytes(shard.recordings, entry.recordingsBytes, recording))
        return early();
    parameters = ParameterLines{};
    parameters.extraColumns = entry.extraColumns;
    // A parameter line holds no line feed (names are escaped), and its first fields are the
    // folder, the file and the parameter table's columns; extra columns follow those.
    const std::size_t baseFields = 2 + parameterTableColumns().size();
    // Translates the recording's own extra columns into places in the merged shard header. If the
    // file has x, y, z at 0, 1, 2 and the recording had z, x, the places are 2, 0, and the values
    // are later picked in that order.
    std::vector<std::size_t> places;
    for (const std::string& name : entry.extraColumns) {
        const auto found = shard.extraColumns.find(name);
        if (found == shard.extraColumns.end())
            return fmt::format("{}: parameters.tsv lacks the column {}", shard.directory.string(),
                               name);
        places.push_back(found->second);
    }
    // getline allocates this buffer, enlarges it as needed and reuses it for each row. It is freed
    // once after the loop, so a failure inside the loop sets `problem` and breaks instead of
    // returning.
    char* buffer = nullptr;
    std::size_t capacity = 0;
    std::optional<std::string> problem;
    for (std::size_t row = 0; row < entry.parameterRows && !problem; ++row) {
        const ssize_t length = ::getline(&buffer, &capacity, shard.parameters);
        // The length is tested first, since getline gives -1 at the end of the file and the index
        // would then be out of range. A row without its line feed counts as cut off.
        if (length <= 0 || buffer[length - 1] != '\n') {
            problem = early();
            break;
        }
        const std::string_view line(buffer, static_cast<std::size_t>(length - 1));
        // The extra columns begin at the tab after the last of the base fields.
        std::size_t end = std::string_view::npos;
        // With N base fields, the Nth tab ends them. For N = 3 and the fields a, b, c, x, the
        // third tab is at offset 5, so the first 5 characters are the base line. A row without
        // extra columns never reaches that tab and is kept whole.
        std::size_t tabs = 0;
        for (std::size_t tab = line.find('\t'); tab != std::string_view::npos;
             tab = line.find('\t', tab + 1)) {
            if (++tabs == baseFields) {
                end = tab;
                break;
            }
        }
        parameters.lines.emplace_back(line.substr(0, end));
        std::vector<std::string> extras;
        if (!places.empty()) {
            std::vector<std::string_view> values;
            std::string_view rest =
                end == std::string_view::npos ? std::string_view() : line.substr(end);
            // `rest` starts with a tab on every pass. Tab, tab, 5 therefore gives an empty value
            // and then "5"; empty values have to be kept, or the later ones would move to the
            // wrong column.
            while (!rest.empty()) {
                rest.remove_prefix(1);
                const std::size_t tab = rest.find('\t');
                values.push_back(rest.substr(0, tab));
                rest = tab == std::string_view::npos ? std::string_view() : rest.substr(tab);
            }
            // A row that ends before a column has an empty value there.
            for (const std::size_t place : places)
                extras.emplace_back(place < values.size() ? values[place] : std::string_view());
        }
        // Pushed even when empty, so that extraValues keeps one element for each element of
        // `lines`.
        parameters.extraValues.push_back(std::move(extras));
    }
    std::free(buffer);
    return problem;
}

// Uses up a byte when there is one, so it fits only after the last read from a table.
bool atEnd(std::FILE* file) {
    return std::fgetc(file) == EOF;
}

}  // namespace

// Returns 0 when the results were written, also when they are partial; 1 when the merge was
// refused or failed; and 2 when the results were written but include recordings that the shards
// marked as failed.
int runMerge(CommandContext& context) {
    const auto fail = [&](const std::string& message) {
        fmt::print(context.err, "noctivox-cli merge: {}\n", message);
        return 1;
    };
    std::string error;
    const auto parsed = parseArguments(context.args, kOptions, error);
    if (!parsed || parsed->positional.empty() || !parsed->value("--out") ||
        parsed->value("--out")->empty()) {
        fmt::print(context.err, "noctivox-cli merge: {}\n{}",
                   !parsed                      ? error
                   : parsed->positional.empty() ? std::string("give the shards' folders")
                                                : std::string("--out needs a folder"),
                   kUsage);
        return 1;
    }
    const fs::path out = *parsed->value("--out");
    const bool partial = parsed->has("--partial");
    std::error_code ec;
    // A folder that does not exist yet passes; only something else under that name is refused.
    if (fs::exists(out, ec) && !fs::is_directory(out, ec))
        return fail(fmt::format("--out {}: is not a folder", out.string()));

    std::vector<std::unique_ptr<Shard>> shards;
    for (const std::string& directory : parsed->positional) {
        if (!fs::is_directory(directory, ec))
            return fail(fmt::format("{}: no such folder", directory));
        // The merged tables carry the same file names as a shard's, so writing into a shard's
        // folder would aim at the very tables being read. The comparison is by identity, so
        // another spelling of the same path is caught too.
        if (fs::exists(out, ec) && fs::equivalent(directory, out, ec))
            return fail(
                fmt::format("{}: --out must be a folder of its own, not a shard's", directory));
        auto shard = std::make_unique<Shard>();
        shard->directory = directory;
        if (const std::optional<std::string> problem = checkShard(*shard))
            return fail(*problem);
        // Comparing with the first shard is enough: two shards that both equal the first in these
        // fields equal each other.
        if (!shards.empty()) {
            if (const std::optional<std::string> problem = mismatch(*shards.front(), *shard))
                return fail(fmt::format("{}: {}", directory, *problem));
        }
        shards.push_back(std::move(shard));
    }

    const ShardManifest& reference = shards.front()->manifest;
    const std::uint64_t count = reference.shard.count;
    std::map<std::uint64_t, const Shard*> byIndex;
    for (const auto& shard : shards) {
        // On a duplicate index emplace leaves the earlier entry in place, so `found` leads to the
        // folder given first and the message can name both.
        const auto [found, added] = byIndex.emplace(shard->manifest.shard.index, shard.get());
        if (!added)
            return fail(fmt::format("shard {}/{} is given twice: {} and {}",
                                    shard->manifest.shard.index, count,
                                    found->second->directory.string(), shard->directory.string()));
    }
    // With a count of 3 and shards 0 and 2 given, the list holds "1/3".
    std::vector<std::string> missing;
    for (std::uint64_t index = 0; index < count; ++index) {
        if (byIndex.find(index) == byIndex.end())
            missing.push_back(fmt::format("{}/{}", index, count));
    }
    if (!missing.empty() && !partial)
        return fail(fmt::format("shard{} {} {} missing (or give --partial)",
                                missing.size() == 1 ? "" : "s", fmt::join(missing, ", "),
                                missing.size() == 1 ? "is" : "are"));

    // Which shard holds each recording of the folder; every one exactly once.
    std::vector<Shard*> owner(reference.folderRecordings, nullptr);
    // checkShard has shown each position to be below the folder's count, and mismatch has shown
    // that count to be the same for all shards, so the index stays in range.
    for (const auto& shard : shards) {
        for (const ShardEntry& entry : shard->manifest.recordings) {
            if (owner[entry.position] != nullptr)
                return fail(fmt::format("{} is in two shards: {} and {}", entry.name,
                                        owner[entry.position]->directory.string(),
                                        shard->directory.string()));
            owner[entry.position] = shard.get();
        }
    }
    // Gaps are expected only while a shard is missing. With all shards given, each position needs
    // an owner, even under --partial.
    std::size_t covered = 0;
    for (const Shard* shard : owner) covered += shard != nullptr ? 1 : 0;
    if (missing.empty() && covered != owner.size())
        return fail(
            fmt::format("the shards hold {} of the folder's {} recordings", covered, owner.size()));

    // All shards' tables are open at the same time, because their recordings interleave in the
    // output.
    for (const auto& shard : shards) {
        if (const std::optional<std::string> problem = openTables(*shard))
            return fail(*problem);
    }

    const std::unique_ptr<BatchOutputFiles> output = BatchOutputFiles::open(out, error);
    if (!output)
        return fail(error);
    std::string calls;
    std::string recording;
    ParameterLines parameters;
    std::size_t recordings = 0;
    std::size_t callCount = 0;
    std::size_t failed = 0;
    // With positions 0 and 2 in one shard and 1 and 3 in another, the loop reads from the first,
    // the second, the first and the second. Since each shard's positions ascend, the entry under
    // its cursor is the one that belongs to this position.
    for (Shard* shard : owner) {
        if (shard == nullptr)
            continue;
        // Taken before takeRecording moves the cursor; afterwards `next` would point to the
        // following entry.
        const ShardEntry& entry = shard->manifest.recordings[shard->next];
        if (const std::optional<std::string> problem =
                takeRecording(*shard, calls, recording, parameters))
            return fail(*problem);
        if (!output->append(calls, recording, parameters))
            return fail(fmt::format("{}; nothing was written", output->error()));
        ++recordings;
        // Calls are counted by their parameter rows, as the manifest gives them.
        callCount += entry.parameterRows;
        failed += entry.failed ? 1 : 0;
    }
    // Bytes left over mean that the manifest's sizes and the tables disagree, so the recordings
    // may have been cut at the wrong places. This has to come before the commit.
    for (const auto& shard : shards) {
        if (!atEnd(shard->calls) || !atEnd(shard->recordings) || !atEnd(shard->parameters))
            return fail(fmt::format("{}: its tables hold more than its {} lists",
                                    shard->directory.string(), kShardFileName));
    }
    if (!output->commit())
        return fail(
            fmt::format("{}; the results of earlier runs were left as they were", output->error()));

    fmt::print(context.err, "{} recordings, {} calls from {} shards; results in {} ({}, {}, {})\n",
               recordings, callCount, shards.size(), out.string(), kCallsFileName,
               kRecordingsFileName, kParametersFileName);
    // `recordings` counts the owned positions, so the difference is the gaps: 10 in the folder and
    // 7 merged leave 3.
    if (!missing.empty()) {
        fmt::print(context.err,
                   "noctivox-cli merge: partial results: shard{} {} {} missing ({} of the folder's "
                   "{} recordings are not in them)\n",
                   missing.size() == 1 ? "" : "s", fmt::join(missing, ", "),
                   missing.size() == 1 ? "is" : "are", owner.size() - recordings, owner.size());
    }
    // Comes after the commit: the failed recordings are part of the written results, and only the
    // exit code sets this run apart.
    if (failed > 0) {
        fmt::print(context.err,
                   "noctivox-cli merge: {} of {} recordings could not be read (see their status "
                   "in {})\n",
                   failed, recordings, kRecordingsFileName);
        return 2;
    }
    return 0;
}

}  // namespace noctivox::cli
