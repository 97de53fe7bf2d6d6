#pragma once
// Maps from point index to a value: IndexMap, an open-addressing hash table
// (no node per element), and DenseIndexMap, one slot per row of a cloud.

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

    // Bytes of the slot table, and what it holds after one more new key.
    std::size_t table_bytes() const { return slots_.size() * sizeof(Slot); }
    std::size_t table_bytes_after_new_key() const {
        return grows_on_new_key() ? (slots_.empty() ? 16 : slots_.size() * 2) * sizeof(Slot) : table_bytes();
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

    bool grows_on_new_key() const { return (size_ + 1) * 3 > slots_.size() * 2; }

    Value* find_or_insert(std::size_t key) {
        if (key >= kEmpty) throw std::length_error("index too large for the map's key type");
        if (grows_on_new_key()) rehash(slots_.empty() ? 16 : slots_.size() * 2);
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

}  // namespace floodseg
