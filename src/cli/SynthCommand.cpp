/*
 * Generates a synthetic recording from command-line options and prints a JSON description of it.
 * runSynth gathers the options in a SynthesisOptions and refuses bad ones, then makes a single
 * call to synthesizeToFile, whose result supplies most of the description. A recording is one of
 * two kinds: plain, with its level set by --snr, or a field pass, which is the default and has
 * options of its own. Whether options.field is set tells the two apart, both for the synthesis and
 * for the JSON.
 */
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/CliArguments.h"
#include "cli/CliOutput.h"
#include "cli/Commands.h"
#include "batch/OutputFileCheck.h"
#include "synthesis/RecordingWriter.h"
#include "synthesis/SynthesisLabels.h"

namespace noctivox::cli {

namespace {

using synthesis::RecordingFormat;

// An option added here also has to be read in runSynth. The five numeric field options are read
// there through the `numbers` table, the others one by one.
constexpr OptionSpec kSynthOptions[] = {
    {"--species", true},        {"--out", true},
    {"--format", true},         {"--rate", true},
    {"--time-expansion", true}, {"--duration", true},
    {"--situation", true},      {"--snr", true},
    {"--seed", true},           {"--distance", true},
    {"--temperature", true},    {"--humidity", true},
    {"--noise-floor", true},    {"--full-scale", true},
    {"--extras", true},
};

std::optional<std::uint64_t> parseSeed(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be used up, so "12x" is refused. from_chars takes no minus sign for an
    // unsigned type, and 18446744073709551616, one more than fits, is reported as out of range and
    // refused as well.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

void printLabels(std::FILE* out) {
    for (const synthesis::SynthesisLabel& label : synthesis::synthesisLabels()) {
        // The group flag is tested first, so a group is listed as a group whatever its name.
        const char* kind = label.isGroup              ? "group"
                           : label.name == "Stoerung" ? "disturbance"
                                                      : "species";
        fmt::print(out, "{}\t{}\t{}\n", label.name, kind, label.description);
    }
}

}  // namespace

int runSynth(CommandContext& context) {
    // Prints the message and returns 1, so that each check can end the command with `return
    // fail(...)`.
    auto fail = [&](const std::string& message) {
        fmt::print(context.err, "noctivox-cli synth: {}\n", message);
        return 1;
    };
    std::string error;
    const auto parsed = parseArguments(context.args, kSynthOptions, error);
    if (!parsed)
        return fail(error);
    if (!parsed->positional.empty()) {
        return fail("unexpected argument \"" + parsed->positional.front() + "\"");
    }

    const auto species = parsed->value("--species");
    if (!species)
        return fail("--species LABEL is required (--species list shows the labels)");
    // Handled before --out is looked at, so that the labels can be listed without naming a file.
    // It also has to come before the label lookup, as "list" is a request and not a label.
    if (*species == "list") {
        printLabels(context.out);
        return 0;
    }
    if (synthesis::findSynthesisLabel(*species) == nullptr) {
        return fail("unknown label \"" + *species + "\" (--species list shows the labels)");
    }
    const auto out = parsed->value("--out");
    if (!out || out->empty())
        return fail("--out FILE is required");
    const std::filesystem::path file(*out);
    // Both the recording and its truth table are checked before any synthesis, so a file that may
    // not be replaced is reported before the work is done.
    for (const std::filesystem::path& target : {file, synthesis::truthTablePath(file)}) {
        if (const std::optional<std::string> problem = outputFileProblem(target))
            return fail(target.string() + ": cannot replace (" + *problem + ")");
    }

    synthesis::SynthesisOptions options;
    options.label = *species;

    // The reader tells raw from WAV by the extension alone, so a contradicting pair would give
    // a file that no one reads back correctly.
    const auto implied = synthesis::formatForExtension(file);
    if (const auto format = parsed->value("--format")) {
        if (*format == "raw") {
            options.format = RecordingFormat::Raw;
        } else if (*format == "wav") {
            options.format = RecordingFormat::Wav;
        } else {
            return fail("--format must be raw or wav, not \"" + *format + "\"");
        }
        // Only a contradiction is refused. An extension that implies no format goes with either
        // value of --format, and without that option it leads to raw.
        if (implied && *implied != options.format) {
            return fail("--format " + *format + " does not match the extension of " + *out);
        }
    } else {
        options.format = implied.value_or(RecordingFormat::Raw);
    }

    if (const auto text = parsed->value("--time-expansion")) {
        const auto value = parseInteger(*text);
        if (!value || (*value != 1 && *value != 10)) {
            return fail("--time-expansion must be 1 or 10, not \"" + *text + "\"");
        }
        options.timeExpansion = static_cast<int>(*value);
    }
    if (const auto text = parsed->value("--rate")) {
        const auto value = parseInteger(*text);
        if (!value || *value <= 0)
            return fail("--rate must be a positive whole number of Hz");
        options.sampleRate = *value;
    } else {
        // The default rate depends on the format and the time expansion, so this has to follow
        // both. WAV with an expansion of 10 gets 44100; WAV with an expansion of 1, and raw with
        // either, gets 500000.
        options.sampleRate =
            options.format == RecordingFormat::Wav && options.timeExpansion == 10 ? 44100 : 500000;
    }
    if (const auto text = parsed->value("--duration")) {
        const auto value = parseNumber(*text);
        if (!value)
            return fail("--duration must be a number of seconds, not \"" + *text + "\"");
        options.durationSeconds = *value;
    }
    if (const auto text = parsed->value("--situation")) {
        const auto situation = synthesis::situationFromName(*text);
        // A name that stands for Situation::Any is refused just like an unknown one; the option
        // has to name one definite situation.
        if (!situation || *situation == synthesis::Situation::Any) {
            return fail("--situation must be open, edge or clutter, not \"" + *text + "\"");
        }
        options.situation = *situation;
    }
    // Without --snr the recording is a field pass; its own options make no sense with --snr.
    synthesis::FieldOptions field;
    // Remembers that some field option was given, so that the conflict with --snr is found in
    // whatever order the options were typed.
    bool fieldOptionGiven = false;
    // One numeric field option: its name, the member of FieldOptions it fills, the limits it must
    // keep and the unit for the error message. The pointer to member lets a single loop check and
    // store them all.
    struct FieldNumber {
        const char* option;
        std::optional<double> synthesis::FieldOptions::*member;
        double lowest;
        double highest;
        const char* unit;
    };
    // The limits themselves are allowed: --humidity 1 and --humidity 100 pass, while --humidity
    // 0.5 is refused. A further option of this kind needs a row here and an entry in
    // kSynthOptions.
    const FieldNumber numbers[] = {
        {"--distance", &synthesis::FieldOptions::closestDistanceM, 0.1, 500.0, "metres"},
        {"--temperature", &synthesis::FieldOptions::temperatureC, -20.0, 45.0, "degrees Celsius"},
        {"--humidity", &synthesis::FieldOptions::humidityPercent, 1.0, 100.0, "per cent"},
        {"--noise-floor", &synthesis::FieldOptions::noiseFloorDbfs, -120.0, -10.0, "dBFS"},
        {"--full-scale", &synthesis::FieldOptions::fullScaleDbSpl, 60.0, 160.0, "dB SPL"},
    };
    for (const FieldNumber& number : numbers) {
        if (const auto text = parsed->value(number.option)) {
            const auto value = parseNumber(*text);
            if (!value || *value < number.lowest || *value > number.highest) {
                return fail(fmt::format("{} must be a number of {} from {:g} to {:g}, not \"{}\"",
                                        number.option, number.unit, number.lowest, number.highest,
                                        *text));
            }
            // This reads as field.*(number.member), the member of `field` that the row points to.
            // Members whose option was not given keep their initial value.
            field.*number.member = *value;
            fieldOptionGiven = true;
        }
    }
    if (const auto text = parsed->value("--extras")) {
        if (*text != "auto" && *text != "none")
            return fail("--extras must be auto or none, not \"" + *text + "\"");
        field.extras = *text == "auto";
        fieldOptionGiven = true;
    }
    if (const auto text = parsed->value("--snr")) {
        const auto value = parseNumber(*text);
        if (!value)
            return fail("--snr must be a number of dB, not \"" + *text + "\"");
        // This test has to come after all field options have been read, --extras included, or a
        // conflict could slip past it.
        if (fieldOptionGiven) {
            return fail(
                "--snr sets the level of a plain recording; --distance, --temperature, "
                "--humidity, --noise-floor, --full-scale and --extras belong to a field "
                "pass (without --snr)");
        }
        options.snrDb = *value;
    } else {
        // Set even when no field option was given: the presence of `field`, not its content, makes
        // the recording a field pass.
        options.field = field;
    }
    if (const auto text = parsed->value("--seed")) {
        const auto value = parseSeed(*text);
        if (!value)
            return fail("--seed must be a whole number from 0 to 18446744073709551615");
        options.seed = *value;
    }

    const auto recording = synthesis::synthesizeToFile(options, file, error);
    if (!recording)
        return fail(error);

    JsonWriter json;
    json.beginObject();
    json.key("recording").value(file.string());
    json.key("truth").value(synthesis::truthTablePath(file).string());
    json.key("label").value(options.label);
    json.key("truthLabel").value(recording->label);
    json.key("species").beginArray();
    for (const std::string& source : recording->sources) json.value(source);
    json.endArray();
    json.key("situation").value(synthesis::situationName(options.situation));
    json.key("format").value(options.format == RecordingFormat::Raw ? "raw" : "wav");
    json.key("sampleRate").value(static_cast<std::int64_t>(recording->sampleRate));
    json.key("timeExpansion").value(recording->timeExpansion);
    json.key("durationSeconds").value(options.durationSeconds);
    json.key("samples").value(static_cast<std::int64_t>(recording->samples.size()));
    json.key("calls").value(static_cast<std::int64_t>(recording->calls.size()));
    // The same test as for the synthesis: a plain recording reports its signal-to-noise ratio, a
    // field pass an object with its conditions.
    if (!options.field) {
        json.key("snrDb").value(options.snrDb);
    } else {
        json.key("field").beginObject();
        // The conditions are optional in the result. Without them the object still has the noise
        // floor, the clipped share and the extras.
        if (const auto& conditions = recording->field) {
            json.key("closestDistanceM").value(conditions->closestDistanceM);
            json.key("speedMps").value(conditions->speedMps);
            json.key("closestAtSeconds").value(conditions->closestAtSeconds);
            json.key("sourceLevelDbSpl").value(conditions->sourceLevelDb);
            json.key("temperatureC").value(conditions->temperatureC);
            json.key("humidityPercent").value(conditions->humidityPercent);
            json.key("fullScaleDbSpl").value(conditions->fullScaleDbSpl);
            json.key("microphoneLossAt100KHzDb").value(conditions->microphoneLossAt100KHzDb);
        }
        // Converts an amplitude relative to full scale into decibels: a noise level of 0.001 gives
        // 20 · (−3) = −60 dBFS.
        json.key("noiseFloorDbfs").value(20.0 * std::log10(recording->noiseRms));
        json.key("clippedShare").value(recording->clippedShare);
        json.key("extras").beginArray();
        for (const std::string& extra : recording->extras) json.value(extra);
        json.endArray();
        json.endObject();
    }
    // A seed can be as large as 18446744073709551615, which does not fit the signed 64-bit type
    // the other whole numbers are cast to. It is therefore written as its decimal digits, without
    // quotes, so that it can be passed to --seed again unchanged.
    json.key("seed").raw(std::to_string(options.seed));
    json.endObject();
    fmt::print(context.out, "{}\n", json.str());
    return 0;
}

}  // namespace noctivox::cli
