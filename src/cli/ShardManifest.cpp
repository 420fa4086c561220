/*
 * Assigns recordings to shards, computes the digests a shard manifest records, and turns the
 * manifest into JSON text, back again, and into a file. The digests feed bytes to SHA-256 in a
 * fixed order, so equal input gives equal hex text on every machine. shardManifestText and
 * parseShardManifest are a pair and must use the same keys, and parseShardSpec reads the "K/N"
 * that the former writes. The functions share no state; those that can fail return an empty
 * optional or false, and those with an `error` argument put the reason there.
 */
#include "cli/ShardManifest.h"

#include <fmt/format.h>
#include <unistd.h>

#include <QByteArrayView>
#include <QCryptographicHash>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "cli/CliOutput.h"
#include "batch/OutputFileCheck.h"
#include "settings/SettingsKeys.h"

#ifndef NOCTIVOX_VERSION
// Stands in when the build defines no version; toolVersion() then returns this word.
#define NOCTIVOX_VERSION "unknown"
#endif

namespace noctivox::cli {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxShards = 1'000'000;

std::optional<std::uint64_t> parseCount(std::string_view text) {
    // Seven digits are enough for kMaxShards and keep the value at or below 9,999,999, so
    // from_chars cannot overflow and its result needs no check. Signs and spaces are refused,
    // while leading zeros pass: "007" gives 7.
    if (text.empty() || text.size() > 7 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

void addBytes(QCryptographicHash& hash, std::string_view bytes) {
    hash.addData(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

/// The switches among the settings the analysis reads; the numeric ones are those with ranges.
constexpr std::array<std::string_view, 6> kSwitchKeys = {
    keys::kFilterLowpass,
    keys::kFilterHipass,
    keys::kUseHyst,
    keys::kFilterCallsByLength,
    keys::kCallFinderUsesAdaptiveIntervalls,
    keys::kCallFilterQualityCriterium,
};

}  // namespace

std::optional<ShardSpec> parseShardSpec(std::string_view text) {
    // Only the first slash splits the text. A second one ends up in the count and fails the digit
    // test there, so "1/2/3" is refused.
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    const std::optional<std::uint64_t> index = parseCount(text.substr(0, slash));
    const std::optional<std::uint64_t> count = parseCount(text.substr(slash + 1));
    // The index counts from 0: "3/4" is the last of four shards and "4/4" is refused. Refusing a
    // count of 0 also protects the modulo in shardOf.
    if (!index || !count || *count == 0 || *count > kMaxShards || *index >= *count)
        return std::nullopt;
    return ShardSpec{*index, *count};
}

std::uint64_t fnv1a64(std::string_view bytes) {
    // This start value is also the result for empty input. Changing it or the factor below would
    // move recordings to other shards, so that shards made before and after the change no longer
    // fit together.
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : bytes) {
        // Without the cast, a byte from 0x80 up would be sign-extended where char is signed, and
        // machines would disagree on names outside ASCII. The multiplication wraps modulo 2^64,
        // which is well defined for unsigned numbers.
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    return hash;
}

// `count` must not be 0; a count that came through parseShardSpec never is.
std::uint64_t shardOf(const BatchRecording& recording, std::uint64_t count) {
    return fnv1a64(recording.displayName()) % count;
}

std::string listingDigest(const std::vector<BatchRecording>& recordings) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // NUL cannot be part of a name, so the list and its digest determine each other.
    for (const BatchRecording& recording : recordings) {
        addBytes(hash, recording.displayName());
        // The length has to be given: built from the literal alone, the view would end at the NUL
        // and be empty. With the separator, the names "ab", "c" and "a", "bc" give different
        // digests.
        addBytes(hash, std::string_view("\0", 1));
    }
    return hash.result().toHex().toStdString();
}

std::string vettingDigest(const std::vector<VettingEntry>& entries) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    addBytes(hash, formatVettingFile(entries));
    return hash.result().toHex().toStdString();
}

std::optional<std::string> modelSetDigest(const fs::path& directory, std::string& error) {
    std::error_code ec;
    std::vector<fs::path> files;
    // A failure to open the folder or to step to the next entry sets `ec` and ends the loop; the
    // test after the loop then tells a failure from a normal end.
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        // The type check has its own error code, so that an entry whose type cannot be found out
        // is skipped and does not end the listing.
        std::error_code typeError;
        if (it->is_regular_file(typeError))
            files.push_back(it->path());
    }
    if (ec) {
        error = fmt::format("{}: cannot be listed ({})", directory.string(), ec.message());
        return std::nullopt;
    }
    // A directory is listed in no particular order, so without sorting the same files could give
    // different digests on two machines.
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().native() < b.filename().native();
    });
    QCryptographicHash hash(QCryptographicHash::Sha256);
    std::vector<char> buffer(std::size_t{1} << 20);
    for (const fs::path& path : files) {
        std::FILE* file = std::fopen(path.c_str(), "rb");
        if (file == nullptr) {
            error = fmt::format("{}: cannot be read ({})", path.string(), std::strerror(errno));
            return std::nullopt;
        }
        std::string bytes;
        std::size_t got = 0;
        // fread returns 0 both at the end of the file and on an error. Only ferror tells them
        // apart, and it has to be asked before fclose.
        while ((got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0)
            bytes.append(buffer.data(), got);
        const bool failed = std::ferror(file) != 0;
        std::fclose(file);
        if (failed) {
            error = fmt::format("{}: cannot be read", path.string());
            return std::nullopt;
        }
        addBytes(hash, path.filename().native());
        addBytes(hash, std::string_view("\0", 1));
        // The size goes in ahead of the content, which is why the file is read whole first. It
        // marks where the content ends, so bytes cannot shift from one file to the next unnoticed:
        // a file "a" of three bytes enters as "a", NUL, "3", NUL and its three bytes.
        addBytes(hash, std::to_string(bytes.size()));
        addBytes(hash, std::string_view("\0", 1));
        addBytes(hash, bytes);
    }
    return hash.result().toHex().toStdString();
}

nlohmann::json resultSettings(const SettingsStore& settings, std::int64_t sensitivity) {
    nlohmann::json values = nlohmann::json::object();
    const auto add = [&](std::string_view key) {
        const std::string name(key);
        // A key with no stored value is entered as null and not left out. Every result therefore
        // has the same set of keys, and "not stored" stays distinct from a stored empty text.
        values[name] = settings.contains(key)
                           ? nlohmann::json(escapedName(settings.stringValue(key)))
                           : nlohmann::json();
    };
    for (const keys::NumericRange& range : keys::kNumericRanges) add(range.key);
    for (const std::string_view key : kSwitchKeys) add(key);
    for (const keys::ThresholdKeys& label : keys::kThresholdKeys) {
        add(label.callKey);
        add(label.finalKey);
    }
    // What the run used, whether it came from the store or from --sensitivity.
    values[std::string(keys::kCallFinderSensitivity)] = std::to_string(sensitivity);
    return values;
}

std::string shardManifestText(const ShardManifest& manifest) {
    nlohmann::json recordings = nlohmann::json::array();
    for (const ShardEntry& entry : manifest.recordings) {
        // A braced list made up only of pairs that begin with a string becomes a JSON object, so
        // each entry is an object and not an array of arrays.
        recordings.push_back({
            {"position", entry.position},
            {"name", entry.name},
            {"calls_bytes", entry.callsBytes},
            {"recordings_bytes", entry.recordingsBytes},
            {"parameter_rows", entry.parameterRows},
            {"extra_columns", entry.extraColumns},
            {"failed", entry.failed},
        });
    }
    const nlohmann::json json = {
        {"shard", fmt::format("{}/{}", manifest.shard.index, manifest.shard.count)},
        {"version", manifest.version},
        {"models", manifest.models},
        {"settings", manifest.settings},
        {"vetting", manifest.vetting},
        {"folder_recordings", manifest.folderRecordings},
        {"listing", manifest.listing},
        {"results", manifest.results},
        {"recordings", recordings},
    };
    // Names are escaped before they get here; the replacement only guards the JSON itself.
    return json.dump(1, '\t', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<ShardManifest> parseShardManifest(std::string_view text, std::string& error) {
    // Text that is not JSON, a missing key (through at()) and a value of the wrong type all throw
    // exceptions derived from the one caught below. Every key read here is therefore required,
    // while additional keys are ignored.
    try {
        const nlohmann::json json = nlohmann::json::parse(text);
        ShardManifest manifest;
        const std::optional<ShardSpec> shard = parseShardSpec(json.at("shard").get<std::string>());
        if (!shard) {
            error = "its \"shard\" is not K/N";
            return std::nullopt;
        }
        manifest.shard = *shard;
        manifest.version = json.at("version").get<std::string>();
        manifest.models = json.at("models").get<std::string>();
        manifest.settings = json.at("settings");
        // The settings are kept as JSON without a conversion that would throw on a wrong type, so
        // their type is checked by hand.
        if (!manifest.settings.is_object()) {
            error = "its \"settings\" is not an object";
            return std::nullopt;
        }
        manifest.vetting = json.at("vetting").get<std::string>();
        manifest.folderRecordings = json.at("folder_recordings").get<std::size_t>();
        manifest.listing = json.at("listing").get<std::string>();
        manifest.results = json.at("results").get<std::string>();
        for (const nlohmann::json& item : json.at("recordings")) {
            ShardEntry entry;
            entry.position = item.at("position").get<std::size_t>();
            entry.name = item.at("name").get<std::string>();
            entry.callsBytes = item.at("calls_bytes").get<std::size_t>();
            entry.recordingsBytes = item.at("recordings_bytes").get<std::size_t>();
            entry.parameterRows = item.at("parameter_rows").get<std::size_t>();
            entry.extraColumns = item.at("extra_columns").get<std::vector<std::string>>();
            entry.failed = item.at("failed").get<bool>();
            manifest.recordings.push_back(std::move(entry));
        }
        return manifest;
    } catch (const nlohmann::json::exception& e) {
        error = fmt::format("it is not a shard manifest ({})", e.what());
        return std::nullopt;
    }
}

bool writeShardManifest(const fs::path& directory, const ShardManifest& manifest,
                        std::string& error) {
    const fs::path final = directory / std::string(kShardFileName);
    if (const std::optional<std::string> problem = outputFileProblem(final)) {
        error = fmt::format("{}: cannot replace ({})", final.string(), *problem);
        return false;
    }
    // The temporary file lies in the same folder because a rename replaces a file in one step only
    // within one file system. The process number keeps two running processes from writing to the
    // same temporary file.
    const fs::path temporary =
        directory / fmt::format(".{}.{}.tmp", kShardFileName, static_cast<long>(::getpid()));
    const std::string text = shardManifestText(manifest);
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (file == nullptr) {
        error = fmt::format("{}: cannot be written ({})", temporary.string(), std::strerror(errno));
        return false;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // Each call stands to the left of `&& ok`, so it runs even after an earlier step has failed.
    // Turned round, a failed write would skip fclose and leave the file open.
    ok = std::fflush(file) == 0 && ok;
    // The data is forced to disk before the rename, so that after a crash the final name does not
    // lead to a file whose content never arrived.
    ok = ::fsync(::fileno(file)) == 0 && ok;
    ok = std::fclose(file) == 0 && ok;
    std::error_code ec;
    if (ok)
        fs::rename(temporary, final, ec);
    if (!ok || ec) {
        // The message is built before the temporary file is removed, because remove() overwrites
        // `ec`.
        error = fmt::format("{}: cannot be written ({})", final.string(),
                            ec ? ec.message() : std::string(std::strerror(errno)));
        fs::remove(temporary, ec);
        return false;
    }
    return true;
}

std::string_view toolVersion() {
    return NOCTIVOX_VERSION;
}

}  // namespace noctivox::cli
