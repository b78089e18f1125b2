// STTP time: 100 ns ticks since 0001-01-01 (UTC), with two flag bits on top.
#pragma once

#include <cstdint>

namespace kestrova {

inline constexpr uint64_t ticksValueMask = 0x3FFFFFFFFFFFFFFFull;
inline constexpr int64_t ticksUnixBaseOffset = 621355968000000000;
inline constexpr int64_t ticksPerMillisecond = 10000;

// Unix nanoseconds (UTC) of a raw STTP tick value; the two flag bits are ignored.
// Instants outside the signed 64-bit nanosecond range wrap into it.
inline int64_t ticksToTime(uint64_t raw) {
    const uint64_t ticks = raw & ticksValueMask;
    return static_cast<int64_t>((ticks - static_cast<uint64_t>(ticksUnixBaseOffset)) * 100u);
}

// A measurement time further than this from the wire time is implausible: no clock
// is that far off, so the timestamp is wrong (unset, corrupt, or a field misread).
inline constexpr int64_t implausibleLatency = 86400000000000;  // 1 day

// Wire time minus the measurement time of a raw tick value, exactly: taken from the
// ticks without the wrap of ticksToTime, so a timestamp thousands of years off never
// lands near the wire time.
inline __int128 exactLatency(uint64_t raw, int64_t wireUnixNs) {
    const auto ticks = static_cast<__int128>(raw & ticksValueMask);
    return static_cast<__int128>(wireUnixNs) - (ticks - ticksUnixBaseOffset) * 100;
}

// The one rule every latency follows, the connection's and each signal's: a
// measurement time is plausible unless it is zero (ticks 0, or the Unix epoch: what a
// device with no time source sends) or more than implausibleLatency from the wire
// time (Unix ns) of its packet.
inline bool plausibleTime(uint64_t raw, int64_t wireUnixNs) {
    const uint64_t ticks = raw & ticksValueMask;
    if (ticks == 0 || ticks == static_cast<uint64_t>(ticksUnixBaseOffset)) return false;
    const __int128 d = exactLatency(raw, wireUnixNs);
    return d <= implausibleLatency && d >= -implausibleLatency;
}

}  // namespace kestrova
