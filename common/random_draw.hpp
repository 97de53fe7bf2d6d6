#pragma once
// The one uniform integer draw through which every mt19937 of the library is
// used. It is defined bit for bit (not via std::uniform_int_distribution) so
// that seeded runs give the same results with every standard library.

#include <cstdint>
#include <random>

// A uniform value in [0, range - 1]; range 1 (or 0) gives 0 without a draw.
// w = ceil(log2 range) bits come from n = ceil(w / 32) generator outputs: the
// first n - (w mod n) outputs give floor(w / n) low bits each and the rest one
// bit more, the first output landing in the most significant position. A
// value >= range is drawn again.
inline std::uint64_t draw_position(std::mt19937& gen, std::uint64_t range) {
    if (range <= 1) return 0;
    const unsigned w = 64u - static_cast<unsigned>(__builtin_clzll(range - 1));
    const unsigned n = (w + 31u) / 32u;
    const unsigned base_bits = w / n;
    const unsigned wider_from = n - (w % n);
    for (;;) {
        std::uint64_t value = 0;
        for (unsigned k = 0; k < n; ++k) {
            const unsigned bits = k < wider_from ? base_bits : base_bits + 1u;
            const std::uint64_t mask = bits >= 64u ? ~0ull : ((1ull << bits) - 1ull);
            value = (bits >= 64u ? 0ull : (value << bits)) | (static_cast<std::uint64_t>(gen()) & mask);
        }
        if (value < range) return value;
    }
}
