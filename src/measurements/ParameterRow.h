#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace noctivox {

/// Map from a measurement or parameter key ("SFreq", "Freq12", "X62", ...) to a 32-bit value,
/// kept in key order so that every listing of it is reproducible.
///
/// The entries sit in one sorted array rather than a tree: a call record or a parameter row
/// holds a hundred or more short keys that are read far more often than changed, and copying
/// or walking one contiguous block is many times cheaper than a tree of separate nodes. The
/// interface follows std::map where the code needs it. Inserting a key that sorts after every
/// key present is a plain append; any other insertion moves the entries behind it, so a record
/// built from keys in arbitrary order is best built with `fromEntries`.
class FloatMap {
  public:
    using key_type = std::string;
    using mapped_type = float;
    using value_type = std::pair<std::string, float>;
    using key_compare = std::less<>;
    using size_type = std::size_t;
    using iterator = std::vector<value_type>::iterator;
    using const_iterator = std::vector<value_type>::const_iterator;

    FloatMap() = default;
    /// As std::map: of equal keys the first one counts.
    FloatMap(std::initializer_list<value_type> entries) {
        entries_.reserve(entries.size());
        for (const value_type& entry : entries) emplace(entry.first, entry.second);
    }
    template <typename InputIt>
    FloatMap(InputIt first, InputIt last) {
        for (; first != last; ++first) emplace(first->first, first->second);
    }

    /// A map of `entries` in any order; of equal keys the last one counts (as when each was
    /// assigned with operator[] in turn).
    static FloatMap fromEntries(std::vector<value_type> entries) {
        // The positions are sorted, not the entries: moving a key text costs far more than
        // moving its number.
        std::vector<std::size_t> order(entries.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&entries](std::size_t a, std::size_t b) {
            return std::string_view(entries[a].first) < std::string_view(entries[b].first);
        });
        FloatMap map;
        map.entries_.reserve(entries.size());
        for (std::size_t i = 0; i < order.size(); ++i) {
            // Of a run of equal keys the last one stays.
            if (i + 1 < order.size() && entries[order[i + 1]].first == entries[order[i]].first)
                continue;
            map.entries_.push_back(std::move(entries[order[i]]));
        }
        return map;
    }

    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    const_iterator cbegin() const { return entries_.cbegin(); }
    const_iterator cend() const { return entries_.cend(); }

    bool empty() const { return entries_.empty(); }
    size_type size() const { return entries_.size(); }
    void clear() { entries_.clear(); }
    void reserve(size_type count) { entries_.reserve(count); }

    const_iterator lower_bound(std::string_view key) const {
        return std::lower_bound(entries_.begin(), entries_.end(), key, KeyBelow{});
    }
    iterator lower_bound(std::string_view key) {
        return std::lower_bound(entries_.begin(), entries_.end(), key, KeyBelow{});
    }
    const_iterator find(std::string_view key) const {
        const auto it = lower_bound(key);
        return it != entries_.end() && it->first == key ? it : entries_.end();
    }
    iterator find(std::string_view key) {
        const auto it = lower_bound(key);
        return it != entries_.end() && it->first == key ? it : entries_.end();
    }
    bool contains(std::string_view key) const { return find(key) != entries_.end(); }
    size_type count(std::string_view key) const { return contains(key) ? 1 : 0; }

    float& at(std::string_view key) {
        const auto it = find(key);
        if (it == entries_.end())
            throw std::out_of_range("FloatMap::at: no such key");
        return it->second;
    }
    const float& at(std::string_view key) const {
        const auto it = find(key);
        if (it == entries_.end())
            throw std::out_of_range("FloatMap::at: no such key");
        return it->second;
    }

    /// The value of `key`, inserted as 0 when absent.
    float& operator[](std::string_view key) { return emplace(key, 0.0f).first->second; }

    /// Inserts `key` with `value` unless the key is present; as std::map::emplace.
    std::pair<iterator, bool> emplace(std::string_view key, float value) {
        const auto [at, found] = position(key);
        if (found)
            return {at, false};
        return {entries_.emplace(at, std::string(key), value), true};
    }
    std::pair<iterator, bool> try_emplace(std::string_view key, float value) {
        return emplace(key, value);
    }
    std::pair<iterator, bool> insert(const value_type& entry) {
        return emplace(entry.first, entry.second);
    }
    template <typename InputIt>
    void insert(InputIt first, InputIt last) {
        for (; first != last; ++first) emplace(first->first, first->second);
    }
    /// The hint is not needed: appending in key order is already the fast case.
    iterator emplace_hint(const_iterator, std::string_view key, float value) {
        return emplace(key, value).first;
    }
    std::pair<iterator, bool> insert_or_assign(std::string_view key, float value) {
        auto result = emplace(key, value);
        if (!result.second)
            result.first->second = value;
        return result;
    }

    size_type erase(std::string_view key) {
        const auto it = find(key);
        if (it == entries_.end())
            return 0;
        entries_.erase(it);
        return 1;
    }
    iterator erase(const_iterator at) { return entries_.erase(at); }

    friend bool operator==(const FloatMap&, const FloatMap&) = default;

  private:
    struct KeyBelow {
        bool operator()(const value_type& entry, std::string_view key) const {
            return std::string_view(entry.first) < key;
        }
    };

    // Where `key` is or would go, and whether it is there.
    std::pair<iterator, bool> position(std::string_view key) {
        if (entries_.empty() || std::string_view(entries_.back().first) < key)
            return {entries_.end(), false};
        const auto it = lower_bound(key);
        return {it, it != entries_.end() && it->first == key};
    }

    std::vector<value_type> entries_;
};

/// The classification parameters of one call: the derived keys plus "Dur", "Sfreq", "Efreq"
/// and "Start". Lists of rows are in call order: row i describes call i.
using ParameterRow = FloatMap;

}  // namespace noctivox
