#pragma once
// The size of the machine's physical memory.

#include <cstddef>

// Physical memory of the machine in bytes (SIZE_MAX when unknown). Blocks
// sized by parameters are refused above it with std::bad_alloc up front,
// rather than left to the allocator.
std::size_t physical_memory_bytes();
