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
#include <stdexcept>
#include <utility>
#include <vector>

namespace floodseg {

// Open-addressing map from point index to a value, linear probing with
// backward-shift deletion. Keys are spread over the table by Fibonacci
// hashing; with kBlocked, blocks of 16 consecutive keys are spread instead
// and the keys of a block take consecutive slots, so that inserting or
// looking up keys in ascending order touches memory in runs. The slot order,
// which for_each follows, depends on the choice. Keys are stored as `Key`: a
// 32-bit key type halves the slots of a 32-bit value, and keys at or above
// its largest value are never present (inserting one throws).
template <class Value, bool kBlocked = false, class Key = std::size_t>
class IndexMap {
public:
    static constexpr Key kEmpty = std::numeric_limits<Key>::max();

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
        if (slots_.empty() || key >= kEmpty) return nullptr;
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
        if (slots_.empty() || key >= kEmpty) return false;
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
        Key key = kEmpty;
        Value value = Value();
    };

    std::size_t home(std::size_t key) const {
        constexpr std::uint64_t kFibonacci = 0x9E3779B97F4A7C15ull;
        if (kBlocked) {
            // Tables of at most 16 slots are one block.
            if (shift_ >= 60) return key & mask_;
            const std::uint64_t block = (static_cast<std::uint64_t>(key >> 4) * kFibonacci) >> (shift_ + 4);
            return static_cast<std::size_t>((block << 4) | (key & 15)) & mask_;
        }
        // Fibonacci hashing spreads consecutive indices over the table.
        return static_cast<std::size_t>((static_cast<std::uint64_t>(key) * kFibonacci) >> shift_) & mask_;
    }

    Value* find_or_insert(std::size_t key) {
        if (key >= kEmpty) throw std::length_error("index too large for the map's key type");
        if ((size_ + 1) * 3 > slots_.size() * 2) rehash(slots_.empty() ? 16 : slots_.size() * 2);
        for (std::size_t i = home(key);; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.key == key) {
                last_inserted_ = false;
                return &s.value;
            }
            if (s.key == kEmpty) {
                s.key = static_cast<Key>(key);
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

// A map from point index to a 64-bit value that covers most rows of a cloud:
// one 8-byte slot per row instead of a hash slot of key and value, so the
// global leftover pass holds 8 bytes a point rather than up to 32. Keys must
// be below the row count given at construction; the value 2^64 - 1 marks an
// absent key (region indices never reach it).
class DenseIndexMap {
public:
    explicit DenseIndexMap(std::size_t rows) : values_(rows, kAbsent) {}

    const std::uint64_t* find(std::size_t key) const {
        const std::uint64_t& v = values_[key];
        return v == kAbsent ? nullptr : &v;
    }
    // Inserts or overwrites; returns true when the key was new.
    bool set(std::size_t key, std::uint64_t value) {
        const bool inserted = values_[key] == kAbsent;
        values_[key] = value;
        return inserted;
    }

private:
    static constexpr std::uint64_t kAbsent = std::numeric_limits<std::uint64_t>::max();
    std::vector<std::uint64_t> values_;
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
    // Whether some index of [first, last) (below the bound) is in the set but
    // not in `except`.
    bool any_in_except(std::size_t first, std::size_t last, const IndexBits& except) const {
        if (first >= last) return false;
        const std::size_t w0 = first >> 6;
        const std::size_t w1 = (last - 1) >> 6;
        for (std::size_t w = w0; w <= w1; ++w) {
            std::uint64_t v = words_[w] & ~(w < except.words_.size() ? except.words_[w] : 0);
            if (w == w0) v &= ~std::uint64_t(0) << (first & 63);
            if (w == w1 && (last & 63) != 0) v &= ~std::uint64_t(0) >> (64 - (last & 63));
            if (v != 0) return true;
        }
        return false;
    }
    // The n <= 32 bits of indices [first, first + n) as bits 0 .. n-1; the
    // range must lie below the bound.
    std::uint32_t bits_at(std::size_t first, unsigned n) const {
        const std::size_t w = first >> 6;
        const unsigned off = static_cast<unsigned>(first & 63);
        std::uint64_t v = words_[w] >> off;
        if (off > 32 && w + 1 < words_.size()) v |= words_[w + 1] << (64 - off);
        return static_cast<std::uint32_t>(v & ((std::uint64_t(1) << n) - 1));
    }
    // Inserts first + k for every set bit k of `bits` (all below the bound).
    void insert_bits_at(std::size_t first, std::uint32_t bits) {
        const std::size_t w = first >> 6;
        const unsigned off = static_cast<unsigned>(first & 63);
        words_[w] |= static_cast<std::uint64_t>(bits) << off;
        // The next word is touched only for bits that reach it: it need not
        // exist otherwise.
        if (off > 32) {
            const std::uint64_t spill = static_cast<std::uint64_t>(bits) >> (64 - off);
            if (spill != 0) words_[w + 1] |= spill;
        }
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

// Membership bits of a pool: one bit per index below `bound` and, given a map
// from index to a second numbering (`places`, kNoPlace for indices outside
// it, `place_bound` above every place), the same bits in that numbering.
class MembershipBits {
public:
    static constexpr std::uint32_t kNoPlace = 0xFFFFFFFFu;

    MembershipBits() = default;
    MembershipBits(std::size_t bound, const std::uint32_t* places, std::size_t place_bound)
        : bits_(bound), places_(places), place_bits_(places != nullptr ? place_bound : 0) {}

    bool contains(std::size_t key) const { return bits_.contains(key); }
    void mark(std::size_t key) {
        bits_.insert(key);
        if (places_ != nullptr && places_[key] != kNoPlace) place_bits_.insert(places_[key]);
    }
    void unmark(std::size_t key) {
        bits_.erase(key);
        if (places_ != nullptr && places_[key] != kNoPlace) place_bits_.erase(places_[key]);
    }
    // Membership by place; null without a place map.
    const IndexBits* place_bits() const { return places_ != nullptr ? &place_bits_ : nullptr; }

private:
    IndexBits bits_;
    const std::uint32_t* places_ = nullptr;
    IndexBits place_bits_;
};

// An IndexSet of indices below a fixed bound with a bit per index beside it,
// so that membership tests, the most frequent operation of the growth loop,
// need no hash probe. Items, positions and their order are exactly those of
// the IndexSet alone.
//
// Given a map from index to a second numbering (`places`, kNoPlace for
// indices outside it, `place_bound` above every place), the pool also keeps
// the membership bits in that numbering, so that a run of consecutive places
// is tested with one word operation.
class IndexPool {
public:
    static constexpr std::uint32_t kNoPlace = MembershipBits::kNoPlace;

    IndexPool(IndexSet items, std::size_t bound, const std::uint32_t* places = nullptr, std::size_t place_bound = 0)
        : set_(std::move(items)), member_(bound, places, place_bound) {
        for (std::size_t key : set_) member_.mark(key);
    }

    std::size_t size() const { return set_.size(); }
    bool empty() const { return set_.empty(); }
    bool contains(std::size_t key) const { return member_.contains(key); }
    bool insert(std::size_t key) {
        if (!set_.insert(key)) return false;
        member_.mark(key);
        return true;
    }
    bool erase(std::size_t key) {
        if (!member_.contains(key)) return false;
        member_.unmark(key);
        return set_.erase(key);
    }
    std::size_t take_at(std::size_t position) {
        const std::size_t key = set_.take_at(position);
        member_.unmark(key);
        return key;
    }
    const IndexSet& set() const { return set_; }
    // Membership by place; null without a place map.
    const IndexBits* place_bits() const { return member_.place_bits(); }
    // Hands the set out; the pool is empty afterwards.
    IndexSet release() {
        member_ = MembershipBits();
        IndexSet out;
        std::swap(out, set_);
        return out;
    }

private:
    IndexSet set_;
    MembershipBits member_;
};

// The items of a fixed universe set that are still in the pool, with the
// items, positions and take-at order of an IndexSet copy of the universe put
// through the same operations (inserts append, erases move the last item into
// the hole), and membership bits as in IndexPool. Positions are kept by the
// universe's own positions: 8 bytes per universe item instead of a copy of
// its hash map. Only items of the universe may be inserted; the universe must
// outlive the pool.
class SubsetPool {
public:
    static constexpr std::uint32_t kNoPlace = IndexPool::kNoPlace;

    SubsetPool() = default;
    SubsetPool(const IndexSet& universe, std::size_t bound, const std::uint32_t* places = nullptr,
               std::size_t place_bound = 0)
        : universe_(&universe), member_(bound, places, place_bound) {
        items_.reserve(universe.size());
        where_.resize(universe.size());
        for (std::size_t u = 0; u < universe.size(); ++u) {
            const std::size_t key = universe.at(u);
            items_.push_back(static_cast<std::uint32_t>(key));
            where_[u] = static_cast<std::uint32_t>(u);
            member_.mark(key);
        }
    }

    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    std::size_t at(std::size_t position) const { return items_[position]; }
    bool contains(std::size_t key) const { return member_.contains(key); }
    bool insert(std::size_t key) {
        if (member_.contains(key)) return false;
        where_[universe_position(key)] = static_cast<std::uint32_t>(items_.size());
        items_.push_back(static_cast<std::uint32_t>(key));
        member_.mark(key);
        return true;
    }
    bool erase(std::size_t key) {
        if (!member_.contains(key)) return false;
        const std::size_t u = universe_position(key);
        const std::uint32_t position = where_[u];
        const std::uint32_t last = items_.back();
        items_[position] = last;
        items_.pop_back();
        if (last != key) where_[universe_position(last)] = position;
        member_.unmark(key);
        return true;
    }
    // Removes and returns the item at `position`.
    std::size_t take_at(std::size_t position) {
        const std::size_t key = items_[position];
        erase(key);
        return key;
    }
    // Membership by place; null without a place map.
    const IndexBits* place_bits() const { return member_.place_bits(); }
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
        const std::uint32_t* u = universe_->position_of(key);
        if (u == nullptr) throw std::logic_error("index outside the pool's universe");
        return *u;
    }

    const IndexSet* universe_ = nullptr;
    std::vector<std::uint32_t> items_;
    std::vector<std::uint32_t> where_;  // by universe position: position in items_
    MembershipBits member_;
};

}  // namespace floodseg
