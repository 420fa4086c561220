#include "measurements/ContourPoints.h"

#include <cmath>
#include <limits>
#include <string_view>

namespace noctivox {

namespace {

constexpr std::string_view kFreqPrefix = "Freq";
// Nine digits always fit an int; longer numbers cannot belong to a real contour.
constexpr std::size_t kMaxDigits = 9;
// A call record holds few keys between the ones read here ("IPI" sits between the points and
// "SFreq"); walking a handful of entries on is cheaper than a binary search, and a
// dictionary with more keys in between falls back to the search.
constexpr int kMaxSteps = 4;

// The number after "Freq", or 0 when the rest of the key is not a plain decimal number.
int pointNumber(std::string_view key) {
    const std::string_view digits = key.substr(kFreqPrefix.size());
    if (digits.empty() || digits.size() > kMaxDigits || digits.front() == '0')
        return 0;
    int number = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return 0;
        number = number * 10 + (c - '0');
    }
    return number;
}

// The first entry not below `key`, found by walking on from `from`, which no entry not below
// `key` precedes.
FloatMap::const_iterator seek(const FloatMap& map, FloatMap::const_iterator from,
                              std::string_view key) {
    for (int step = 0; step < kMaxSteps; ++step) {
        if (from == map.end() || std::string_view(from->first) >= key)
            return from;
        ++from;
    }
    return map.lower_bound(key);
}

// The value of `key` if `at` (the first entry not below it) holds it.
std::optional<float> valueAt(const FloatMap& map, FloatMap::const_iterator at,
                             std::string_view key) {
    if (at != map.end() && at->first == key)
        return at->second;
    return std::nullopt;
}

}  // namespace

void ContourPoints::read(const FloatMap& callData) {
    found_.clear();
    // In key order: "EFreq", the points (all keys that start with "Freq" sit together), "SFreq",
    // "Size".
    auto it = seek(callData, callData.begin(), "EFreq");
    end_ = valueAt(callData, it, "EFreq");
    for (it = seek(callData, it, kFreqPrefix);
         it != callData.end() && std::string_view(it->first).starts_with(kFreqPrefix); ++it) {
        if (const int k = pointNumber(it->first); k > 0)
            found_.emplace_back(k, it->second);
    }
    it = seek(callData, it, "SFreq");
    start_ = valueAt(callData, it, "SFreq");
    it = seek(callData, it, "Size");
    size_ = valueAt(callData, it, "Size");

    // A point numbered above the number of points found cannot be part of the run from 1.
    const std::size_t count = found_.size();
    present_.assign(count, 0);
    values_.assign(count, 0.0f);
    for (const auto& [k, value] : found_) {
        if (static_cast<std::size_t>(k) <= count) {
            present_[static_cast<std::size_t>(k - 1)] = 1;
            values_[static_cast<std::size_t>(k - 1)] = value;
        }
    }
    std::size_t run = 0;
    while (run < count && present_[run] != 0) ++run;
    values_.resize(run);
    firstBeyond_ = 0;
    for (const auto& entry : found_) {
        const int k = entry.first;
        if (static_cast<std::size_t>(k) > run && (firstBeyond_ == 0 || k < firstBeyond_)) {
            firstBeyond_ = k;
        }
    }
}

int ContourPoints::lastIndex(float sizeMs) const {
    if (!std::isfinite(sizeMs))
        return 0;
    // The first index tried is ceil(10 * Size), taken in single precision like every duration.
    const float first = std::ceil(10.0f * sizeMs);
    if (!(first >= 1.0f))
        return 0;
    const int limit = first >= 1.0e9f ? std::numeric_limits<int>::max() : static_cast<int>(first);
    const int run = consecutiveCount();
    if (limit <= run)
        return limit;
    // Counting down from `limit` would stop at a point beyond the run, below which a point is
    // missing: the call has no usable contour.
    if (firstBeyond_ != 0 && firstBeyond_ <= limit)
        return 0;
    return run;
}

}  // namespace noctivox
