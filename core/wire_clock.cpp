#include "core/wire_clock.hpp"

#include <ctime>

namespace kestrova {

namespace {
constexpr int64_t second = 1000000000;

int64_t read(clockid_t id) {
    struct timespec ts {};
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * second + ts.tv_nsec;
}
}  // namespace

int64_t WireClock::sampleOffset(int64_t& taiNow) {
    int64_t diff = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const int64_t r1 = read(CLOCK_REALTIME);
        taiNow = read(CLOCK_TAI);
        const int64_t r2 = read(CLOCK_REALTIME);
        diff = taiNow - (r1 + (r2 - r1) / 2);
        // Both clocks step together, so only a step (or a long preemption) between
        // the reads spoils the difference; then the two real-time reads disagree.
        if (r2 >= r1 && r2 - r1 < second / 1000) break;
    }
    const int64_t half = diff >= 0 ? second / 2 : -second / 2;
    return (diff + half) / second * second;
}

void WireClock::refresh() {
    int64_t tai = 0;
    const int64_t off = sampleOffset(tai);
    update(tai, off);
}

void WireClock::update(int64_t taiNowNs, int64_t offsetNs) {
    if (!have_) {
        have_ = true;
        offset_ = offsetNs;
    } else if (offsetNs != offset_) {
        oldOffset_ = offset_;
        oldUntil_ = lastTai_;
        offset_ = offsetNs;
    }
    lastTai_ = taiNowNs;
}

}  // namespace kestrova
