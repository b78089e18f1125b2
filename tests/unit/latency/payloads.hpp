// DataPacket payloads for the latency tests.
#pragma once

#include <cstdint>
#include <vector>

namespace kestrova::testpayload {

inline constexpr int64_t ticks2026 = 639028224000000000;  // 2026-01-01 00:00:00 UTC
inline constexpr int64_t unix2026 = 1767225600LL * 1000000000LL;

inline void putBE(std::vector<uint8_t>& v, uint64_t x, int n) {
    for (int i = n - 1; i >= 0; i--) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// Compact form: flags, count, then the records as given.
inline std::vector<uint8_t> compact(uint32_t count, const std::vector<uint8_t>& records, uint8_t flags = 0x02) {
    std::vector<uint8_t> p = {flags};
    putBE(p, count, 4);
    p.insert(p.end(), records.begin(), records.end());
    return p;
}

// One compact record of size 11, 13 or 17 with the given first byte and time field.
inline std::vector<uint8_t> record(int size, uint8_t stateFlags, uint64_t time) {
    std::vector<uint8_t> r = {stateFlags};
    r.insert(r.end(), 8, 0xAA);
    putBE(r, time, size - 9);
    return r;
}

// TSSC form: flags (Compressed, plus CacheIndex for slot 1), count, version, sequence, stream.
inline std::vector<uint8_t> tsscPayload(int slot, uint16_t seq, const std::vector<uint8_t>& stream, uint8_t version = 85) {
    std::vector<uint8_t> p = {static_cast<uint8_t>(0x08 | (slot ? 0x10 : 0))};
    putBE(p, 0, 4);
    p.push_back(version);
    putBE(p, seq, 2);
    p.insert(p.end(), stream.begin(), stream.end());
    return p;
}

}  // namespace kestrova::testpayload
