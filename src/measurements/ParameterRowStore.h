#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "measurements/ParameterRow.h"

namespace noctivox {

/// Parameter rows held compactly, for the rows of a whole recording: the keys of a row once per
/// set of keys (the rows of a recording nearly always share theirs), the values of all rows in
/// one block. A ParameterRow holds every key as a text of its own, ten times the memory of its
/// values, and a hundred thousand of them left the heap in pieces besides.
class ParameterRowStore {
  public:
    /// Appends a copy of `row`.
    void push_back(const ParameterRow& row);
    void clear();

    std::size_t size() const { return rowLayout_.size(); }
    bool empty() const { return rowLayout_.empty(); }

    /// Row `index` as a map.
    ParameterRow row(std::size_t index) const;
    /// The value of `key` in row `index`; nothing when the row lacks it.
    std::optional<float> find(std::size_t index, std::string_view key) const;
    /// The keys of row `index` in key order, and its values in the same order.
    std::span<const std::string> keys(std::size_t index) const;
    std::span<const float> values(std::size_t index) const;

    /// Every distinct set of keys of the rows, each in key order.
    const std::vector<std::vector<std::string>>& keySets() const { return layouts_; }
    /// Which of keySets row `index` has.
    std::size_t keySetOf(std::size_t index) const { return rowLayout_[index]; }

  private:
    // The key set of `row` among the recently used ones, or a new one.
    std::uint32_t layoutOf(const ParameterRow& row);

    std::vector<std::vector<std::string>> layouts_;
    // The key sets used last, most recent first: rows come in runs of the same keys.
    std::vector<std::uint32_t> recent_;
    std::vector<std::uint32_t> rowLayout_;
    // Where each row's values begin: a block, and the place in it.
    struct Start {
        std::uint32_t block = 0;
        std::uint32_t offset = 0;
    };
    std::vector<Start> rowStart_;
    // The values in blocks of up to 4 MB, a row never split between two: one growing block
    // would be copied whole as it grows and, doubled each time, end up to twice the size of the
    // values.
    std::vector<std::vector<float>> blocks_;
};

}  // namespace noctivox
