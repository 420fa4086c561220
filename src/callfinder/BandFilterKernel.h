#pragma once

// The eight-way forward-backward band filter of BandSearch.cpp, written once for any type of
// eight float lanes: two 128-bit registers (every x86-64 processor) or one 256-bit register
// (BandFilterWide.cpp, built for processors that have them). Each lane does the same
// operations in the same order whatever the type, so both give the same bits. Everything but
// the entry points is local to the file that includes it, and nothing of the standard library
// but memcpy is used, so that the copy built for wider registers lends no code of its own to
// the rest of the program.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace noctivox {

/// Coefficients of one second-order section, run in 32-bit. The last feed-forward
/// coefficient of a Butterworth high- or low-pass section equals the first (b2 = b0), so the
/// product b0 · x serves for both.
struct BandBiquad {
    float b0, b1, a1, a2;
};

/// Recordings are filtered in this many stretches side by side: the filter's recursion waits
/// on its own last result, and eight independent ones keep the arithmetic units busy.
inline constexpr std::int64_t kBandStretches = 8;
/// Samples each stretch runs before its own part begins. The slowest filter (a 12 kHz
/// high-pass at 2 MHz) decays by e^-100 over them.
inline constexpr std::int64_t kBandSettlingSamples = 4096;

/// Told after each block of steps of the backward pass that every lane has run: `bands` bands
/// from `firstBand` on, `steps` steps done (see runSplit for where a lane's samples lie). What
/// a lane has written by then stays as it is, so it may be read while still in the cache.
struct BandBlockObserver {
    void (*blockDone)(void* context, std::size_t firstBand, std::size_t bands, std::int64_t steps) =
        nullptr;
    void* context = nullptr;
};

/// True when the processor runs bandPassTogetherWide.
bool wideBandFilterAvailable();

/// The forward and backward eight-way passes of `count` bands (`highs`, `lows`) of `length`
/// samples from `input` into each of `outputs`, up to three bands side by side in 256-bit
/// registers. Only when wideBandFilterAvailable().
void bandPassTogetherWide(const float* input, std::int64_t length, std::size_t count,
                          const BandBiquad* highs, const BandBiquad* lows, float* const* outputs,
                          const BandBlockObserver& observer);

/// The interleaved sums of autoThreshold's window deviation (CallFinderSensitivity.cpp) over
/// the first `size` − `size` % 4 samples of each of `count` (1 to 3) windows `from`: for each
/// window c and part k, sums[4c + k] and squares[4c + k] (64-bit, added in order) over the
/// samples at k, k + 4, k + 8, … . In 256-bit registers; only when wideBandFilterAvailable().
void windowSumsWide(const float* const* from, std::size_t count, std::size_t size, double* sums,
                    double* squares);

namespace {

// Steps of the eight-way pass checked together for digital silence.
constexpr std::int64_t kSilentBlock = 256;

template <typename V>
V broadcast(float value) {
    float values[kBandStretches];
    for (float& v : values) v = value;
    V lanes;
    static_assert(sizeof(V) == sizeof(values));
    std::memcpy(&lanes, values, sizeof(lanes));
    return lanes;
}

template <typename V>
bool bitsZero(V value) {
    static_assert(sizeof(V) % sizeof(std::uint32_t) == 0);
    std::uint32_t words[sizeof(V) / sizeof(std::uint32_t)];
    std::memcpy(words, &value, sizeof(V));
    std::uint32_t any = 0;
    for (const std::uint32_t word : words) any |= word;
    return any == 0;
}

template <typename V>
struct Coefficients {
    V b0, b1, a1, a2;

    static Coefficients of(const BandBiquad& c) {
        return {broadcast<V>(c.b0), broadcast<V>(c.b1), broadcast<V>(c.a1), broadcast<V>(c.a2)};
    }
};

// One section in transposed direct form II.
template <typename V>
struct LaneSection {
    V z1{};
    V z2{};

    V step(V x, const Coefficients<V>& c) {
        const V b0x = c.b0 * x;
        const V y = b0x + z1;
        z1 = c.b1 * x - c.a1 * y + z2;
        z2 = b0x - c.a2 * y;
        return y;
    }
};

// Both sections of one band.
template <typename V>
struct BandState {
    LaneSection<V> first;
    LaneSection<V> second;
    Coefficients<V> high;
    Coefficients<V> low;

    V step(V x) { return second.step(first.step(x, high), low); }

    // True when both sections hold +0 in every lane and one step on +0 input gives +0 and
    // leaves them so: then every further step on +0 input does the same.
    bool restsAtZero() const {
        const auto atRest = [](const LaneSection<V>& s) {
            return bitsZero(s.z1) && bitsZero(s.z2);
        };
        if (!atRest(first) || !atRest(second))
            return false;
        BandState next = *this;
        return bitsZero(next.step(V{})) && atRest(next.first) && atRest(next.second);
    }
};

// Eight steps of the eight lanes at once, when the lane type `V` can turn an 8×8 block of
// samples around in registers (see BandFilterWide.cpp): each lane then reads and writes eight
// samples in a row instead of one sample at a time at eight places. Used with several bands
// side by side; one band alone waits on its own recursion, and the blocks only cost it time.
// `load` reads the rows from eight places and turns the block around, `store` turns it back
// and writes the rows to eight places.
template <typename V>
struct Tile {
    static constexpr bool kAvailable = false;
    static void load(const float* const (&)[kBandStretches], V (&)[kBandStretches]) {}
    static void store(V (&)[kBandStretches], float* const (&)[kBandStretches]) {}
};

// True when the `count` samples from step `j` of every lane of the eight-way pass are +0.
template <bool Reverse>
bool allZero(const float* in, std::int64_t length, std::int64_t part, std::int64_t j,
             std::int64_t count) {
    for (std::int64_t lane = 0; lane < kBandStretches; ++lane) {
        const std::int64_t from = lane * part + j;
        const float* first = Reverse ? in + (length - from - count) : in + from;
        std::uint32_t any = 0;
        for (std::int64_t k = 0; k < count; ++k) {
            std::uint32_t word;
            std::memcpy(&word, first + k, sizeof(word));
            any |= word;
        }
        if (any != 0)
            return false;
    }
    return true;
}

// The eight places of one lane's eight samples from step `j` on in `samples` (see runSplit):
// as they lie in memory, from the end backwards in a `Reverse` pass.
template <bool Reverse, typename T>
void tileRows(T* samples, std::int64_t length, std::int64_t part, std::int64_t j,
              T* (&rows)[kBandStretches]) {
    for (std::int64_t lane = 0; lane < kBandStretches; ++lane) {
        const std::int64_t first = lane * part + j;
        rows[lane] = samples + (Reverse ? length - first - kBandStretches : first);
    }
}

// Steps `j` … `j` + 7 of every lane of the N bands, band b from in[b] into out[b], by way of
// Tile<V>: a row of a block is one lane's eight samples as they lie in memory, a column one
// step of the eight lanes. The bands take each step in turn, so that their recursions overlap.
template <typename V, bool Reverse, std::size_t N>
__attribute__((always_inline)) inline void stepTiles(BandState<V> (&bands)[N],
                                                     const float* const (&in)[N],
                                                     float* const (&out)[N], std::int64_t length,
                                                     std::int64_t part, std::int64_t j) {
    constexpr std::int64_t n = kBandStretches;
    V block[N][n];
    for (std::size_t b = 0; b < N; ++b) {
        const float* from[n];
        tileRows<Reverse>(in[b], length, part, j, from);
        Tile<V>::load(from, block[b]);
    }
    V result[N][n];
    for (std::int64_t k = 0; k < n; ++k) {
        const std::int64_t column = Reverse ? n - 1 - k : k;
        for (std::size_t b = 0; b < N; ++b) result[b][column] = bands[b].step(block[b][column]);
    }
    for (std::size_t b = 0; b < N; ++b) {
        float* to[n];
        tileRows<Reverse>(out[b], length, part, j, to);
        Tile<V>::store(result[b], to);
    }
}

// stepTiles from step `j` on while eight steps are left before `end`; returns the step after
// the last one run. The bands' states are copied for the loop into an array of its own whose
// address goes nowhere else, so that the compiler keeps them in registers.
template <typename V, bool Reverse, std::size_t N>
std::int64_t runTiles(BandState<V> (&bands)[N], const float* const (&in)[N],
                      float* const (&out)[N], std::int64_t length, std::int64_t part,
                      std::int64_t j, std::int64_t end) {
    BandState<V> states[N];
    for (std::size_t b = 0; b < N; ++b) states[b] = bands[b];
    for (; j + kBandStretches <= end; j += kBandStretches)
        stepTiles<V, Reverse, N>(states, in, out, length, part, j);
    for (std::size_t b = 0; b < N; ++b) bands[b] = states[b];
    return j;
}

// One pass in kBandStretches stretches of `part` samples each, lane k covering
// [k·part, (k+1)·part) (the last one shorter) and starting kBandSettlingSamples before it
// (lane 0 on zeros, as one run from the start would), for N bands side by side (their
// recursions do not wait on each other), band b from in[b] into out[b]. In place is safe: a
// lane reads the settling samples of its neighbour's part before the neighbour, `part` >
// kBandSettlingSamples iterations later, writes them. `Reverse` runs from the end: position p
// stands for sample length − 1 − p.
template <typename V, bool Reverse, std::size_t N>
void runSplit(const float* const (&in)[N], float* const (&out)[N], std::int64_t length,
              const BandBiquad* highs, const BandBiquad* lows, const BandBlockObserver& observer,
              std::size_t firstBand) {
    constexpr std::int64_t n = kBandStretches;
    const std::int64_t part = (length + n - 1) / n;
    const std::int64_t lastPart = length - (n - 1) * part;
    const auto at = [length](std::int64_t position) {
        return Reverse ? length - 1 - position : position;
    };
    BandState<V> bands[N];
    for (std::size_t b = 0; b < N; ++b) {
        bands[b].high = Coefficients<V>::of(highs[b]);
        bands[b].low = Coefficients<V>::of(lows[b]);
    }
    const auto load = [](const float (&values)[kBandStretches]) {
        V lanes;
        std::memcpy(&lanes, values, sizeof(lanes));
        return lanes;
    };
    float x[kBandStretches];
    float y[kBandStretches];
    for (std::int64_t i = 0; i < kBandSettlingSamples; ++i) {
        for (std::size_t b = 0; b < N; ++b) {
            x[0] = 0.0f;
            for (std::int64_t lane = 1; lane < n; ++lane)
                x[lane] = in[b][at(lane * part + i - kBandSettlingSamples)];
            bands[b].step(load(x));
        }
    }
    const auto silent = [&](std::int64_t j, std::int64_t count) {
        for (std::size_t b = 0; b < N; ++b) {
            if (!bands[b].restsAtZero() || !allZero<Reverse>(in[b], length, part, j, count))
                return false;
        }
        return true;
    };
    std::int64_t j = 0;
    while (j < lastPart) {
        const std::int64_t blockEnd = lastPart < j + kSilentBlock ? lastPart : j + kSilentBlock;
        if (silent(j, blockEnd - j)) {
            // The filters at rest on digital silence: every step gives +0 and leaves them at
            // rest, so the block's result is known without running it (and is there already
            // when the pass runs in place).
            for (std::size_t b = 0; b < N; ++b) {
                if (in[b] == out[b])
                    continue;
                for (std::int64_t lane = 0; lane < n; ++lane) {
                    for (std::int64_t k = j; k < blockEnd; ++k) out[b][at(lane * part + k)] = 0.0f;
                }
            }
            j = blockEnd;
            if (observer.blockDone)
                observer.blockDone(observer.context, firstBand, N, j);
            continue;
        }
        if constexpr (Tile<V>::kAvailable && N > 1)
            j = runTiles<V, Reverse, N>(bands, in, out, length, part, j, blockEnd);
        for (; j < blockEnd; ++j) {
            for (std::size_t b = 0; b < N; ++b) {
                for (std::int64_t lane = 0; lane < n; ++lane) x[lane] = in[b][at(lane * part + j)];
                const V result = bands[b].step(load(x));
                std::memcpy(y, &result, sizeof(y));
                for (std::int64_t lane = 0; lane < n; ++lane) out[b][at(lane * part + j)] = y[lane];
            }
        }
        if (observer.blockDone)
            observer.blockDone(observer.context, firstBand, N, j);
    }
    for (; j < part; ++j) {
        for (std::size_t b = 0; b < N; ++b) {
            for (std::int64_t lane = 0; lane < n - 1; ++lane) x[lane] = in[b][at(lane * part + j)];
            x[n - 1] = 0.0f;
            const V result = bands[b].step(load(x));
            std::memcpy(y, &result, sizeof(y));
            for (std::int64_t lane = 0; lane < n - 1; ++lane) out[b][at(lane * part + j)] = y[lane];
        }
    }
}

// Both passes of N bands side by side, `input` into each of `outputs`; `observer` follows the
// backward pass, whose bands are counted from `firstBand`.
template <typename V, std::size_t N>
void runBoth(const float* input, std::int64_t length, const BandBiquad* highs,
             const BandBiquad* lows, float* const* outputs, const BandBlockObserver& observer,
             std::size_t firstBand) {
    const float* in[N];
    float* out[N];
    for (std::size_t b = 0; b < N; ++b) {
        in[b] = input;
        out[b] = outputs[b];
    }
    runSplit<V, false, N>(in, out, length, highs, lows, BandBlockObserver{}, firstBand);
    for (std::size_t b = 0; b < N; ++b) in[b] = outputs[b];
    runSplit<V, true, N>(in, out, length, highs, lows, observer, firstBand);
}

}  // namespace

}  // namespace noctivox
