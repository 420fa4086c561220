#include "callfinder/CoarseScan.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>

#include "audio/BatSoundContainer.h"

#if defined(__SSE2__)
#include "callfinder/CoarseScanSse2.h"
#endif

namespace noctivox {

namespace {

// A block holds at most 124 up-crossing intervals; the array has room to spare.
constexpr int kMaxBlockIntervals = 150;
// How far before a tonal block a candidate region opens (samples, not scaled by the rate).
constexpr std::int64_t kRegionLeadIn = 15000;

// The largest of samples[1] … samples[kScanBlockLength], the x1 values of a block. NaNs are passed
// over (they make no crossing either).
inline float peakAfterFirst(const float* samples) {
    std::int64_t k = 1;
    float peak = -std::numeric_limits<float>::infinity();
#if defined(__SSE2__)
    peak = coarse_scan::blockPeakSse2(samples, k, peak);
#endif
    for (; k <= kScanBlockLength; ++k) {
        if (samples[k] > peak) {
            peak = samples[k];
        }
    }
    return peak;
}

}  // namespace

CrossingBlock scanBlock(const float* samples, float offset, float level) {
    CrossingBlock block;
    // A block whose loudest sample stays at or below the level has no up-crossing: rounding
    // keeps the order, so no x1 = sample − offset can exceed the loudest one's. In silence and
    // light noise that settles almost every block at one comparison per sample.
    if (!(peakAfterFirst(samples) - offset > level)) {
        return block;
    }
    // The up-crossings as a bit per sample, found without branches; bit k marks the crossing
    // between samples k and k + 1.
    std::uint64_t marks[(kScanBlockLength + 63) / 64] = {};
    int crossings = 0;
    std::int64_t k = 0;
#if defined(__SSE2__)
    crossings = coarse_scan::upCrossingsSse2(samples, offset, level, marks, k);
#endif
    for (; k < kScanBlockLength; ++k) {
        const float x0 = samples[k] - offset;
        const float x1 = samples[k + 1] - offset;
        const auto up = static_cast<unsigned>((x0 <= level) & (level < x1));
        crossings += static_cast<int>(up);
        marks[k >> 6] |= static_cast<std::uint64_t>(up) << (k & 63);
    }
    if (crossings < 8) {
        block.intervalCount = crossings > 0 ? crossings - 1 : 0;
        return block;
    }

    // The intervals between successive crossings, in order.
    float intervals[kMaxBlockIntervals];
    std::int64_t previous = -1;
    for (std::int64_t w = 0; w < static_cast<std::int64_t>(std::size(marks)); ++w) {
        for (std::uint64_t word = marks[w]; word != 0; word &= word - 1) {
            const std::int64_t at = w * 64 + __builtin_ctzll(word) + 1;
            if (previous >= 0 && block.intervalCount < kMaxBlockIntervals) {
                const auto interval = static_cast<float>(at - previous);
                intervals[block.intervalCount++] = interval;
                block.span += interval;
            }
            previous = at;
        }
    }
    // Mean second difference of the intervals; the last possible term is left out.
    const int count = block.intervalCount;
    float total = 0.0f;
    for (int j = 0; j <= count - 4; ++j) {
        total +=
            std::fabs((intervals[j] - intervals[j + 1]) - (intervals[j + 1] - intervals[j + 2]));
    }
    block.roughness = total / static_cast<float>(count - 3);
    return block;
}

void scanForCandidates(const CoarseScanChannel& input, const CoarseScanParameters& parameters,
                       const RegionAnalysis& analyse) {
    const std::int64_t end = input.length;
    // The level is quantised to the 16-bit grid the recorders deliver.
    const float level = static_cast<float>(std::trunc(parameters.zfthreshold * 32768.0) * 0x1p-15);
    std::int64_t lookAhead = 30 * parameters.sampleFactor;
    if (lookAhead >= parameters.mincalldist) {
        lookAhead = parameters.mincalldist - 500;
    }
    const float smoothLimit = static_cast<float>(parameters.smooth);
    const float spanLimit = static_cast<float>(parameters.samplehi);

    std::int64_t candidate = 0;  // first sample of the open region; 0 = none open
    std::int64_t openedAt = 0;   // block that opened it
    std::int64_t quiet = 0;
    std::int64_t lastCallEnd = 0;
    const float* samples = input.samples;
    const float dc = input.offset;

    // With the chunk peaks, a block none of whose chunks rises above the level is known to
    // have no up-crossing without reading it: the chunks hold every sample the block compares
    // (and a few more), and no sample can exceed its chunk's peak.
    const float* peaks = input.peaks.data();
    const bool withPeaks = !input.peaks.empty();
    constexpr std::int64_t chunk = BatSoundContainer::kPeakChunk;
    const auto belowLevel = [&](std::int64_t at) {
        const std::int64_t first = (input.channelFirst + at + 1) / chunk;
        const std::int64_t last = (input.channelFirst + at + kScanBlockLength) / chunk;
        float peak = peaks[first];
        for (std::int64_t c = first + 1; c <= last; ++c) peak = std::max(peak, peaks[c]);
        return !(peak - dc > level);
    };

    std::int64_t g = 0;
    while (g < end - 251) {
        const CrossingBlock block =
            withPeaks && belowLevel(g) ? CrossingBlock{} : scanBlock(samples + g, dc, level);
        const int intervalCount = block.intervalCount;

        bool close = false;
        bool resetQuiet = false;
        if (intervalCount < 7) {
            if (candidate != 0) {
                if (quiet <= 1) {
                    ++quiet;
                } else {
                    close = true;
                    resetQuiet = true;
                }
            }
        } else {
            const float roughness = block.roughness;
            const float span = block.span;
            if (smoothLimit >= roughness) {
                if (span >= spanLimit && candidate == 0) {
                    openedAt = g;
                    candidate = g - kRegionLeadIn;
                    if (candidate < 0) {
                        candidate = lastCallEnd >= 2 ? lastCallEnd + 1 : 1;
                    }
                    if (candidate >= 0 && lastCallEnd != 0 && candidate < lastCallEnd) {
                        candidate = lastCallEnd + 1;
                    }
                    quiet = 0;
                }
            } else if (span < spanLimit && candidate != 0) {
                if (quiet <= 1) {
                    ++quiet;
                } else {
                    close = true;
                }
            }
        }

        if (!close) {
            g += kScanBlockLength;
            continue;
        }
        const std::int64_t regionEnd = g + lookAhead >= end ? end - 1 : g + lookAhead;
        const std::int64_t result = analyse(candidate, regionEnd);
        if (result != 0) {
            lastCallEnd = result;
            g = result + kScanBlockLength;
        } else {
            g = regionEnd + kScanBlockLength;
        }
        // Only a negative minimum call interval setting makes the look-ahead reach back to
        // the block that opened the region; the scan would then open it again forever.
        g = std::max(g, openedAt + kScanBlockLength);
        candidate = 0;
        if (resetQuiet) {
            quiet = 0;
        }
    }
    // A region still open here is dropped: the last blocks of a channel are never analysed.
}

}  // namespace noctivox
