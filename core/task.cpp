#include "core/task.hpp"

#include <mutex>

namespace kestrova {

std::atomic<int64_t> taskFailures{0};
std::atomic<int64_t> itemsDroppedNoMemory{0};

namespace {
std::mutex mu;
std::function<void()>& handler() {
    static auto* h = new std::function<void()>();
    return *h;
}
std::string& failureText() {
    static auto* t = new std::string();
    return *t;
}
}  // namespace

void setTaskFailureHandler(std::function<void()> h) {
    std::lock_guard lk(mu);
    handler() = std::move(h);
}

bool anyTaskFailed() { return taskFailures.load(std::memory_order_acquire) > 0; }

std::string taskFailureText() {
    std::lock_guard lk(mu);
    return failureText();
}

namespace {
// `compose` appends the failure's line to the text printed at exit.
template <class Compose>
void reportFailure(Compose&& compose) noexcept {
    std::function<void()> h;
    try {
        std::lock_guard lk(mu);
        // Kept short and bounded: the text is printed once the terminal is back.
        if (failureText().size() < 4096) compose(failureText());
        h = handler();
    } catch (...) {
        // Out of memory even for the message: the count and the shutdown still happen.
    }
    taskFailures.fetch_add(1, std::memory_order_release);
    if (h) {
        try {
            h();
        } catch (...) {
        }
    }
}
}  // namespace

void reportTaskFailure(const char* task, const char* what) noexcept {
    reportFailure([&](std::string& t) {
        t += "task ";
        t += task;
        t += " failed: ";
        t += what;
        t += '\n';
    });
}

void reportTaskFailureText(const std::string& text) noexcept {
    reportFailure([&](std::string& t) {
        t += text;
        t += '\n';
    });
}

}  // namespace kestrova
