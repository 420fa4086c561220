#include "measurements/ParameterRowStore.h"

#include <algorithm>

namespace noctivox {

namespace {

bool sameKeys(const std::vector<std::string>& keys, const ParameterRow& row) {
    return keys.size() == row.size() &&
           std::equal(keys.begin(), keys.end(), row.begin(),
                      [](const std::string& key, const auto& entry) { return key == entry.first; });
}

// How many key sets are compared before a row's keys make a new one: rows whose keys change
// from row to row (a damaged file) then cost a set each instead of a search of all sets.
constexpr std::size_t kRecentLayouts = 4;

}  // namespace

std::uint32_t ParameterRowStore::layoutOf(const ParameterRow& row) {
    for (std::size_t i = 0; i < recent_.size(); ++i) {
        const std::uint32_t layout = recent_[i];
        if (sameKeys(layouts_[layout], row)) {
            std::rotate(recent_.begin(), recent_.begin() + static_cast<std::ptrdiff_t>(i),
                        recent_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            return layout;
        }
    }
    std::vector<std::string> keys;
    keys.reserve(row.size());
    for (const auto& entry : row) keys.push_back(entry.first);
    layouts_.push_back(std::move(keys));
    const auto layout = static_cast<std::uint32_t>(layouts_.size() - 1);
    recent_.insert(recent_.begin(), layout);
    if (recent_.size() > kRecentLayouts)
        recent_.pop_back();
    return layout;
}

void ParameterRowStore::push_back(const ParameterRow& row) {
    const std::uint32_t layout = layoutOf(row);
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < row.size()) {
        // Each block twice the last up to 4 MB: a recording of a few calls keeps a few
        // kilobytes, one of a hundred thousand wastes at most the rest of its last block.
        constexpr std::size_t kFirstBlockValues = std::size_t{1} << 12;
        constexpr std::size_t kBlockValues = std::size_t{1} << 20;
        const std::size_t next = blocks_.empty()
                                     ? kFirstBlockValues
                                     : std::min(kBlockValues, 2 * blocks_.back().capacity());
        blocks_.emplace_back();
        blocks_.back().reserve(std::max(next, row.size()));
    }
    std::vector<float>& block = blocks_.back();
    rowStart_.push_back(Start{static_cast<std::uint32_t>(blocks_.size() - 1),
                              static_cast<std::uint32_t>(block.size())});
    rowLayout_.push_back(layout);
    for (const auto& entry : row) block.push_back(entry.second);
}

void ParameterRowStore::clear() {
    *this = ParameterRowStore();
}

ParameterRow ParameterRowStore::row(std::size_t index) const {
    const std::span<const std::string> names = keys(index);
    const std::span<const float> numbers = values(index);
    ParameterRow row;
    row.reserve(names.size());
    // In key order already: every entry is appended.
    for (std::size_t i = 0; i < names.size(); ++i) row.emplace(names[i], numbers[i]);
    return row;
}

std::optional<float> ParameterRowStore::find(std::size_t index, std::string_view key) const {
    const std::span<const std::string> names = keys(index);
    const auto found = std::lower_bound(names.begin(), names.end(), key,
                                        [](const std::string& name, std::string_view wanted) {
                                            return std::string_view(name) < wanted;
                                        });
    if (found == names.end() || *found != key)
        return std::nullopt;
    return values(index)[static_cast<std::size_t>(found - names.begin())];
}

std::span<const std::string> ParameterRowStore::keys(std::size_t index) const {
    return layouts_[rowLayout_[index]];
}

std::span<const float> ParameterRowStore::values(std::size_t index) const {
    const Start start = rowStart_[index];
    return std::span<const float>(blocks_[start.block]).subspan(start.offset, keys(index).size());
}

}  // namespace noctivox
