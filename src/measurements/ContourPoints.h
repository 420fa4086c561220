#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "measurements/ParameterRow.h"

namespace noctivox {

/// The contour of a measurement dictionary: the points "Freq1", "Freq2", ... and the "SFreq",
/// "EFreq" and "Size" values around them, read in one ordered pass over the dictionary instead
/// of one look-up (and one built key text) per point.
/// Meant to be reused: its buffers keep their capacity between calls.
class ContourPoints {
  public:
    /// Reads every key "Freq" followed by a decimal number (no sign, no leading zero), and
    /// "SFreq", "EFreq" and "Size".
    void read(const FloatMap& callData);

    /// Number of consecutive points from "Freq1" on (counting stops at the first missing one).
    int consecutiveCount() const { return static_cast<int>(values_.size()); }
    /// F(k) for 1 <= k <= consecutiveCount().
    float at(int k) const { return values_[static_cast<std::size_t>(k - 1)]; }
    /// The points F(1) ... F(consecutiveCount()).
    const std::vector<float>& values() const { return values_; }

    /// "SFreq" (kHz) of the dictionary last read, absent without the key.
    const std::optional<float>& startFrequency() const { return start_; }
    /// "EFreq" (kHz) of the dictionary last read, absent without the key.
    const std::optional<float>& endFrequency() const { return end_; }
    /// "Size" (ms) of the dictionary last read, absent without the key.
    const std::optional<float>& sizeMs() const { return size_; }

    /// The last contour index n for a call of `sizeMs`: the highest k <= ceil(10 * sizeMs) with
    /// a point, or 0 when there is none, when `sizeMs` is not finite, or when a point below that
    /// k is missing (a gap would leave the parameters undefined).
    int lastIndex(float sizeMs) const;

  private:
    std::vector<std::pair<int, float>> found_;
    std::vector<unsigned char> present_;
    std::vector<float> values_;
    // Smallest point number beyond the consecutive run, 0 when there is none.
    int firstBeyond_ = 0;
    std::optional<float> start_;
    std::optional<float> end_;
    std::optional<float> size_;
};

}  // namespace noctivox
