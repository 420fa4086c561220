#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "synthesis/RecordingSynthesizer.h"

namespace noctivox::synthesis {

/// The ground-truth table beside a recording: the recording's full name plus ".truth.tsv"
/// ("night/a.raw" → "night/a.raw.truth.tsv").
std::filesystem::path truthTablePath(const std::filesystem::path& recording);

/// The truth table as text: a header line, then one line per call with start (ms), duration
/// (ms), start, end and peak frequency (kHz), each to three decimals, and the label.
std::string truthTableText(const std::vector<TrueCall>& calls);

/// The format a file name implies: ".wav" → WAV, ".raw" → raw (case-insensitive), otherwise
/// nothing.
std::optional<RecordingFormat> formatForExtension(const std::filesystem::path& file);

/// Writes the recording in `format` to `file` and its truth table beside it. Both are written
/// to temporary files first and renamed into place, so a failure leaves any earlier files
/// untouched and no half-written ones. Returns false and sets `error` (naming the file).
bool writeRecordingFiles(const SynthesizedRecording& recording, RecordingFormat format,
                         const std::filesystem::path& file, std::string& error);

/// Synthesises a recording for `options` and writes it with its truth table (the building
/// block for training sets and example folders). Returns the recording, or nothing with
/// `error` set.
std::optional<SynthesizedRecording> synthesizeToFile(const SynthesisOptions& options,
                                                     const std::filesystem::path& file,
                                                     std::string& error);

}  // namespace noctivox::synthesis
