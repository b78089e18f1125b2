// The key of one direction of one TCP connection: VLAN ids, addresses (IPv4 or IPv6)
// and ports. The read loop makes it once per segment, hashing it once, and hands the
// same key to the reassembler and to the connection state tracker, so no table of
// either hashes a segment's endpoints again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kestrova::net {

struct NetLayer;

// Made by dirKeyOf, which keeps the key's hash in it: the tables never hash a key
// again (walking a bucket, inserting, erasing), and keys of different hashes differ
// at their first field. addrLen is that of the segment's addresses (4 or 16); 0 in a
// key made from no IP layer, and in one nobody made.
struct DirKey {
    std::size_t hash = 0;
    std::array<uint8_t, 16> src{};
    std::array<uint8_t, 16> dst{};
    uint16_t srcPort = 0;
    uint16_t dstPort = 0;
    uint8_t addrLen = 0;
    uint8_t vlanCount = 0;
    std::array<uint16_t, 2> vlanIds{};

    // Every segment compares keys at least once per table: field by field, the arrays
    // would go through memcmp calls; as machine words it is a few loads. The fields
    // from src to vlanIds lie back to back, with no padding between them.
    bool operator==(const DirKey& o) const {
        if (hash != o.hash) return false;
        // Read through the key's bytes as a whole, which may be read as bytes.
        const auto* x = reinterpret_cast<const unsigned char*>(this) + offsetof(DirKey, src);
        const auto* y = reinterpret_cast<const unsigned char*>(&o) + offsetof(DirKey, src);
        uint64_t a[5], b[5];
        std::memcpy(a, x, sizeof a);
        std::memcpy(b, y, sizeof b);
        uint16_t av, bv;
        std::memcpy(&av, x + sizeof a, 2);
        std::memcpy(&bv, y + sizeof b, 2);
        return ((a[0] ^ b[0]) | (a[1] ^ b[1]) | (a[2] ^ b[2]) | (a[3] ^ b[3]) | (a[4] ^ b[4]) | (av ^ bv)) == 0;
    }
};
static_assert(offsetof(DirKey, dst) == offsetof(DirKey, src) + 16 && offsetof(DirKey, srcPort) == offsetof(DirKey, dst) + 16 &&
                  offsetof(DirKey, vlanIds) == offsetof(DirKey, src) + 38,
              "DirKey's compared fields must lie back to back");

struct DirKeyHash {
    std::size_t operator()(const DirKey& k) const noexcept { return k.hash; }
};

// The key of the direction a segment travels in, hashed. Keyed: whoever can send
// packets to the host chooses these keys. The two endpoints are hashed in one order
// whichever sends, and the hash's lowest bit says which did: the reverse of a key
// hashes alike but for that bit, so finding a segment's reverse direction needs no
// second hash.
DirKey dirKeyOf(const NetLayer& net, uint16_t srcPort, uint16_t dstPort);
// The same key when its hash is already known (made by dirKeyOf for the same layers
// on another thread): the fields are copied, nothing is hashed again.
DirKey dirKeyOf(const NetLayer& net, uint16_t srcPort, uint16_t dstPort, std::size_t knownHash);

// The key of the opposite direction of the same connection.
DirKey reverseOf(const DirKey& k);

}  // namespace kestrova::net
