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
//
// The queue is a ring of `capacity` slots allocated once, so a send never allocates
// (the capture thread sends on every record). A send or receive signals the other
// side only when a thread of that side is actually waiting: a busy consumer costs its
// producer no wake-up call.
//
// A channel may also be bounded in bytes (setByteCapacity): then it is full while
// the bytes queued plus the value offered would pass that bound, by the same three
// rules. A value larger than the bound alone still passes into an empty channel, so
// no value is ever refused for good. A value's bytes are what `channelBytes(value)`
// (found by argument-dependent lookup) says; types without it count nothing.
//
// receiveBatched() lets a consumer under steady traffic take its values in batches:
// when the channel is empty it first sleeps for a short linger without asking for a
// wake-up, so producers push without any wake-up call meanwhile; only if nothing came
// does it wait as usual. On a sparse stream, where the last wait already lasted longer
// than the linger, it waits as usual straight away, so an idle or trickling channel
// costs what receive() costs.
#pragma once

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace kestrova {

namespace channel_detail {
template <class T>
concept HasBytes = requires(const T& v) {
    { channelBytes(v) } -> std::convertible_to<std::size_t>;
};
template <class T>
std::size_t bytesOf(const T& v) {
    if constexpr (HasBytes<T>)
        return static_cast<std::size_t>(channelBytes(v));
    else
        return 0;
}
}  // namespace channel_detail

template <class T>
class Channel {
public:
    explicit Channel(std::size_t capacity) : cap_(capacity == 0 ? 1 : capacity), slots_(cap_) {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Bounds the bytes queued as well (0: no bound). Set before use.
    void setByteCapacity(std::size_t bytes) {
        std::lock_guard lk(mu_);
        byteCap_ = bytes;
    }

    // Waits while full. Returns false when the channel was closed (value dropped).
    bool send(T v) {
        const std::size_t n = channel_detail::bytesOf(v);
        std::unique_lock lk(mu_);
        if (!closed_ && !roomFor(n)) {
            ++sendWaiters_;
            notFull_.wait(lk, [&] { return closed_ || roomFor(n); });
            --sendWaiters_;
        }
        if (closed_) return false;
        pushLocked(lk, std::move(v), n);
        return true;
    }

    // Waits while full unless cancellation comes first. Returns false when the value
    // was dropped because of cancellation or close.
    bool send(T v, std::stop_token st) {
        const std::size_t n = channel_detail::bytesOf(v);
        std::unique_lock lk(mu_);
        if (!closed_ && !roomFor(n)) {
            ++sendWaiters_;
            const bool ok = waitStoppable(lk, notFull_, st, [&] { return closed_ || roomFor(n); });
            --sendWaiters_;
            if (!ok) return false;
        }
        if (closed_) return false;
        pushLocked(lk, std::move(v), n);
        return true;
    }

    // Never waits. Returns false when the value was dropped (full or closed).
    bool trySend(T v) {
        const std::size_t n = channel_detail::bytesOf(v);
        std::unique_lock lk(mu_);
        if (closed_ || !roomFor(n)) return false;
        pushLocked(lk, std::move(v), n);
        return true;
    }

    // Waits for a value. std::nullopt on close or cancellation.
    std::optional<T> receive(std::stop_token st) {
        std::unique_lock lk(mu_);
        if (!closed_ && count_ == 0) {
            ++recvWaiters_;
            const bool ok = waitStoppable(lk, notEmpty_, st, [&] { return closed_ || count_ > 0; });
            --recvWaiters_;
            if (!ok) return std::nullopt;
        }
        return popLocked(lk);
    }

    // Like receive(st), with the batching linger described at the top. Meant for a
    // channel with one consumer; with several it still delivers every value.
    std::optional<T> receiveBatched(std::stop_token st, std::chrono::nanoseconds linger) {
        using clock = std::chrono::steady_clock;
        std::unique_lock lk(mu_);
        if (!closed_ && count_ == 0) {
            if (lingerNext_ && linger.count() > 0) {
                // Not counted as a waiter: producers push silently until the channel
                // is half full, so the linger can never be what fills it. Close and
                // cancellation still wake it (both notify every sleeper).
                const auto until = clock::now() + linger;
                ++lingerers_;
                waitStoppable(
                    lk, notEmpty_, st, [&] { return closed_ || halfFull(); }, &until);
                --lingerers_;
                if (st.stop_requested() && count_ == 0) return std::nullopt;
            }
            if (!closed_ && count_ == 0) {
                const auto start = clock::now();
                ++recvWaiters_;
                const bool ok = waitStoppable(lk, notEmpty_, st, [&] { return closed_ || count_ > 0; });
                --recvWaiters_;
                if (!ok) return std::nullopt;
                lingerNext_ = clock::now() - start < linger;
            }
        }
        return popLocked(lk);
    }

    // Like receive(st), giving up at `deadline` too (std::nullopt then), so a consumer
    // can do periodic work while nothing comes.
    std::optional<T> receiveUntil(std::stop_token st, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lk(mu_);
        if (!closed_ && count_ == 0) {
            ++recvWaiters_;
            const bool ok = waitStoppable(lk, notEmpty_, st, [&] { return closed_ || count_ > 0; }, &deadline);
            --recvWaiters_;
            if (!ok) return std::nullopt;
        }
        return popLocked(lk);
    }

    // Waits for a value without any cancellation. std::nullopt on close.
    std::optional<T> receive() {
        std::unique_lock lk(mu_);
        if (!closed_ && count_ == 0) {
            ++recvWaiters_;
            notEmpty_.wait(lk, [&] { return closed_ || count_ > 0; });
            --recvWaiters_;
        }
        return popLocked(lk);
    }

    std::optional<T> tryReceive() {
        std::unique_lock lk(mu_);
        if (closed_ || count_ == 0) return std::nullopt;
        return popLocked(lk);
    }

    // Idempotent; safe from any thread at any time.
    void close() {
        {
            std::lock_guard lk(mu_);
            if (closed_) return;
            closed_ = true;
            // Queued values are released now, not when the channel is destroyed.
            for (std::size_t i = 0; i < count_; ++i) slots_[(head_ + i) % cap_] = T();
            count_ = 0;
            bytes_ = 0;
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
        return count_;
    }
    std::size_t capacity() const { return cap_; }
    std::size_t bytes() const {
        std::lock_guard lk(mu_);
        return bytes_;
    }

private:
    // Waits on cv until ready() holds or st is stopped (or the optional deadline
    // passed); returns ready(). Entered and left with lk held. A plain condition variable hands a woken thread the channel's
    // lock directly; cancellation reaches it through a stop callback that takes the
    // lock before notifying, so a stop can never fall between the waiter's check and
    // its sleep. The callback is registered and removed with the lock released: it may
    // run inline on registration, and its removal waits for a run in progress.
    template <class Ready>
    bool waitStoppable(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, const std::stop_token& st,
                       Ready ready, const std::chrono::steady_clock::time_point* deadline = nullptr) {
        if (!st.stop_possible()) {
            if (deadline) return cv.wait_until(lk, *deadline, ready);
            cv.wait(lk, ready);
            return true;
        }
        for (;;) {
            if (ready()) return true;
            if (st.stop_requested()) return false;
            if (deadline && std::chrono::steady_clock::now() >= *deadline) return false;
            lk.unlock();
            {
                std::stop_callback wake(st, [this, &cv] {
                    std::lock_guard g(mu_);
                    cv.notify_all();
                });
                lk.lock();
                while (!ready() && !st.stop_requested()) {
                    if (!deadline) {
                        cv.wait(lk);
                    } else if (cv.wait_until(lk, *deadline) == std::cv_status::timeout) {
                        break;
                    }
                }
                lk.unlock();
            }
            lk.lock();
        }
    }

    bool roomFor(std::size_t n) const {
        if (count_ >= cap_) return false;
        // An oversized value still passes into an empty channel.
        return byteCap_ == 0 || count_ == 0 || bytes_ + n <= byteCap_;
    }
    bool halfFull() const { return count_ * 2 >= cap_ || (byteCap_ > 0 && bytes_ * 2 >= byteCap_); }

    void pushLocked(std::unique_lock<std::mutex>& lk, T&& v, std::size_t n) {
        slots_[(head_ + count_) % cap_] = std::move(v);
        sizes_[(head_ + count_) % cap_] = n;
        ++count_;
        bytes_ += n;
        const bool wake = recvWaiters_ > 0 || (lingerers_ > 0 && halfFull());
        lk.unlock();
        if (wake) notEmpty_.notify_one();
    }

    std::optional<T> popLocked(std::unique_lock<std::mutex>& lk) {
        if (closed_ || count_ == 0) return std::nullopt;
        std::optional<T> v(std::move(slots_[head_]));
        slots_[head_] = T();  // the slot gives up what the moved-from value still holds
        bytes_ -= sizes_[head_];
        head_ = (head_ + 1) % cap_;
        --count_;
        const bool wake = sendWaiters_ > 0;
        lk.unlock();
        if (wake) notFull_.notify_one();
        return v;
    }

    const std::size_t cap_;
    mutable std::mutex mu_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
    std::vector<T> slots_;
    // Bytes of the value in each slot, as counted when it was sent (the value may
    // change its mind once moved).
    std::vector<std::size_t> sizes_ = std::vector<std::size_t>(cap_);
    std::size_t byteCap_ = 0;
    std::size_t bytes_ = 0;
    std::size_t head_ = 0;   // slot of the oldest value
    std::size_t count_ = 0;  // values queued
    std::size_t recvWaiters_ = 0;
    std::size_t sendWaiters_ = 0;
    bool closed_ = false;
    std::size_t lingerers_ = 0;  // consumers sleeping out a linger (see receiveBatched)
    bool lingerNext_ = false;    // the consumer's last wait was shorter than its linger
};

}  // namespace kestrova
