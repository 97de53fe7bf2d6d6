#pragma once
// Shape and size checks shared by every module's point arrays.

#include <cstddef>
#include <stdexcept>
#include <string>

template <class Extent>
void require_points_array(long ndim, const Extent* shape, const std::string& name) {
    if (ndim != 2 || shape[1] != 3) throw std::runtime_error(name + " must be a (N,3) float array");
}

// Row-count guard: indices held in `bits` bits (31 for int32 labels, 32 for
// uint32 indices) reach fewer than 2^bits rows.
inline void require_rows_below_pow2(std::size_t rows, unsigned bits, const std::string& name) {
    if (rows >= (std::size_t(1) << bits))
        throw std::runtime_error(name + " must have fewer than 2^" + std::to_string(bits) + " rows");
}
