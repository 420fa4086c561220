/*
 * Orders parameter keys the way a reader expects, walking both keys in step and comparing either
 * one character or one whole run of digits at a time. The first difference decides.
 */
#include "ui/ParameterKeyOrder.h"

#include <algorithm>
#include <cctype>

namespace noctivox {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

char lower(char c) {
    // std::tolower is undefined for negative values, which a plain char may hold, hence the cast.
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

/// -1, 0 or 1 for the numeric order of two digit runs of any length (leading zeros ignored).
int compareDigitRuns(std::string_view a, std::string_view b) {
    // One digit is always kept, so "000" becomes "0" and equals "0".
    while (a.size() > 1 && a.front() == '0') {
        a.remove_prefix(1);
    }
    while (b.size() > 1 && b.front() == '0') {
        b.remove_prefix(1);
    }
    // Without leading zeros the longer run is the larger number. Nothing is converted to an
    // integer, so long runs cannot overflow.
    if (a.size() != b.size()) {
        return a.size() < b.size() ? -1 : 1;
    }
    const int order = a.compare(b);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

}  // namespace

bool parameterKeyLess(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t endA = i;
            while (endA < a.size() && isDigit(a[endA])) {
                ++endA;
            }
            std::size_t endB = j;
            while (endB < b.size() && isDigit(b[endB])) {
                ++endB;
            }
            // For "X20" and "X100" the runs are "20" and "100": two digits against three, so "X20"
            // comes first.
            const int order = compareDigitRuns(a.substr(i, endA - i), b.substr(j, endB - j));
            if (order != 0) {
                return order < 0;
            }
            i = endA;
            j = endB;
            continue;
        }
        const char ca = lower(a[i]);
        const char cb = lower(b[j]);
        if (ca != cb) {
            return static_cast<unsigned char>(ca) < static_cast<unsigned char>(cb);
        }
        ++i;
        ++j;
    }
    // A key that is a prefix of the other comes first. If both ended together they are equal, and
    // false is what sorting requires.
    return i == a.size() && j < b.size();
}

std::vector<std::string> sortedParameterKeys(std::vector<std::string> keys) {
    std::stable_sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
        return parameterKeyLess(a, b);
    });
    return keys;
}

}  // namespace noctivox
