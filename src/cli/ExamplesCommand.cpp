/*
 * Builds a folder of synthetic example recordings from the fixed table kRecordings. For each entry
 * writeExamples synthesises the recording, then writes the companion file the entry asks for, and
 * it finishes with a notes file for the whole folder. The texts of the sources are gathered in a
 * vector parallel to kRecordings, which both the notes and the closing printout index by position.
 * runExamples checks the target, has everything written into a temporary sibling folder and
 * renames that into place, removing it again on failure.
 */
#include <fmt/format.h>
#include <plist/plist.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "catalogue/ParameterFile.h"
#include "catalogue/URLItem.h"
#include "cli/CliArguments.h"
#include "cli/CliOutput.h"
#include "cli/Commands.h"
#include "settings/MemorySettingsStore.h"
#include "synthesis/RecordingWriter.h"
#include "synthesis/SynthesisLabels.h"
#include "synthesis/TrueCallShapes.h"

namespace noctivox::cli {

namespace {

using synthesis::RecordingFormat;
using synthesis::Situation;

namespace fs = std::filesystem;

/// What lies beside a recording besides its truth table.
enum class Companion { None, CallFile, ParameterFile, Csv };

/// One recording of the example night.
struct ExampleRecording {
    std::string_view folder;
    std::string_view name;
    // Handed unchanged to the synthesis as the label to draw calls for, so its spelling and case
    // matter.
    std::string_view label;
    Situation situation;
    RecordingFormat format;
    // The rate of the samples in the file. With time expansion the rate in real time is higher:
    // 44100 Hz times 10 is 441000 samples per second of real time.
    std::int64_t sampleRate;
    int timeExpansion;
    double durationSeconds;
    double snrDb;
    // Fixed per entry and passed on to the synthesis, so a run does not choose its own random
    // start.
    std::uint64_t seed;
    Companion companion;
};

// The night: four places, each recorded with its own kind of detector. The seeds are simply
// the running numbers, not picked for the results.
constexpr ExampleRecording kRecordings[] = {
    {"forest-edge", "01-pipistrellus.raw", "pipistrellus", Situation::Edge, RecordingFormat::Raw,
     500000, 1, 2.5, 32.0, 1, Companion::Csv},
    {"forest-edge", "02-barbastella.raw", "Barbastella", Situation::Edge, RecordingFormat::Raw,
     500000, 1, 2.5, 30.0, 2, Companion::None},
    {"forest-edge", "03-nattereri.raw", "nattereri", Situation::Clutter, RecordingFormat::Raw,
     500000, 1, 2.5, 28.0, 3, Companion::None},
    {"forest-edge", "04-plecotus.raw", "Plecotus", Situation::Clutter, RecordingFormat::Raw,
     500000, 1, 2.5, 30.0, 4, Companion::None},
    {"pond", "05-daubentonii.raw", "daubentonii", Situation::Open, RecordingFormat::Raw, 500000, 1,
     2.5, 34.0, 5, Companion::CallFile},
    {"pond", "06-pygmaeus.raw", "pygmaeus", Situation::Edge, RecordingFormat::Raw, 500000, 1, 2.5,
     30.0, 6, Companion::ParameterFile},
    {"pond", "07-dasycneme.raw", "dasycneme", Situation::Open, RecordingFormat::Raw, 500000, 1, 2.5,
     26.0, 7, Companion::None},
    {"pond", "08-noctula.raw", "noctula", Situation::Open, RecordingFormat::Raw, 500000, 1, 3.0,
     30.0, 8, Companion::None},
    {"village", "09-serotinus.wav", "serotinus", Situation::Edge, RecordingFormat::Wav, 384000, 1,
     3.0, 30.0, 9, Companion::None},
    {"village", "10-kuhli.wav", "kuhli", Situation::Edge, RecordingFormat::Wav, 384000, 1, 2.5,
     28.0, 10, Companion::None},
    {"village", "11-rhinolophus.wav", "Rhinolophus", Situation::Clutter, RecordingFormat::Wav,
     384000, 1, 2.5, 32.0, 11, Companion::None},
    {"village", "12-disturbance.wav", "Stoerung", Situation::Edge, RecordingFormat::Wav, 384000, 1,
     2.5, 30.0, 12, Companion::None},
    {"time-expansion", "13-leisleri.wav", "leisleri", Situation::Open, RecordingFormat::Wav, 44100,
     10, 2.5, 30.0, 13, Companion::None},
};

// Lies in the root of the example folder, beside the place folders and not inside one of them.
constexpr std::string_view kNotesName = "notes.txt";

// Copies the entry's synthesis settings. Folder, file name and companion are left out because they
// only concern where and what writeExamples writes.
synthesis::SynthesisOptions optionsFor(const ExampleRecording& example) {
    synthesis::SynthesisOptions options;
    options.label = std::string(example.label);
    options.situation = example.situation;
    options.format = example.format;
    options.sampleRate = example.sampleRate;
    options.timeExpansion = example.timeExpansion;
    options.durationSeconds = example.durationSeconds;
    options.snrDb = example.snrDb;
    options.seed = example.seed;
    return options;
}

// Replaces an existing file. On failure error names the file, and a partly written file may
// remain; runExamples removes the whole temporary folder in that case.
bool writeText(const fs::path& file, const std::string& text, std::string& error) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing before the test flushes the buffer, so a disk that fills up on the last bytes is
    // noticed too. A failed open also ends up here, since the stream then stays in its failed
    // state.
    out.close();
    if (!out) {
        error = "cannot write " + file.string();
        return false;
    }
    return true;
}

// Values in the call file carry a thousandth of a millisecond or kilohertz, which is finer than
// any measurement the readers make and keeps the file legible.
double rounded(double value) { return std::round(value * 1000.0) / 1000.0; }

using PlistPointer = std::unique_ptr<std::remove_pointer_t<plist_t>, void (*)(plist_t)>;

// The call file of a recording, written from its ground truth: per call its number, start, size
// (in ms and in samples of the file), start and end frequency, and the true frequency every
// 0.1 ms from the start ("Time<k>" the time after the start, "Freq<k>" the frequency then).
std::optional<std::string> callFileText(const synthesis::SynthesisOptions& options,
                                        const synthesis::SynthesizedRecording& recording,
                                        std::string& error) {
    const auto shapes = synthesis::trueCallShapes(options, recording, error);
    if (!shapes)
        return std::nullopt;
    // Samples of the file per millisecond of real time.
    const double samplesPerMs = static_cast<double>(options.sampleRate) / 1000.0 *
                                static_cast<double>(options.timeExpansion);
    // The root owns the whole tree: freeing it on any return also frees each entry appended to it.
    const PlistPointer root(plist_new_array(), &plist_free);
    std::uint64_t number = 0;
    for (const synthesis::TrueCallShape& shape : *shapes) {
        const synthesis::TrueCall& call = shape.call;
        plist_t entry = plist_new_dict();
        // Numbers start at 1 and follow the order of the shapes. The dictionary takes over each
        // value node set in it, so the nodes are not freed one by one.
        plist_dict_set_item(entry, "Call", plist_new_uint(++number));
        plist_dict_set_item(entry, "Start", plist_new_real(rounded(call.startMs)));
        // Computed from the unrounded time and then rounded to a whole sample: at 500000 Hz
        // without expansion there are 500 samples per ms, so a start at 12.3456 ms gives 6172.8
        // and is stored as 6173.
        plist_dict_set_item(entry, "Startsample",
                            plist_new_real(std::round(call.startMs * samplesPerMs)));
        plist_dict_set_item(entry, "Size", plist_new_real(rounded(call.durationMs)));
        plist_dict_set_item(entry, "Sizesample",
                            plist_new_real(std::round(call.durationMs * samplesPerMs)));
        plist_dict_set_item(entry, "SFreq", plist_new_real(rounded(call.startKHz)));
        plist_dict_set_item(entry, "EFreq", plist_new_real(rounded(call.endKHz)));
        // The points strictly inside the call; its end is "EFreq".
        for (int k = 1; k * 0.1 < call.durationMs - 1e-9; ++k) {
            // Multiplying k instead of adding up 0.1 keeps errors from growing along the call. A
            // call of 0.25 ms gets points at 0.1 and 0.2 ms. One of 0.3 ms gets the same two,
            // because the small tolerance in the loop condition keeps a point from landing on the
            // end itself.
            const double afterStartMs = k * 0.1;
            const std::string index = std::to_string(k);
            plist_dict_set_item(entry, ("Time" + index).c_str(),
                                plist_new_real(rounded(afterStartMs)));
            plist_dict_set_item(
                entry, ("Freq" + index).c_str(),
                plist_new_real(rounded(shape.frequencyAtKHz(call.startMs + afterStartMs))));
        }
        // From here the array owns the entry. It is appended only when complete, and nothing
        // between its creation and this line returns early.
        plist_array_append_item(root.get(), entry);
    }
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    if (xml == nullptr) {
        error = "cannot form the call file";
        return std::nullopt;
    }
    // The text is copied by its length before the library's buffer is released with the library's
    // own function.
    std::string text(xml, length);
    plist_to_xml_free(xml);
    return text;
}

// The parameter file of a recording as `params` writes it: the rows derived from the calls the
// call finder finds with the built-in settings, so that every machine writes the same file.
std::optional<std::string> parameterFileText(const fs::path& recording, std::string& error) {
    // An empty in-memory store stands in for the user's settings, so personal settings cannot
    // change the example. The rows are derived from the recording on disk, which must therefore be
    // written before this is called.
    const MemorySettingsStore builtInSettings;
    URLItem node(recording, false);
    const auto rows = node.parameterRows(builtInSettings, callFinderDriver(builtInSettings));
    // No calls counts as a failure and ends the whole run, because the entry promises a parameter
    // file with content.
    if (!rows || rows->empty()) {
        error = "the call finder found no calls in " + recording.string();
        return std::nullopt;
    }
    return formatParameterFile(*rows, parameterFileColumns(*rows, {}), &formatFloat);
}

// A companion as a recorder's software might leave one: the calls as comma-separated values.
std::string csvText(const synthesis::SynthesizedRecording& recording) {
    // The column order here must match the format string below. Numbers carry three decimals, and
    // a recording without calls yields the header alone.
    std::string text = "call,start_ms,duration_ms,start_khz,end_khz,peak_khz,label\n";
    int number = 0;
    for (const synthesis::TrueCall& call : recording.calls) {
        text += fmt::format("{},{:.3f},{:.3f},{:.3f},{:.3f},{:.3f},{}\n", ++number, call.startMs,
                            call.durationMs, call.startKHz, call.endKHz, call.peakKHz,
                            call.label);
    }
    return text;
}

// Words for the notes file. Any has no wording and gives an empty text; no entry of kRecordings
// uses it.
std::string_view situationWords(Situation situation) {
    switch (situation) {
        case Situation::Open: return "open space";
        case Situation::Edge: return "along an edge";
        case Situation::Clutter: return "in clutter";
        case Situation::Any: break;
    }
    return "";
}

std::string formatWords(const ExampleRecording& example) {
    // The rate is fixed text here and holds because the raw entries of kRecordings all use 500000
    // Hz. A raw entry with another rate would need this line changed.
    if (example.format == RecordingFormat::Raw)
        return "raw, 500 kHz";
    // The expanded file states its rate in Hz, since whole kHz would turn 44100 into 44. The other
    // WAV rate divides evenly: 384000 becomes 384. The factor in the text is fixed, so only an
    // expansion of exactly 10 takes this branch.
    if (example.timeExpansion == 10) {
        return fmt::format("WAV, time-expanded x10 ({} Hz in the file)", example.sampleRate);
    }
    return fmt::format("WAV, {} kHz", example.sampleRate / 1000);
}

// Each text begins with a semicolon because notesText appends it directly to the closing bracket
// of the format; without a companion nothing is added.
std::string companionWords(Companion companion) {
    switch (companion) {
        case Companion::CallFile: return "; its calls come from the call file beside it";
        case Companion::ParameterFile:
            return "; its parameters come from the parameter file beside it";
        case Companion::Csv: return "; a csv file lies beside it";
        case Companion::None: break;
    }
    return "";
}

// The one file of the folder that is not a recording (besides the truth tables and the
// companions): what the folder holds.
std::string notesText(const std::vector<std::string>& sources) {
    std::string text =
        "Noctivox example night\n"
        "\n"
        "Synthetic recordings made by `noctivox-cli examples`: calls drawn from published call\n"
        "parameters, with echoes and background noise. They show how the application reads a\n"
        "folder; they are no reference material. Each recording has its ground truth beside it\n"
        "(the recording's name plus .truth.tsv: start, duration, start, end and peak frequency\n"
        "and label of every call).\n"
        "\n";
    // Needs one element in sources for each entry of kRecordings, in the same order.
    std::string_view folder;
    for (std::size_t i = 0; i < std::size(kRecordings); ++i) {
        const ExampleRecording& example = kRecordings[i];
        // A heading is written whenever the folder differs from that of the entry before. Entries
        // of one folder must therefore stand together in kRecordings, or its heading would appear
        // twice.
        if (example.folder != folder) {
            folder = example.folder;
            text += fmt::format("{}/\n", folder);
        }
        text += fmt::format("  {}: {}, {} ({}){}\n", example.name, sources[i],
                            situationWords(example.situation), formatWords(example),
                            companionWords(example.companion));
    }
    return text;
}

// The folder is built under a hidden sibling name and renamed into place at the end, so an
// interrupted run never leaves a half-made folder that a later run would take as complete.
fs::path buildingPath(const fs::path& folder) {
    // For a target "examples" and process 4711 this gives ".examples.part-4711" in the same
    // parent. Staying in that parent lets the final step be a plain rename, and the process number
    // keeps two simultaneous runs apart.
    std::string name = ".";
    name += folder.filename().string();
    name += ".part-";
    name += std::to_string(::getpid());
    return folder.parent_path() / name;
}

// Fills root and appends one text per recording to sources, which must be empty at the start so
// that its positions match kRecordings. It stops at the first failure with error set and leaves
// what was written so far for the caller to remove.
bool writeExamples(const fs::path& root, std::vector<std::string>& sources, std::string& error) {
    for (const ExampleRecording& example : kRecordings) {
        const fs::path folder = root / example.folder;
        std::error_code ec;
        // Also creates root itself on the first pass, and succeeds without effect when a later
        // entry shares the folder.
        fs::create_directories(folder, ec);
        if (ec) {
            error = "cannot create " + folder.string() + ": " + ec.message();
            return false;
        }
        const fs::path file = folder / example.name;
        const synthesis::SynthesisOptions options = optionsFor(example);
        // The recording must be on disk before the companions are made: the parameter file is
        // derived from the file, the other two from the returned ground truth.
        const auto recording = synthesis::synthesizeToFile(options, file, error);
        if (!recording)
            return false;
        // Joins the names with commas: two sources "A" and "B" become "A, B", and a recording
        // without sources gives an empty text.
        std::string source;
        for (const std::string& name : recording->sources) {
            source += source.empty() ? name : ", " + name;
        }
        sources.push_back(source);

        switch (example.companion) {
            case Companion::CallFile: {
                const auto text = callFileText(options, *recording, error);
                // replace_extension changes the path it is called on, so it works on a copy:
                // 05-daubentonii.raw stays as it is and its companion becomes
                // 05-daubentonii.fdCalls. The text is tested first, so a failed one is never
                // dereferenced.
                if (!text || !writeText(fs::path(file).replace_extension("fdCalls"), *text, error))
                    return false;
                break;
            }
            case Companion::ParameterFile: {
                const auto text = parameterFileText(file, error);
                if (!text ||
                    !writeText(fs::path(file).replace_extension("noctivox2"), *text, error))
                    return false;
                break;
            }
            case Companion::Csv:
                if (!writeText(fs::path(file).replace_extension("csv"), csvText(*recording), error))
                    return false;
                break;
            case Companion::None: break;
        }
    }
    // Comes last because the notes need the sources of all recordings.
    return writeText(root / kNotesName, notesText(sources), error);
}

}  // namespace

// Returns 0 when the finished folder stands at the target, otherwise 1 after a message on
// context.err.
int runExamples(CommandContext& context) {
    auto fail = [&](const std::string& message) {
        fmt::print(context.err, "noctivox-cli examples: {}\n", message);
        return 1;
    };
    static constexpr OptionSpec kOptions[] = {{"--out", true}};
    std::string error;
    const auto parsed = parseArguments(context.args, kOptions, error);
    if (!parsed)
        return fail(error);
    if (!parsed->positional.empty())
        return fail("unexpected argument \"" + parsed->positional.front() + "\"");
    const auto out = parsed->value("--out");
    if (!out || out->empty())
        return fail("--out DIR is required");

    // "examples/" names the folder "examples", not an empty name inside it.
    fs::path folder = fs::path(*out).lexically_normal();
    if (!folder.has_filename())
        folder = folder.parent_path();
    // The target's last part must be a real name, since the temporary folder is named after it and
    // renamed to it. Normalising comes first, so "a/.." has become "." by now and is refused too.
    if (folder.empty() || folder.filename() == "." || folder.filename() == "..") {
        return fail("--out must name a folder to create, not \"" + *out + "\"");
    }

    std::error_code ec;
    // Looks at the entry itself without following links, so a symbolic link is refused as not
    // being a folder even when it points to one.
    const fs::file_status status = fs::symlink_status(folder, ec);
    if (fs::exists(status)) {
        if (!fs::is_directory(status))
            return fail(*out + " exists and is not a folder");
        // A folder whose content cannot be read is refused with the same message as one that is
        // not empty.
        if (!fs::is_empty(folder, ec) || ec) {
            return fail(*out +
                        " exists and is not empty; the examples are only written into a new or "
                        "empty folder");
        }
    }
    // The temporary folder is a sibling of the target, so the parent has to exist first. A bare
    // name such as "examples" has no parent part and is placed in the current folder.
    if (folder.has_parent_path()) {
        fs::create_directories(folder.parent_path(), ec);
        if (ec)
            return fail("cannot create " + folder.parent_path().string() + ": " + ec.message());
    }

    const fs::path building = buildingPath(folder);
    // Clears what an interrupted run with the same process number may have left; otherwise its
    // files would be moved into the result along with the new ones.
    fs::remove_all(building, ec);
    std::vector<std::string> sources;
    if (!writeExamples(building, sources, error)) {
        fs::remove_all(building, ec);
        return fail(error);
    }
    // An empty folder at `folder` is replaced by the rename; anything that appeared there in the
    // meantime makes the rename fail, and nothing is overwritten.
    fs::rename(building, folder, ec);
    if (ec) {
        // The message is taken before the cleanup, because remove_all overwrites ec with its own
        // outcome.
        const std::string reason = ec.message();
        fs::remove_all(building, ec);
        return fail("cannot move the examples into " + *out + ": " + reason);
    }

    // Reached only after the rename, so the target path is printed and not the temporary one, and
    // sources holds a text for each recording listed.
    fmt::print(context.out, "Wrote {} example recordings to {}:\n", std::size(kRecordings),
               folder.string());
    for (std::size_t i = 0; i < std::size(kRecordings); ++i) {
        fmt::print(context.out, "  {}/{}: {}\n", kRecordings[i].folder, kRecordings[i].name,
                   sources[i]);
    }
    return 0;
}

}  // namespace noctivox::cli
