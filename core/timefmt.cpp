#include "core/timefmt.hpp"

#include <ctime>
#include <fmt/core.h>

namespace kestrova {
namespace {

struct Split {
    time_t sec;
    int64_t nsec;
};

Split split(int64_t unixNs) {
    // Floor division so instants before 1970 still give a nanosecond part of 0..1e9-1.
    int64_t s = unixNs / 1000000000;
    int64_t r = unixNs % 1000000000;
    if (r < 0) {
        r += 1000000000;
        s -= 1;
    }
    return {static_cast<time_t>(s), r};
}

std::string offsetText(const struct tm& tm) {
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    return fmt::format("{}{:02d}{:02d}", sign, off / 3600, (off % 3600) / 60);
}

std::string zoneText(const struct tm& tm) {
    const char* z = tm.tm_zone;
    // POSIX zones without a name (e.g. "<+03>-3") report their offset as "+03";
    // those have no real abbreviation, so the full offset stands in instead.
    if (z == nullptr || *z == '\0' || *z == '+' || *z == '-') return offsetText(tm);
    return z;
}

// The C library loads the time zone and allocates its abbreviation strings on the
// first conversion, under a lock of its own that thread checkers cannot see; one
// conversion made inside a thread-safe static initialisation orders that first load
// before every later reader of those strings.
void warmTimeZone() {
    static const bool warmed = [] {
        tzset();
        time_t now = time(nullptr);
        struct tm tm {};
        localtime_r(&now, &tm);
        return true;
    }();
    (void)warmed;
}

std::string dateTime(int64_t unixNs, bool millis) {
    warmTimeZone();
    Split sp = split(unixNs);
    struct tm tm {};
    localtime_r(&sp.sec, &tm);
    std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (millis) out += fmt::format(".{:03d}", static_cast<int>(sp.nsec / 1000000));
    out += ' ';
    out += zoneText(tm);
    out += ' ';
    out += offsetText(tm);
    return out;
}

std::string clock(int64_t unixNs, bool utc) {
    warmTimeZone();
    Split sp = split(unixNs);
    struct tm tm {};
    if (utc)
        gmtime_r(&sp.sec, &tm);
    else
        localtime_r(&sp.sec, &tm);
    return fmt::format("{:02d}:{:02d}:{:02d}.{:03d}", tm.tm_hour, tm.tm_min, tm.tm_sec,
                       static_cast<int>(sp.nsec / 1000000));
}

}  // namespace

int64_t nowUnixNanos() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t nowMonoNanos() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

CaptureTime captureNow() { return CaptureTime{nowUnixNanos(), nowMonoNanos()}; }

std::string localDateTimeZone(int64_t unixNs) { return dateTime(unixNs, false); }
std::string localDateTimeMillisZone(int64_t unixNs) { return dateTime(unixNs, true); }
std::string localClockMillis(int64_t unixNs) { return clock(unixNs, false); }
std::string utcClockMillis(int64_t unixNs) { return clock(unixNs, true); }

}  // namespace kestrova
