#include "net/dir_key.hpp"

#include <utility>

#include "core/keyed_hash.hpp"
#include "net/packet.hpp"

namespace kestrova::net {
namespace {

std::size_t hashOf(const DirKey& k) {
    const std::size_t n = k.addrLen;
    // Any total order will do, as long as it is the same from both ends: the
    // addresses as words, then the ports. The words are read at the width the key's
    // addresses were written with, so the reads never wait on the writes.
    bool swapped;
    uint8_t b[41];
    if (n == 4) {
        // (address, port) pairs compared as one number each: the same order as
        // address first, then port. The common case, with copies of fixed size.
        uint32_t s, d;
        std::memcpy(&s, k.src.data(), 4);
        std::memcpy(&d, k.dst.data(), 4);
        const uint64_t sp = (uint64_t{s} << 16) | k.srcPort;
        const uint64_t dp = (uint64_t{d} << 16) | k.dstPort;
        swapped = sp > dp;
        const uint32_t lo = swapped ? d : s;
        const uint32_t hi = swapped ? s : d;
        const uint16_t loPort = swapped ? k.dstPort : k.srcPort;
        const uint16_t hiPort = swapped ? k.srcPort : k.dstPort;
        std::memcpy(b, &lo, 4);
        std::memcpy(b + 4, &hi, 4);
        std::memcpy(b + 8, &loPort, 2);
        std::memcpy(b + 10, &hiPort, 2);
    } else {
        uint64_t s[2], d[2];
        std::memcpy(s, k.src.data(), 16);
        std::memcpy(d, k.dst.data(), 16);
        swapped = s[0] != d[0] ? s[0] > d[0] : (s[1] != d[1] ? s[1] > d[1] : k.srcPort > k.dstPort);
        const uint8_t* lo = swapped ? k.dst.data() : k.src.data();
        const uint8_t* hi = swapped ? k.src.data() : k.dst.data();
        const uint16_t loPort = swapped ? k.dstPort : k.srcPort;
        const uint16_t hiPort = swapped ? k.srcPort : k.dstPort;
        std::memcpy(b, lo, n);
        std::memcpy(b + n, hi, n);
        std::memcpy(b + 2 * n, &loPort, 2);
        std::memcpy(b + 2 * n + 2, &hiPort, 2);
    }
    std::size_t len = 2 * n + 4;
    if (k.vlanCount) {
        b[len++] = k.vlanCount;
        std::memcpy(b + len, k.vlanIds.data(), 4);
        len += 4;
    }
    const auto h = static_cast<std::size_t>(keyedHash(std::span<const uint8_t>(b, len)));
    return (h & ~std::size_t{1}) | (swapped ? 1u : 0u);
}

}  // namespace

namespace {

void fill(DirKey& key, const NetLayer& net, uint16_t srcPort, uint16_t dstPort) {
    // Anything but an IPv4 or IPv6 address length is no address: such a key never
    // reads past the arrays.
    key.addrLen = net.addrLen == 4 || net.addrLen == 16 ? net.addrLen : 0;
    if (key.addrLen == 4) {  // the common case, as a copy of fixed size
        std::memcpy(key.src.data(), net.src.data(), 4);
        std::memcpy(key.dst.data(), net.dst.data(), 4);
    } else if (key.addrLen == 16) {
        std::memcpy(key.src.data(), net.src.data(), 16);
        std::memcpy(key.dst.data(), net.dst.data(), 16);
    }
    key.srcPort = srcPort;
    key.dstPort = dstPort;
    key.vlanCount = net.vlanCount;
    key.vlanIds = net.vlanIds;
}

}  // namespace

DirKey dirKeyOf(const NetLayer& net, uint16_t srcPort, uint16_t dstPort) {
    DirKey key;
    fill(key, net, srcPort, dstPort);
    key.hash = hashOf(key);
    return key;
}

DirKey dirKeyOf(const NetLayer& net, uint16_t srcPort, uint16_t dstPort, std::size_t knownHash) {
    DirKey key;
    fill(key, net, srcPort, dstPort);
    key.hash = knownHash;
    return key;
}

DirKey reverseOf(const DirKey& k) {
    DirKey r = k;
    std::swap(r.src, r.dst);
    std::swap(r.srcPort, r.dstPort);
    // A connection from an endpoint to itself has one key for both directions.
    if (!(r == k)) r.hash ^= 1u;
    return r;
}

}  // namespace kestrova::net
