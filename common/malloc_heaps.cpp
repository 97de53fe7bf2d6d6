#include "common/malloc_heaps.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>

#if defined(__GLIBC__)
#include <dlfcn.h>
#include <gnu/lib-names.h>
#include <malloc.h>
#endif

#if defined(__GLIBC__)
namespace {

// Whether the malloc that the process's calls reach is glibc's own. An
// allocator loaded before the C library (by LD_PRELOAD, as sanitizers and
// replacement allocators are) defines its own malloc, which trimming glibc's
// heaps would not concern. It may also export glibc's names for it (tcmalloc
// defines __libc_malloc as its own malloc), so the malloc is told by the
// library it lies in: the one that the C library's own handle finds.
bool glibc_malloc_in_use() {
    static const bool in_use = [] {
        void* const libc = dlopen(LIBC_SO, RTLD_LAZY | RTLD_NOLOAD);
        if (libc == nullptr) return false;
        void* const own = dlsym(libc, "malloc");
        dlclose(libc);
        return own != nullptr && own == dlsym(RTLD_DEFAULT, "malloc");
    }();
    return in_use;
}

}  // namespace
#endif

bool release_free_memory() {
#if defined(__GLIBC__)
    if (glibc_malloc_in_use()) {
        malloc_trim(0);
        return true;
    }
#endif
    return false;
}

bool memory_release_due(std::uint64_t n, std::uint64_t total, std::uint64_t heaps) {
    if (total <= heaps) return false;
    const std::uint64_t step = total / 8 > 0 ? total / 8 : 1;
    return n == total || n % step == 0;
}

std::uint64_t malloc_heap_limit_for(const char* arena_max, unsigned cores) {
    if (arena_max != nullptr) {
        const char* const end = arena_max + std::strlen(arena_max);
        std::uint64_t heaps = 0;
        const std::from_chars_result read = std::from_chars(arena_max, end, heaps);
        if (read.ec == std::errc() && read.ptr == end && heaps > 0) return heaps;
    }
    return 8 * static_cast<std::uint64_t>(cores > 0 ? cores : 1);
}

std::uint64_t malloc_heap_limit() {
    // The environment and the core count are read once per process, as glibc
    // reads its setting once.
    static const std::uint64_t limit =
        malloc_heap_limit_for(std::getenv("MALLOC_ARENA_MAX"), std::thread::hardware_concurrency());
    return limit;
}
