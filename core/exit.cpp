/*
 * Keeps a process-wide list of waiters and, at exit, runs them last registered first before ending
 * the process.
 */
#include "core/exit.hpp"

#include <cstdio>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace kestrova {
namespace {
std::mutex mu;
std::vector<std::function<void(std::chrono::steady_clock::time_point)>>& waiters() {
    // Never freed, so the list stays usable even while static objects are destroyed.
    static auto* w = new std::vector<std::function<void(std::chrono::steady_clock::time_point)>>();
    return *w;
}
}  // namespace

void registerExitWaiter(std::function<void(std::chrono::steady_clock::time_point)> waiter) {
    std::lock_guard lk(mu);
    waiters().push_back(std::move(waiter));
}

void exitProcess(int status) { exitProcess(status, std::string()); }

void exitProcess(int status, const std::string& lastWords) {
    std::vector<std::function<void(std::chrono::steady_clock::time_point)>> ws;
    {
        std::lock_guard lk(mu);
        // Copied so that the waiters run without mu held: one that registers another does not
        // deadlock, but the new one is not run.
        ws = waiters();
    }
    // Bounded: a shutdown must never hang on a stuck task.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (auto it = ws.rbegin(); it != ws.rend(); ++it) (*it)(deadline);
    if (!lastWords.empty()) std::fputs(lastWords.c_str(), stderr);
    // _exit does not flush stdio, so buffered output would be lost without this.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

}  // namespace kestrova
