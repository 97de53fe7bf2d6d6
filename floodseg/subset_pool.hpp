#pragma once
// SubsetPool: the points of a fixed set (a chunk's halo) that are still free,
// numbered by their place in that set and, optionally, marked by tree
// position too.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "floodseg/bit_sets.hpp"
#include "floodseg/index_set.hpp"

namespace floodseg {

// The items of a fixed universe set that are still in the pool, with the
// items, positions and take-at order of an IndexSet copy of the universe put
// through the same operations (inserts append, erases move the last item into
// the hole). Everything is kept by the universe's own positions (the pool's
// local numbering): 12 bytes and a bit per universe item, whatever the range
// of the items. Given a map from item to a second numbering (`places`,
// kNoPlace for items outside it), membership is also kept in that numbering:
// as SpanBits when the places of the universe span at most `span_per_item`
// places per item (so at most span_per_item / 8 bytes an item), else as
// SparseBits. Only items of the universe may be inserted; the universe must
// outlive the pool.
class SubsetPool {
public:
    static constexpr std::uint32_t kNoPlace = 0xFFFFFFFFu;
    static constexpr std::size_t kOutside = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t kSpanPerItem = 64;

    SubsetPool() = default;
    explicit SubsetPool(const IndexSet& universe, const std::uint32_t* places = nullptr,
                        std::size_t span_per_item = kSpanPerItem)
        : universe_(&universe), present_(universe.size()), places_(places) {
        if (places_ != nullptr) choose_place_bits(universe, span_per_item);
        items_.reserve(universe.size());
        locals_.reserve(universe.size());
        where_.resize(universe.size());
        for (std::size_t u = 0; u < universe.size(); ++u) {
            const std::size_t key = universe.at(u);
            items_.push_back(static_cast<std::uint32_t>(key));
            locals_.push_back(static_cast<std::uint32_t>(u));
            where_[u] = static_cast<std::uint32_t>(u);
            mark(u, key);
        }
    }

    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    std::size_t at(std::size_t position) const { return items_[position]; }
    std::size_t universe_size() const { return where_.size(); }
    // The universe position of `key`, kOutside for an item outside it.
    std::size_t local_of(std::size_t key) const {
        const std::uint32_t* u = universe_ != nullptr ? universe_->position_of(key) : nullptr;
        return u != nullptr ? *u : kOutside;
    }
    // Membership by universe position (below universe_size()).
    bool contains_local(std::size_t u) const { return present_.contains(u); }
    bool contains(std::size_t key) const {
        const std::size_t u = local_of(key);
        return u != kOutside && present_.contains(u);
    }
    bool insert(std::size_t key) {
        const std::size_t u = universe_position(key);
        if (present_.contains(u)) return false;
        where_[u] = static_cast<std::uint32_t>(items_.size());
        items_.push_back(static_cast<std::uint32_t>(key));
        locals_.push_back(static_cast<std::uint32_t>(u));
        mark(u, key);
        return true;
    }
    bool erase(std::size_t key) {
        const std::size_t u = local_of(key);
        if (u == kOutside || !present_.contains(u)) return false;
        remove(where_[u], u, key);
        return true;
    }
    // Removes and returns the item at `position`.
    std::size_t take_at(std::size_t position) {
        const std::size_t key = items_[position];
        remove(position, locals_[position], key);
        return key;
    }
    // Membership by place, in the form the pool keeps it; both null without
    // a place map.
    const SparseBits* place_bits() const { return places_ != nullptr && !spanned_ ? &place_bits_ : nullptr; }
    const SpanBits* span_place_bits() const { return places_ != nullptr && spanned_ ? &span_bits_ : nullptr; }
    // Whether the item at `place` is in the pool (false without a place map).
    bool contains_place(std::size_t place) const {
        if (places_ == nullptr) return false;
        return spanned_ ? span_bits_.contains(place) : place_bits_.contains(place);
    }
    // The items as an IndexSet (same order); the pool is empty afterwards.
    IndexSet release() {
        IndexSet out;
        out.reserve(items_.size());
        for (std::uint32_t key : items_) out.insert(key);
        *this = SubsetPool();
        return out;
    }

private:
    std::size_t universe_position(std::size_t key) const {
        const std::size_t u = local_of(key);
        if (u == kOutside) throw std::logic_error("index outside the pool's universe");
        return u;
    }
    // Removes `key`, at `position` of the items and universe position `u`:
    // the last item moves into the hole, its universe position carried
    // beside it so that the move needs no look-up.
    void remove(std::size_t position, std::size_t u, std::size_t key) {
        const std::uint32_t last_local = locals_.back();
        items_[position] = items_.back();
        locals_[position] = last_local;
        items_.pop_back();
        locals_.pop_back();
        where_[last_local] = static_cast<std::uint32_t>(position);
        unmark(u, key);
    }
    void choose_place_bits(const IndexSet& universe, std::size_t span_per_item) {
        std::size_t first = std::numeric_limits<std::size_t>::max(), last = 0;
        for (std::size_t key : universe) {
            const std::uint32_t place = places_[key];
            if (place == kNoPlace) continue;
            first = std::min<std::size_t>(first, place);
            last = std::max<std::size_t>(last, place + std::size_t(1));
        }
        spanned_ = first >= last || last - first <= span_per_item * universe.size();
        if (spanned_ && first < last) span_bits_ = SpanBits(first, last);
    }
    void mark(std::size_t u, std::size_t key) {
        present_.insert(u);
        if (places_ == nullptr || places_[key] == kNoPlace) return;
        if (spanned_)
            span_bits_.insert(places_[key]);
        else
            place_bits_.insert(places_[key]);
    }
    void unmark(std::size_t u, std::size_t key) {
        present_.erase(u);
        if (places_ == nullptr || places_[key] == kNoPlace) return;
        if (spanned_)
            span_bits_.erase(places_[key]);
        else
            place_bits_.erase(places_[key]);
    }

    const IndexSet* universe_ = nullptr;
    std::vector<std::uint32_t> items_;
    std::vector<std::uint32_t> locals_;  // beside items_: the item's universe position
    std::vector<std::uint32_t> where_;   // by universe position: position in items_
    IndexBits present_;                  // by universe position
    const std::uint32_t* places_ = nullptr;
    bool spanned_ = false;
    SparseBits place_bits_;
    SpanBits span_bits_;
};

}  // namespace floodseg
