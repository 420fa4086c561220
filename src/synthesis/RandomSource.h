#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace noctivox::synthesis {

/// Deterministic pseudo-random numbers for the generator: xoshiro256** seeded through
/// splitmix64, with every distribution computed here. The standard library's distributions are
/// not used on purpose: their output may differ between library versions, and a seed must give
/// the same recording everywhere. Not thread-safe; one source per task.
class RandomSource {
  public:
    /// A source for `seed`; different `stream` values give independent sequences for one seed.
    explicit RandomSource(std::uint64_t seed, std::uint64_t stream = 0) {
        std::uint64_t mix = seed ^ (0xD1B54A32D192ED03ULL * (stream + 1));
        for (std::uint64_t& word : state_) word = splitMix64(mix);
    }

    /// The next raw 64-bit value.
    std::uint64_t next() {
        const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
        const std::uint64_t t = state_[1] << 17;
        state_[2] ^= state_[0];
        state_[3] ^= state_[1];
        state_[1] ^= state_[2];
        state_[0] ^= state_[3];
        state_[2] ^= t;
        state_[3] = rotl(state_[3], 45);
        return result;
    }

    /// Uniform in [0, 1), 53 random bits.
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    /// Uniform in [lo, hi).
    double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    /// Mean of two uniforms: a triangular value in [0, 1) that favours the middle.
    double triangular() { return 0.5 * (uniform() + uniform()); }
    /// True with probability `p`.
    bool chance(double p) { return uniform() < p; }
    /// A whole number in [0, n); n must be positive.
    std::size_t index(std::size_t n) {
        const auto i = static_cast<std::size_t>(uniform() * static_cast<double>(n));
        return i < n ? i : n - 1;
    }
    /// Standard normal value (Marsaglia's polar method).
    double normal() {
        if (hasSpare_) {
            hasSpare_ = false;
            return spare_;
        }
        double u = 0.0;
        double v = 0.0;
        double s = 0.0;
        do {
            u = 2.0 * uniform() - 1.0;
            v = 2.0 * uniform() - 1.0;
            s = u * u + v * v;
        } while (s >= 1.0 || s == 0.0);
        const double factor = std::sqrt(-2.0 * std::log(s) / s);
        spare_ = v * factor;
        hasSpare_ = true;
        return u * factor;
    }
    /// A fresh seed for a sub-task, so that its draws do not shift this source's sequence.
    std::uint64_t childSeed() { return next(); }

  private:
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    static std::uint64_t splitMix64(std::uint64_t& x) {
        std::uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

    std::uint64_t state_[4] = {};
    bool hasSpare_ = false;
    double spare_ = 0.0;
};

}  // namespace noctivox::synthesis
