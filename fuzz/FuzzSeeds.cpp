// Writes the seed corpus of every fuzz target: small, valid inputs made with the test suite's
// own fixture generators, so that the fuzzers start from what the readers really accept.
//
// Usage: noctivox_fuzz_seeds OUTPUT_FOLDER
// Creates OUTPUT_FOLDER/<target>/ for recording, call_file, parameter_file, model_loader and
// call_finder.

#include <plist/plist.h>
#include <sndfile.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "AudioTestFiles.h"
#include "TestModels.h"
#include "callfinder/BatCallFinder.h"
#include "callfinder/CallFinderSensitivity.h"
#include "catalogue/ParameterFile.h"
#include "cli/CliOutput.h"
#include "identification/ModelTraining.h"
#include "measurements/CallCSVExporter.h"
#include "settings/Diagnostics.h"
#include "settings/MemorySettingsStore.h"
#include "tests/callfinder/TestSignals.h"

namespace {

namespace fs = std::filesystem;
using namespace noctivox;
using test::Bytes;

// Binary mode and the explicit length keep NUL bytes and CR LF line ends as given, which the
// UTF-16, binary property list and spreadsheet seeds depend on. A failed open also leaves the
// stream in a failed state, so the one check after the write covers both.
void writeText(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

Bytes pcm16(const std::vector<float>& samples) {
    std::vector<std::int16_t> values;
    values.reserve(samples.size());
    for (const float sample : samples) values.push_back(test::toPcm16(sample));
    return test::samples16(values);
}

// Two 3 ms sweeps from 80 to 40 kHz in light noise: what the call finder is built to find.
std::vector<float> callSignal(double rateHz, double lengthMs) {
    return test::renderCalls(rateHz, lengthMs, test::callTrain(2, 2.0, 9.0, 3.0, 80.0, 40.0),
                             0.002);
}

std::vector<CallMeasurements> findCalls(const std::vector<float>& samples, std::int64_t rateHz) {
    test::VectorDelegate delegate(samples);
    static const MemorySettingsStore settings;
    CallFinderParameters parameters = callFinderParameters(settings);
    parameters.setSampleRate(rateHz);
    parameters.zfthreshold = *detectionLevelFor(CallFinderSensitivity::Middle).fixedLevel();
    parameters.smooth = kCallFinderSmooth;
    return BatCallFinder(parameters, &delegate)
        .detectCalls(0, static_cast<std::int64_t>(samples.size()));
}

// The file names begin with the sample rate in Hz and the channel count, mostly followed by the
// bit depth.
void writeRecordingSeeds(const fs::path& folder) {
    const Bytes sweep384 = pcm16(callSignal(384000, 6.0));
    const Bytes sweep44 = pcm16(callSignal(44100, 40.0));
    // Includes both ends of the 16-bit range. The eight values make eight frames in a mono file
    // and four in a stereo file.
    const Bytes shortSound = test::samples16({0, 1000, -1000, 32767, -32768, 5, 7, 9});
    test::writeBytes(
        folder / "384000-1-16-sweep.wav",
        test::canonicalWav(1, 384000, 16, static_cast<std::uint32_t>(sweep384.size()), sweep384));
    test::writeBytes(
        folder / "44100-1-16-sweep.wav",
        test::canonicalWav(1, 44100, 16, static_cast<std::uint32_t>(sweep44.size()), sweep44));
    test::writeBytes(folder / "384000-2-16.wav",
                     test::canonicalWav(2, 384000, 16,
                                        static_cast<std::uint32_t>(shortSound.size()), shortSound));
    // What a recorder stopped mid-write leaves: a data chunk size of 0.
    test::writeBytes(folder / "384000-1-16-datasize0.wav",
                     test::canonicalWav(1, 384000, 16, 0, sweep384));
    test::writeBytes(folder / "44100-1-16-refused.wav", test::refusedWav(1, 44100, 16, shortSound));
    test::writeBytes(folder / "250000-2-16-refused.wav",
                     test::refusedWav(2, 250000, 16, shortSound));
    test::writeSndfileRaw(folder / "250000-1-8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 250000, 1,
                          Bytes{0, 128, 255, 127, 129, 1, 200, 50});
    // Twelve bytes are two stereo frames of 24-bit little-endian samples. The first two samples
    // are the extremes: 0, 0, 128 is -8388608 and 255, 255, 127 is 8388607.
    test::writeSndfileRaw(folder / "250000-2-24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 250000, 2,
                          Bytes{0, 0, 128, 255, 255, 127, 1, 2, 3, 4, 5, 6});
    test::writeSndfileRaw(folder / "500000-1-16-extensible.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16,
                          500000, 1, shortSound);
    test::writeSndfileFloat(folder / "192000-1-float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 192000,
                            1, {0.0f, 0.5f, -0.5f, 1.0f});
    // Samples alone, without any header.
    test::writeBytes(folder / "500000-1-16-sweep.raw", pcm16(callSignal(500000, 5.0)));
}

void writeCallFinderSeeds(const fs::path& folder) {
    // Byte 0 selects the rate (see CallFinderFuzzer.cpp): 0 is 500 kHz, 1 is 441 kHz.
    auto write = [&](const char* name, std::uint8_t control, const std::vector<float>& samples) {
        // The braces make a vector holding the one control byte. The samples must follow directly,
        // because the fuzzer reads sample i from bytes 1 + 2i and 2 + 2i.
        Bytes bytes{control};
        const Bytes sound = pcm16(samples);
        bytes.insert(bytes.end(), sound.begin(), sound.end());
        test::writeBytes(folder / name, bytes);
    };
    write("500000-sweeps", 0, callSignal(500000, 20.0));
    // The control byte is 1 | 16 = 17: the fuzzer takes 17 & 7 = 1 for 441 kHz and (17 >> 3) & 3 =
    // 2 for the sensitivity. The other seeds here use control 0, so sensitivity 0.
    write("441000-sweeps-high", 1 | 2 << 3, callSignal(441000, 20.0));
    std::vector<float> noise(4000, 0.0f);
    test::addNoise(noise, 0.05, 3);
    write("500000-noise", 0, noise);
    std::vector<float> tone(6000, 0.0f);
    test::addTone(tone, 500000, 40000, 0.5, 1000, 3000);
    write("500000-tone", 0, tone);
}

// One call as a property-list dictionary with the keys of a call file.
plist_t callDictionary(const CallMeasurements& call) {
    // The dictionary takes ownership of each value node set in it, and the caller owns the
    // returned dictionary until it hands it on.
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "Call", plist_new_uint(static_cast<std::uint64_t>(call.callNumber)));
    for (const auto& [key, value] : call.callData) {
        plist_dict_set_item(dict, key.c_str(), plist_new_real(static_cast<double>(value)));
    }
    // The same fixed classification result goes into each call, so the reader also meets a string
    // value among the numbers.
    plist_dict_set_item(dict, "DiscrProb", plist_new_real(0.75));
    plist_dict_set_item(dict, "DiscrSpecies", plist_new_string("Ppip"));
    return dict;
}

// libplist writes nothing unless the output pointer starts out null.
std::string plistText(plist_t root, void (*write)(plist_t, char**, std::uint32_t*),
                      void (*release)(char*)) {
    char* text = nullptr;
    std::uint32_t length = 0;
    write(root, &text, &length);
    if (text == nullptr)
        throw std::runtime_error("libplist cannot write a call file seed");
    // Copies by length, since a binary property list can contain NUL bytes, and before the
    // release, which invalidates the buffer. The release function must belong to the writer that
    // allocated the text.
    std::string bytes(text, length);
    release(text);
    return bytes;
}

void writeCallFileSeeds(const fs::path& folder, const std::vector<CallMeasurements>& calls) {
    plist_t array = plist_new_array();
    for (const CallMeasurements& call : calls) plist_array_append_item(array, callDictionary(call));
    // A hand-made call with an integer number, and one that is invalid (no "Call").
    plist_t small = plist_new_dict();
    plist_dict_set_item(small, "Call", plist_new_uint(9));
    plist_dict_set_item(small, "Size", plist_new_real(0.3));
    plist_dict_set_item(small, "SFreq", plist_new_uint(60));
    plist_dict_set_item(small, "Time1", plist_new_real(0.1));
    plist_dict_set_item(small, "Freq1", plist_new_real(55));
    plist_dict_set_item(small, "Time2", plist_new_real(0.2));
    plist_dict_set_item(small, "Freq2", plist_new_real(50));
    plist_array_append_item(array, small);
    plist_t invalid = plist_new_dict();
    plist_dict_set_item(invalid, "Time1", plist_new_real(0.1));
    plist_array_append_item(array, invalid);

    writeText(folder / "calls.xml.fdCalls", plistText(array, &plist_to_xml, &plist_to_xml_free));
    writeText(folder / "calls.bin.fdCalls", plistText(array, &plist_to_bin, &plist_to_bin_free));
    plist_free(array);

    plist_t empty = plist_new_array();
    writeText(folder / "empty.fdCalls", plistText(empty, &plist_to_xml, &plist_to_xml_free));
    plist_free(empty);

    // Nesting far beyond a call file's, in both forms (libplist's own writer would recurse
    // through it): the reader must refuse these before libplist sees them.
    constexpr std::uint32_t kDeep = 100'000;
    std::string deepXml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
    for (std::uint32_t i = 0; i < kDeep; ++i) deepXml += "<array>";
    for (std::uint32_t i = 0; i < kDeep; ++i) deepXml += "</array>";
    writeText(folder / "deep.xml.fdCalls", deepXml + "</plist>\n");
    // Object i is an array holding object i + 1; references and offsets are four bytes wide.
    std::string deepBinary = "bplist00";
    const auto bigEndian = [&deepBinary](std::uint64_t value, int width) {
        for (int shift = 8 * (width - 1); shift >= 0; shift -= 8)
            deepBinary.push_back(static_cast<char>((value >> shift) & 0xFF));
    };
    std::vector<std::uint64_t> offsets;
    for (std::uint32_t i = 0; i < kDeep; ++i) {
        offsets.push_back(deepBinary.size());
        if (i + 1 < kDeep) {
            deepBinary.push_back(static_cast<char>(0xA1));
            bigEndian(i + 1, 4);
        } else {
            deepBinary.push_back(static_cast<char>(0xA0));
        }
    }
    const std::uint64_t table = deepBinary.size();
    for (const std::uint64_t offset : offsets) bigEndian(offset, 4);
    deepBinary += std::string(6, '\0');
    deepBinary += "\x04\x04";
    bigEndian(kDeep, 8);
    bigEndian(0, 8);
    bigEndian(table, 8);
    writeText(folder / "deep.bin.fdCalls", deepBinary);
}

// Takes the calls by value because deriveParameters works on them in place; the list held by main
// stays as the finder gave it.
void writeParameterFileSeeds(const fs::path& folder, std::vector<CallMeasurements> calls) {
    CallCSVExporter().deriveParameters(calls, /*shortMode=*/false);
    std::vector<ParameterRow> rows;
    for (const CallMeasurements& call : calls) {
        // A call without identification parameters still gives a row, holding just the four values
        // set below.
        ParameterRow row = call.identData.value_or(ParameterRow{});
        // The file's column names differ from the call's keys: Size becomes Dur, SFreq becomes
        // Sfreq and EFreq becomes Efreq. A missing key makes at() throw, which main reports as a
        // failure.
        row["Dur"] = call.callData.at("Size");
        row["Sfreq"] = call.callData.at("SFreq");
        row["Efreq"] = call.callData.at("EFreq");
        row["Start"] = call.callData.at("Start");
        rows.push_back(std::move(row));
    }
    const std::string text =
        formatParameterFile(rows, parameterFileColumns(rows, {}), &cli::formatFloat);
    writeText(folder / "rows.noctivox2", text);

    // As a spreadsheet in a German locale saves it: decimal commas and CR LF line ends.
    std::string edited;
    for (const char c : text) {
        // Replaces each point in the text, wherever it stands: "3.5" and a line feed become "3,5"
        // and CR LF.
        if (c == '.') {
            edited.push_back(',');
        } else if (c == '\n') {
            edited += "\r\n";
        } else {
            edited.push_back(c);
        }
    }
    writeText(folder / "rows-comma-crlf.noctivox2", edited);

    // Starts with the little-endian byte order mark. As the text is pure ASCII, a zero byte after
    // each character gives its UTF-16 form: D becomes 44 00. The header has an empty third column
    // name, with the value 1e3 beneath it, and the last field is a bare minus sign.
    std::string utf16 = "\xFF\xFE";
    for (const char c : std::string("Dur\tSfreq\t\tStart\n3.5\t80\t1e3\t-\n")) {
        utf16.push_back(c);
        utf16.push_back('\0');
    }
    writeText(folder / "utf16le.noctivox2", utf16);
    // F6 DF are two letters in Windows-1252 but not valid UTF-8. The literal is split because the
    // following e would otherwise be read as another hex digit of the escape. The rows add a
    // hexadecimal float (0x1p3 is 8), inf, nan, an empty line and a form feed.
    writeText(folder / "windows1252.noctivox2",
              "Dur\tGr\xF6\xDF"
              "e\n0x1p3\tinf\n\n\f1\tnan\n");
}

// A model trained by the test suite's generator of training rows for `spec`, written to
// `folder`/`fileName`.
void writeModelSeed(const fs::path& folder, const noctivox::testing::TestModelSpec& spec,
                    int rounds, const char* fileName) {
    const fs::path work = folder / "work";
    fs::create_directories(work);
    std::vector<ParameterRow> rows;
    std::vector<std::string> labels;
    noctivox::testing::trainingRows(spec, rows, labels);
    TrainingOptions options;
    options.rounds = rounds;
    options.seed = 7;
    std::string error;
    if (!trainClassifierModel(rows, labels, spec.name, spec.outputs, work, options, error))
        throw std::runtime_error("training the seed model " + spec.name + " failed: " + error);
    fs::rename(ClassifierModel::modelFile(work, spec.name), folder / fileName);
    fs::remove_all(work);
}

void writeModelSeeds(const fs::path& folder) {
    // The smallest model the loader accepts: two labels, one round.
    writeModelSeed(folder, {"GeneraWithBad", kGroupOutputs, "Dur", {"Myotis", "Stoerung"}}, 1,
                   "two-labels-one-round.json");
    // A test suite model with three labels and a few rounds (the suite's own 20 rounds and ten
    // labels make a file of 125 kB, too slow to mutate).
    writeModelSeed(folder, noctivox::testing::testModelSpec("Nyctaloid2024"), 3,
                   "nyctaloid-three-rounds.json");
    // Arrays and objects nested far beyond a model's, for the readers' depth bounds.
    constexpr std::size_t kDeep = 300'000;
    std::string deep;
    for (std::size_t i = 0; i < kDeep; ++i) deep += i % 2 == 0 ? "[" : "{\"a\":";
    deep += "1";
    for (std::size_t i = kDeep; i-- > 0;) deep += i % 2 == 0 ? "]" : "}";
    writeText(folder / "deep.json", deep);
}

}  // namespace

// Clears and recreates the target folders first, then fills them one after another. One set of
// found calls feeds both the call file and the parameter file seeds. A failure ends the run with
// status 1 and leaves the folders written so far.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: noctivox_fuzz_seeds OUTPUT_FOLDER\n");
        return 1;
    }
    setDiagnosticSink([](std::string_view) {});
    try {
        const fs::path output = argv[1];
        for (const char* target :
             {"recording", "call_file", "parameter_file", "model_loader", "call_finder"}) {
            // Removes seeds of earlier runs that are no longer made, but also anything else stored
            // there, such as inputs a fuzzer has added.
            fs::remove_all(output / target);
            fs::create_directories(output / target);
        }
        writeRecordingSeeds(output / "recording");
        writeCallFinderSeeds(output / "call_finder");
        const std::vector<CallMeasurements> calls = findCalls(callSignal(500000, 20.0), 500000);
        // Without calls, the parameter file seeds would have no rows and the call file seeds just
        // the hand-made entries.
        if (calls.empty())
            throw std::runtime_error("the call finder found no call in the seed signal");
        writeCallFileSeeds(output / "call_file", calls);
        writeParameterFileSeeds(output / "parameter_file", calls);
        writeModelSeeds(output / "model_loader");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "noctivox_fuzz_seeds: %s\n", error.what());
        return 1;
    }
    return 0;
}
