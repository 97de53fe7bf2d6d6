#pragma once
// The three words with which every module's progress object begins. They are
// read and written without a lock (relaxed atomics); richer fields of a
// module's progress class are guarded by that class's own mutex.

#include <atomic>
#include <cstdint>

struct ProgressCore {
    std::atomic<std::int64_t> done_{0};
    std::atomic<std::int64_t> total_{0};
    std::atomic<bool> cancel_{false};

    void reset_core(std::int64_t total) {
        done_.store(0, std::memory_order_relaxed);
        total_.store(total, std::memory_order_relaxed);
        cancel_.store(false, std::memory_order_relaxed);
    }
    void request_cancel() { cancel_.store(true, std::memory_order_relaxed); }
    bool cancelled() const { return cancel_.load(std::memory_order_relaxed); }
    std::int64_t done() const { return done_.load(std::memory_order_relaxed); }
    std::int64_t total() const { return total_.load(std::memory_order_relaxed); }
    void set_done(std::int64_t v) { done_.store(v, std::memory_order_relaxed); }
    void add_done(std::int64_t v) { done_.fetch_add(v, std::memory_order_relaxed); }
};
