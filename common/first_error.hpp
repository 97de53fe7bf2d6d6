#pragma once
// The first exception raised by any of a group of threads, kept for the
// thread that joins them: the others are dropped, since one failure already
// decides the run.

#include <exception>
#include <mutex>

class FirstError {
public:
    // Inside a catch block: keeps the exception being handled unless one is
    // kept already. Safe from any thread.
    void keep_current() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!first_) first_ = std::current_exception();
    }

    // After the threads are joined: the kept exception, or none.
    const std::exception_ptr& kept() const { return first_; }

    // After the threads are joined: rethrows the kept exception, if any.
    void rethrow_if_kept() const {
        if (first_) std::rethrow_exception(first_);
    }

private:
    std::mutex mutex_;
    std::exception_ptr first_;
};
