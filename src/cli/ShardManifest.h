#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch/BatchAnalysis.h"
#include "batch/BatchOutputFiles.h"
#include "identification/VettingFile.h"
#include "settings/SettingsStore.h"

namespace noctivox::cli {

/// Share `index` of `count` (index from 0 to count − 1).
struct ShardSpec {
    std::uint64_t index = 0;
    std::uint64_t count = 1;
};

/// "K/N" with 0 ≤ K < N ≤ 1 000 000; nothing for anything else.
std::optional<ShardSpec> parseShardSpec(std::string_view text);

/// FNV-1a, 64 bits, of `bytes`.
std::uint64_t fnv1a64(std::string_view bytes);

/// The share a recording belongs to: FNV-1a 64 of its path relative to the analysed folder
/// (its display name, as bytes), modulo `count`. It depends on nothing but that path, so every
/// machine splits a folder alike, and a recording added later leaves all others where they were.
std::uint64_t shardOf(const BatchRecording& recording, std::uint64_t count);

/// SHA-256 (hex) over the relative paths of all `recordings` in batch order: shards of one
/// folder listing agree on it.
std::string listingDigest(const std::vector<BatchRecording>& recordings);

/// SHA-256 (hex) over the regular files of the models folder in name order, each as its name,
/// a NUL byte, its size in decimal, a NUL byte and its bytes. Nothing, with the reason in
/// `error`, when the folder or one of its files cannot be read.
std::optional<std::string> modelSetDigest(const std::filesystem::path& directory,
                                          std::string& error);

/// The settings that change what `analyze` writes, as a JSON object: the sensitivity in
/// effect, and every other numeric, switch and threshold key with its stored value as text
/// (null where the built-in value is used).
nlohmann::json resultSettings(const SettingsStore& settings, std::int64_t sensitivity);

/// SHA-256 (hex) of the vetting rows a run put into its tables, as formatVettingFile writes
/// them: shards that read the same rows agree on it, however the file was laid out.
std::string vettingDigest(const std::vector<VettingEntry>& entries);

/// What one recording of a shard contributed to its tables.
struct ShardEntry {
    /// Its position in the batch order of the whole folder.
    std::size_t position = 0;
    /// Its relative path (escaped as the tables write names).
    std::string name;
    /// The bytes of its lines in calls.csv and recordings.csv.
    std::size_t callsBytes = 0;
    std::size_t recordingsBytes = 0;
    /// Its lines in parameters.tsv, and the columns beyond the parameter table its rows had, in
    /// the order analyze met them.
    std::size_t parameterRows = 0;
    std::vector<std::string> extraColumns;
    /// True when analyze counted it as unread (exit status 2).
    bool failed = false;
};

/// The contents of shard.json.
struct ShardManifest {
    ShardSpec shard;
    std::string version;
    std::string models;
    nlohmann::json settings;
    /// vettingDigest of the rows of the folder's vetting file the run read.
    std::string vetting;
    /// The recordings of the whole folder, and the digest of their list.
    std::size_t folderRecordings = 0;
    std::string listing;
    /// The SHA-256 of the results.sha256 written with these results: ties this file to them.
    std::string results;
    /// The shard's recordings in batch order.
    std::vector<ShardEntry> recordings;
};

/// The manifest as JSON text (ending in a line feed).
std::string shardManifestText(const ShardManifest& manifest);

/// The manifest from JSON text; nothing, with the reason in `error`, when it is not one.
std::optional<ShardManifest> parseShardManifest(std::string_view text, std::string& error);

/// Writes `manifest` into `directory` as kShardFileName, through a temporary file renamed into
/// place, so that the file is always either the old one or the new one whole.
bool writeShardManifest(const std::filesystem::path& directory, const ShardManifest& manifest,
                        std::string& error);

/// The version of this tool, as shard manifests record it.
std::string_view toolVersion();

}  // namespace noctivox::cli
