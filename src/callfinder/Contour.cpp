#include "callfinder/Contour.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#if defined(__SSE2__)
#include "callfinder/ContourSse2.h"
#endif

namespace noctivox {

namespace {

// Periods of this many samples or more give no contour point.
constexpr float kLongestPeriod = 60.0f;

// floor() of a sample position without a library call; the same value as std::floor.
inline double wholePart(float value) {
    if (!(std::fabs(value) < 8388608.0f)) {
        return static_cast<double>(value);  // from 2^23 on every float is whole (or not a number)
    }
    const auto truncated = static_cast<double>(static_cast<std::int32_t>(value));
    return truncated > static_cast<double>(value) ? truncated - 1.0 : truncated;
}

/// Running least-squares sums of a period window, kept relative to the window's first entry
/// as the window slides. Used only to skip windows whose fit plainly fails: a window that might
/// pass is always fitted exactly.
class WindowScreen {
  public:
    explicit WindowScreen(double meanSquareLimit) : limit_(meanSquareLimit) {}

    /// Starts over with the window `entries[s … e]`.
    void reset(const PeriodEntry* entries, std::int64_t s, std::int64_t e) {
        origin_ = entries[s].mid;
        n_ = sx_ = sxx_ = sy_ = syy_ = sxy_ = 0.0;
        for (std::int64_t i = s; i <= e; ++i) {
            add(entries[i]);
        }
        slides_ = 0;
    }

    /// Drops the window's first entry (`leaving`); `next` becomes the first.
    void dropFirst(const PeriodEntry& leaving, const PeriodEntry& next) {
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
    void addIf(const PeriodEntry& entry, bool take) {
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

    void add(const PeriodEntry& entry) {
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
    bool certainlyFails(const PeriodEntry& first, const PeriodEntry& last) const {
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
#if defined(__SSE2__)
    return contour::entriesWithinSse2(whole, from, start, span);
#else
    std::int64_t taken = 0;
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
double residualFloor(const PeriodEntry* entries, std::int64_t first, std::int64_t last) {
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
    // The two halves are the two lanes: the same operations in the same order.
    i = contour::residualFloorSumsSse2(entries, i, last, x0, y0, sums);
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

void buildContour(std::span<const PeriodEntry> periods, const ContourParameters& parameters,
                  std::vector<double>& wholeSamples, std::vector<float>& zcTimeData,
                  std::vector<double>& zcFreqData) {
    const double zcwindowsize = parameters.zcwindowsize;
    const double zcmse = parameters.zcmse;
    const auto count = static_cast<std::int64_t>(periods.size());
    const PeriodEntry* entries = periods.data();
    zcTimeData.push_back(0.0f);
    zcFreqData.push_back(0.0);

    const float windowLength = static_cast<float>(zcwindowsize);
    const float halfWindow = static_cast<float>(zcwindowsize * 0.5);
    const float lastWindowSpan = static_cast<float>(0.75 * zcwindowsize);
    const double wholeWindow = std::floor(zcwindowsize);
    const float msPerSample = static_cast<float>(parameters.time_correct);

    // Whole samples of the mid times, once; the sentinels end every window at the last entry
    // (eight of them, for the reads of entriesWithin).
    wholeSamples.resize(static_cast<std::size_t>(count) + 8);
    std::int64_t i = 0;
#if defined(__SSE2__)
    i = contour::wholeSamplesSse2(entries, count, wholeSamples.data());
#endif
    for (; i < count; ++i) {
        wholeSamples[i] = wholePart(entries[i].mid);
    }
    std::fill(wholeSamples.begin() + count, wholeSamples.end(),
              std::numeric_limits<double>::infinity());
    const double* whole = wholeSamples.data();
    const bool screened =
        parameters.fastPaths && wholeWindow < std::numeric_limits<double>::infinity();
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
            fitted =
                fitPeriodWindow({entries + s, static_cast<std::size_t>(n)}, zcmse, zcwindowsize);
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

double fitPeriodWindow(std::span<const PeriodEntry> window, double zcmse, double zcwindowsize) {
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
    contour::periodWindowSumsSse2(window, origin, sx, sy, sxx, sxy);
    i = window.size();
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

ContourLine fitContourSegment(std::span<const float> zcTimeData, std::span<const double> zcFreqData,
                              std::int64_t first, std::int64_t last) {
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
    contour::contourSegmentSumsSse2(zcTimeData, zcFreqData, first, last, line.origin, sx, sy, sxx,
                                    sxy);
    i = last + 1;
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

}  // namespace noctivox
