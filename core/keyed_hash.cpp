/*
 * Computes SipHash with a caller-chosen number of rounds, and supplies the key that keyedHash
 * uses. The key is drawn on first use and then fixed, so hashes can be compared within one process
 * but mean nothing to another or after a restart.
 */
#include "core/keyed_hash.hpp"

#include <sys/random.h>

#include <chrono>
#include <cstring>

namespace kestrova {

namespace {

// b must be 1 to 63: with 0 the right shift would be by 64, which is undefined.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct sipState {
    uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
};

HashKey drawKey() {
    HashKey k;
    uint64_t buf[2] = {0, 0};
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked, so the loop goes on from got. An error or zero
    // ends it and leaves the remaining bytes zero.
    while (got < sizeof buf) {
        const ssize_t n = getrandom(reinterpret_cast<char*>(buf) + got, sizeof buf - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got < sizeof buf) {
        // No kernel randomness (should not happen on a supported kernel): the clock
        // still keeps the key out of an outsider's reach in practice.
        buf[0] ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        buf[1] ^= static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15ull;
    }
    k.k0 = buf[0];
    k.k1 = buf[1];
    return k;
}

}  // namespace

const HashKey& processHashKey() {
    // Initialisation of a local static runs once even if several threads arrive together, so all
    // of them get the same key.
    static const HashKey key = drawKey();
    return key;
}

uint64_t sipHash(std::span<const uint8_t> bytes, const HashKey& key, int cRounds, int dRounds) {
    sipState s{0x736f6d6570736575ull ^ key.k0, 0x646f72616e646f6dull ^ key.k1, 0x6c7967656e657261ull ^ key.k0,
               0x7465646279746573ull ^ key.k1};
    const std::size_t n = bytes.size();
    const uint8_t* p = bytes.data();
    std::size_t i = 0;
    // Whole 8-byte words only; up to 7 bytes are left for the final word.
    for (; i + 8 <= n; i += 8) {
        uint64_t m;
        std::memcpy(&m, p + i, 8);  // little-endian hosts only, as everything here
        s.v3 ^= m;
        for (int r = 0; r < cRounds; ++r) s.round();
        s.v0 ^= m;
    }
    // The top byte holds the length modulo 256 and the leftover bytes fill in from the bottom.
    // With n = 11, one word is mixed above, bytes 8 to 10 take bits 0 to 23, and 11 goes in bits
    // 56 to 63. This word is mixed in even when nothing is left over, so inputs differing only in
    // trailing zero bytes still give different words.
    uint64_t last = static_cast<uint64_t>(n & 0xff) << 56;
    for (std::size_t j = 0; i + j < n; ++j) last |= static_cast<uint64_t>(p[i + j]) << (8 * j);
    s.v3 ^= last;
    for (int r = 0; r < cRounds; ++r) s.round();
    s.v0 ^= last;
    s.v2 ^= 0xff;
    for (int r = 0; r < dRounds; ++r) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace kestrova
