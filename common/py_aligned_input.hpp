#pragma once
// Safe typed reads of C-contiguous numpy input arrays (binding layer only).
//
// A C-contiguous array need not be aligned for its element type (a view at an
// odd byte offset of a bytes buffer, for example), and reading it through a
// `const T*` would be a misaligned load. The helpers here take the array's
// untyped address and either use it in place, when it is aligned, or copy the
// bytes with memcpy.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

// The address of the first element, untyped, so that no misaligned `T*` is formed.
inline const void* array_bytes(const pybind11::array& arr) { return arr.data(); }

// The elements of `arr` in order, copied with memcpy.
template <class T, int Flags>
std::vector<T> copy_elements(const pybind11::array_t<T, Flags>& arr) {
    static_assert((Flags & pybind11::array::c_style) != 0, "the elements must be contiguous");
    const std::size_t n = static_cast<std::size_t>(arr.size());
    std::vector<T> out(n);
    if (n > 0) std::memcpy(out.data(), array_bytes(arr), n * sizeof(T));
    return out;
}

// The elements of `arr` as an aligned `const T*`: the array's own buffer when
// it is aligned for T, otherwise a private copy of the same values. The view
// holds no reference to the array, so the caller keeps the array alive; it is
// neither copied nor moved, since its pointer may refer to its own storage.
template <class T>
class AlignedElements {
public:
    template <int Flags>
    explicit AlignedElements(const pybind11::array_t<T, Flags>& arr)
        : size_(static_cast<std::size_t>(arr.size())) {
        static_assert((Flags & pybind11::array::c_style) != 0, "the elements must be contiguous");
        const void* bytes = array_bytes(arr);
        if (reinterpret_cast<std::uintptr_t>(bytes) % alignof(T) == 0) {
            data_ = static_cast<const T*>(bytes);
        } else {
            copy_.resize(size_);
            if (size_ > 0) std::memcpy(copy_.data(), bytes, size_ * sizeof(T));
            data_ = copy_.data();
        }
    }

    AlignedElements(const AlignedElements&) = delete;
    AlignedElements& operator=(const AlignedElements&) = delete;

    const T* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    std::size_t size_;
    std::vector<T> copy_;
    const T* data_ = nullptr;
};
