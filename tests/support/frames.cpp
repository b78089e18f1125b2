/*
 * Assembles Ethernet frames and length-prefixed messages byte by byte from a description.
 * buildFrame works from the inside out: the transport segment comes first, then the IP header,
 * whose length field needs the segment's size, and last the Ethernet header, tags and padding.
 * Multi-byte fields are written big-endian into buffers that were zeroed beforehand, which lets
 * checksums be summed before their own field is filled. Overrides change the written field only,
 * never the number of bytes laid out.
 */
#include "support/frames.hpp"


#include <cstring>

namespace kestrova::test {
namespace {

// Writes in place and does not grow the vector: at + 1 must already be a valid index.
void put16(std::vector<uint8_t>& v, std::size_t at, uint16_t x) {
    v[at] = static_cast<uint8_t>(x >> 8);
    v[at + 1] = static_cast<uint8_t>(x);
}
void put32(std::vector<uint8_t>& v, std::size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (24 - 8 * i));
}

// Adds big-endian 16-bit words to acc, so separate pieces can be chained into one checksum. An odd
// last byte counts as the high half of a word, so only the final piece may have an odd length:
// {0x12, 0x34, 0x56} gives 0x1234 + 0x5600 = 0x6834.
uint32_t sumWords(const uint8_t* p, std::size_t n, uint32_t acc = 0) {
    for (std::size_t i = 0; i + 1 < n; i += 2) acc += (uint32_t{p[i]} << 8) | p[i + 1];
    if (n & 1) acc += uint32_t{p[n - 1]} << 8;
    return acc;
}
// Adds the carries back into the low 16 bits and inverts. One pass may carry again, hence the
// loop: 0x1FFFF becomes 0x10000, then 1, and the result is 0xFFFE.
uint16_t fold(uint32_t acc) {
    while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
    return static_cast<uint16_t>(~acc);
}

// Header lengths are written in 4-byte units, so options must fill whole units; 5 bytes become 8.
std::vector<uint8_t> padded(const std::vector<uint8_t>& opts) {
    std::vector<uint8_t> v = opts;
    while (v.size() % 4) v.push_back(0);
    return v;
}

}  // namespace

// The 12 bytes after the address stay zero.
std::array<uint8_t, 16> ipv4Addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }

std::array<uint8_t, 16> ipv6Addr(std::array<uint16_t, 8> groups) {
    std::array<uint8_t, 16> r{};
    for (int i = 0; i < 8; ++i) {
        r[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
        r[2 * i + 1] = static_cast<uint8_t>(groups[i]);
    }
    return r;
}

std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> sttpMessage(uint8_t responseCode, uint8_t commandCode, std::span<const uint8_t> payload) {
    std::vector<uint8_t> m(10 + payload.size());
    // The length counts what follows it: two code bytes, the 4-byte payload length and the
    // payload. A 3-byte payload gives 9, in a message of 13 bytes.
    put32(m, 0, static_cast<uint32_t>(6 + payload.size()));
    m[4] = responseCode;
    m[5] = commandCode;
    put32(m, 6, static_cast<uint32_t>(payload.size()));
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!payload.empty()) std::memcpy(m.data() + 10, payload.data(), payload.size());
    return m;
}

std::vector<uint8_t> buildFrame(const FrameSpec& s) {
    // Transport segment first: its checksum needs the pseudo header only.
    std::vector<uint8_t> seg;
    // The checksum uses this real protocol even when protocolOverride puts another number in the
    // IP header.
    const uint8_t proto = s.transport == Transport::TCP ? 6 : 17;
    if (s.transport == Transport::TCP) {
        const auto opts = padded(s.tcpOptions);
        const std::size_t hdr = 20 + opts.size();
        seg.assign(hdr + s.payload.size(), 0);
        put16(seg, 0, s.srcPort);
        put16(seg, 2, s.dstPort);
        put32(seg, 4, s.seq);
        put32(seg, 8, s.ack);
        // Five option bytes are padded to 8, so hdr is 28 and the field 7. An override changes
        // these four bits alone; the payload still starts at hdr.
        const uint8_t doff = s.dataOffsetOverride ? *s.dataOffsetOverride : static_cast<uint8_t>(hdr / 4);
        seg[12] = static_cast<uint8_t>((doff << 4) | ((s.flags & tcpNS) ? 1 : 0));
        seg[13] = static_cast<uint8_t>(s.flags & 0xFF);
        put16(seg, 14, s.window);
        std::copy(opts.begin(), opts.end(), seg.begin() + 20);
        std::copy(s.payload.begin(), s.payload.end(), seg.begin() + static_cast<long>(hdr));
    } else {
        seg.assign(8 + s.payload.size(), 0);
        put16(seg, 0, s.srcPort);
        put16(seg, 2, s.dstPort);
        put16(seg, 4, static_cast<uint16_t>(seg.size()));
        std::copy(s.payload.begin(), s.payload.end(), seg.begin() + 8);
    }

    const std::size_t alen = s.ipv6 ? 16 : 4;
    uint32_t pseudo = sumWords(s.srcIP.data(), alen);
    pseudo = sumWords(s.dstIP.data(), alen, pseudo);
    pseudo += proto;
    // The length is added as two 16-bit halves, so a segment over 65535 bytes still contributes
    // its full size.
    pseudo += static_cast<uint32_t>(seg.size() & 0xFFFF) + static_cast<uint32_t>(seg.size() >> 16);
    const uint16_t csum = fold(sumWords(seg.data(), seg.size(), pseudo));
    // The field was zero while the sum was taken, as the checksum requires. It lies at offset 16
    // in TCP and 6 in UDP.
    put16(seg, s.transport == Transport::TCP ? 16 : 6, csum);

    std::vector<uint8_t> ip;
    if (!s.ipv6) {
        const auto opts = padded(s.ipOptions);
        const std::size_t hdr = 20 + opts.size();
        ip.assign(hdr, 0);
        const uint8_t ihl = s.ihlOverride ? *s.ihlOverride : static_cast<uint8_t>(hdr / 4);
        ip[0] = static_cast<uint8_t>(0x40 | (ihl & 0x0F));
        put16(ip, 2, s.totalLengthOverride ? *s.totalLengthOverride : static_cast<uint16_t>(hdr + seg.size()));
        put16(ip, 4, s.ipID);
        put16(ip, 6, static_cast<uint16_t>((s.moreFragments ? 0x2000 : 0) | (s.fragOffset & 0x1FFF)));
        ip[8] = s.ttl;
        ip[9] = s.protocolOverride ? *s.protocolOverride : proto;
        std::copy(s.srcIP.begin(), s.srcIP.begin() + 4, ip.begin() + 12);
        std::copy(s.dstIP.begin(), s.dstIP.begin() + 4, ip.begin() + 16);
        std::copy(opts.begin(), opts.end(), ip.begin() + 20);
        // Comes last, since it covers the fields above, overrides included. It sums the bytes
        // really laid out, whatever the IHL field claims.
        put16(ip, 10, fold(sumWords(ip.data(), hdr)));
    } else {
        const std::size_t ext = 8 * s.ipv6Extensions.size();
        ip.assign(40 + ext, 0);
        ip[0] = 0x60;
        put16(ip, 4, s.totalLengthOverride ? *s.totalLengthOverride : static_cast<uint16_t>(ext + seg.size()));
        const uint8_t transport = s.protocolOverride ? *s.protocolOverride : proto;
        // Each header names the one after it: with extensions {0, 43} over TCP, byte 6 is 0, byte
        // 40 is 43 and byte 48 is 6.
        ip[6] = s.ipv6Extensions.empty() ? transport : s.ipv6Extensions.front();
        ip[7] = s.ttl;
        std::copy(s.srcIP.begin(), s.srcIP.end(), ip.begin() + 8);
        std::copy(s.dstIP.begin(), s.dstIP.end(), ip.begin() + 24);
        for (std::size_t i = 0; i < s.ipv6Extensions.size(); ++i)
            ip[40 + 8 * i] = i + 1 < s.ipv6Extensions.size() ? s.ipv6Extensions[i + 1] : transport;  // length 0: 8 bytes
    }

    std::vector<uint8_t> f;
    f.reserve(18 + ip.size() + seg.size() + 60);
    f.insert(f.end(), s.dstMac.begin(), s.dstMac.end());
    f.insert(f.end(), s.srcMac.begin(), s.srcMac.end());
    for (const auto& [tpid, tci] : s.tags) {
        f.push_back(static_cast<uint8_t>(tpid >> 8));
        f.push_back(static_cast<uint8_t>(tpid));
        f.push_back(static_cast<uint8_t>(tci >> 8));
        f.push_back(static_cast<uint8_t>(tci));
    }
    // Written after the other tags, so it is the innermost: tags {{0x88A8, 10}} with vlanID 100
    // make a double-tagged frame. Only 12 bits of the id are kept, and the priority bits are zero.
    if (s.vlanID) {
        f.push_back(0x81);
        f.push_back(0x00);
        f.push_back(static_cast<uint8_t>((*s.vlanID >> 8) & 0x0F));
        f.push_back(static_cast<uint8_t>(*s.vlanID));
    }
    const uint16_t etherType = s.ipv6 ? 0x86DD : 0x0800;
    f.push_back(static_cast<uint8_t>(etherType >> 8));
    f.push_back(static_cast<uint8_t>(etherType));
    f.insert(f.end(), ip.begin(), ip.end());
    f.insert(f.end(), seg.begin(), seg.end());
    // The zeros lie beyond the IP packet, and its length fields do not count them. A plain 54-byte
    // TCP frame gains six.
    if (s.padTo60 && f.size() < 60) f.resize(60, 0);
    return f;
}


}  // namespace kestrova::test
