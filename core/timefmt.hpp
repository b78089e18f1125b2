// Wall-clock helpers shared by the message lines, the dashboard and the debug log.
#pragma once

#include <cstdint>
#include <string>

#include "core/types.hpp"

namespace kestrova {

// Seconds of a nanosecond count, for showing it: the whole seconds (truncated toward
// zero) and the rest apart. A Unix time in nanoseconds is beyond a double's exact
// range, and dividing it at once would show 0.25 s as 0.2500002; the fraction, under
// a second, is divided exactly.
inline double nanosToSeconds(int64_t ns) {
    return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

// Current real-time clock reading in Unix nanoseconds.
int64_t nowUnixNanos();

// Current monotonic clock reading in nanoseconds.
int64_t nowMonoNanos();

// Both clocks, read one after the other.
CaptureTime captureNow();

// "2025-03-01 14:05:09 UTC +0000": local date and time, zone abbreviation, offset.
// Where the zone has no abbreviation the offset stands in its place.
std::string localDateTimeZone(int64_t unixNs);

// "2025-03-01 14:05:09.123 UTC +0000": as above with milliseconds.
std::string localDateTimeMillisZone(int64_t unixNs);

// "14:05:09.123" in local time.
std::string localClockMillis(int64_t unixNs);

// "14:05:09.123" in UTC.
std::string utcClockMillis(int64_t unixNs);

}  // namespace kestrova
