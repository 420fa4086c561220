/*
 * Turns a synthesised recording into two files, the audio and a tab-separated table of its true
 * calls, and can run the synthesis first. Both files are written in full under temporary names and
 * renamed only once both writes have succeeded, so a failed write leaves files already at the
 * target paths untouched. Failures travel back as a false or empty result, with the reason in
 * `error`.
 */
#include "synthesis/RecordingWriter.h"

#include <sndfile.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <system_error>

namespace noctivox::synthesis {

namespace {

// `std::to_chars` ignores the locale, so the decimal separator is a point on every machine:
// 12.34567 becomes "12.346".
void appendFixed3(std::string& out, double value) {
    std::array<char, 64> text{};
    const auto [end, ec] =
        std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed, 3);
    // If the text did not fit, the range is empty and nothing is appended.
    out.append(text.data(), ec == std::errc() ? end : text.data());
}

std::string lowerExtension(const std::filesystem::path& file) {
    std::string extension = file.extension().string();
    // The cast to unsigned char is required: `std::tolower` is undefined for negative values,
    // which a plain char can hold for non-ASCII bytes.
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

/// A hidden sibling of `file` to write into before the rename.
std::filesystem::path temporaryPath(const std::filesystem::path& file) {
    std::string name = ".";
    name += file.filename().string();
    name += ".part-";
    name += std::to_string(::getpid());
    // Staying in the target's own directory keeps the later rename within one file system. For
    // "night.wav" and process 4711 the name is ".night.wav.part-4711".
    return file.parent_path() / name;
}

// The helpers write to `path` (a temporary file) and name `shown` (the file the user asked
// for) in their messages.
bool writeBytes(const std::filesystem::path& path, const std::filesystem::path& shown,
                const std::string& bytes, std::string& error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        error = "cannot create " + shown.string();
        return false;
    }
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a write error that shows up only then, such as a full disk,
    // is still caught by the check below.
    out.close();
    if (!out) {
        error = "cannot write " + shown.string();
        return false;
    }
    return true;
}

bool writeRaw(const std::filesystem::path& path, const std::filesystem::path& shown,
              const std::vector<std::int16_t>& samples, std::string& error) {
    // Little-endian byte by byte, whatever the machine's own order.
    std::string bytes(samples.size() * 2, '\0');
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Going through the unsigned type keeps the bit pattern and makes the shift bring in
        // zeros: -2 becomes 0xFFFE, stored as FE, then FF.
        const auto value = static_cast<std::uint16_t>(samples[i]);
        bytes[2 * i] = static_cast<char>(value & 0xFF);
        bytes[2 * i + 1] = static_cast<char>(value >> 8);
    }
    return writeBytes(path, shown, bytes, error);
}

bool writeWav(const std::filesystem::path& path, const std::filesystem::path& shown,
              const SynthesizedRecording& recording, std::string& error) {
    SF_INFO info{};
    // This is the rate as stored, not the real-time rate; the time expansion is not written to the
    // header.
    info.samplerate = static_cast<int>(recording.sampleRate);
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        // Without a handle, libsndfile reports the reason for the failed open through a null
        // argument.
        error = "cannot create " + shown.string() + ": " + sf_strerror(nullptr);
        return false;
    }
    const auto frames = static_cast<sf_count_t>(recording.samples.size());
    const sf_count_t written = sf_writef_short(file, recording.samples.data(), frames);
    // The message must be fetched before `sf_close`, which invalidates the handle.
    const std::string writeError = written == frames ? std::string() : sf_strerror(file);
    const int closed = sf_close(file);
    if (written != frames || closed != 0) {
        error = "cannot write " + shown.string() + (writeError.empty() ? "" : ": " + writeError);
        return false;
    }
    return true;
}

}  // namespace

std::filesystem::path truthTablePath(const std::filesystem::path& recording) {
    std::filesystem::path truth = recording;
    // `+=` appends without a separator and keeps the extension: "night.wav" gives
    // "night.wav.truth.tsv".
    truth += ".truth.tsv";
    return truth;
}

std::string truthTableText(const std::vector<TrueCall>& calls) {
    std::string text = "start_ms\tduration_ms\tstart_khz\tend_khz\tpeak_khz\tlabel\n";
    for (const TrueCall& call : calls) {
        for (const double value :
             {call.startMs, call.durationMs, call.startKHz, call.endKHz, call.peakKHz}) {
            appendFixed3(text, value);
            // Each number is followed by a tab, so the label lands in the sixth column. Without
            // calls the table is just its header.
            text += '\t';
        }
        text += call.label;
        text += '\n';
    }
    return text;
}

std::optional<RecordingFormat> formatForExtension(const std::filesystem::path& file) {
    const std::string extension = lowerExtension(file);
    if (extension == ".wav")
        return RecordingFormat::Wav;
    if (extension == ".raw")
        return RecordingFormat::Raw;
    return std::nullopt;
}

bool writeRecordingFiles(const SynthesizedRecording& recording, RecordingFormat format,
                         const std::filesystem::path& file, std::string& error) {
    const std::filesystem::path truth = truthTablePath(file);
    const std::filesystem::path recordingPart = temporaryPath(file);
    const std::filesystem::path truthPart = temporaryPath(truth);
    std::error_code ignored;
    // Errors are ignored here so that they cannot replace the one being reported; a part file that
    // was never created is no error either.
    auto cleanUp = [&] {
        std::filesystem::remove(recordingPart, ignored);
        std::filesystem::remove(truthPart, ignored);
    };
    const bool written = format == RecordingFormat::Raw
                             ? writeRaw(recordingPart, file, recording.samples, error)
                             : writeWav(recordingPart, file, recording, error);
    if (!written || !writeBytes(truthPart, truth, truthTableText(recording.calls), error)) {
        cleanUp();
        return false;
    }
    std::error_code failure;
    std::filesystem::rename(recordingPart, file, failure);
    // The second rename runs only after the first succeeded, so `failure` still holds the first
    // error.
    if (!failure)
        std::filesystem::rename(truthPart, truth, failure);
    if (failure) {
        error = "cannot write " + file.string() + ": " + failure.message();
        cleanUp();
        return false;
    }
    return true;
}

std::optional<SynthesizedRecording> synthesizeToFile(const SynthesisOptions& options,
                                                     const std::filesystem::path& file,
                                                     std::string& error) {
    auto recording = synthesizeRecording(options, error);
    if (!recording)
        return std::nullopt;
    // The format comes from the options; the extension of `file` is not consulted here.
    if (!writeRecordingFiles(*recording, options.format, file, error))
        return std::nullopt;
    return recording;
}

}  // namespace noctivox::synthesis
