#pragma once
// malloc's per-thread heaps: how many glibc makes, and handing the free pages
// of all of them back to the system.

#include <cstdint>

// Gives the whole pages of malloc's free blocks back to the system. Threads
// allocate from malloc's per-thread heaps, and with many more short-lived
// workers than cores a heap serves many workers in turn: what finished
// workers freed sits between what running ones hold, and stays resident.
// Handed back while the workers run, those pages cost memory again only once
// a later worker reuses them. Only glibc's own malloc is trimmed: where
// another allocator stands in for it (one preloaded, or a sanitizer's), this
// does nothing. Safe to call from any thread at any time; returns whether it
// trimmed.
bool release_free_memory();

// Whether the n-th of `total` finished workers releases free memory. Only
// where there are more workers than malloc makes heaps (`heaps`) do workers
// share heaps and leave free blocks between each other's; with fewer, a
// release would only hand back pages that the later stages take again. Then
// every max(1, total / 8)-th worker and the last release: a release walks
// every heap of the process, which costs more than a small worker, and
// between releases the heaps keep at most what about an eighth of the
// workers freed.
bool memory_release_due(std::uint64_t n, std::uint64_t total, std::uint64_t heaps);

// The most heaps glibc's malloc makes for the threads of this process: the
// value of MALLOC_ARENA_MAX when the environment sets it, else eight per core.
// Read once per process.
std::uint64_t malloc_heap_limit();

// The same from a MALLOC_ARENA_MAX value (null when unset) and a core count:
// a positive decimal count is taken as it is; anything else, like an unset
// variable, leaves eight heaps per core (at least one core).
std::uint64_t malloc_heap_limit_for(const char* arena_max, unsigned cores);
