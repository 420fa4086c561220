#pragma once

#include <algorithm>
#include <cmath>
#include <span>

namespace noctivox {

/// Sorts ascending with every NaN placed after all numbers. A plain `<` is no strict weak
/// ordering once a NaN is present, and sorting with it may read out of range.
inline void sortAscendingNanLast(std::span<float> values) {
    std::sort(values.begin(), values.end(), [](float a, float b) {
        if (std::isnan(a))
            return false;
        if (std::isnan(b))
            return true;
        return a < b;
    });
}

}  // namespace noctivox
