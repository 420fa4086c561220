#include "catalogue/CallFile.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "catalogue/ByteSource.h"
#include "catalogue/PropertyListReader.h"
#include "catalogue/PropertyListShape.h"
#include "settings/Diagnostics.h"

namespace noctivox {

namespace {

using Kind = PlistValue::Kind;

// A number of the property list as a 64-bit float. Property lists have no signed integer type:
// a negative integer arrives as its two's-complement unsigned value.
std::optional<double> numberValue(const PlistValue* value) {
    if (value == nullptr)
        return std::nullopt;
    switch (value->kind) {
        case Kind::Integer:
            return static_cast<double>(static_cast<std::int64_t>(value->integer));
        case Kind::Real:
            return value->real;
        default:
            return std::nullopt;
    }
}

// The number as a 32-bit float. Integers are converted directly (not through double) so that
// each is rounded to the nearest float only once.
std::optional<float> floatValue(const PlistValue* value) {
    if (value == nullptr)
        return std::nullopt;
    switch (value->kind) {
        case Kind::Integer:
            return static_cast<float>(static_cast<std::int64_t>(value->integer));
        case Kind::Real:
            return static_cast<float>(value->real);
        default:
            return std::nullopt;
    }
}

// A call number must be a whole number that fits the record's integer.
std::optional<int> wholeNumber(const PlistValue* value) {
    const std::optional<double> number = numberValue(value);
    if (!number || !std::isfinite(*number) || std::floor(*number) != *number)
        return std::nullopt;
    if (*number < static_cast<double>(std::numeric_limits<int>::min()) ||
        *number > static_cast<double>(std::numeric_limits<int>::max())) {
        return std::nullopt;
    }
    return static_cast<int>(*number);
}

std::optional<std::string> stringValue(const PlistValue* value) {
    if (value == nullptr || value->kind != Kind::String)
        return std::nullopt;
    return value->text;
}

// The values of one call dictionary by key; of repeated keys the first counts. A call of
// thousands of contour points is looked up by each point's "Time<k>" and "Freq<k>": large
// dictionaries are indexed once instead of searched for every key.
class CallKeys {
  public:
    explicit CallKeys(const PlistElement& element) : entries_(element.entries) {
        // A call without a contour has a handful of keys, where a search is fast.
        constexpr std::size_t kIndexedFrom = 32;
        if (entries_.size() < kIndexedFrom)
            return;
        index_.reserve(entries_.size());
        for (const auto& [key, value] : entries_) index_.emplace(key, &value);
        indexed_ = true;
    }

    /// The value of `key`; nullptr when the dictionary lacks it.
    const PlistValue* operator[](std::string_view key) const {
        if (indexed_) {
            const auto found = index_.find(key);
            return found == index_.end() ? nullptr : found->second;
        }
        for (const auto& [name, value] : entries_) {
            if (name == key)
                return &value;
        }
        return nullptr;
    }

  private:
    const std::vector<std::pair<std::string, PlistValue>>& entries_;
    bool indexed_ = false;
    std::unordered_map<std::string_view, const PlistValue*> index_;
};

// The number k of a contour key "Time<k>" or "Freq<k>" (written without leading zeros, as the
// contour is read); 0 for any other key.
std::size_t contourNumber(std::string_view key) {
    if (key.size() < 5 || !(key.starts_with("Time") || key.starts_with("Freq")) || key[4] == '0')
        return 0;
    std::size_t number = 0;
    for (const char c : key.substr(4)) {
        if (c < '0' || c > '9' || number > std::numeric_limits<std::size_t>::max() / 10 - 1)
            return 0;
        number = number * 10 + static_cast<std::size_t>(c - '0');
    }
    return number;
}

// One call, or the reason why the element is no valid call. `unreadPoint`, for a call whose
// contour stops at a missing "Time<k>" while points after it are there, names the first key
// left unread.
std::optional<CallMeasurements> callFromElement(const PlistElement& element, std::string& reason,
                                                std::string& unreadPoint) {
    if (element.kind != Kind::Dictionary) {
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
        const PlistValue* timeNode = keys[timeKey];
        if (timeNode == nullptr) {
            // The format ends the contour here; points numbered beyond are not read, which the
            // user must hear of (a gap in the numbering cuts the call short).
            for (const auto& [key, value] : element.entries) {
                if (contourNumber(key) >= k) {
                    unreadPoint = "\"" + timeKey + "\" is missing and \"" + key + "\" is there";
                    break;
                }
            }
            break;
        }
        const PlistValue* freqNode = keys[freqKey];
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

namespace {

// parseCallFile of the bytes of `bytes`, handing each call to `sink` as it is read. `file`, when
// the bytes are those of a file, is asked before any verdict whether the file stayed as it was
// (a file that changed throws ByteSourceError, as does a failed read).
bool streamCallFile(ByteSource& bytes, std::string_view fileName, std::string* error,
                    const std::function<void(CallMeasurements&&)>& sink,
                    const FileByteSource* file) {
    auto fail = [error](std::string reason) {
        if (error != nullptr)
            *error = std::move(reason);
        return false;
    };
    const std::string notAnArray = "not a property list holding an array";
    // The XML reader refuses a property list that starts with a UTF-8 byte-order mark, as
    // libplist does; some editors write one, and binary property lists never start with one.
    if (bytes.matches(0, "\xEF\xBB\xBF"))
        bytes.dropFront(3);
    if (bytes.size() == 0 || bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
        return fail(notAnArray);
    }
    auto unchanged = [file] {
        if (file != nullptr)
            file->checkUnchanged();
    };
    // Property lists are read as libplist reads them, and libplist recursed once per level
    // while reading and freeing, so that a file of a few hundred thousand nested arrays
    // overflowed the stack, and its binary reader copies a shared object at every reference to
    // it. A call file is an array of dictionaries of numbers and texts: a few levels, and no
    // more nodes than bytes (each reference takes at least one), leave room for whatever other
    // writers nest inside a call.
    PropertyListLimits limits;
    limits.maxDepth = kCallFileMaxDepth;
    limits.maxNodes = bytes.size();
    const PropertyListShape shape = checkPropertyListShape(bytes, limits);
    unchanged();
    switch (shape) {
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

    // Call by call, as each element is read: the file is never held as a whole tree (libplist's
    // took some 30 times the file's size and did not survive a failed allocation). The lines
    // about skipped calls wait for the end: a file that turns out not to be readable further on
    // gives none. A few of them are held; a file with more is read once more for them, so that
    // a file of millions of elements that are no calls costs no more memory than one of calls.
    constexpr std::size_t kHeldLines = 1000;
    const auto skippedLine = [&](std::size_t at, const std::string& reason) {
        return "Skipped call " + std::to_string(at) + " of " + std::string(fileName) + ": " +
               reason;
    };
    std::vector<std::string> skipped;
    std::size_t skippedCount = 0;
    std::size_t index = 0;
    std::size_t cutShort = 0;
    std::string firstCutShort;
    const bool read = readPropertyListArray(bytes, [&](PlistElement&& element) {
        std::string reason;
        std::string unreadPoint;
        std::optional<CallMeasurements> call = callFromElement(element, reason, unreadPoint);
        if (call) {
            if (!unreadPoint.empty() && cutShort++ == 0)
                firstCutShort = "call " + std::to_string(index) + " of the file, " + unreadPoint;
            sink(std::move(*call));
        } else if (skippedCount++ < kHeldLines) {
            skipped.push_back(skippedLine(index, reason));
        }
        ++index;
    });
    unchanged();
    if (!read)
        return fail(notAnArray);
    if (skippedCount <= kHeldLines) {
        for (const std::string& line : skipped) diagnosticLine(line);
    } else {
        skipped.clear();
        skipped.shrink_to_fit();
        index = 0;
        readPropertyListArray(bytes, [&](PlistElement&& element) {
            std::string reason;
            std::string unreadPoint;
            if (!callFromElement(element, reason, unreadPoint))
                diagnosticLine(skippedLine(index, reason));
            ++index;
        });
        unchanged();
    }
    if (cutShort > 0) {
        diagnosticLine("Call file " + std::string(fileName) + ": the contour of " +
                       std::to_string(cutShort) + (cutShort == 1 ? " call" : " calls") +
                       " stops at a missing \"Time<k>\" before points that are then not read "
                       "(the first: " +
                       firstCutShort + ")");
    }
    return true;
}

}  // namespace

std::optional<std::vector<CallMeasurements>> parseCallFile(std::string_view bytes,
                                                           std::string_view fileName,
                                                           std::string* error) {
    std::vector<CallMeasurements> calls;
    MemoryByteSource source(bytes);
    if (!streamCallFile(
            source, fileName, error,
            [&](CallMeasurements&& call) { calls.push_back(std::move(call)); }, nullptr)) {
        return std::nullopt;
    }
    return calls;
}

bool readCallFileCalls(const std::filesystem::path& location,
                       const std::function<void(CallMeasurements&&)>& call) {
    std::string reason;
    bool read = false;
    try {
        // A window of the file at a time: memory holds one call, not the file's bytes.
        const std::unique_ptr<FileByteSource> file = FileByteSource::open(location, &reason);
        if (file)
            read = streamCallFile(*file, location.string(), &reason, call, file.get());
    } catch (const ByteSourceError& failure) {
        read = false;
        reason = failure.what();
    } catch (const std::bad_alloc&) {
        // The file's window or its calls: either way this file is refused, not the whole run.
        read = false;
        reason = "not enough memory to read it";
    }
    if (!read)
        diagnosticLine("Can't read call file " + location.string() + ": " + reason);
    return read;
}

std::optional<std::vector<CallMeasurements>> readCallFile(const std::filesystem::path& location) {
    std::vector<CallMeasurements> calls;
    if (!readCallFileCalls(location,
                           [&](CallMeasurements&& call) { calls.push_back(std::move(call)); })) {
        return std::nullopt;
    }
    return calls;
}

}  // namespace noctivox
