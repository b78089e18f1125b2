// Big-endian (network order) reads of fixed-size fields from bytes the caller has
// already checked are there. Every decoder of outside bytes reads through these: one
// load and a byte swap, with no alignment demand on the pointer.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace kestrova {

inline uint16_t readBE16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return std::endian::native == std::endian::big ? v : __builtin_bswap16(v);
}

// Three bytes: the length fields of TLS handshake messages.
inline uint32_t readBE24(const uint8_t* p) { return uint32_t{p[0]} << 16 | uint32_t{readBE16(p + 1)}; }

inline uint32_t readBE32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return std::endian::native == std::endian::big ? v : __builtin_bswap32(v);
}

inline uint64_t readBE64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return std::endian::native == std::endian::big ? v : __builtin_bswap64(v);
}

}  // namespace kestrova
