#pragma once

#include <string_view>
#include <vector>

namespace noctivox {

/// The tab-separated fields of one line of a parameter table, empty ones included: n tabs give
/// n + 1 fields. The views point into `line`.
inline std::vector<std::string_view> splitTabFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t tab = line.find('\t', start);
        if (tab == std::string_view::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
}

}  // namespace noctivox
