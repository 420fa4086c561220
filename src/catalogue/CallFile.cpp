#include "catalogue/CallFile.h"

#include <plist/plist.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalogue/CLocale.h"
#include "catalogue/FileReading.h"
#include "catalogue/PropertyListShape.h"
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

/// The keys a call is read by besides its contour.
constexpr std::array<const char*, 9> kCallKeys = {"Call",       "Startsample", "Start",
                                                  "SFreq",      "EFreq",       "Size",
                                                  "Sizesample", "DiscrProb",   "DiscrSpecies"};

// The values of one call dictionary by key. libplist searches a dictionary read from a binary
// property list from its first key on, so a call of thousands of contour points, each looked up
// by its "Time<k>" and "Freq<k>" keys, would take quadratic time: large dictionaries are indexed
// in one pass. The keys' texts cannot be taken from libplist for that (it aborts on a key with a
// NUL byte inside); each key is instead compared, as libplist's own search compares it (strcmp),
// with the sorted list of the keys a call can be read by.
class CallKeys {
  public:
    explicit CallKeys(plist_t dictionary) : dictionary_(dictionary) {
        // A call without a contour has a handful of keys, where libplist's own search is fast.
        constexpr std::uint32_t kIndexedFrom = 32;
        const std::uint32_t size = plist_dict_get_size(dictionary);
        if (size < kIndexedFrom)
            return;
        plist_dict_iter iterator = nullptr;
        plist_dict_new_iter(dictionary, &iterator);
        if (iterator == nullptr)
            return;  // out of memory for the iterator: libplist's search still works
        const std::unique_ptr<void, void (*)(void*)> owned(iterator, &std::free);

        // The contour of `size` entries ends at k = size / 2 at the latest.
        std::vector<std::string> wanted(kCallKeys.begin(), kCallKeys.end());
        for (std::uint32_t k = 1; k <= size / 2 + 1; ++k) {
            const std::string number = std::to_string(k);
            wanted.push_back("Time" + number);
            wanted.push_back("Freq" + number);
        }
        // Byte order, as strcmp compares.
        std::sort(wanted.begin(), wanted.end());
        indexed_ = true;
        for (;;) {
            plist_t value = nullptr;
            plist_dict_next_item(dictionary, iterator, nullptr, &value);
            if (value == nullptr)
                break;
            const plist_t key = plist_dict_item_get_key(value);
            if (key == nullptr)
                continue;
            std::size_t low = 0;
            std::size_t high = wanted.size();
            while (low < high) {
                const std::size_t middle = low + (high - low) / 2;
                const int order = plist_key_val_compare(key, wanted[middle].c_str());
                if (order == 0) {
                    // libplist's search finds the first of repeated keys; so does this index.
                    index_.emplace(wanted[middle], value);
                    break;
                }
                if (order < 0) {
                    high = middle;
                } else {
                    low = middle + 1;
                }
            }
        }
    }

    /// The value of `key`; nullptr when the dictionary lacks it.
    plist_t operator[](const std::string& key) const {
        if (!indexed_)
            return plist_dict_get_item(dictionary_, key.c_str());
        const auto found = index_.find(key);
        return found == index_.end() ? nullptr : found->second;
    }

  private:
    plist_t dictionary_;
    bool indexed_ = false;
    std::unordered_map<std::string, plist_t> index_;
};

// One call, or the reason why the element is no valid call.
std::optional<CallMeasurements> callFromElement(plist_t element, std::string& reason) {
    if (plist_get_node_type(element) != PLIST_DICT) {
        reason = "not a dictionary";
        return std::nullopt;
    }
    const CallKeys keys(element);
    const std::optional<int> callNumber = wholeNumber(keys["Call"]);
    if (!callNumber) {
        reason = keys["Call"] == nullptr ? "no \"Call\"" : "\"Call\" is not a whole number";
        return std::nullopt;
    }

    // Collected first and sorted once: inserting key by key would move the entries behind
    // each new point, quadratic in a long call.
    std::vector<FloatMap::value_type> callData;
    for (const char* key : {"Startsample", "Start", "SFreq", "EFreq", "Size", "Sizesample"}) {
        if (std::optional<float> value = floatValue(keys[key])) {
            callData.emplace_back(key, *value);
        }
    }
    for (std::size_t k = 1;; ++k) {
        const std::string timeKey = "Time" + std::to_string(k);
        const std::string freqKey = "Freq" + std::to_string(k);
        const plist_t timeNode = keys[timeKey];
        if (timeNode == nullptr)
            break;
        const plist_t freqNode = keys[freqKey];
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
        callData.emplace_back(timeKey, *time);
        callData.emplace_back(freqKey, *freq);
    }

    const float speciesProb = floatValue(keys["DiscrProb"]).value_or(0.0f);
    std::string species = stringValue(keys["DiscrSpecies"]).value_or("");
    return CallMeasurements(FloatMap::fromEntries(std::move(callData)), *callNumber,
                            std::move(species), speciesProb, 0.0f, std::nullopt);
}

}  // namespace

std::optional<std::vector<CallMeasurements>> parseCallFile(std::string_view bytes,
                                                           std::string_view fileName,
                                                           std::string* error) {
    auto fail = [error](std::string reason) -> std::optional<std::vector<CallMeasurements>> {
        if (error != nullptr)
            *error = std::move(reason);
        return std::nullopt;
    };
    const std::string notAnArray = "not a property list holding an array";
    // libplist refuses an XML property list that starts with a UTF-8 byte-order mark, which
    // some editors write; binary property lists never start with one.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF")
        bytes.remove_prefix(3);
    if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
        return fail(notAnArray);
    }
    // libplist recurses once per level, reading and freeing alike, so that a file of a few
    // hundred thousand nested arrays overflows the stack; and its binary reader copies a
    // shared object at every reference to it. A call file is an array of dictionaries of
    // numbers and texts: a few levels, and no more nodes than bytes (each reference takes at
    // least one), leave room for whatever other writers nest inside a call.
    PropertyListLimits limits;
    limits.maxDepth = kCallFileMaxDepth;
    limits.maxNodes = bytes.size();
    switch (checkPropertyListShape(bytes, limits)) {
        case PropertyListShape::WithinLimits:
            break;
        case PropertyListShape::Malformed:
            return fail(notAnArray);
        case PropertyListShape::TooDeep:
            return fail("its arrays and dictionaries are nested more than " +
                        std::to_string(kCallFileMaxDepth) + " deep");
        case PropertyListShape::TooManyNodes:
            return fail("its shared objects make more values than its size can hold");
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
        return fail(notAnArray);

    std::vector<CallMeasurements> calls;
    calls.reserve(plist_array_get_size(root.get()));
    // Walked with an iterator: libplist finds an element of an array read from a binary
    // property list by counting from the front, so fetching them by index takes quadratic time
    // (hours for a file of a million calls).
    const std::unique_ptr<void, void (*)(void*)> elements(
        [&] {
            plist_array_iter iterator = nullptr;
            plist_array_new_iter(root.get(), &iterator);
            return iterator;
        }(),
        &std::free);
    if (!elements)
        return fail("not enough memory");
    for (std::uint32_t index = 0;; ++index) {
        plist_t element = nullptr;
        plist_array_next_item(root.get(), elements.get(), &element);
        if (element == nullptr)
            break;
        std::string reason;
        std::optional<CallMeasurements> call = callFromElement(element, reason);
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
    std::string reason;
    std::optional<std::vector<CallMeasurements>> calls =
        parseCallFile(*bytes, location.string(), &reason);
    if (!calls)
        diagnosticLine("Can't read call file " + location.string() + ": " + reason);
    return calls;
}

}  // namespace noctivox
