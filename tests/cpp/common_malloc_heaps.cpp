#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <utility>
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

// Runs this test binary again with `library` preloaded and only the test
// `name`; the child's exit status and output.
std::pair<int, std::string> run_preloaded(const std::string& library, const std::string& name) {
    char exe[4096];
    const ssize_t length = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (length <= 0) return {-1, "the test binary cannot be found"};
    exe[length] = '\0';
    const std::string command =
        "LD_PRELOAD=" + library + " '" + std::string(exe) + "' --gtest_filter=" + name + " 2>&1";
    FILE* const pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {-1, "the child could not be started"};
    std::string output;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) output.append(buffer, got);
    return {pclose(pipe), output};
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

// Run by LeavesPreloadedAllocatorsAlone in a child: where the malloc that
// calls reach lies in the library that LD_PRELOAD names, a release does
// nothing, whatever names of glibc's that library exports for its own malloc
// (tcmalloc defines __libc_malloc). Skipped in any other process.
TEST(ReleaseFreeMemory, PreloadedAllocatorChild) {
    const char* const preload = std::getenv("LD_PRELOAD");
    void* const used = dlsym(RTLD_DEFAULT, "malloc");
    Dl_info where{};
    if (preload == nullptr || used == nullptr || dladdr(used, &where) == 0 || where.dli_fname == nullptr ||
        std::strstr(where.dli_fname, preload) == nullptr)
        GTEST_SKIP() << "runs as the child of LeavesPreloadedAllocatorsAlone, with an allocator preloaded";
    EXPECT_FALSE(release_free_memory());
}

// Every replacement allocator that is installed, preloaded into a child.
TEST(ReleaseFreeMemory, LeavesPreloadedAllocatorsAlone) {
    if (!release_free_memory())
        GTEST_SKIP() << "the process's malloc is not glibc's own (a sanitizer's or a preloaded one)";
    std::size_t preloaded = 0;
    for (const char* library : {"libtcmalloc_minimal.so.4", "libjemalloc.so.2"}) {
        const auto [status, output] = run_preloaded(library, "ReleaseFreeMemory.PreloadedAllocatorChild");
        ASSERT_EQ(status, 0) << library << ":\n" << output;
        // The dynamic linker passes over a preload it cannot find; the child then skips.
        if (output.find("[  SKIPPED ]") != std::string::npos) continue;
        EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << library << ":\n" << output;
        ++preloaded;
    }
    if (preloaded == 0) GTEST_SKIP() << "no replacement allocator installed (libtcmalloc-minimal4, libjemalloc2)";
}

// A positive count in MALLOC_ARENA_MAX is the heap limit; anything else, like
// an unset variable, leaves eight heaps a core.
TEST(MallocHeapLimit, FollowsArenaMaxWhenItIsACount) {
    struct Case {
        const char* arena_max;
        unsigned cores;
        std::uint64_t heaps;
    };
    const Case cases[] = {
        {nullptr, 4, 32}, {nullptr, 0, 8}, {"3", 4, 3},   {"1", 64, 1},   {"100", 2, 100},
        {"0", 4, 32},     {"", 4, 32},     {"-2", 4, 32}, {"2x", 4, 32},  {" 2", 4, 32},
        {"0x10", 4, 32},  {"99999999999999999999999", 4, 32},
    };
    for (const Case& c : cases)
        EXPECT_EQ(malloc_heap_limit_for(c.arena_max, c.cores), c.heaps) << (c.arena_max ? c.arena_max : "unset");

    // The limit is read from the environment at the process's first call,
    // which no other test makes.
    const char* const saved = std::getenv("MALLOC_ARENA_MAX");
    const std::string restore = saved != nullptr ? saved : "";
    setenv("MALLOC_ARENA_MAX", "5", 1);
    EXPECT_EQ(malloc_heap_limit(), 5u);
    if (saved != nullptr) setenv("MALLOC_ARENA_MAX", restore.c_str(), 1); else unsetenv("MALLOC_ARENA_MAX");
}
