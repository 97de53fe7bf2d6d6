#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/malloc_heaps.hpp"

namespace {

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

// Blocks freed between blocks still held stay resident in the thread's heap
// until a release hands their pages back.
TEST(ReleaseFreeMemory, HandsBackFreedBlocksBetweenHeldOnes) {
    constexpr std::size_t kBlocks = 1024, kBytes = std::size_t(64) << 10;
    std::size_t before = 0, after = 0;
    bool trimmed = false;
    std::thread worker([&] {
        std::vector<char*> blocks;
        for (std::size_t i = 0; i < kBlocks; ++i) {
            blocks.push_back(static_cast<char*>(std::malloc(kBytes)));
            std::memset(blocks.back(), 1, kBytes);
        }
        for (std::size_t i = 0; i < kBlocks; i += 2) std::free(blocks[i]);
        before = resident_bytes();
        trimmed = release_free_memory();
        after = resident_bytes();
        for (std::size_t i = 1; i < kBlocks; i += 2) std::free(blocks[i]);
    });
    worker.join();
    if (!trimmed) GTEST_SKIP() << "the process's malloc is not glibc's own (a sanitizer's or a preloaded one)";
    // Half of the 64 MiB was freed in holes.
    EXPECT_GE(before - after, std::size_t(24) << 20) << before << " -> " << after;
}

// Releases run while other threads allocate and free, as chunk workers do.
TEST(ReleaseFreeMemory, SafeWhileOtherThreadsAllocate) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 4; ++t) {
        threads.emplace_back([&stop, t] {
            std::mt19937 gen(t);
            std::vector<char*> held(64, nullptr);
            while (!stop.load()) {
                char*& slot = held[gen() % held.size()];
                std::free(slot);
                const std::size_t bytes = std::size_t(1) << (4 + gen() % 14);
                slot = static_cast<char*>(std::malloc(bytes));
                std::memset(slot, 7, bytes);
            }
            for (char* p : held) std::free(p);
        });
    }
    for (int k = 0; k < 50; ++k) release_free_memory();
    stop.store(true);
    for (std::thread& t : threads) t.join();
}
