#pragma once
// IndexSet, the set of point indices that the growing loops keep: a dense
// item array, so that the element at a given position is reachable in O(1),
// beside an IndexMap from index to position.
//
// Iteration order: an IndexSet iterates its dense array. erase() moves the
// last item into the erased slot, so a walk by position that erases the
// current item must look at the same position again instead of advancing.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "floodseg/index_map.hpp"

namespace floodseg {

// Set of point indices: a dense item array plus a position index.
class IndexSet {
public:
    using const_iterator = std::vector<std::size_t>::const_iterator;

    IndexSet() = default;

    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    bool contains(std::size_t key) const { return pos_.contains(key); }
    std::size_t at(std::size_t position) const { return items_[position]; }
    // Position of `key` in the item array, or null when absent.
    const std::uint32_t* position_of(std::size_t key) const { return pos_.find(key); }
    const std::vector<std::size_t>& items() const { return items_; }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }

    void reserve(std::size_t n) {
        items_.reserve(n);
        pos_.reserve(n);
    }
    void clear() {
        items_.clear();
        pos_.clear();
    }
    // Gives back the item array's spare capacity (items and order unchanged).
    void shrink_to_fit() { items_.shrink_to_fit(); }

    bool insert(std::size_t key) {
        if (items_.size() >= kMaxItems) throw std::length_error("index set too large");
        if (!pos_.try_insert(key, static_cast<std::uint32_t>(items_.size()))) return false;
        items_.push_back(key);
        return true;
    }

    bool erase(std::size_t key) {
        const std::uint32_t* p = pos_.find(key);
        if (p == nullptr) return false;
        const std::size_t position = *p;
        const std::size_t last = items_.back();
        items_[position] = last;
        items_.pop_back();
        if (last != key) *pos_.find(last) = static_cast<std::uint32_t>(position);
        pos_.erase(key);
        return true;
    }

    // Removes and returns the item at `position`.
    std::size_t take_at(std::size_t position) {
        const std::size_t key = items_[position];
        erase(key);
        return key;
    }

private:
    // Keys and positions are 32-bit (point indices of a cloud are), 8 bytes a
    // slot; sets are mostly filled and probed in ascending order.
    static constexpr std::size_t kMaxItems = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::size_t> items_;
    IndexMap<std::uint32_t, true, std::uint32_t> pos_;
};

}  // namespace floodseg
