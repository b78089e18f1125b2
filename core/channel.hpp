// Bounded FIFO channel between tasks.
//
// Three sending rules exist in the pipeline and all three live here:
//   send(v)             waits while the channel is full;
//   send(v, stop)       waits, but gives way to cancellation (the value is dropped);
//   trySend(v)          never waits; a full channel drops the value.
// close() may be called while producers and consumers are blocked: every send after
// (or during) close is dropped and returns false, and every receive returns
// std::nullopt. A closed channel delivers nothing further, even values still queued,
// so shutdown never depends on a consumer draining it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace kestrova {

template <class T>
class Channel {
public:
    explicit Channel(std::size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Waits while full. Returns false when the channel was closed (value dropped).
    bool send(T v) {
        std::unique_lock lk(mu_);
        notFull_.wait(lk, [&] { return closed_ || q_.size() < cap_; });
        if (closed_) return false;
        q_.push_back(std::move(v));
        lk.unlock();
        notEmpty_.notify_one();
        return true;
    }

    // Waits while full unless cancellation comes first. Returns false when the value
    // was dropped because of cancellation or close.
    bool send(T v, std::stop_token st) {
        std::unique_lock lk(mu_);
        if (!notFull_.wait(lk, st, [&] { return closed_ || q_.size() < cap_; })) return false;
        if (closed_) return false;
        q_.push_back(std::move(v));
        lk.unlock();
        notEmpty_.notify_one();
        return true;
    }

    // Never waits. Returns false when the value was dropped (full or closed).
    bool trySend(T v) {
        std::unique_lock lk(mu_);
        if (closed_ || q_.size() >= cap_) return false;
        q_.push_back(std::move(v));
        lk.unlock();
        notEmpty_.notify_one();
        return true;
    }

    // Waits for a value. std::nullopt on close or cancellation.
    std::optional<T> receive(std::stop_token st) {
        std::unique_lock lk(mu_);
        if (!notEmpty_.wait(lk, st, [&] { return closed_ || !q_.empty(); })) return std::nullopt;
        return popLocked(lk);
    }

    // Waits for a value without any cancellation. std::nullopt on close.
    std::optional<T> receive() {
        std::unique_lock lk(mu_);
        notEmpty_.wait(lk, [&] { return closed_ || !q_.empty(); });
        return popLocked(lk);
    }

    std::optional<T> tryReceive() {
        std::unique_lock lk(mu_);
        if (closed_ || q_.empty()) return std::nullopt;
        return popLocked(lk);
    }

    // Idempotent; safe from any thread at any time.
    void close() {
        {
            std::lock_guard lk(mu_);
            if (closed_) return;
            closed_ = true;
            q_.clear();
        }
        notEmpty_.notify_all();
        notFull_.notify_all();
    }

    bool closed() const {
        std::lock_guard lk(mu_);
        return closed_;
    }
    std::size_t size() const {
        std::lock_guard lk(mu_);
        return q_.size();
    }
    std::size_t capacity() const { return cap_; }

private:
    std::optional<T> popLocked(std::unique_lock<std::mutex>& lk) {
        if (closed_ || q_.empty()) return std::nullopt;
        std::optional<T> v(std::move(q_.front()));
        q_.pop_front();
        lk.unlock();
        notFull_.notify_one();
        return v;
    }

    const std::size_t cap_;
    mutable std::mutex mu_;
    std::condition_variable_any notEmpty_;
    std::condition_variable_any notFull_;
    std::deque<T> q_;
    bool closed_ = false;
};

}  // namespace kestrova
