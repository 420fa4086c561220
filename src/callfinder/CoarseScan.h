#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace noctivox {

/// The coarse scan's block length (samples), whatever the rate.
inline constexpr std::int64_t kScanBlockLength = 250;

/// What the coarse scan sees in one block: the intervals between its up-crossings.
struct CrossingBlock {
    int intervalCount = 0;   ///< intervals between successive up-crossings
    float span = 0.0f;       ///< their sum (samples)
    float roughness = 0.0f;  ///< mean second difference; computed only with 7 or more intervals
};

/// The up-crossings of `level` by `samples` − `offset` in the block of kScanBlockLength samples
/// starting at `samples[0]` (reads 251 samples). Pure; thread-safe.
CrossingBlock scanBlock(const float* samples, float offset, float level);

/// The channel the coarse scan works on. Lengths and positions in samples, levels in full scale.
struct CoarseScanChannel {
    const float* samples = nullptr;  ///< the channel searched; not owned
    std::int64_t length = 0;         ///< samples of the channel
    float offset = 0.0f;             ///< DC offset of the channel
    /// The chunk peaks of the buffer the channel lies in (CallFinderDelegate::chunkPeaks), or
    /// empty: blocks whose chunks all stay below the level are then passed over unread.
    std::span<const float> peaks;
    std::int64_t channelFirst = 0;  ///< index of the channel's first sample in that buffer
};

/// The parameters of the coarse scan. Lengths in samples, levels in full scale.
struct CoarseScanParameters {
    double zfthreshold = 0.0;       ///< level of the crossing detector
    double smooth = 0.0;            ///< largest mean second difference of a tonal block
    std::int64_t samplehi = 0;      ///< least span of a tonal block's crossings
    std::int64_t sampleFactor = 0;  ///< samples per ms
    std::int64_t mincalldist = 0;   ///< least distance between calls
};

/// Fine analysis of a candidate region [`first`, `last`] of the channel; returns the end sample
/// of the last call it measured, or 0.
using RegionAnalysis = std::function<std::int64_t(std::int64_t first, std::int64_t last)>;

/// The coarse scan over the channel in blocks of kScanBlockLength samples: a tonal block opens a
/// candidate region 15000 samples before it, the third non-tonal one after it closes the region
/// (plus a look-ahead), and every closed region goes to `analyse`; the scan resumes after the
/// last call it measured. A region still open at the channel's end is dropped. Runs on the
/// calling thread; `analyse` is called in channel order.
void scanForCandidates(const CoarseScanChannel& input, const CoarseScanParameters& parameters,
                       const RegionAnalysis& analyse);

}  // namespace noctivox
