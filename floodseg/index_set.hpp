#pragma once
// Hash containers keyed by point index, built for the growing loops: open
// addressing (no node per element) and, for sets, a dense item array so that
// the element at a given position is reachable in O(1).
//
// Iteration order: an IndexSet iterates its dense array. erase() moves the
// last item into the erased slot, so a walk by position that erases the
// current item must look at the same position again instead of advancing.

#include <algorithm>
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

// The n <= 32 bits of keys [first, first + n) of a bit set whose 64-bit
// word w is word(w), as bits 0 .. n-1.
template <class WordAt>
inline std::uint32_t read_word_bits(const WordAt& word, std::size_t first, unsigned n) {
    const std::size_t w = first >> 6;
    const unsigned off = static_cast<unsigned>(first & 63);
    std::uint64_t v = word(w) >> off;
    if (off + n > 64) v |= word(w + 1) << (64 - off);
    return static_cast<std::uint32_t>(v & ((std::uint64_t(1) << n) - 1));
}

// Sets key first + k for every set bit k of `bits`, through word_ref(w) for
// each word w that receives a bit (and no other).
template <class WordRef>
inline void write_word_bits(const WordRef& word_ref, std::size_t first, std::uint32_t bits) {
    const std::size_t w = first >> 6;
    const unsigned off = static_cast<unsigned>(first & 63);
    const std::uint64_t low = static_cast<std::uint64_t>(bits) << off;
    if (low != 0) word_ref(w) |= low;
    if (off > 32) {
        const std::uint64_t spill = static_cast<std::uint64_t>(bits) >> (64 - off);
        if (spill != 0) word_ref(w + 1) |= spill;
    }
}

// Membership of keys (tree positions) as bits in blocks of 1024 consecutive
// keys, each block held only once it has held a key, and found through a
// directory of 4 bytes per block over the span of the blocks held: a set of
// one chunk's places costs about its own size plus 1/256 byte per position of
// its span, whatever the cloud. Keys in blocks never written read as absent.
class SparseBits {
public:
    static constexpr unsigned kBlockWordsLog = 4;
    static constexpr std::size_t kBlockWords = std::size_t(1) << kBlockWordsLog;
    static constexpr std::size_t kBlockKeys = kBlockWords * 64;

    bool contains(std::size_t key) const { return ((word(key >> 6) >> (key & 63)) & 1u) != 0; }
    // Inserts and erases return whether the membership changed.
    bool insert(std::size_t key) {
        std::uint64_t& w = word_to_write(key >> 6);
        const std::uint64_t bit = std::uint64_t(1) << (key & 63);
        const bool absent = (w & bit) == 0;
        w |= bit;
        return absent;
    }
    // Inserts `key` when its block is held already (so nothing is allocated);
    // false, with the set unchanged, when it is not.
    bool insert_if_held(std::size_t key) {
        const std::size_t at = word_index(key >> 6);
        if (at == kAbsent) return false;
        words_[at] |= std::uint64_t(1) << (key & 63);
        return true;
    }
    bool erase(std::size_t key) {
        const std::size_t at = word_index(key >> 6);
        if (at == kAbsent) return false;
        const std::uint64_t bit = std::uint64_t(1) << (key & 63);
        const bool present = (words_[at] & bit) != 0;
        words_[at] &= ~bit;
        return present;
    }
    // The n <= 32 bits of keys [first, first + n) as bits 0 .. n-1.
    std::uint32_t bits_at(std::size_t first, unsigned n) const {
        return read_word_bits([this](std::size_t w) { return word(w); }, first, n);
    }
    // Inserts first + k for every set bit k of `bits`. Only words that
    // receive a bit are written (and their blocks held).
    void insert_bits_at(std::size_t first, std::uint32_t bits) {
        write_word_bits([this](std::size_t w) -> std::uint64_t& { return word_to_write(w); }, first, bits);
    }
    // Whether some key of [first, last) is in the set but not in `except`.
    // Block by block: one directory look-up per block in each set, then
    // plain words. Kept out of line, so that a walk's skip test that may take
    // either this or the SpanBits form stays small for the common one.
    __attribute__((noinline)) bool any_in_except(std::size_t first, std::size_t last,
                                                 const SparseBits& except) const {
        if (first >= last) return false;
        const std::size_t w0 = first >> 6;
        const std::size_t w_end = ((last - 1) >> 6) + 1;
        const std::uint64_t first_mask = ~std::uint64_t(0) << (first & 63);
        const std::uint64_t last_mask =
            (last & 63) != 0 ? ~std::uint64_t(0) >> (64 - (last & 63)) : ~std::uint64_t(0);
        for (std::size_t w = w0; w < w_end;) {
            const std::size_t block_end = std::min(w_end, ((w >> kBlockWordsLog) + 1) << kBlockWordsLog);
            const std::size_t at = word_index(w);
            if (at != kAbsent) {
                const std::uint64_t* mine = words_.data() + at;
                const std::size_t other = except.word_index(w);
                const std::uint64_t* theirs = other != kAbsent ? except.words_.data() + other : nullptr;
                for (std::size_t k = 0, n = block_end - w; k < n; ++k) {
                    std::uint64_t v = mine[k];
                    if (theirs != nullptr) v &= ~theirs[k];
                    if (w + k == w0) v &= first_mask;
                    if (w + k == w_end - 1) v &= last_mask;
                    if (v != 0) return true;
                }
            }
            w = block_end;
        }
        return false;
    }

    // Bytes held, and the bytes held once `key` is inserted.
    std::size_t bytes() const {
        return words_.capacity() * sizeof(std::uint64_t) + directory_.capacity() * sizeof(std::uint32_t);
    }
    std::size_t bytes_after_insert(std::size_t key) const {
        const std::size_t block = key >> 6 >> kBlockWordsLog;
        if (word_index(key >> 6) != kAbsent) return bytes();
        std::size_t first = base_, size = directory_.size();
        covering(block, first, size);
        return grown_capacity() * sizeof(std::uint64_t) + size * sizeof(std::uint32_t);
    }

private:
    static constexpr std::size_t kAbsent = std::numeric_limits<std::size_t>::max();
    static constexpr std::uint32_t kNoBlock = 0xFFFFFFFFu;

    // The position of word w in words_, or kAbsent when its block is not held.
    std::size_t word_index(std::size_t w) const {
        const std::size_t d = (w >> kBlockWordsLog) - base_;  // wraps below the span
        if (d >= directory_.size() || directory_[d] == kNoBlock) return kAbsent;
        return (static_cast<std::size_t>(directory_[d]) << kBlockWordsLog) + (w & (kBlockWords - 1));
    }
    std::uint64_t word(std::size_t w) const {
        const std::size_t at = word_index(w);
        return at == kAbsent ? 0 : words_[at];
    }
    std::uint64_t& word_to_write(std::size_t w) {
        std::size_t at = word_index(w);
        if (at == kAbsent) {
            const std::size_t block = w >> kBlockWordsLog;
            cover(block);
            const std::size_t base = words_.size();
            // Grown by doubling here, so that bytes_after_insert knows the
            // capacity that a new block brings.
            if (base + kBlockWords > words_.capacity()) words_.reserve(grown_capacity());
            words_.resize(base + kBlockWords, 0);
            directory_[block - base_] = static_cast<std::uint32_t>(base >> kBlockWordsLog);
            at = base + (w & (kBlockWords - 1));
        }
        return words_[at];
    }
    // The word capacity after one more block.
    std::size_t grown_capacity() const {
        const std::size_t need = words_.size() + kBlockWords;
        if (need <= words_.capacity()) return words_.capacity();
        return std::max(need, 2 * words_.capacity());
    }
    // The directory span (first block, size) that also covers `block`: it
    // grows by at least its own size, so that covering is amortised.
    static void covering(std::size_t block, std::size_t& first, std::size_t& size) {
        if (size == 0) {
            first = block;
            size = 1;
        } else if (block < first) {
            const std::size_t end = first + size;
            first = std::min(block, first >= size ? first - size : 0);
            size = end - first;
        } else if (block >= first + size) {
            size = std::max(block - first + 1, 2 * size);
        }
    }
    void cover(std::size_t block) {
        std::size_t first = base_, size = directory_.size();
        covering(block, first, size);
        if (first == base_ && size == directory_.size()) return;
        std::vector<std::uint32_t> grown(size, kNoBlock);
        std::copy(directory_.begin(), directory_.end(), grown.begin() + static_cast<std::ptrdiff_t>(base_ - first));
        directory_.swap(grown);
        base_ = first;
    }

    std::vector<std::uint32_t> directory_;  // block - base_ -> its index in words_, or kNoBlock
    std::size_t base_ = 0;
    std::vector<std::uint64_t> words_;
};

// Membership of keys (tree positions) within one span of words as a plain
// bit array offset by the span's first word: span / 8 bytes, so it suits a
// set whose keys lie close together, where it reads runs without the
// directory look-ups of SparseBits. Keys outside the span read as absent and
// are never inserted.
class SpanBits {
public:
    SpanBits() = default;
    // Covers the keys [first, last).
    SpanBits(std::size_t first, std::size_t last)
        : base_(first >> 6), words_(first < last ? ((last - 1) >> 6) + 1 - (first >> 6) : 0, 0) {}

    // Whether `other` covers the same words.
    bool same_span(const SpanBits& other) const {
        return base_ == other.base_ && words_.size() == other.words_.size();
    }
    // Empties the set and makes it cover the span of `other`.
    void clear_to_span_of(const SpanBits& other) {
        base_ = other.base_;
        words_.assign(other.words_.size(), 0);
    }
    bool contains(std::size_t key) const { return ((word(key >> 6) >> (key & 63)) & 1u) != 0; }
    // Inserts and erases return whether the membership changed; an insert
    // must lie within the span.
    bool insert(std::size_t key) {
        std::uint64_t& w = words_[(key >> 6) - base_];
        const std::uint64_t bit = std::uint64_t(1) << (key & 63);
        const bool absent = (w & bit) == 0;
        w |= bit;
        return absent;
    }
    bool erase(std::size_t key) {
        const std::size_t d = (key >> 6) - base_;  // wraps below the span
        if (d >= words_.size()) return false;
        const std::uint64_t bit = std::uint64_t(1) << (key & 63);
        const bool present = (words_[d] & bit) != 0;
        words_[d] &= ~bit;
        return present;
    }
    // The n <= 32 bits of keys [first, first + n) as bits 0 .. n-1.
    std::uint32_t bits_at(std::size_t first, unsigned n) const {
        return read_word_bits([this](std::size_t w) { return word(w); }, first, n);
    }
    // Inserts first + k for every set bit k of `bits` (all within the span).
    void insert_bits_at(std::size_t first, std::uint32_t bits) {
        write_word_bits([this](std::size_t w) -> std::uint64_t& { return words_[w - base_]; }, first, bits);
    }
    // Whether some key of [first, last) is in the set but not in `except`,
    // which must cover the same span.
    bool any_in_except(std::size_t first, std::size_t last, const SpanBits& except) const {
        const std::size_t lo = base_ << 6, hi = (base_ + words_.size()) << 6;
        if (first < lo) first = lo;
        if (last > hi) last = hi;
        if (first >= last) return false;
        const std::size_t w0 = (first >> 6) - base_;
        const std::size_t w1 = ((last - 1) >> 6) - base_;
        const std::uint64_t first_mask = ~std::uint64_t(0) << (first & 63);
        const std::uint64_t last_mask = ~std::uint64_t(0) >> (63 - ((last - 1) & 63));
        const std::uint64_t* mine = words_.data();
        const std::uint64_t* theirs = except.words_.data();
        // Most ranges are a subtree near the leaves: a word or two.
        if (w0 == w1) return (mine[w0] & ~theirs[w0] & first_mask & last_mask) != 0;
        if ((mine[w0] & ~theirs[w0] & first_mask) != 0) return true;
        for (std::size_t w = w0 + 1; w < w1; ++w)
            if ((mine[w] & ~theirs[w]) != 0) return true;
        return (mine[w1] & ~theirs[w1] & last_mask) != 0;
    }
    std::size_t bytes() const { return words_.capacity() * sizeof(std::uint64_t); }

private:
    std::uint64_t word(std::size_t w) const {
        const std::size_t d = w - base_;  // wraps below the span
        return d < words_.size() ? words_[d] : 0;
    }

    std::size_t base_ = 0;  // the first word's index
    std::vector<std::uint64_t> words_;
};

// An IndexSet of indices below a fixed bound with a bit per index beside it,
// so that membership tests, the most frequent operation of the growth loop,
// need no hash probe. Items, positions and their order are exactly those of
// the IndexSet alone.
//
// Given a map from index to a second numbering (`places`, kNoPlace for
// indices outside it), the pool also keeps the membership bits in that
// numbering, so that a run of consecutive places is tested with one word
// operation.
class IndexPool {
public:
    static constexpr std::uint32_t kNoPlace = 0xFFFFFFFFu;

    IndexPool(IndexSet items, std::size_t bound, const std::uint32_t* places = nullptr)
        : set_(std::move(items)), bits_(bound), places_(places) {
        for (std::size_t key : set_) mark(key);
    }

    std::size_t size() const { return set_.size(); }
    bool empty() const { return set_.empty(); }
    bool contains(std::size_t key) const { return bits_.contains(key); }
    bool insert(std::size_t key) {
        if (!set_.insert(key)) return false;
        mark(key);
        return true;
    }
    bool erase(std::size_t key) {
        if (!bits_.contains(key)) return false;
        unmark(key);
        return set_.erase(key);
    }
    std::size_t take_at(std::size_t position) {
        const std::size_t key = set_.take_at(position);
        unmark(key);
        return key;
    }
    const IndexSet& set() const { return set_; }
    // Membership by place; null without a place map.
    const SparseBits* place_bits() const { return places_ != nullptr ? &place_bits_ : nullptr; }

private:
    void mark(std::size_t key) {
        bits_.insert(key);
        if (places_ != nullptr && places_[key] != kNoPlace) place_bits_.insert(places_[key]);
    }
    void unmark(std::size_t key) {
        bits_.erase(key);
        if (places_ != nullptr && places_[key] != kNoPlace) place_bits_.erase(places_[key]);
    }

    IndexSet set_;
    IndexBits bits_;
    const std::uint32_t* places_ = nullptr;
    SparseBits place_bits_;
};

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
    static constexpr std::uint32_t kNoPlace = IndexPool::kNoPlace;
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
