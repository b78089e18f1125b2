#include "core/wire_clock.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <limits>

namespace kestrova {

namespace {
constexpr int64_t second = 1000000000;
constexpr int64_t day = 86400 * second;

int64_t readClock(clockid_t id) {
    struct timespec ts {};
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * second + ts.tv_nsec;
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0); }
}  // namespace

int64_t WireClock::sampleOffset(int64_t& taiNow) {
    int64_t diff = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const int64_t r1 = readClock(CLOCK_REALTIME);
        taiNow = readClock(CLOCK_TAI);
        const int64_t r2 = readClock(CLOCK_REALTIME);
        diff = taiNow - (r1 + (r2 - r1) / 2);
        // Both clocks step together, so only a step (or a long preemption) between
        // the reads spoils the difference; then the two real-time reads disagree.
        if (r2 >= r1 && r2 - r1 < second / 1000) break;
    }
    const int64_t half = diff >= 0 ? second / 2 : -second / 2;
    return (diff + half) / second * second;
}

WireClock::Reading WireClock::read() {
    Reading r;
    r.offsetNs = sampleOffset(r.taiNs);
    r.monoNs = readClock(CLOCK_MONOTONIC);
    return r;
}

WireClock::WireClock() : source_(&WireClock::read) {}

WireClock::WireClock(Source source) : source_(std::move(source)) {}

void WireClock::refresh() { update(source_()); }

void WireClock::update(const Reading& r) {
    if (have_ && r.offsetNs != last_.offsetNs) {
        changed_ = true;
        before_ = last_;
        after_ = r;
        inDoubtUntil_ = r.taiNs + std::max<int64_t>(0, before_.offsetNs - r.offsetNs);
    }
    have_ = true;
    last_ = r;
}

bool WireClock::stampedBefore(int64_t t) const {
    const int64_t step = after_.offsetNs - before_.offsetNs;
    const int64_t monoGap = after_.monoNs - before_.monoNs;
    // How far CLOCK_TAI moved beyond the monotonic clock across the change: the step
    // when a daemon set the offset, nothing at a leap second.
    const int64_t taiJump = (after_.taiNs - before_.taiNs) - monoGap;
    if (std::llabs(taiJump) * 2 >= std::llabs(step) && monoGap < std::llabs(taiJump)) {
        // Where the stamp falls on the monotonic clock under either offset: under the
        // wrong one it lands beyond the later reading, by the step less the gap.
        const int64_t monoIfOld = before_.monoNs + (t - before_.taiNs);
        const int64_t monoIfNew = after_.monoNs - (after_.taiNs - t);
        return taiJump > 0 ? monoIfOld <= after_.monoNs : monoIfNew > after_.monoNs;
    }
    if (std::llabs(taiJump) * 2 < std::llabs(step)) {
        // A leap second: at the midnight UTC between the readings, if there is one.
        const int64_t midnight = floorDiv(after_.taiNs - before_.offsetNs, day) * day;
        if (midnight > before_.taiNs - before_.offsetNs) return t - before_.offsetNs < midnight;
    }
    return t <= before_.taiNs;
}

ClockSetWatch::ClockSetWatch() {
    fd_ = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd_ >= 0 && !arm()) {
        ::close(fd_);
        fd_ = -1;
    }
}

ClockSetWatch::~ClockSetWatch() {
    if (fd_ >= 0) ::close(fd_);
}

// A timer that never expires (the far future) and is cancelled when the clock is set.
bool ClockSetWatch::arm() {
    itimerspec its{};
    its.it_value.tv_sec = std::numeric_limits<time_t>::max() / 2;
    return timerfd_settime(fd_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &its, nullptr) == 0;
}

bool ClockSetWatch::fired() {
    if (fd_ < 0) return false;
    uint64_t expirations = 0;
    const ssize_t n = ::read(fd_, &expirations, sizeof expirations);
    if (n < 0 && errno == ECANCELED) {
        arm();
        return true;
    }
    return false;
}

}  // namespace kestrova
