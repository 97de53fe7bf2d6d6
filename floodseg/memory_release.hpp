#pragma once
// Handing the free memory of finished chunk workers back to the system.

#include <cstdint>

namespace floodseg {

// Gives the whole pages of malloc's free blocks back to the system. Chunk
// workers allocate from malloc's per-thread heaps, and with many more chunks
// than cores a heap serves many workers in turn: what finished workers freed
// sits between what running ones hold, and stays resident. Handed back while
// the workers run, those pages cost memory again only once a later worker
// reuses them. Only glibc's own malloc is trimmed: where another allocator
// stands in for it (one preloaded, or a sanitizer's), this does nothing.
// Safe to call from any thread at any time; returns whether it trimmed.
bool release_free_memory();

// Whether the n-th of `total` finished workers releases free memory: every
// max(1, total / 8)-th and the last. A release walks every heap of the
// process, which costs more than a small worker; between releases the heaps
// keep at most what about an eighth of the workers freed.
bool memory_release_due(std::uint64_t n, std::uint64_t total);

}  // namespace floodseg
