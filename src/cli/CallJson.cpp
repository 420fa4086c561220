/*
 * Turns call measurements and parameter rows into JSON objects with a fixed, readable key order
 * through a caller-owned JsonWriter. Both map writers share one scheme: a `written` flag per map
 * entry, first the keys with a prescribed place through writeOnce, then writeRest for what is
 * left, so each entry comes out exactly once. writeCallsJson loops over writeCallJson, which hands
 * the two maps of a call to writeCallData and writeParametersJson.
 */
#include "cli/CallJson.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "measurements/ParameterTable.h"

namespace noctivox::cli {

namespace {

// Writes the value of `key` unless it is missing or written already; false when missing.
bool writeOnce(JsonWriter& json, const FloatMap& values, std::vector<char>& written,
               std::string_view key) {
    // `written` runs parallel to `values`: the entry's distance from begin() is its flag index, so
    // the map must not change between calls.
    const auto found = values.find(key);
    if (found == values.end())
        return false;
    const auto at = static_cast<std::size_t>(found - values.begin());
    if (written[at] == 0) {
        json.key(key).value(found->second);
        written[at] = 1;
    }
    // A key written earlier still counts as present, so the counting loop in writeCallData ends
    // only at a real gap.
    return true;
}

// The keys not written yet, in key order.
void writeRest(JsonWriter& json, const FloatMap& values, const std::vector<char>& written) {
    std::size_t at = 0;
    for (const auto& [key, value] : values) {
        if (written[at++] == 0)
            json.key(key).value(value);
    }
}

// The measurement keys in reading order: position and size first, then the contour by number.
void writeCallData(JsonWriter& json, const FloatMap& callData) {
    static constexpr std::array<std::string_view, 7> kLeading{
        "Start", "Startsample", "Size", "Sizesample", "SFreq", "EFreq", "IPI"};
    std::vector<char> written(callData.size(), 0);
    json.beginObject();
    for (std::string_view key : kLeading) writeOnce(json, callData, written, key);
    for (std::string_view stem : {std::string_view("Freq"), std::string_view("Time")}) {
        // Counting gives 1, 2, ... 10, where plain text order would put "Freq10" before "Freq2".
        // The first missing number ends the run: with Freq1, Freq2 and Freq4, the loop stops at 3
        // and Freq4 is left to writeRest.
        for (int i = 1;; ++i) {
            const std::string key = std::string(stem) + std::to_string(i);
            if (!writeOnce(json, callData, written, key))
                break;
        }
    }
    writeRest(json, callData, written);
    json.endObject();
}

}  // namespace

void writeParametersJson(JsonWriter& json, const FloatMap& parameters) {
    std::vector<char> written(parameters.size(), 0);
    json.beginObject();
    // Table names that the row lacks are skipped, not written as null.
    for (const ParameterInfo& info : parameterTable()) {
        writeOnce(json, parameters, written, info.name);
    }
    writeRest(json, parameters, written);
    json.endObject();
}

void writeCallJson(JsonWriter& json, const CallMeasurements& call, CallJsonDetail detail) {
    json.beginObject();
    json.key("callNumber").value(call.callNumber);
    json.key("callData");
    writeCallData(json, call.callData);
    if (detail == CallJsonDetail::WithShape) {
        json.key("species").value(call.species);
        json.key("speciesProb").value(call.speciesProb);
        json.key("meanFrequency").value(call.meanFrequency);
        json.key("callClass").value(call.callClass);
        json.key("callType").value(call.callType);
        json.key("kneeFreq").value(call.kneeFreq);
        json.key("kneePos").value(call.kneePos);
        json.key("kneeAlpha").value(call.kneeAlpha);
        json.key("kneeR").value(call.kneeR);
        json.key("myoFreq").value(call.myoFreq);
        json.key("myoPos").value(call.myoPos);
        json.key("myoAlpha").value(call.myoAlpha);
        json.key("myoR").value(call.myoR);
        json.key("medianFreq").value(call.medianFreq);
        json.key("middleFreq").value(call.middleFreq);
        json.key("dqcf").value(call.dqcf);
        json.key("dfm").value(call.dfm);
        json.key("identData");
        // The key is already out at this point, so both branches must write a value.
        if (call.identData) {
            writeParametersJson(json, *call.identData);
        } else {
            json.null();
        }
    }
    json.endObject();
}

void writeCallsJson(JsonWriter& json, const std::vector<CallMeasurements>& calls,
                    CallJsonDetail detail) {
    json.beginArray();
    for (const CallMeasurements& call : calls) writeCallJson(json, call, detail);
    json.endArray();
}

}  // namespace noctivox::cli
