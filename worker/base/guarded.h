#pragma once
// A value written by one thread and read by another: every read takes a whole copy
// under the lock, so a reader never sees a half-written value. A value can also be
// announced before it is there: wait_get() then waits for the set() that brings it.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

template <typename T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // The value as it is now, announced or not.
    T get() const
    {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value)
    {
        bool announced = false;
        {
            std::lock_guard lock(mutex_);
            value_ = std::move(value);
            announced = expected_;
            expected_ = false;
        }
        // Only an announced value can have a reader waiting for it.
        if (announced)
            arrived_.notify_all();
    }
    // The value, leaving an empty one in its place.
    T take()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, T{});
    }
    // A value is on its way; until it is set, wait_get() waits.
    void expect()
    {
        std::lock_guard lock(mutex_);
        expected_ = true;
    }
    bool expected() const
    {
        std::lock_guard lock(mutex_);
        return expected_;
    }
    T wait_get() const
    {
        std::unique_lock lock(mutex_);
        arrived_.wait(lock, [this] { return !expected_; });
        return value_;
    }
    // As wait_get(), for a while at most: then the value as it is, still awaited.
    T wait_get_for(std::chrono::milliseconds limit) const
    {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, limit, [this] { return !expected_; });
        return value_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    bool expected_ = false;
    T value_{};
};
