/*
 * Reads the kernel's clock state, words it for the operator and publishes the latest reading to
 * other threads. runHostClock calls the reader and passes each result to HostClock::set, which
 * stores it under the mutex and mirrors what is needed often into atomics, so that those can be
 * read without locking.
 */
#include "core/host_clock.hpp"

#include <sys/timex.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>

#include <fmt/format.h>

namespace kestrova {

ClockReading readKernelClock() {
    ClockReading r;
    struct timex tx {};
    tx.modes = 0;  // read only
    const int state = adjtimex(&tx);
    if (state < 0) {
        r.error = fmt::format("adjtimex: {}", std::strerror(errno));
        return r;
    }
    r.ok = true;
    r.synchronised = state != TIME_ERROR && (tx.status & STA_UNSYNC) == 0;
    // Both in microseconds.
    r.maxErrorNs = static_cast<int64_t>(tx.maxerror) * 1000;
    r.estErrorNs = static_cast<int64_t>(tx.esterror) * 1000;
    return r;
}

std::string clockErrorText(int64_t ns) {
    if (ns < 0) ns = 0;
    const auto trim = [](std::string s) {
        // Zeros are cut only after a dot: "20.0" becomes "20." and then "20", never "2".
        if (s.find('.') != std::string::npos) {
            while (s.back() == '0') s.pop_back();
            if (s.back() == '.') s.pop_back();
        }
        return s;
    };
    if (ns >= 1000000000) return trim(fmt::format("{:.1f}", static_cast<double>(ns) / 1e9)) + " s";
    if (ns >= 1000000) return trim(fmt::format("{:.1f}", static_cast<double>(ns) / 1e6)) + " ms";
    // Three decimals keep small errors visible: 300000 ns gives "0.300", shown as "0.3 ms". Below
    // 500 ns it reads "0 ms".
    return trim(fmt::format("{:.3f}", static_cast<double>(ns) / 1e6)) + " ms";
}

std::string clockStateText(const ClockReading& r) {
    if (!r.ok) return "host clock state unknown (" + r.error + "): latencies may be off";
    if (!r.synchronised)
        return "host clock not synchronised (maximum error " + clockErrorText(r.maxErrorNs) +
               "): latencies may be off by that much";
    // The limit itself is reported: exactly 10 ms gives a text, one nanosecond less gives none.
    if (r.maxErrorNs >= clockQuietMaxError)
        return "host clock maximum error " + clockErrorText(r.maxErrorNs) + " (estimated " +
               clockErrorText(r.estErrorNs) + "): latencies may be off by that much";
    return "";
}

void HostClock::set(const ClockReading& r) {
    std::lock_guard lk(mu_);
    std::string text = clockStateText(r);
    // The first reading counts as a change even when its text is empty. Later ones compare by
    // text: unsynchronised errors of 12.01 and 12.04 ms both read "12 ms", so r_ is replaced but
    // the generation stays.
    const bool changed = !read_.load(std::memory_order_relaxed) || text != text_;
    r_ = r;
    text_ = std::move(text);
    untrusted_.store(!(r.ok && r.synchronised), std::memory_order_relaxed);
    // Stored after untrusted_, with release, so a thread that sees read() true also sees the
    // verdict of that reading.
    read_.store(true, std::memory_order_release);
    if (changed) generation_.fetch_add(1, std::memory_order_acq_rel);
}

ClockReading HostClock::reading() const {
    std::lock_guard lk(mu_);
    return r_;
}

void HostClock::reset() {
    std::lock_guard lk(mu_);
    r_ = {};
    text_.clear();
    untrusted_.store(false, std::memory_order_relaxed);
    read_.store(false, std::memory_order_release);
    // Counts on rather than returning to 0, so a reader that remembers an earlier generation still
    // notices the reset.
    generation_.fetch_add(1, std::memory_order_acq_rel);
}

void runHostClock(std::stop_token ctx, HostClock& into, ClockReader reader) {
    if (!reader) reader = readKernelClock;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    auto next = std::chrono::steady_clock::now();
    while (!ctx.stop_requested()) {
        into.set(reader());
        // Steps from the previous due time, not from now, so the time a reading takes does not
        // shift the schedule.
        next += std::chrono::nanoseconds(clockReadInterval);
        // The predicate is never true, so the wait ends only at the due time or on a stop, and the
        // second test tells the two apart.
        if (cv.wait_until(lk, ctx, next, [] { return false; }) || ctx.stop_requested()) break;
    }
}

}  // namespace kestrova
