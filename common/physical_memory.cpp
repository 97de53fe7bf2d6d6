/*
 * Multiplies sysconf's physical page count by the page size, and answers SIZE_MAX when either
 * value is unavailable or the product would overflow.
 */
#include "common/physical_memory.hpp"

#include <unistd.h>

#include <limits>

std::size_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return std::numeric_limits<std::size_t>::max();
    const auto p = static_cast<std::size_t>(pages);
    const auto s = static_cast<std::size_t>(page_size);
    // This check comes before the multiply, so a product past SIZE_MAX cannot wrap to a small
    // size.
    if (p > std::numeric_limits<std::size_t>::max() / s) return std::numeric_limits<std::size_t>::max();
    return p * s;
}
