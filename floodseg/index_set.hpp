#pragma once
// Hash containers keyed by point index, built for the growing loops: open
// addressing (no node per element) and, for sets, a dense item array so that
// the element at a given position is reachable in O(1).
//
// Iteration order: an IndexSet iterates its dense array. erase() moves the
// last item into the erased slot, so a walk by position that erases the
// current item must look at the same position again instead of advancing.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace floodseg {

// Open-addressing map from point index to a value, linear probing with
// backward-shift deletion.
template <class Value>
class IndexMap {
public:
    static constexpr std::size_t kEmpty = std::numeric_limits<std::size_t>::max();

    IndexMap() = default;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    void reserve(std::size_t n) {
        std::size_t want = 16;
        while (want < n + n / 2 + 1) want *= 2;
        if (want > slots_.size()) rehash(want);
    }

    void clear() {
        slots_.clear();
        size_ = 0;
        mask_ = 0;
    }

    const Value* find(std::size_t key) const {
        if (slots_.empty()) return nullptr;
        for (std::size_t i = home(key);; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.key == key) return &s.value;
            if (s.key == kEmpty) return nullptr;
        }
    }
    Value* find(std::size_t key) {
        return const_cast<Value*>(static_cast<const IndexMap*>(this)->find(key));
    }
    bool contains(std::size_t key) const { return find(key) != nullptr; }

    // Inserts or overwrites; returns true when the key was new.
    bool set(std::size_t key, const Value& value) {
        Value* v = find_or_insert(key);
        const bool inserted = last_inserted_;
        *v = value;
        return inserted;
    }

    // Inserts only when absent; returns true when the key was new.
    bool try_insert(std::size_t key, const Value& value) {
        Value* v = find_or_insert(key);
        if (!last_inserted_) return false;
        *v = value;
        return true;
    }

    // Reference to the value of `key`, default-constructed when absent.
    Value& operator[](std::size_t key) { return *find_or_insert(key); }

    bool erase(std::size_t key) {
        if (slots_.empty()) return false;
        std::size_t i = home(key);
        for (;; i = (i + 1) & mask_) {
            if (slots_[i].key == key) break;
            if (slots_[i].key == kEmpty) return false;
        }
        // Backward-shift: pull later members of the probe run into the hole.
        std::size_t hole = i;
        for (std::size_t j = (hole + 1) & mask_;; j = (j + 1) & mask_) {
            if (slots_[j].key == kEmpty) break;
            const std::size_t h = home(slots_[j].key);
            const bool movable = hole <= j ? (h <= hole || h > j) : (h <= hole && h > j);
            if (movable) {
                slots_[hole] = std::move(slots_[j]);
                hole = j;
            }
        }
        slots_[hole].key = kEmpty;
        slots_[hole].value = Value();
        --size_;
        return true;
    }

    // Calls f(key, value) for every entry, in slot order.
    template <class F>
    void for_each(F&& f) const {
        for (const Slot& s : slots_)
            if (s.key != kEmpty) f(s.key, s.value);
    }
    template <class F>
    void for_each(F&& f) {
        for (Slot& s : slots_)
            if (s.key != kEmpty) f(s.key, s.value);
    }

private:
    struct Slot {
        std::size_t key = kEmpty;
        Value value = Value();
    };

    std::size_t home(std::size_t key) const {
        // Fibonacci hashing spreads consecutive indices over the table.
        return static_cast<std::size_t>((static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> shift_) &
               mask_;
    }

    Value* find_or_insert(std::size_t key) {
        if ((size_ + 1) * 3 > slots_.size() * 2) rehash(slots_.empty() ? 16 : slots_.size() * 2);
        for (std::size_t i = home(key);; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.key == key) {
                last_inserted_ = false;
                return &s.value;
            }
            if (s.key == kEmpty) {
                s.key = key;
                ++size_;
                last_inserted_ = true;
                return &s.value;
            }
        }
    }

    void rehash(std::size_t capacity) {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(capacity, Slot());
        mask_ = capacity - 1;
        unsigned bits = 0;
        while ((std::size_t(1) << bits) < capacity) ++bits;
        shift_ = 64u - bits;
        size_ = 0;
        for (Slot& s : old) {
            if (s.key == kEmpty) continue;
            *find_or_insert(s.key) = std::move(s.value);
        }
    }

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
    std::size_t mask_ = 0;
    unsigned shift_ = 64;
    bool last_inserted_ = false;
};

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
    const std::size_t* position_of(std::size_t key) const { return pos_.find(key); }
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

    bool insert(std::size_t key) {
        if (!pos_.try_insert(key, items_.size())) return false;
        items_.push_back(key);
        return true;
    }

    bool erase(std::size_t key) {
        const std::size_t* p = pos_.find(key);
        if (p == nullptr) return false;
        const std::size_t position = *p;
        const std::size_t last = items_.back();
        items_[position] = last;
        items_.pop_back();
        if (last != key) *pos_.find(last) = position;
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
    std::vector<std::size_t> items_;
    IndexMap<std::size_t> pos_;
};

// Membership of point indices below a fixed bound as one bit per index:
// bound / 8 bytes, O(1) tests without hashing. No order and no positions.
class IndexBits {
public:
    IndexBits() = default;
    explicit IndexBits(std::size_t bound) : words_((bound + 63) / 64, 0) {}

    // Grows the bound to at least `bound` (new indices are absent).
    void reserve_bound(std::size_t bound) {
        if (words_.size() * 64 < bound) words_.resize((bound + 63) / 64, 0);
    }
    bool contains(std::size_t key) const {
        const std::size_t w = key >> 6;
        return w < words_.size() && ((words_[w] >> (key & 63)) & 1u) != 0;
    }
    // Inserts and erases return whether the membership changed.
    bool insert(std::size_t key) {
        std::uint64_t& w = words_[key >> 6];
        const std::uint64_t bit = std::uint64_t(1) << (key & 63);
        const bool absent = (w & bit) == 0;
        w |= bit;
        return absent;
    }
    bool erase(std::size_t key) {
        const std::size_t wi = key >> 6;
        if (wi >= words_.size()) return false;
        std::uint64_t& w = words_[wi];
        const std::uint64_t bit = std::uint64_t(1) << (key & 63);
        const bool present = (w & bit) != 0;
        w &= ~bit;
        return present;
    }

private:
    std::vector<std::uint64_t> words_;
};

// An IndexSet of indices below a fixed bound with a bit per index beside it,
// so that membership tests, the most frequent operation of the growth loop,
// need no hash probe. Items, positions and their order are exactly those of
// the IndexSet alone.
class IndexPool {
public:
    IndexPool(IndexSet items, std::size_t bound) : set_(std::move(items)), bits_(bound) {
        for (std::size_t key : set_) bits_.insert(key);
    }

    std::size_t size() const { return set_.size(); }
    bool empty() const { return set_.empty(); }
    bool contains(std::size_t key) const { return bits_.contains(key); }
    bool insert(std::size_t key) {
        if (!set_.insert(key)) return false;
        bits_.insert(key);
        return true;
    }
    bool erase(std::size_t key) {
        if (!bits_.contains(key)) return false;
        bits_.erase(key);
        return set_.erase(key);
    }
    std::size_t take_at(std::size_t position) {
        const std::size_t key = set_.take_at(position);
        bits_.erase(key);
        return key;
    }
    const IndexSet& set() const { return set_; }
    // Hands the set out; the pool is empty afterwards.
    IndexSet release() {
        bits_ = IndexBits();
        IndexSet out;
        std::swap(out, set_);
        return out;
    }

private:
    IndexSet set_;
    IndexBits bits_;
};

}  // namespace floodseg
