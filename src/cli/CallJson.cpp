#include "cli/CallJson.h"

#include <array>
#include <string>
#include <string_view>

#include "measurements/ParameterTable.h"

namespace noctivox::cli {

namespace {

// The measurement keys in reading order: position and size first, then the contour by number.
void writeCallData(JsonWriter& json, const FloatMap& callData) {
    static constexpr std::array<std::string_view, 7> kLeading{
        "Start", "Startsample", "Size", "Sizesample", "SFreq", "EFreq", "IPI"};
    FloatMap rest = callData;
    json.beginObject();
    for (std::string_view key : kLeading) {
        if (auto found = rest.find(key); found != rest.end()) {
            json.key(key).value(found->second);
            rest.erase(found);
        }
    }
    for (std::string_view stem : {std::string_view("Freq"), std::string_view("Time")}) {
        for (int i = 1;; ++i) {
            const std::string key = std::string(stem) + std::to_string(i);
            auto found = rest.find(key);
            if (found == rest.end())
                break;
            json.key(key).value(found->second);
            rest.erase(found);
        }
    }
    for (const auto& [key, value] : rest) json.key(key).value(value);
    json.endObject();
}

void writeParameters(JsonWriter& json, const FloatMap& parameters) {
    FloatMap rest = parameters;
    json.beginObject();
    for (const ParameterInfo& info : parameterTable()) {
        if (auto found = rest.find(info.name); found != rest.end()) {
            json.key(info.name).value(found->second);
            rest.erase(found);
        }
    }
    for (const auto& [key, value] : rest) json.key(key).value(value);
    json.endObject();
}

}  // namespace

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
        if (call.identData) {
            writeParameters(json, *call.identData);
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
