#include "callfinder/BatCallFinder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>

#include "audio/BatSoundContainer.h"
#include "measurements/CallStatistics.h"
#include "settings/SettingsKeys.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace noctivox {

namespace {

// The coarse scan works in blocks of this many samples, whatever the rate.
constexpr std::int64_t kBlockLength = 250;
// A block holds at most 124 up-crossing intervals; the array has room to spare.
constexpr int kMaxBlockIntervals = 150;
// How far before a tonal block a candidate region opens (samples, not scaled by the rate).
constexpr std::int64_t kRegionLeadIn = 15000;
// The segmentation stops looking for new calls once this many are found in one region.
constexpr std::int64_t kMaxCallsPerRegion = 199;
// Calls shorter than this many samples between their first and last contour point are not
// measured.
constexpr std::int64_t kShortestMeasuredCall = 250;
// Periods of this many samples or more give no contour point.
constexpr float kLongestPeriod = 60.0f;

// The flags F and U of the crossing detector (see findPeriodsBranchFree) as one of three states,
// each named by the shift of its field in a transition word: both directions seen since the
// reference (also before the first crossing; the next crossing acts), or only falling ones, or
// only rising ones (the direction of the acting crossing).
constexpr unsigned kBothSeen = 0;
constexpr unsigned kFallingSeen = 16;
constexpr unsigned kRisingSeen = 32;
constexpr unsigned kStateBits = 0x30;
constexpr unsigned kActingBits = 0x0f;
constexpr unsigned kActingCountShift = 6;

// For a 4-bit mask of crossings and the 4-bit mask of those that rise, the 16-bit field at the
// shift of each state: the mask of the crossings that act (low 4 bits), ORed with the state after
// the last of them and with the number that act (from bit 6).
struct ActingTransitions {
    std::uint64_t words[16][16];
};

constexpr ActingTransitions makeActingTransitions() {
    ActingTransitions table{};
    for (unsigned mask = 0; mask < 16; ++mask) {
        for (unsigned rising = 0; rising < 16; ++rising) {
            for (const unsigned start : {kBothSeen, kFallingSeen, kRisingSeen}) {
                unsigned state = start;
                unsigned acting = 0;
                unsigned actingCount = 0;
                for (unsigned bit = 0; bit < 4; ++bit) {
                    if (((mask >> bit) & 1u) == 0) {
                        continue;
                    }
                    const bool rises = ((rising >> bit) & 1u) != 0;
                    if (state == kBothSeen) {
                        acting |= 1u << bit;
                        ++actingCount;
                        state = rises ? kRisingSeen : kFallingSeen;
                    } else if ((state == kRisingSeen) != rises) {
                        state = kBothSeen;
                    }
                }
                const unsigned field = acting | state | (actingCount << kActingCountShift);
                table.words[mask][rising] |= static_cast<std::uint64_t>(field) << start;
            }
        }
    }
    return table;
}

constexpr ActingTransitions kActingTransitions = makeActingTransitions();

// For a 4-bit mask, the positions of its set bits, lowest first (the rest 0).
struct BitPositions {
    alignas(16) std::int32_t positions[16][4];
};

constexpr BitPositions makeBitPositions() {
    BitPositions table{};
    for (int mask = 0; mask < 16; ++mask) {
        int slot = 0;
        for (int bit = 0; bit < 4; ++bit) {
            if ((mask >> bit) & 1) {
                table.positions[mask][slot++] = bit;
            }
        }
    }
    return table;
}

alignas(16) constexpr BitPositions kBitPositions = makeBitPositions();

// floor() of a sample position without a library call; the same value as std::floor.
inline double wholePart(float value) {
    if (!(std::fabs(value) < 8388608.0f)) {
        return static_cast<double>(value);  // from 2^23 on every float is whole (or not a number)
    }
    const auto truncated = static_cast<double>(static_cast<std::int32_t>(value));
    return truncated > static_cast<double>(value) ? truncated - 1.0 : truncated;
}

// The largest of samples[1] … samples[kBlockLength], the x1 values of a block. NaNs are passed
// over (they make no crossing either).
inline float peakAfterFirst(const float* samples) {
    std::int64_t k = 1;
    float peak = -std::numeric_limits<float>::infinity();
#if defined(__SSE2__)
    // maxps gives its second operand when the first is NaN: the running peak goes second.
    // Four running peaks, so that the maxima need not wait for each other; the order in which
    // they are combined can only tell −0 from +0, which compare alike after the offset.
    __m128 peaks[4] = {_mm_set1_ps(peak), _mm_set1_ps(peak), _mm_set1_ps(peak), _mm_set1_ps(peak)};
    for (; k + 16 <= kBlockLength + 1; k += 16) {
        for (int q = 0; q < 4; ++q) {
            peaks[q] = _mm_max_ps(_mm_loadu_ps(samples + k + 4 * q), peaks[q]);
        }
    }
    for (; k + 4 <= kBlockLength + 1; k += 4) {
        peaks[0] = _mm_max_ps(_mm_loadu_ps(samples + k), peaks[0]);
    }
    const __m128 combined =
        _mm_max_ps(_mm_max_ps(peaks[0], peaks[1]), _mm_max_ps(peaks[2], peaks[3]));
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, combined);
    peak = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
#endif
    for (; k <= kBlockLength; ++k) {
        if (samples[k] > peak) {
            peak = samples[k];
        }
    }
    return peak;
}

float valueOf(const CallMeasurements& call, std::string_view key) {
    const auto found = call.callData.find(key);
    return found == call.callData.end() ? 0.0f : found->second;
}

std::string numberedKey(std::string_view stem, std::int64_t number) {
    std::string key(stem);
    key += std::to_string(number);
    return key;
}

}  // namespace

BatCallFinder::BatCallFinder(const SettingsStore& settings) : settings_(settings) {
    // Lengths given in time are converted with the built-in 500 samples per ms here, before the
    // driver knows the recording's rate, and are not converted again: the default windows are
    // fixed sample counts at every rate.
    const double factor = static_cast<double>(sampleFactor);
    auto has = [&](std::string_view key) { return settings.contains(key); };

    zcwindowsize = has(keys::kZcWindowSize)
                       ? factor * (settings.doubleValue(keys::kZcWindowSize) / 1000.0)
                       : 0.3 * factor;
    srwindowsize = has(keys::kSrWindowSize)
                       ? factor * (settings.doubleValue(keys::kSrWindowSize) / 1000.0)
                       : 0.2 * factor;
    zcmse = has(keys::kZcMse) ? settings.doubleValue(keys::kZcMse) : 2.0;
    smooth = has(keys::kCallFinderGeneralQuality)
                 ? settings.doubleValue(keys::kCallFinderGeneralQuality)
                 : 2.0;
    samplehi = has(keys::kSampleHi) ? settings.integerValue(keys::kSampleHi) : 200;
    zfthreshold = has(keys::kCallFinderGeneralThreshold)
                      ? settings.doubleValue(keys::kCallFinderGeneralThreshold)
                      : 0.015625;
    mincalldist = has(keys::kCallFinderMinimumCallIntervall)
                      ? settings.integerValue(keys::kCallFinderMinimumCallIntervall) * sampleFactor
                      : 50 * sampleFactor;
    mincalllength = has(keys::kMinCallLength) ? settings.doubleValue(keys::kMinCallLength) : 0.75;
    backmse = has(keys::kBackMse) ? settings.doubleValue(keys::kBackMse) : 0.16;
    formse = has(keys::kForMse) ? settings.doubleValue(keys::kForMse) : 0.06;
    srahead = has(keys::kSrAhead) ? settings.integerValue(keys::kSrAhead) : 8;
    mincallint =
        has(keys::kMinCallInt) ? factor * settings.doubleValue(keys::kMinCallInt) : 1.1 * factor;
    hystThres = has(keys::kHystThres) ? settings.doubleValue(keys::kHystThres) / 100.0 : 0.4;
    useHyst = has(keys::kUseHyst) ? settings.boolValue(keys::kUseHyst) : true;
    ampThres = has(keys::kAmpThres) ? settings.doubleValue(keys::kAmpThres) / 100.0 : 0.003;
}

void BatCallFinder::setSampleRate(std::int64_t effectiveRate) {
    samplerate = effectiveRate;
    if (samplerate > 0) {
        sampleFactor = samplerate * delayFactor / 1000;
        time_correct = 1.0 / static_cast<double>(sampleFactor);
    }
}

std::vector<CallMeasurements> BatCallFinder::detectCalls(std::int64_t first, std::int64_t count) {
    sampleStart = first;
    sampleCount = count;
    dataArray.clear();

    // The search sees only the channel asked for, and never reads beyond the samples that
    // exist, whatever a header claimed.
    const std::span<const float> all =
        delegate != nullptr ? delegate->soundData() : std::span<const float>();
    const auto available = static_cast<std::int64_t>(all.size());
    const std::int64_t channelFirst = std::clamp<std::int64_t>(first, 0, available);
    samples_ = all.data() + channelFirst;
    channelLength_ = std::clamp<std::int64_t>(count, 0, available - channelFirst);
    channelFirst_ = channelFirst;
    peaks_ = {};
    if (fastPaths && delegate != nullptr) {
        const std::span<const float> peaks = delegate->chunkPeaks();
        constexpr std::int64_t chunk = BatSoundContainer::kPeakChunk;
        if (static_cast<std::int64_t>(peaks.size()) == (available + chunk - 1) / chunk)
            peaks_ = peaks;
    }

    // Below 1000 Hz there is not even one sample per millisecond: nothing can be measured.
    if (sampleFactor < 1) {
        return dataArray;
    }

    const std::int64_t meanLength = std::min<std::int64_t>(channelLength_, 500000);
    double sum = 0.0;
    for (std::int64_t i = 0; i < meanLength; ++i) {
        sum += static_cast<double>(samples_[i]);
    }
    // An empty channel gives 0 ÷ 0: every comparison with the offset fails and nothing is found.
    offset = static_cast<float>(sum / static_cast<double>(meanLength));

    estimateZeroThreshold();
    if (zeroThres < 0.001) {
        zeroThres = 0.0;
    } else if (zeroThres > zfthreshold) {
        zeroThres = 0.02;
    }

    scanForCandidates();
    filterCalls();
    return dataArray;
}

void BatCallFinder::estimateZeroThreshold() {
    const std::int64_t n = std::min<std::int64_t>(channelLength_, 250000);
    if (useHyst && 300 * sampleFactor < n) {
        const std::int64_t step = n / 10;
        std::vector<float> levels;
        for (std::int64_t f = 0; f < channelLength_ - 1001; f += step) {
            double squares = 0.0;
            for (std::int64_t i = 0; i < 1000; ++i) {
                const double x = samples_[f + i];
                squares += x * x;
            }
            levels.push_back(static_cast<float>(std::sqrt(squares / 1000.0)));
        }
        if (levels.empty()) {
            zeroThres = ampThres;
        } else {
            // The loudest window is left out (a call may sit in it), but the divisor still
            // counts it: the estimate leans low on purpose.
            std::sort(levels.begin(), levels.end());
            float total = 0.0f;
            for (std::size_t i = 0; i + 1 < levels.size(); ++i) {
                total += levels[i];
            }
            const double mean = static_cast<double>(total) / static_cast<double>(levels.size());
            zeroThres = hystThres * 1.5 * mean;
        }
    } else {
        zeroThres = ampThres;
    }
    if (zeroThres > zfthreshold) {
        zeroThres = 0.0003;
    }
}

BatCallFinder::CrossingBlock BatCallFinder::scanBlock(const float* samples, float offset,
                                                      float level) {
    CrossingBlock block;
    // A block whose loudest sample stays at or below the level has no up-crossing: rounding
    // keeps the order, so no x1 = sample − offset can exceed the loudest one's. In silence and
    // light noise that settles almost every block at one comparison per sample.
    if (!(peakAfterFirst(samples) - offset > level)) {
        return block;
    }
    // The up-crossings as a bit per sample, found without branches; bit k marks the crossing
    // between samples k and k + 1.
    std::uint64_t marks[(kBlockLength + 63) / 64] = {};
    int crossings = 0;
    std::int64_t k = 0;
#if defined(__SSE2__)
    {
        const __m128 offsets = _mm_set1_ps(offset);
        const __m128 levels = _mm_set1_ps(level);
        // Each lane counts its crossings: a true comparison is −1.
        __m128i counts = _mm_setzero_si128();
        for (; k + 4 <= kBlockLength; k += 4) {
            const __m128 x0 = _mm_sub_ps(_mm_loadu_ps(samples + k), offsets);
            const __m128 x1 = _mm_sub_ps(_mm_loadu_ps(samples + k + 1), offsets);
            const __m128 up = _mm_and_ps(_mm_cmple_ps(x0, levels), _mm_cmplt_ps(levels, x1));
            counts = _mm_sub_epi32(counts, _mm_castps_si128(up));
            marks[k >> 6] |= static_cast<std::uint64_t>(_mm_movemask_ps(up)) << (k & 63);
        }
        counts = _mm_add_epi32(counts, _mm_shuffle_epi32(counts, _MM_SHUFFLE(1, 0, 3, 2)));
        counts = _mm_add_epi32(counts, _mm_shuffle_epi32(counts, _MM_SHUFFLE(2, 3, 0, 1)));
        crossings = _mm_cvtsi128_si32(counts);
    }
#endif
    for (; k < kBlockLength; ++k) {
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

void BatCallFinder::scanForCandidates() {
    const std::int64_t end = channelLength_;
    // The level is quantised to the 16-bit grid the recorders deliver.
    const float level = static_cast<float>(std::trunc(zfthreshold * 32768.0) * 0x1p-15);
    std::int64_t lookAhead = 30 * sampleFactor;
    if (lookAhead >= mincalldist) {
        lookAhead = mincalldist - 500;
    }
    const float smoothLimit = static_cast<float>(smooth);
    const float spanLimit = static_cast<float>(samplehi);

    std::int64_t candidate = 0;  // first sample of the open region; 0 = none open
    std::int64_t openedAt = 0;   // block that opened it
    std::int64_t quiet = 0;
    std::int64_t lastCallEnd = 0;
    const float* samples = samples_;
    const float dc = offset;

    // With the chunk peaks, a block none of whose chunks rises above the level is known to
    // have no up-crossing without reading it: the chunks hold every sample the block compares
    // (and a few more), and no sample can exceed its chunk's peak.
    const float* peaks = peaks_.data();
    const bool withPeaks = !peaks_.empty();
    constexpr std::int64_t chunk = BatSoundContainer::kPeakChunk;
    const auto belowLevel = [&](std::int64_t at) {
        const std::int64_t first = (channelFirst_ + at + 1) / chunk;
        const std::int64_t last = (channelFirst_ + at + kBlockLength) / chunk;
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
            g += kBlockLength;
            continue;
        }
        const std::int64_t regionEnd = g + lookAhead >= end ? end - 1 : g + lookAhead;
        const std::int64_t result = analyseRegion(candidate, regionEnd);
        if (result != 0) {
            lastCallEnd = result;
            g = result + kBlockLength;
        } else {
            g = regionEnd + kBlockLength;
        }
        // Only a negative minimum call interval setting makes the look-ahead reach back to
        // the block that opened the region; the scan would then open it again forever.
        g = std::max(g, openedAt + kBlockLength);
        candidate = 0;
        if (resetQuiet) {
            quiet = 0;
        }
    }
    // A region still open here is dropped: the last blocks of a channel are never analysed.
}

std::int64_t BatCallFinder::analyseRegion(std::int64_t first, std::int64_t last) {
    zcTimeData.clear();
    zcFreqData.clear();

    std::int64_t result = 0;
    findPeriods(first, last);
    if (periods_.size() > 1) {
        buildContour();
        for (const CallSegment& segment : segmentContour()) {
            std::optional<FloatMap> callData = measureCall(segment);
            if (!callData) {
                continue;
            }
            // 32-bit sum, truncated: the scan resumes from this sample.
            const float callEnd = (*callData)["Startsample"] + (*callData)["Sizesample"];
            result = static_cast<std::int64_t>(callEnd);
            dataArray.emplace_back(std::move(*callData), 0);
        }
    }

    zcTimeData.clear();
    zcFreqData.clear();
    return result;
}

void BatCallFinder::findPeriods(std::int64_t first, std::int64_t last) {
    periods_.clear();
    const std::int64_t from = std::max<std::int64_t>(first, 0);
    const std::int64_t to = std::min<std::int64_t>(last, channelLength_ - 1);
    if (from >= to) {
        return;
    }
    if (fastPaths) {
        findPeriodsBranchFree(from, to);
    } else {
        findPeriodsPlain(from, to);
    }
}

void BatCallFinder::findPeriodsPlain(std::int64_t from, std::int64_t to) {
    const float level = static_cast<float>(zeroThres);
    const float negativeLevel = -level;
    const float* samples = samples_;
    const float dc = offset;

    // F: a rising crossing was seen since the reference; U: a falling one. The first crossing
    // found fixes the direction in which whole periods are measured.
    bool risen = false;
    bool fallen = false;
    float reference = 0.0f;
    for (std::int64_t k = from; k < to; ++k) {
        const float x0 = samples[k] - dc;
        const float x1 = samples[k + 1] - dc;
        const bool rising = x0 <= level && level < x1;
        const bool falling = x0 > negativeLevel && negativeLevel >= x1;
        if (!rising && !falling) {
            continue;
        }
        const float a0 = std::fabs(x0);
        const float fraction = a0 / (a0 + std::fabs(x1));
        // The index is converted to 32 bits before the fraction is added.
        const float position = static_cast<float>(k) + fraction;
        if (rising) {
            if (risen == fallen) {
                if (risen) {
                    const float period = (static_cast<float>(k) - reference) + fraction;
                    periods_.push_back({period * 0.5f + reference, period});
                }
                reference = position;
                fallen = false;
            }
            risen = true;
        } else {
            if (risen == fallen) {
                if (risen) {
                    const float period = (static_cast<float>(k) - reference) + fraction;
                    periods_.push_back({period * 0.5f + reference, period});
                }
                reference = position;
                risen = false;
            }
            fallen = true;
        }
    }
}

// The same detector as findPeriodsPlain, arranged for noisy regions where a crossing comes every
// few samples in no predictable order. After the first crossing one flag is always set, so a
// crossing acts only when both directions were seen since the reference, and every acting
// crossing but the region's first closes a period whose reference is the previous acting
// crossing. Hence two passes over each stretch, none with a branch that depends on the data:
// pick the acting crossings (four samples at a time where SSE2 is there, the flags advanced by
// a table over the four), and measure the periods of those. A reference is the previous acting
// crossing's position alone, so the periods are measured four at a time as well. Every float
// operation is one of the plain loop, in the same order, so the periods are bit-identical.
void BatCallFinder::findPeriodsBranchFree(std::int64_t from, std::int64_t to) {
    constexpr std::int32_t kStretch = 4096;
    const float level = static_cast<float>(zeroThres);
    const float negativeLevel = -level;
    const float* samples = samples_;
    const float dc = offset;

    // Room for the four offsets the vector step always stores.
    alignas(16) std::int32_t acting[kStretch + 4];
    unsigned state = kBothSeen;
    float reference = 0.0f;
    bool hasReference = false;
    std::size_t count = 0;
    for (std::int64_t begin = from; begin < to; begin += kStretch) {
        const auto length = static_cast<std::int32_t>(std::min<std::int64_t>(to - begin, kStretch));
        const float* x = samples + begin;
        std::int32_t acts = 0;
        std::int32_t i = 0;
#if defined(__SSE2__)
        {
            const __m128 dcs = _mm_set1_ps(dc);
            const __m128 levels = _mm_set1_ps(level);
            const __m128 negativeLevels = _mm_set1_ps(negativeLevel);
            // The transition word of the four samples starting at x + at.
            auto four = [&](std::int32_t at) {
                const __m128 x0 = _mm_sub_ps(_mm_loadu_ps(x + at), dcs);
                const __m128 x1 = _mm_sub_ps(_mm_loadu_ps(x + at + 1), dcs);
                const __m128 rising =
                    _mm_and_ps(_mm_cmple_ps(x0, levels), _mm_cmplt_ps(levels, x1));
                const __m128 falling =
                    _mm_and_ps(_mm_cmpgt_ps(x0, negativeLevels), _mm_cmpge_ps(negativeLevels, x1));
                return kActingTransitions
                    .words[_mm_movemask_ps(_mm_or_ps(rising, falling))][_mm_movemask_ps(rising)];
            };
            auto store = [&](std::int32_t at, unsigned field) {
                const __m128i positions = _mm_add_epi32(
                    _mm_set1_epi32(at), _mm_load_si128(reinterpret_cast<const __m128i*>(
                                            kBitPositions.positions[field & kActingBits])));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(acting + acts), positions);
                acts += static_cast<std::int32_t>((field >> kActingCountShift) & 7u);
            };
            // Eight samples a step: the state is the only chain between the steps.
            for (; i + 8 <= length; i += 8) {
                const std::uint64_t firstWord = four(i);
                const std::uint64_t secondWord = four(i + 4);
                const auto first = static_cast<unsigned>(firstWord >> state);
                state = first & kStateBits;
                const auto second = static_cast<unsigned>(secondWord >> state);
                state = second & kStateBits;
                store(i, first);
                store(i + 4, second);
            }
            for (; i + 4 <= length; i += 4) {
                const auto word = static_cast<unsigned>(four(i) >> state);
                state = word & kStateBits;
                store(i, word);
            }
        }
#endif
        for (; i < length; ++i) {
            const float x0 = x[i] - dc;
            const float x1 = x[i + 1] - dc;
            const unsigned rising = (x0 <= level) & (level < x1);
            const unsigned falling = (x0 > negativeLevel) & (negativeLevel >= x1);
            const auto word =
                static_cast<unsigned>(kActingTransitions.words[rising | falling][rising] >> state);
            state = word & kStateBits;
            acting[acts] = i;
            acts += static_cast<std::int32_t>(word & 1u);
        }

        periods_.resize(count + static_cast<std::size_t>(acts));
        PeriodEntry* out = periods_.data();
        std::int32_t j = 0;
        // The region's first acting crossing only sets the reference.
        if (!hasReference && acts > 0) {
            const std::int64_t k = begin + acting[0];
            const float a0 = std::fabs(samples[k] - dc);
            const float fraction = a0 / (a0 + std::fabs(samples[k + 1] - dc));
            reference = static_cast<float>(k) + fraction;
            hasReference = true;
            j = 1;
        }
#if defined(__SSE2__)
        // The vector step converts the sample indices to float from 32 bits.
        if (to < std::numeric_limits<std::int32_t>::max()) {
            const __m128 dcs = _mm_set1_ps(dc);
            const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
            const __m128 halves = _mm_set1_ps(0.5f);
            const __m128i begins = _mm_set1_epi32(static_cast<std::int32_t>(begin));
            // Both samples of a crossing in the low half of a register.
            auto pair = [&](std::int32_t at) {
                return _mm_castsi128_ps(
                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(x + acting[at])));
            };
            __m128 previous = _mm_set_ss(reference);
            for (; j + 4 <= acts; j += 4) {
                const __m128 low = _mm_unpacklo_ps(pair(j), pair(j + 1));
                const __m128 high = _mm_unpacklo_ps(pair(j + 2), pair(j + 3));
                const __m128 x0 = _mm_sub_ps(_mm_movelh_ps(low, high), dcs);
                const __m128 x1 = _mm_sub_ps(_mm_movehl_ps(high, low), dcs);
                const __m128 a0 = _mm_and_ps(x0, magnitude);
                const __m128 fraction = _mm_div_ps(a0, _mm_add_ps(a0, _mm_and_ps(x1, magnitude)));
                const __m128 index = _mm_cvtepi32_ps(_mm_add_epi32(
                    begins, _mm_loadu_si128(reinterpret_cast<const __m128i*>(acting + j))));
                const __m128 positions = _mm_add_ps(index, fraction);
                // Each crossing's reference is the position of the one before.
                const __m128 references = _mm_move_ss(
                    _mm_shuffle_ps(positions, positions, _MM_SHUFFLE(2, 1, 0, 3)), previous);
                const __m128 period = _mm_add_ps(_mm_sub_ps(index, references), fraction);
                const __m128 mid = _mm_add_ps(_mm_mul_ps(period, halves), references);
                float* entry = &out[count].mid;
                _mm_storeu_ps(entry, _mm_unpacklo_ps(mid, period));
                _mm_storeu_ps(entry + 4, _mm_unpackhi_ps(mid, period));
                count += 4;
                previous = _mm_shuffle_ps(positions, positions, _MM_SHUFFLE(3, 3, 3, 3));
            }
            reference = _mm_cvtss_f32(previous);
        }
#endif
        for (; j < acts; ++j) {
            const std::int64_t k = begin + acting[j];
            const float x0 = samples[k] - dc;
            const float x1 = samples[k + 1] - dc;
            const float a0 = std::fabs(x0);
            const float fraction = a0 / (a0 + std::fabs(x1));
            const auto index = static_cast<float>(k);
            const float period = (index - reference) + fraction;
            out[count++] = {period * 0.5f + reference, period};
            reference = index + fraction;
        }
        periods_.resize(count);
    }
}

namespace {

/// Running least-squares sums of a period window, kept relative to the window's first entry
/// as the window slides. Used only to skip windows whose fit plainly fails: a window that might
/// pass is always fitted exactly.
class WindowScreen {
  public:
    explicit WindowScreen(double meanSquareLimit) : limit_(meanSquareLimit) {}

    /// Starts over with the window `entries[s … e]`.
    void reset(const BatCallFinder::PeriodEntry* entries, std::int64_t s, std::int64_t e) {
        origin_ = entries[s].mid;
        n_ = sx_ = sxx_ = sy_ = syy_ = sxy_ = 0.0;
        for (std::int64_t i = s; i <= e; ++i) {
            add(entries[i]);
        }
        slides_ = 0;
    }

    /// Drops the window's first entry (`leaving`); `next` becomes the first.
    void dropFirst(const BatCallFinder::PeriodEntry& leaving,
                   const BatCallFinder::PeriodEntry& next) {
        // The entry leaving is the origin itself: only its period sums change.
        const double period = leaving.period;
        n_ -= 1.0;
        sy_ -= period;
        syy_ -= period * period;
        const double shift = static_cast<double>(next.mid) - origin_;
        origin_ = next.mid;
        sxx_ = sxx_ - 2.0 * shift * sx_ + n_ * shift * shift;
        sxy_ = sxy_ - shift * sy_;
        sx_ = sx_ - n_ * shift;
        ++slides_;
    }

    /// add(entry) when `take`, else nothing; without a branch.
    void addIf(const BatCallFinder::PeriodEntry& entry, bool take) {
        const double weight = take ? 1.0 : 0.0;
        const double x = (static_cast<double>(entry.mid) - origin_) * weight;
        const double y = static_cast<double>(entry.period) * weight;
        n_ += weight;
        sx_ += x;
        sxx_ += x * x;
        sy_ += y;
        syy_ += y * y;
        sxy_ += x * y;
    }

    void add(const BatCallFinder::PeriodEntry& entry) {
        const double x = static_cast<double>(entry.mid) - origin_;
        const double y = entry.period;
        n_ += 1.0;
        sx_ += x;
        sxx_ += x * x;
        sy_ += y;
        syy_ += y * y;
        sxy_ += x * y;
    }

    /// Rounding errors of the running sums grow with every slide; start over now and then.
    bool stale() const { return slides_ >= 128; }

    /// True when the current window (first entry `first`, last `last`) certainly fails the
    /// residual test of fitPeriodWindow.
    bool certainlyFails(const BatCallFinder::PeriodEntry& first,
                        const BatCallFinder::PeriodEntry& last) const {
        if (n_ < 3.0) {
            return false;
        }
        // The exact fit forms its offsets from the window's origin in 32 bits; the estimate
        // stands for it only where those differences are exact (Sterbenz), away from sample 0.
        const float origin = first.mid - 1.0f;
        if (!(origin > 0.0f) || static_cast<double>(last.mid) > 2.0 * origin) {
            return false;
        }
        const double inverse = 1.0 / n_;
        const double sxxc = sxx_ - sx_ * sx_ * inverse;
        const double syyc = syy_ - sy_ * sy_ * inverse;
        const double sxyc = sxy_ - sx_ * sy_ * inverse;
        if (!(sxxc > 1e-6 * sxx_)) {
            return false;
        }
        // Least-squares residual syyc − sxyc² ÷ sxxc against the limit, without the division.
        // The estimate lies within about 1e-12 × syy of the true least-squares residual, which
        // no line (the exact fit's included) undercuts; the margin is a million times wider.
        const double allowed = n_ * limit_ * (1.0 + 1e-6) + 1e-6 * syy_ + 1e-9;
        return (syyc - allowed) * sxxc > sxyc * sxyc;
    }

  private:
    double limit_;
    double origin_ = 0.0;
    double n_ = 0.0;
    double sx_ = 0.0;
    double sxx_ = 0.0;
    double sy_ = 0.0;
    double syy_ = 0.0;
    double sxy_ = 0.0;
    int slides_ = 0;
};

// How many of whole[from], whole[from + 1], … in a row lie at most `span` after `start`: the same
// comparisons as a loop over them, eight at a time where SSE2 is there, so that the loop's end
// costs one mispredicted branch per eight. Reads up to eight entries past the first that fails.
inline std::int64_t entriesWithin(const double* whole, std::int64_t from, double start,
                                  double span) {
    std::int64_t taken = 0;
#if defined(__SSE2__)
    const __m128d starts = _mm_set1_pd(start);
    const __m128d spans = _mm_set1_pd(span);
    for (;;) {
        const double* w = whole + from + taken;
        int within = 0;
        for (int q = 0; q < 4; ++q) {
            const __m128d offsets = _mm_sub_pd(_mm_loadu_pd(w + 2 * q), starts);
            within |= _mm_movemask_pd(_mm_cmple_pd(offsets, spans)) << (2 * q);
        }
        // The leading run of entries within; ~within has its bit 8 set.
        const int run = __builtin_ctz(~within);
        taken += run;
        if (run < 8) {
            return taken;
        }
    }
#else
    while (whole[from + taken] - start <= span) {
        ++taken;
    }
    return taken;
#endif
}

// Windows settled together by the run bound in buildContour.
constexpr std::int64_t kRunWindows = 8;

// A lower bound on the least-squares residual (the sum of squares, not the mean) of the entries
// `first` … `last`, taken low by far more than its rounding; 0 when the entries are too few or
// too close together in time for the bound to be trusted, or hold a NaN.
double residualFloor(const BatCallFinder::PeriodEntry* entries, std::int64_t first,
                     std::int64_t last) {
    const std::int64_t count = last - first + 1;
    if (count < 3) {
        return 0.0;
    }
    // Sums of the offsets from the first entry, in two interleaved halves so that the additions
    // need not wait for each other.
    const double x0 = entries[first].mid;
    const double y0 = entries[first].period;
    double sums[2][5] = {};
    std::int64_t i = first + 1;
#if defined(__SSE2__)
    {
        // The two halves are the two lanes: the same operations in the same order.
        const __m128d x0s = _mm_set1_pd(x0);
        const __m128d y0s = _mm_set1_pd(y0);
        __m128d sumX = _mm_setzero_pd();
        __m128d sumY = _mm_setzero_pd();
        __m128d sumXX = _mm_setzero_pd();
        __m128d sumYY = _mm_setzero_pd();
        __m128d sumXY = _mm_setzero_pd();
        for (; i + 1 <= last; i += 2) {
            // mid, period, mid, period -> mid, mid, period, period
            const __m128 pair = _mm_loadu_ps(&entries[i].mid);
            const __m128 split = _mm_shuffle_ps(pair, pair, _MM_SHUFFLE(3, 1, 2, 0));
            const __m128d dx = _mm_sub_pd(_mm_cvtps_pd(split), x0s);
            const __m128d dy = _mm_sub_pd(_mm_cvtps_pd(_mm_movehl_ps(split, split)), y0s);
            sumX = _mm_add_pd(sumX, dx);
            sumY = _mm_add_pd(sumY, dy);
            sumXX = _mm_add_pd(sumXX, _mm_mul_pd(dx, dx));
            sumYY = _mm_add_pd(sumYY, _mm_mul_pd(dy, dy));
            sumXY = _mm_add_pd(sumXY, _mm_mul_pd(dx, dy));
        }
        const __m128d lanes[5] = {sumX, sumY, sumXX, sumYY, sumXY};
        for (int k = 0; k < 5; ++k) {
            sums[0][k] = _mm_cvtsd_f64(lanes[k]);
            sums[1][k] = _mm_cvtsd_f64(_mm_unpackhi_pd(lanes[k], lanes[k]));
        }
    }
#endif
    for (; i + 1 <= last; i += 2) {
        for (int h = 0; h < 2; ++h) {
            const double dx = static_cast<double>(entries[i + h].mid) - x0;
            const double dy = static_cast<double>(entries[i + h].period) - y0;
            sums[h][0] += dx;
            sums[h][1] += dy;
            sums[h][2] += dx * dx;
            sums[h][3] += dy * dy;
            sums[h][4] += dx * dy;
        }
    }
    if (i <= last) {
        const double dx = static_cast<double>(entries[i].mid) - x0;
        const double dy = static_cast<double>(entries[i].period) - y0;
        sums[0][0] += dx;
        sums[0][1] += dy;
        sums[0][2] += dx * dx;
        sums[0][3] += dy * dy;
        sums[0][4] += dx * dy;
    }
    const auto n = static_cast<double>(count);
    const double sx = sums[0][0] + sums[1][0];
    const double sy = sums[0][1] + sums[1][1];
    const double offsets = sums[0][2] + sums[1][2];
    const double sxx = offsets - sx * sx / n;
    const double squares = sums[0][3] + sums[1][3];
    const double syy = squares - sy * sy / n;
    const double sxy = (sums[0][4] + sums[1][4]) - sx * sy / n;
    const double residual = syy - sxy * sxy / sxx - 1e-6 * squares - 1e-9;
    // The spread in time must be well above the rounding of its sum, so that the slope term is
    // accurate to far better than the margin. Written so that NaN gives 0 as well.
    return sxx > 1e-3 && sxx > 1e-6 * offsets && residual > 0.0 ? residual : 0.0;
}

}  // namespace

void BatCallFinder::buildContour() {
    const auto count = static_cast<std::int64_t>(periods_.size());
    const PeriodEntry* entries = periods_.data();
    zcTimeData.push_back(0.0f);
    zcFreqData.push_back(0.0);

    const float windowLength = static_cast<float>(zcwindowsize);
    const float halfWindow = static_cast<float>(zcwindowsize * 0.5);
    const float lastWindowSpan = static_cast<float>(0.75 * zcwindowsize);
    const double wholeWindow = std::floor(zcwindowsize);
    const float msPerSample = static_cast<float>(time_correct);

    // Whole samples of the mid times, once; the sentinels end every window at the last entry
    // (eight of them, for the reads of entriesWithin).
    wholeSamples_.resize(static_cast<std::size_t>(count) + 8);
    std::int64_t i = 0;
#if defined(__SSE2__)
    {
        // Four at a time: below 2^23 the whole part truncated in 32 bits, less 1 where that
        // rounded up, all exact in float; from 2^23 on (or NaN) the value itself, as wholePart.
        const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
        const __m128 smallLimit = _mm_set1_ps(8388608.0f);
        const __m128 ones = _mm_set1_ps(1.0f);
        for (; i + 4 <= count; i += 4) {
            const __m128 low = _mm_loadu_ps(&entries[i].mid);
            const __m128 high = _mm_loadu_ps(&entries[i + 2].mid);
            const __m128 mids = _mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0));
            const __m128 truncated = _mm_cvtepi32_ps(_mm_cvttps_epi32(mids));
            const __m128 floors =
                _mm_sub_ps(truncated, _mm_and_ps(_mm_cmpgt_ps(truncated, mids), ones));
            const __m128 small = _mm_cmplt_ps(_mm_and_ps(mids, magnitude), smallLimit);
            const __m128 wholes = _mm_or_ps(_mm_and_ps(small, floors), _mm_andnot_ps(small, mids));
            _mm_storeu_pd(wholeSamples_.data() + i, _mm_cvtps_pd(wholes));
            _mm_storeu_pd(wholeSamples_.data() + i + 2,
                          _mm_cvtps_pd(_mm_movehl_ps(wholes, wholes)));
        }
    }
#endif
    for (; i < count; ++i) {
        wholeSamples_[i] = wholePart(entries[i].mid);
    }
    std::fill(wholeSamples_.begin() + count, wholeSamples_.end(),
              std::numeric_limits<double>::infinity());
    const double* whole = wholeSamples_.data();
    const bool screened = fastPaths && wholeWindow < std::numeric_limits<double>::infinity();
    // A window fails when its residual exceeds n × zcmse; a bound must clear that with room for
    // its own rounding and that of the exact fit's residual.
    const double floorLimit = zcmse * (1.0 + 1e-6);

    // First window: everything within one window length of the first period's whole sample.
    const float firstWhole = std::trunc(entries[0].mid);
    std::int64_t e = -1;
    while (e + 1 < count && entries[e + 1].mid - firstWhole <= windowLength) {
        ++e;
    }

    WindowScreen screen(zcmse);
    bool screenValid = false;
    std::int64_t single = 0;  // windows left to take one at a time
    std::int64_t points = 0;
    std::int64_t s = 0;
    for (;;) {
        // In noise, a run of windows is settled at once. Every window of the run holds the
        // entries from the run's last start to the first window's end, and no line leaves less
        // on them than their least-squares residual; when that alone exceeds what the largest
        // window of the run may hold, none of them fits. The run must lie well inside the
        // entries, so that the windows would not have stopped within it.
        if (screened && single == 0) {
            const std::int64_t last = s + kRunWindows - 1;
            if (last < count && e >= last) {
                const std::int64_t lastEnd =
                    e + entriesWithin(whole, e + 1, whole[last], wholeWindow);
                // The exact fit forms its offsets from the window's origin in 32 bits: the
                // bound stands for it only where those differences are exact (Sterbenz).
                const float origin = entries[s].mid - 1.0f;
                const bool settled = lastEnd < count - 1 && origin > 0.0f &&
                                     !(static_cast<double>(entries[lastEnd].mid) > 2.0 * origin) &&
                                     residualFloor(entries, last, e) >
                                         static_cast<double>(lastEnd - s + 1) * floorLimit + 1e-9;
                if (settled) {
                    s = last + 1;
                    e = lastEnd;
                    screenValid = false;
                    e += entriesWithin(whole, e + 1, whole[s], wholeWindow);
                    continue;
                }
            }
            single = kRunWindows;
        }
        if (single > 0) {
            --single;
        }

        const std::int64_t n = e - s + 1;
        if (screened && n > 0 && (!screenValid || screen.stale())) {
            screen.reset(entries, s, e);
            screenValid = true;
        }
        double fitted = -1.0;
        if (n > 0 && !(screened && screen.certainlyFails(entries[s], entries[e]))) {
            fitted = fitPeriodWindow({entries + s, static_cast<std::size_t>(n)});
        }
        const auto period = static_cast<float>(fitted);
        if (0.0f < period && period < kLongestPeriod) {
            zcTimeData.push_back(entries[s].mid + halfWindow);
            zcFreqData.push_back(1.0 / static_cast<double>(period * msPerSample));
            ++points;
        }
        // The windows stop once the last one reaches the end but spans less than 3/4 of a
        // window length.
        if (e == count - 1 && lastWindowSpan > entries[count - 1].mid - entries[s].mid) {
            break;
        }
        ++s;
        if (s >= count) {
            break;
        }
        // Later windows compare whole samples only: the last entry at most ⌊zcwindowsize⌋
        // after the start's, searched on from the previous window's end.
        if (e < s) {
            e = s - 1;
            screenValid = false;
        } else if (screenValid) {
            screen.dropFirst(entries[s - 1], entries[s]);
        }
        const double startWhole = whole[s];
        if (screenValid) {
            // In noise a window gains none, one or two entries in no predictable order: the
            // first two are taken without a branch (an entry not taken adds nothing).
            if (e + 2 < count) {
                const bool first = whole[e + 1] - startWhole <= wholeWindow;
                const bool second = first & (whole[e + 2] - startWhole <= wholeWindow);
                screen.addIf(entries[e + 1], first);
                screen.addIf(entries[e + 2], second);
                e += static_cast<std::int64_t>(first) + static_cast<std::int64_t>(second);
            }
            while (whole[e + 1] - startWhole <= wholeWindow) {
                ++e;
                screen.add(entries[e]);
            }
        } else {
            while (e + 1 < count && whole[e + 1] - startWhole <= wholeWindow) {
                ++e;
            }
        }
    }
    zcTimeData[0] = static_cast<float>(points);
}

double BatCallFinder::fitPeriodWindow(std::span<const PeriodEntry> window) const {
    if (window.empty()) {
        return -1.0;
    }
    // Times are taken relative to just before the first entry so that the sums stay small;
    // the differences and products are 32-bit, the sums 64-bit.
    const float firstMid = window.front().mid;
    const float origin = firstMid - 1.0f;
    double sx = 0.0;
    double sxx = 0.0;
    double sy = 0.0;
    double sxy = 0.0;
    std::size_t i = 0;
#if defined(__SSE2__)
    {
        // The sums in pairs (sx, sy) and (sxx, sxy): the same operations, per lane, as below.
        // The period less 0 is the period itself.
        const __m128 origins = _mm_set_ss(origin);
        __m128d linear = _mm_setzero_pd();
        __m128d products = _mm_setzero_pd();
        for (; i < window.size(); ++i) {
            const __m128 entry = _mm_sub_ps(
                _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&window[i]))),
                origins);
            const __m128 xs = _mm_shuffle_ps(entry, entry, _MM_SHUFFLE(0, 0, 0, 0));
            linear = _mm_add_pd(linear, _mm_cvtps_pd(entry));
            products = _mm_add_pd(products, _mm_cvtps_pd(_mm_mul_ps(xs, entry)));
        }
        sx = _mm_cvtsd_f64(linear);
        sy = _mm_cvtsd_f64(_mm_unpackhi_pd(linear, linear));
        sxx = _mm_cvtsd_f64(products);
        sxy = _mm_cvtsd_f64(_mm_unpackhi_pd(products, products));
    }
#endif
    for (; i < window.size(); ++i) {
        const PeriodEntry& entry = window[i];
        const float x = entry.mid - origin;
        sx += static_cast<double>(x);
        sxx += static_cast<double>(x * x);
        sy += static_cast<double>(entry.period);
        sxy += static_cast<double>(x * entry.period);
    }
    const auto n = static_cast<double>(window.size());
    const double slope = (sxy - sy * sx / n) / (sxx - sx * sx / n);
    const double intercept = (sy - sx * slope) / n;
    double squares = 0.0;
    for (const PeriodEntry& entry : window) {
        const auto x = static_cast<double>(entry.mid - origin);
        const double deviation = static_cast<double>(entry.period) - (x * slope + intercept);
        squares += deviation * deviation;
    }
    const double meanSquare = squares / n;
    // A degenerate window (one entry) gives NaN here, which fails the test.
    if (zcmse >= meanSquare) {
        return intercept + slope * (zcwindowsize * 0.5 + static_cast<double>(firstMid) -
                                    static_cast<double>(origin));
    }
    return -1.0;
}

BatCallFinder::ContourLine BatCallFinder::fitContourSegment(std::int64_t first,
                                                            std::int64_t last) const {
    ContourLine line;
    if (first < 0 || last < first || last >= static_cast<std::int64_t>(zcTimeData.size())) {
        constexpr double nan = std::numeric_limits<double>::quiet_NaN();
        line.intercept = nan;
        line.slope = nan;
        line.residual = nan;
        return line;
    }
    line.origin = zcTimeData[first] - 1.0f;
    double sx = 0.0;
    double sxx = 0.0;
    double sy = 0.0;
    double sxy = 0.0;
    std::int64_t i = first;
#if defined(__SSE2__)
    {
        // The sums in pairs (sx, sy) and (sxx, sxy): the same operations, per lane, as below.
        __m128d linear = _mm_setzero_pd();
        __m128d products = _mm_setzero_pd();
        for (; i <= last; ++i) {
            const auto x = static_cast<double>(zcTimeData[i] - line.origin);
            const __m128d point = _mm_setr_pd(x, zcFreqData[i]);
            linear = _mm_add_pd(linear, point);
            products = _mm_add_pd(products, _mm_mul_pd(_mm_set1_pd(x), point));
        }
        sx = _mm_cvtsd_f64(linear);
        sy = _mm_cvtsd_f64(_mm_unpackhi_pd(linear, linear));
        sxx = _mm_cvtsd_f64(products);
        sxy = _mm_cvtsd_f64(_mm_unpackhi_pd(products, products));
    }
#endif
    for (; i <= last; ++i) {
        const auto x = static_cast<double>(zcTimeData[i] - line.origin);
        const double y = zcFreqData[i];
        sx += x;
        sxx += x * x;
        sy += y;
        sxy += x * y;
    }
    const auto n = static_cast<double>(last - first + 1);
    line.slope = (sxy - sx * sy / n) / (sxx - sx * sx / n);
    line.intercept = (sy - sx * line.slope) / n;
    double squares = 0.0;
    for (i = first; i <= last; ++i) {
        const auto x = static_cast<double>(zcTimeData[i] - line.origin);
        const double deviation = zcFreqData[i] - (x * line.slope + line.intercept);
        squares += deviation * deviation;
    }
    line.residual = squares / n;
    return line;
}

BatCallFinder::ContourLine BatCallFinder::fitAround(std::int64_t index, std::int64_t end) const {
    if (end >= index + 4) {
        return fitContourSegment(index, index + 4);
    }
    // Element 0 is the point count, not a contour point: a call of fewer than five points is
    // fitted over the points it has.
    return fitContourSegment(std::max<std::int64_t>(end - 4, 1), end);
}

std::int64_t BatCallFinder::firstGapAfter(std::int64_t index) const {
    const auto last = static_cast<std::int64_t>(zcTimeData.size()) - 1;
    const float gapLimit = static_cast<float>(mincallint);
    std::int64_t j = index;
    while (j + 1 <= last && !(zcTimeData[j + 1] - zcTimeData[j] > gapLimit)) {
        ++j;
    }
    return std::min(j, last);
}

std::vector<BatCallFinder::CallSegment> BatCallFinder::segmentContour() const {
    std::vector<CallSegment> calls;
    const auto pointCount = static_cast<std::int64_t>(zcTimeData[0]);
    const std::int64_t windowPoints = srahead;
    if (windowPoints > pointCount) {
        return calls;
    }
    const float gapLimit = static_cast<float>(mincallint);
    auto largestGap = [&](std::int64_t from, std::int64_t to) {
        float gap = 0.0f;
        for (std::int64_t i = from + 1; i <= to; ++i) {
            gap = std::max(gap, zcTimeData[i] - zcTimeData[i - 1]);
        }
        return gap;
    };
    auto duration = [&](std::int64_t endIndex, float startTime) {
        return static_cast<std::int64_t>(zcTimeData[endIndex] - startTime);
    };

    std::int64_t k = 1;
    std::int64_t w = k + windowPoints - 1;
    bool inCall = false;
    std::int64_t found = 0;
    std::int64_t start = 0;
    float startTime = 0.0f;
    while (found < kMaxCallsPerRegion) {
        w = k + windowPoints - 1;
        const double residual = fitContourSegment(k, w).residual;
        const float gap = largestGap(k, w);
        if (gap <= gapLimit) {
            if (residual <= formse) {
                if (!inCall) {
                    start = k;
                    startTime = zcTimeData[k];
                    inCall = true;
                }
            } else if (residual > formse && inCall) {
                calls.push_back({start, w - 1, duration(w - 1, startTime)});
                ++found;
                inCall = false;
            }
        } else {
            if (inCall) {
                const std::int64_t j = firstGapAfter(k);
                calls.push_back({start, j, duration(j, startTime)});
                ++found;
            }
            inCall = false;
        }
        ++k;
        if (k + windowPoints - 1 > pointCount) {
            break;
        }
    }

    if (inCall && k < pointCount) {
        const double residual = fitContourSegment(k, pointCount).residual;
        const float gap = largestGap(k, pointCount);
        if (gap <= gapLimit && residual <= formse) {
            calls.push_back({start, pointCount, duration(pointCount, startTime)});
        } else if (gap <= gapLimit) {
            // The call ends at the last window's end but is timed to the point before it.
            calls.push_back({start, w, duration(w - 1, startTime)});
        } else {
            const std::int64_t j = firstGapAfter(k);
            calls.push_back({start, j, duration(j, startTime)});
        }
    }
    return calls;
}

std::optional<FloatMap> BatCallFinder::measureCall(const CallSegment& segment) const {
    if (segment.duration < kShortestMeasuredCall) {
        return std::nullopt;
    }
    const auto pointCount = static_cast<std::int64_t>(zcFreqData.size()) - 1;
    const std::int64_t sf = sampleFactor;
    const double tc = time_correct;
    const std::int64_t tenth = sf / 10;  // samples per 0.1 ms
    const std::int64_t twentieth = sf / 20;
    const std::int64_t s = segment.start;
    const std::int64_t end = segment.end;
    const float t0 = zcTimeData[s];

    // Collected in the order measured and sorted once at the end; a later value of a key
    // replaces an earlier one.
    std::vector<FloatMap::value_type> data;
    data.reserve(128);
    auto store = [&](std::string key, double value) {
        data.emplace_back(std::move(key), static_cast<float>(value));
    };

    // The first contour point sits at the centre of its period window.
    const double startSample = static_cast<double>(t0) - zcwindowsize * 0.5;
    const double startMs = tc * startSample;

    std::int64_t j = s + 1;
    const float tenthF = static_cast<float>(tenth);
    while (j < pointCount && !(zcTimeData[j] - t0 > tenthF)) {
        ++j;
    }
    const ContourLine head = fitContourSegment(s, std::min(j, pointCount));
    store("Startsample", startSample);
    store("Start", startMs);
    store("SFreq", head.at(startSample));
    store("Freq1", head.at(startSample + static_cast<double>(tenth)));
    store("Time1", (startSample + static_cast<double>(tenth)) * tc - startMs);
    store("Freq2", head.at(startSample + static_cast<double>(2 * tenth)));
    store("Time2", (startSample + static_cast<double>(2 * tenth)) * tc - startMs);

    // One contour value every 0.1 ms, each from a five-point line around the scan index.
    std::int64_t u = s;
    double previousStep = startSample + static_cast<double>(2 * tenth);
    std::int64_t number = 2;
    const float endTime = zcTimeData[end];
    const double limit = static_cast<double>(endTime) + static_cast<double>(twentieth);
    double probe = (startMs + 0.2) * static_cast<double>(sf) + static_cast<double>(tenth);
    for (;;) {
        bool step = false;
        for (;;) {
            if (u >= end || zcTimeData[end] <= zcTimeData[u] || limit < probe) {
                break;
            }
            if (probe <= static_cast<double>(zcTimeData[u])) {
                step = true;
                break;
            }
            ++u;
            // Compared with the previous step position, not with the probe.
            if (static_cast<double>(zcTimeData[u]) >= previousStep) {
                step = true;
                break;
            }
        }
        if (!step) {
            break;
        }
        ++number;
        const double position =
            static_cast<double>(sf) * (static_cast<double>(number) * 0.1 + startMs);
        // Element 0 holds the point count, so the walk back stops at the first point.
        while (u > 1 && static_cast<double>(zcTimeData[u]) > position) {
            --u;
        }
        const ContourLine line = fitAround(u, end);
        store(numberedKey("Freq", number), line.at(position));
        store(numberedKey("Time", number), tc * position - startMs);
        previousStep = position;
        probe = position + static_cast<double>(tenth);
    }

    const ContourLine tail = fitAround(u, end);
    const auto endFrequency = static_cast<float>(tail.at(probe));
    data.emplace_back("EFreq", endFrequency);
    store("Size", tc * (probe - startSample));
    store("Sizesample", probe - startSample);

    // The last contour time is the centre of its window: when the probe stopped short of the
    // window's end, one more point is added and the end moves on by 0.1 ms.
    if (probe < static_cast<double>(endTime) + zcwindowsize * 0.5 - static_cast<double>(tenth)) {
        ++number;
        data.emplace_back(numberedKey("Freq", number), endFrequency);
        store(numberedKey("Time", number), tc * probe - startMs);
        probe = probe + static_cast<double>(tenth);
        const ContourLine last = fitContourSegment(std::max<std::int64_t>(end - 4, 1), end);
        store("EFreq", last.at(probe));
        store("Size", tc * (probe - startSample));
        store("Sizesample", probe - startSample);
    }
    return FloatMap::fromEntries(std::move(data));
}

void BatCallFinder::filterCalls() {
    // Length filter.
    const auto shortest = static_cast<float>(mincalllength);
    const bool byLength = settings_.boolValue(keys::kFilterCallsByLength);
    const auto lengthMinimum =
        static_cast<float>(settings_.doubleValue(keys::kFilterCallsByLengthMinimum));
    const auto lengthMaximum =
        static_cast<float>(settings_.doubleValue(keys::kFilterCallsByLengthMaximum));
    std::erase_if(dataArray, [&](const CallMeasurements& call) {
        const float size = valueOf(call, "Size");
        if (size < shortest) {
            return true;
        }
        return byLength && !(lengthMinimum < size && size < lengthMaximum);
    });

    if (dataArray.empty()) {
        return;
    }
    if (dataArray.size() == 1) {
        dataArray.front().callNumber = 1;
        return;
    }

    // Interval filter: a call starting too soon after the end of the last kept one is an echo
    // or a fragment of it.
    {
        const bool adaptive = settings_.boolValue(keys::kCallFinderUsesAdaptiveIntervalls);
        const double factor =
            settings_.contains(keys::kCallFinderUsesAdaptiveIntervallsFactor)
                ? settings_.doubleValue(keys::kCallFinderUsesAdaptiveIntervallsFactor)
                : 5.0;
        const auto factorF = static_cast<float>(factor);
        const auto fixedDistance = static_cast<float>(mincalldist);
        std::vector<CallMeasurements> kept;
        kept.reserve(dataArray.size());
        kept.push_back(std::move(dataArray.front()));
        float lastEnd = valueOf(kept.back(), "Startsample") + valueOf(kept.back(), "Sizesample");
        float distance = factorF * valueOf(kept.back(), "Sizesample");
        for (std::size_t i = 1; i < dataArray.size(); ++i) {
            CallMeasurements& call = dataArray[i];
            const float start = valueOf(call, "Startsample");
            const float length = valueOf(call, "Sizesample");
            const float required = adaptive ? distance : fixedDistance;
            if (required > start - lastEnd) {
                continue;
            }
            lastEnd = start + length;
            distance = factorF * length;
            kept.push_back(std::move(call));
        }
        dataArray = std::move(kept);
    }

    // Numbering and intervals. "Startsample" is already counted from the channel's first
    // sample (the search sees the channel alone), so no channel correction is needed here.
    for (std::size_t i = 0; i < dataArray.size(); ++i) {
        CallMeasurements& call = dataArray[i];
        call.callNumber = static_cast<int>(i + 1);
        float interval = 0.0f;
        if (i > 0) {
            const float previousStart = valueOf(dataArray[i - 1], "Start");
            if (!(previousStart < 0.0f)) {
                interval = valueOf(call, "Start") - previousStart;
            }
        }
        call.callData.insert_or_assign("IPI", interval);
        call.calculateCallShape();
    }

    // Quality filter: calls far from the recording's typical duration are dropped.
    if (dataArray.size() > 2 && settings_.boolValue(keys::kCallFilterQualityCriterium)) {
        const std::optional<CallStatisticsMap> summary = callStatistics(dataArray);
        const auto which = settings_.integerValue(keys::kCallFilterQualityCriteriumSelector) == 1
                               ? callMeasurementAverageKeys::durationMedian
                               : callMeasurementAverageKeys::durationAverage;
        if (summary && summary->contains(which)) {
            const float reference = summary->at(which);
            float lower = 0.75f;
            float upper = 1.25f;
            switch (settings_.integerValue(keys::kCallFilterQualityCriteriumBandwidth)) {
                case 1:
                    lower = 0.625f;
                    upper = 1.375f;
                    break;
                case 2:
                    lower = 0.5f;
                    upper = 2.0f;
                    break;
                default:
                    break;
            }
            std::vector<CallMeasurements> kept;
            kept.reserve(dataArray.size());
            int removed = 0;
            for (CallMeasurements& call : dataArray) {
                const float size = valueOf(call, "Size");
                if (size > upper * reference || lower * reference > size) {
                    ++removed;
                    continue;
                }
                call.callNumber -= removed;
                kept.push_back(std::move(call));
            }
            dataArray = std::move(kept);
        }
    }
}

}  // namespace noctivox
