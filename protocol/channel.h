#pragma once
// A bounded first-in, first-out queue of UTF-8 strings between the user interface
// and the worker. A send waits while the queue is full, a receive while it is empty.
// The queue is never closed: both ends live until the process ends.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class Channel {
public:
    explicit Channel(std::size_t capacity) : capacity_(capacity) {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    void send(std::string value)
    {
        std::unique_lock lock(mutex_);
        not_full_.wait(lock, [&] { return queue_.size() < capacity_; });
        queue_.push_back(std::move(value));
        not_empty_.notify_one();
    }

    // Gives up when no room comes free within the timeout; returns whether it was sent.
    bool send_for(std::string value, std::chrono::nanoseconds timeout)
    {
        std::unique_lock lock(mutex_);
        if (!not_full_.wait_for(lock, timeout, [&] { return queue_.size() < capacity_; }))
            return false;
        queue_.push_back(std::move(value));
        not_empty_.notify_one();
        return true;
    }

    std::string receive()
    {
        std::unique_lock lock(mutex_);
        not_empty_.wait(lock, [&] { return !queue_.empty(); });
        return pop(lock);
    }

    std::optional<std::string> receive_for(std::chrono::nanoseconds timeout)
    {
        std::unique_lock lock(mutex_);
        if (!not_empty_.wait_for(lock, timeout, [&] { return !queue_.empty(); }))
            return std::nullopt;
        return pop(lock);
    }

    std::size_t capacity() const { return capacity_; }

    std::size_t size() const
    {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }

private:
    std::string pop(std::unique_lock<std::mutex>&)
    {
        std::string value = std::move(queue_.front());
        queue_.pop_front();
        not_full_.notify_one();
        return value;
    }

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable not_full_;
    std::condition_variable not_empty_;
    std::deque<std::string> queue_;
};

// The two ends of a channel. Exactly one side holds the sending end, so the strings
// of one command or message are never interleaved with another's.
class SendEnd {
public:
    SendEnd() = default;
    explicit SendEnd(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    void send(std::string value) const { channel_->send(std::move(value)); }
    bool send_for(std::string value, std::chrono::nanoseconds timeout) const
    {
        return channel_->send_for(std::move(value), timeout);
    }
    // Strings that fit before a send would wait.
    std::size_t room() const { return channel_->capacity() - channel_->size(); }
    explicit operator bool() const { return channel_ != nullptr; }

private:
    std::shared_ptr<Channel> channel_;
};

class ReceiveEnd {
public:
    ReceiveEnd() = default;
    explicit ReceiveEnd(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    std::string receive() const { return channel_->receive(); }
    std::optional<std::string> receive_for(std::chrono::nanoseconds timeout) const
    {
        return channel_->receive_for(timeout);
    }
    // Strings waiting in the channel.
    std::size_t size() const { return channel_->size(); }
    explicit operator bool() const { return channel_ != nullptr; }

private:
    std::shared_ptr<Channel> channel_;
};

inline constexpr std::size_t command_channel_capacity = 3;
inline constexpr std::size_t message_channel_capacity = 5;
