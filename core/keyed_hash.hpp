// A keyed hash for tables whose keys come from the network (addresses and ports).
//
// Anyone who can send packets to the host chooses those keys; with a fixed hash they
// could pick thousands that land in one bucket and turn every lookup of the capture
// thread into a long scan. SipHash-1-3 with a key drawn at random once per process
// makes the bucket of a key unpredictable from outside, at a few nanoseconds per key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrova {

// The process's random 128-bit key (drawn on first use).
struct HashKey {
    uint64_t k0 = 0, k1 = 0;
};
const HashKey& processHashKey();

// SipHash-c-d of `bytes` under `key` (the key's two words taken as little-endian).
uint64_t sipHash(std::span<const uint8_t> bytes, const HashKey& key, int cRounds, int dRounds);

inline uint64_t keyedHash(std::span<const uint8_t> bytes) { return sipHash(bytes, processHashKey(), 1, 3); }

}  // namespace kestrova
