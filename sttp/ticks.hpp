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

}  // namespace kestrova
