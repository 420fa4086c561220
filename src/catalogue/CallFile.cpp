#include "catalogue/CallFile.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "catalogue/CLocale.h"
#include "catalogue/FileReading.h"
#include "settings/Diagnostics.h"

namespace noctivox {

namespace {

using PlistPointer = std::unique_ptr<std::remove_pointer_t<plist_t>, void (*)(plist_t)>;

// A number of the property list as a 64-bit float. libplist has no signed integer type: a
// negative integer arrives as its two's-complement unsigned value.
std::optional<double> numberValue(plist_t node) {
    if (node == nullptr)
        return std::nullopt;
    switch (plist_get_node_type(node)) {
        case PLIST_UINT: {
            std::uint64_t value = 0;
            plist_get_uint_val(node, &value);
            return static_cast<double>(static_cast<std::int64_t>(value));
        }
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            return value;
        }
        default:
            return std::nullopt;
    }
}

// The number as a 32-bit float. Integers are converted directly (not through double) so that
// each is rounded to the nearest float only once.
std::optional<float> floatValue(plist_t node) {
    if (node == nullptr)
        return std::nullopt;
    switch (plist_get_node_type(node)) {
        case PLIST_UINT: {
            std::uint64_t value = 0;
            plist_get_uint_val(node, &value);
            return static_cast<float>(static_cast<std::int64_t>(value));
        }
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            return static_cast<float>(value);
        }
        default:
            return std::nullopt;
    }
}

// A call number must be a whole number that fits the record's integer.
std::optional<int> wholeNumber(plist_t node) {
    const std::optional<double> value = numberValue(node);
    if (!value || !std::isfinite(*value) || std::floor(*value) != *value)
        return std::nullopt;
    if (*value < static_cast<double>(std::numeric_limits<int>::min()) ||
        *value > static_cast<double>(std::numeric_limits<int>::max())) {
        return std::nullopt;
    }
    return static_cast<int>(*value);
}

std::optional<std::string> stringValue(plist_t node) {
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING)
        return std::nullopt;
    std::uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    if (text == nullptr)
        return std::string();
    return std::string(text, static_cast<std::size_t>(length));
}

// One call, or the reason why the element is no valid call.
std::optional<CallMeasurements> callFromElement(plist_t element, std::string& reason) {
    if (plist_get_node_type(element) != PLIST_DICT) {
        reason = "not a dictionary";
        return std::nullopt;
    }
    const std::optional<int> callNumber = wholeNumber(plist_dict_get_item(element, "Call"));
    if (!callNumber) {
        reason = plist_dict_get_item(element, "Call") == nullptr ? "no \"Call\""
                                                                 : "\"Call\" is not a whole number";
        return std::nullopt;
    }

    FloatMap callData;
    for (const char* key : {"Startsample", "Start", "SFreq", "EFreq", "Size", "Sizesample"}) {
        if (std::optional<float> value = floatValue(plist_dict_get_item(element, key))) {
            callData[key] = *value;
        }
    }
    for (std::size_t k = 1;; ++k) {
        const std::string timeKey = "Time" + std::to_string(k);
        const std::string freqKey = "Freq" + std::to_string(k);
        const plist_t timeNode = plist_dict_get_item(element, timeKey.c_str());
        if (timeNode == nullptr)
            break;
        const plist_t freqNode = plist_dict_get_item(element, freqKey.c_str());
        if (freqNode == nullptr) {
            reason = "\"" + timeKey + "\" without \"" + freqKey + "\"";
            return std::nullopt;
        }
        const std::optional<float> time = floatValue(timeNode);
        const std::optional<float> freq = floatValue(freqNode);
        if (!time || !freq) {
            reason = "\"" + (time ? freqKey : timeKey) + "\" is not a number";
            return std::nullopt;
        }
        callData[timeKey] = *time;
        callData[freqKey] = *freq;
    }

    const float speciesProb = floatValue(plist_dict_get_item(element, "DiscrProb")).value_or(0.0f);
    std::string species = stringValue(plist_dict_get_item(element, "DiscrSpecies")).value_or("");
    return CallMeasurements(std::move(callData), *callNumber, std::move(species), speciesProb, 0.0f,
                            std::nullopt);
}

}  // namespace

std::optional<std::vector<CallMeasurements>> parseCallFile(std::string_view bytes,
                                                           std::string_view fileName) {
    // libplist refuses an XML property list that starts with a UTF-8 byte-order mark, which
    // some editors write; binary property lists never start with one.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF")
        bytes.remove_prefix(3);
    if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    plist_t rootNode = nullptr;
    {
        // libplist reads the reals of an XML property list with the thread's locale: under a
        // locale with a decimal comma "45.5" would silently become 45.
        const ScopedCLocale cNumbers;
        plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &rootNode);
    }
    const PlistPointer root(rootNode, &plist_free);
    if (!root || plist_get_node_type(root.get()) != PLIST_ARRAY)
        return std::nullopt;

    std::vector<CallMeasurements> calls;
    const std::uint32_t count = plist_array_get_size(root.get());
    calls.reserve(count);
    for (std::uint32_t index = 0; index < count; ++index) {
        std::string reason;
        std::optional<CallMeasurements> call =
            callFromElement(plist_array_get_item(root.get(), index), reason);
        if (call) {
            calls.push_back(std::move(*call));
        } else {
            diagnosticLine("Skipped call " + std::to_string(index) + " of " +
                           std::string(fileName) + ": " + reason);
        }
    }
    return calls;
}

std::optional<std::vector<CallMeasurements>> readCallFile(const std::filesystem::path& location) {
    std::string error;
    const std::optional<std::string> bytes = readFileBytes(location, &error);
    if (!bytes) {
        diagnosticLine("Can't read call file " + location.string() + ": " + error);
        return std::nullopt;
    }
    std::optional<std::vector<CallMeasurements>> calls = parseCallFile(*bytes, location.string());
    if (!calls) {
        diagnosticLine("Can't read call file " + location.string() +
                       ": not a property list holding an array");
    }
    return calls;
}

}  // namespace noctivox
