// Counts running tasks; wait() returns once the count is back at zero.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kestrova {

class WaitGroup {
public:
    void add(int n = 1) {
        std::lock_guard lk(mu_);
        count_ += n;
        if (count_ <= 0) cv_.notify_all();
    }
    void done() { add(-1); }
    void wait() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return count_ <= 0; });
    }
    template <class Dur>
    bool waitFor(Dur d) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, d, [&] { return count_ <= 0; });
    }
    int64_t count() const {
        std::lock_guard lk(mu_);
        return count_;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    int64_t count_ = 0;
};

// Signals the wait group exactly once when the owning task leaves its scope, on
// every way out (return or exception).
class WaitGroupDone {
public:
    explicit WaitGroupDone(WaitGroup& wg) : wg_(wg) {}
    ~WaitGroupDone() { wg_.done(); }
    WaitGroupDone(const WaitGroupDone&) = delete;
    WaitGroupDone& operator=(const WaitGroupDone&) = delete;

private:
    WaitGroup& wg_;
};

}  // namespace kestrova
