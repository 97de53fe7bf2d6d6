#pragma once
// Sets of indices as one bit per index, for membership tests without
// hashing: IndexBits below a fixed bound, SparseBits in blocks held where its
// keys lie, SpanBits over one span of words. All three share WordBits, their
// single-bit and run (up to 32 consecutive keys) reads and writes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace floodseg {

// The bit operations of a set over 64-bit words (key k is bit k & 63 of word
// k >> 6), given three accessors of the set `Words` deriving from it:
//   word(w) const     word w, 0 where it is not held;
//   held_word(w)      word w, or null where it is not held;
//   word_to_write(w)  word w for writing, held from then on.
template <class Words>
class WordBits {
public:
    bool contains(std::size_t key) const { return ((words().word(key >> 6) >> (key & 63)) & 1u) != 0; }
    // Inserts and erases return whether the membership changed.
    bool insert(std::size_t key) {
        std::uint64_t& w = words().word_to_write(key >> 6);
        const std::uint64_t bit = std::uint64_t(1) << (key & 63);
        const bool absent = (w & bit) == 0;
        w |= bit;
        return absent;
    }
    bool erase(std::size_t key) {
        std::uint64_t* w = words().held_word(key >> 6);
        if (w == nullptr) return false;
        const std::uint64_t bit = std::uint64_t(1) << (key & 63);
        const bool present = (*w & bit) != 0;
        *w &= ~bit;
        return present;
    }
    // The n <= 32 bits of keys [first, first + n) as bits 0 .. n-1.
    std::uint32_t bits_at(std::size_t first, unsigned n) const {
        const std::size_t w = first >> 6;
        const unsigned off = static_cast<unsigned>(first & 63);
        std::uint64_t v = words().word(w) >> off;
        if (off + n > 64) v |= words().word(w + 1) << (64 - off);
        return static_cast<std::uint32_t>(v & ((std::uint64_t(1) << n) - 1));
    }
    // Inserts first + k for every set bit k of `bits`, writing only the words
    // that receive a bit.
    void insert_bits_at(std::size_t first, std::uint32_t bits) {
        const std::size_t w = first >> 6;
        const unsigned off = static_cast<unsigned>(first & 63);
        const std::uint64_t low = static_cast<std::uint64_t>(bits) << off;
        if (low != 0) words().word_to_write(w) |= low;
        if (off > 32) {
            const std::uint64_t spill = static_cast<std::uint64_t>(bits) >> (64 - off);
            if (spill != 0) words().word_to_write(w + 1) |= spill;
        }
    }

private:
    const Words& words() const { return static_cast<const Words&>(*this); }
    Words& words() { return static_cast<Words&>(*this); }
};

// Membership of point indices below a fixed bound as one bit per index:
// bound / 8 bytes. No order and no positions.
class IndexBits : public WordBits<IndexBits> {
public:
    IndexBits() = default;
    explicit IndexBits(std::size_t bound) : words_((bound + 63) / 64, 0) {}

    // Grows the bound to at least `bound` (new indices are absent).
    void reserve_bound(std::size_t bound) {
        if (words_.size() * 64 < bound) words_.resize((bound + 63) / 64, 0);
    }

private:
    friend class WordBits<IndexBits>;
    std::uint64_t word(std::size_t w) const { return w < words_.size() ? words_[w] : 0; }
    std::uint64_t* held_word(std::size_t w) { return w < words_.size() ? &words_[w] : nullptr; }
    // Inserts must lie below the bound.
    std::uint64_t& word_to_write(std::size_t w) { return words_[w]; }

    std::vector<std::uint64_t> words_;
};

// Membership of keys (tree positions) as bits in blocks of 1024 consecutive
// keys, each block held only once it has held a key, and found through a
// directory of 4 bytes per block over the span of the blocks held: a set of
// one chunk's places costs about its own size plus 1/256 byte per position of
// its span, whatever the cloud. Keys in blocks never written read as absent.
class SparseBits : public WordBits<SparseBits> {
public:
    static constexpr unsigned kBlockWordsLog = 4;
    static constexpr std::size_t kBlockWords = std::size_t(1) << kBlockWordsLog;
    static constexpr std::size_t kBlockKeys = kBlockWords * 64;

    // Inserts `key` when its block is held already (so nothing is allocated);
    // false, with the set unchanged, when it is not.
    bool insert_if_held(std::size_t key) {
        std::uint64_t* w = held_word(key >> 6);
        if (w == nullptr) return false;
        *w |= std::uint64_t(1) << (key & 63);
        return true;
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
    friend class WordBits<SparseBits>;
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
    std::uint64_t* held_word(std::size_t w) {
        const std::size_t at = word_index(w);
        return at == kAbsent ? nullptr : &words_[at];
    }
    // Word w, its block held first.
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
class SpanBits : public WordBits<SpanBits> {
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
    friend class WordBits<SpanBits>;
    std::uint64_t word(std::size_t w) const {
        const std::size_t d = w - base_;  // wraps below the span
        return d < words_.size() ? words_[d] : 0;
    }
    std::uint64_t* held_word(std::size_t w) {
        const std::size_t d = w - base_;
        return d < words_.size() ? &words_[d] : nullptr;
    }
    // Inserts must lie within the span.
    std::uint64_t& word_to_write(std::size_t w) { return words_[w - base_]; }

    std::size_t base_ = 0;  // the first word's index
    std::vector<std::uint64_t> words_;
};

}  // namespace floodseg
