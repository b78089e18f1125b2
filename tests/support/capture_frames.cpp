#include "support/capture_frames.hpp"

#include <algorithm>
#include <utility>

#include "support/frames.hpp"

namespace kestrova::test {
namespace {

// The edit is a plain function pointer, so a lambda passed here cannot capture anything;
// captureTablePort is reachable because it is a namespace-scope constant. Fields the edit leaves
// alone keep the FrameSpec defaults, among them source port 40000 and padding to 60 bytes.
std::vector<uint8_t> build(void (*edit)(FrameSpec&)) {
    FrameSpec s;
    edit(s);
    return buildFrame(s);
}

// resize would also lengthen a frame with zeros, so n has to stay below the frame's size for a
// real cut. A bare IPv4/TCP frame is 14 + 20 + 20 = 54 bytes; cutting it at 14 + 20 + 19 = 53
// drops just the last byte of the TCP header.
std::vector<uint8_t> cut(std::vector<uint8_t> f, std::size_t n) {
    f.resize(n);
    return f;
}

// An unpadded frame, so that cutting it leaves a header short.
std::vector<uint8_t> bare(void (*edit)(FrameSpec&)) {
    FrameSpec s;
    // Set before the edit runs, so an edit still has the last word on it.
    s.padTo60 = false;
    edit(s);
    return buildFrame(s);
}

// The default destination port, 7165, equals captureTablePort, so an unedited frame is one the
// capture takes.
void none(FrameSpec&) {}

}  // namespace

const std::vector<CaptureFrameCase>& captureFrameCases() {
    // Built once, on the first call, and kept until the process ends, so the returned reference
    // stays valid. The two flags are captured, then decoded; they differ where only one reader
    // cares, as with "neither port" (false, true). Entries without tag values keep vlanCount 0 and
    // ids {0, 0}. For a tag of 0xF000 | 4094 the expected id is the low 12 bits, 4094.
    static const std::vector<CaptureFrameCase> cases = {
        {"destination port", build(none), true, true},
        {"source port only", build([](FrameSpec& s) { s.srcPort = captureTablePort, s.dstPort = 443; }), true, true},
        {"neither port", build([](FrameSpec& s) { s.srcPort = 7166, s.dstPort = 80; }), false, true},
        {"with payload", build([](FrameSpec& s) { s.payload.assign(1000, 0x5a); }), true, true},
        {"padded to 60", build(none), true, true},
        {"IPv4 options (IHL 15)", build([](FrameSpec& s) { s.ipOptions.assign(40, 1); }), true, true},
        // The kernel reads the ports where the IHL puts the TCP header and sets no lower
        // bound: with IHL 0 the destination port is the total length field. The decoder
        // refuses the header.
        {"IHL 0, the total length reads as the watched port",
         build([](FrameSpec& s) { s.ihlOverride = 0, s.totalLengthOverride = captureTablePort, s.dstPort = 80; }),
         true, false},
        // Options hold the watched port where an option-less header's ports would be.
        {"watched port only inside the IPv4 options",
         build([](FrameSpec& s) {
             // The real ports must both miss the watched one, or the frame would be taken for the
             // wrong reason.
             s.srcPort = 1, s.dstPort = 2;
             s.ipOptions.assign(40, 0);
             // Option bytes 2 and 3 sit at IPv4 header offsets 22 and 23, where the destination
             // port would be if the header were 20 bytes long. They become 0x1B and 0xFD, which
             // read as 7165, so a reader that ignores the IHL would capture this frame.
             s.ipOptions[2] = captureTablePort >> 8, s.ipOptions[3] = captureTablePort & 0xff;
         }),
         false, true},
        {"IPv4 fragment", build([](FrameSpec& s) { s.moreFragments = true; s.payload.assign(10, 1); }), true, false},
        {"UDP", build([](FrameSpec& s) { s.transport = Transport::UDP; }), false, false},
        {"ARP",
         [] {
             auto f = build(none);
             // Only the ethertype changes, to 0x0806. The rest is still an IPv4/TCP packet to the
             // watched port, so a reader that skips the ethertype check gives itself away. Offsets
             // 12 and 13 hold the ethertype because the frame has no tags.
             f[12] = 0x08, f[13] = 0x06;
             return f;
         }(),
         false, false},
        {"Ethernet only", cut(bare(none), 14), false, false},
        {"IPv4 header short", cut(bare(none), 14 + 19), false, false},
        {"TCP header one byte short", cut(bare(none), 14 + 20 + 19), false, false},
        {"IHL 15, TCP header short", cut(bare([](FrameSpec& s) { s.ipOptions.assign(40, 1); }), 14 + 60 + 19), false,
         false},

        {"IPv6", build([](FrameSpec& s) { s.ipv6 = true; }), true, true},
        {"IPv6 source port only", build([](FrameSpec& s) { s.ipv6 = true, s.srcPort = captureTablePort, s.dstPort = 443; }),
         true, true},
        {"IPv6 neither port", build([](FrameSpec& s) { s.ipv6 = true, s.dstPort = 80; }), false, true},
        {"IPv6 hop-by-hop, routing, destination options", build([](FrameSpec& s) {
             // The chain reads 0, 43, 60, then TCP. With three 8-byte headers the ports start at
             // 14 + 40 + 24 = 78.
             s.ipv6 = true, s.ipv6Extensions = {0, 43, 60};
         }),
         true, true},
        {"IPv6 four extension headers", build([](FrameSpec& s) { s.ipv6 = true, s.ipv6Extensions = {0, 60, 43, 60}; }),
         true, true},
        {"IPv6 five extension headers", build([](FrameSpec& s) {
             // One header more than the case above, which is still accepted: together they pin the
             // limit at four.
             s.ipv6 = true, s.ipv6Extensions = {0, 60, 43, 60, 60};
         }),
         false, false},
        {"IPv6 fragment header", build([](FrameSpec& s) { s.ipv6 = true, s.ipv6Extensions = {44}; }), false, false},
        {"IPv6 UDP", build([](FrameSpec& s) { s.ipv6 = true, s.transport = Transport::UDP; }), false, false},
        {"IPv6 header short", cut(bare([](FrameSpec& s) { s.ipv6 = true; }), 14 + 39), false, false},
        {"IPv6 TCP header short", cut(bare([](FrameSpec& s) { s.ipv6 = true; }), 14 + 40 + 19), false, false},
        {"IPv6 extension header cut", cut(bare([](FrameSpec& s) { s.ipv6 = true, s.ipv6Extensions = {60}; }), 14 + 40 + 1),
         false, false},

        {"802.1Q", build([](FrameSpec& s) { s.tags = {{0x8100, 100}}; }), true, true, 1, {100, 0}},
        {"802.1Q priority and DEI bits are not the id", build([](FrameSpec& s) { s.tags = {{0x8100, 0xF000 | 4094}}; }),
         true, true, 1, {4094, 0}},
        {"802.1Q over IPv6", build([](FrameSpec& s) { s.ipv6 = true, s.tags = {{0x8100, 7}}; }), true, true, 1, {7, 0}},
        {"802.1ad over 802.1Q", build([](FrameSpec& s) { s.tags = {{0x88A8, 10}, {0x8100, 100}}; }), true, true, 2,
         {10, 100}},
        {"0x9100 over 802.1Q, IPv6", build([](FrameSpec& s) { s.ipv6 = true, s.tags = {{0x9100, 20}, {0x8100, 200}}; }),
         true, true, 2, {20, 200}},
        {"802.1Q neither port", build([](FrameSpec& s) { s.tags = {{0x8100, 100}}, s.dstPort = 80; }), false, true, 1,
         {100, 0}},
        {"802.1ad alone", build([](FrameSpec& s) { s.tags = {{0x88A8, 10}}; }), false, false},
        {"802.1Q over 802.1Q", build([](FrameSpec& s) { s.tags = {{0x8100, 1}, {0x8100, 2}}; }), false, false},
        {"802.1ad over 802.1ad", build([](FrameSpec& s) { s.tags = {{0x88A8, 1}, {0x88A8, 2}}; }), false, false},
        {"three tags", build([](FrameSpec& s) { s.tags = {{0x88A8, 10}, {0x8100, 100}, {0x8100, 5}}; }), false, false},
        {"802.1Q cut inside the tag", cut(bare([](FrameSpec& s) { s.tags = {{0x8100, 100}}; }), 14 + 3), false, false},
        {"802.1Q cut after the tag", cut(bare([](FrameSpec& s) { s.tags = {{0x8100, 100}}; }), 18), false, false},
        {"QinQ cut inside the inner tag", cut(bare([](FrameSpec& s) { s.tags = {{0x88A8, 10}, {0x8100, 100}}; }), 14 + 4 + 2),
         false, false},
        {"802.1Q IPv4 header short", cut(bare([](FrameSpec& s) { s.tags = {{0x8100, 100}}; }), 18 + 19), false, false},
    };
    return cases;
}

std::vector<uint8_t> udpDatagram(uint16_t srcPort, uint16_t dstPort, std::span<const uint8_t> payload) {
    std::vector<uint8_t> d(8 + payload.size(), 0);
    const std::size_t len = d.size() <= 0xFFFF ? d.size() : 0;
    d[0] = static_cast<uint8_t>(srcPort >> 8), d[1] = static_cast<uint8_t>(srcPort);
    d[2] = static_cast<uint8_t>(dstPort >> 8), d[3] = static_cast<uint8_t>(dstPort);
    d[4] = static_cast<uint8_t>(len >> 8), d[5] = static_cast<uint8_t>(len);
    std::copy(payload.begin(), payload.end(), d.begin() + 8);
    return d;
}

std::vector<uint8_t> fragmentFrame(const FragmentSpec& s, uint32_t offset, bool more, std::span<const uint8_t> bytes) {
    std::vector<uint8_t> f = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01};
    auto put16 = [&f](uint16_t v) { f.push_back(static_cast<uint8_t>(v >> 8)), f.push_back(static_cast<uint8_t>(v)); };
    for (const auto& [tpid, tci] : s.tags) put16(tpid), put16(tci);
    put16(s.ipv6 ? 0x86DD : 0x0800);
    if (!s.ipv6) {
        put16(0x4500);
        put16(static_cast<uint16_t>(20 + bytes.size()));
        put16(static_cast<uint16_t>(s.id));
        put16(static_cast<uint16_t>((more ? 0x2000 : 0) | ((offset / 8) & 0x1FFF)));
        f.push_back(64), f.push_back(s.protocol);
        put16(0);  // header checksum: nothing here reads it
        f.insert(f.end(), s.srcIP.begin(), s.srcIP.begin() + 4);
        f.insert(f.end(), s.dstIP.begin(), s.dstIP.begin() + 4);
    } else {
        const std::size_t ext = 8 * s.ipv6Extensions.size() + 8;
        put16(0x6000), put16(0);
        put16(static_cast<uint16_t>(ext + bytes.size()));
        f.push_back(s.ipv6Extensions.empty() ? 44 : s.ipv6Extensions.front()), f.push_back(64);
        f.insert(f.end(), s.srcIP.begin(), s.srcIP.end());
        f.insert(f.end(), s.dstIP.begin(), s.dstIP.end());
        for (std::size_t i = 0; i < s.ipv6Extensions.size(); ++i) {
            f.push_back(i + 1 < s.ipv6Extensions.size() ? s.ipv6Extensions[i + 1] : 44);
            f.insert(f.end(), 7, 0);
        }
        f.push_back(s.protocol), f.push_back(0);
        put16(static_cast<uint16_t>((offset & 0xFFF8) | (more ? 1 : 0)));
        put16(static_cast<uint16_t>(s.id >> 16)), put16(static_cast<uint16_t>(s.id));
    }
    f.insert(f.end(), bytes.begin(), bytes.end());
    if (f.size() < 60) f.resize(60, 0);
    return f;
}

std::vector<std::vector<uint8_t>> fragmentFrames(const FragmentSpec& s, std::span<const uint8_t> datagram,
                                                 std::size_t chunk) {
    std::vector<std::vector<uint8_t>> out;
    for (std::size_t off = 0; off < datagram.size() || off == 0; off += chunk) {
        const std::size_t n = std::min(chunk, datagram.size() - off);
        out.push_back(fragmentFrame(s, static_cast<uint32_t>(off), off + n < datagram.size(), datagram.subspan(off, n)));
        if (datagram.empty()) break;
    }
    return out;
}

namespace {

std::vector<uint8_t> udpFrame(void (*edit)(FrameSpec&)) {
    FrameSpec s;
    s.transport = Transport::UDP;
    s.srcPort = 50000;
    s.dstPort = captureTablePort;
    s.payload.assign(30, 0x42);
    edit(s);
    return buildFrame(s);
}

std::vector<uint8_t> fragment(void (*edit)(FragmentSpec&), uint32_t offset, bool more, uint16_t dstPort = captureTablePort) {
    FragmentSpec s;
    edit(s);
    const std::vector<uint8_t> payload(64, 0x37);
    const auto datagram = udpDatagram(50000, dstPort, payload);
    const std::span<const uint8_t> d(datagram);
    return fragmentFrame(s, offset, more, offset == 0 ? d.first(40) : d.subspan(offset, 32));
}

void v4(FragmentSpec&) {}
void v6(FragmentSpec& s) {
    s.ipv6 = true;
    s.srcIP = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    s.dstIP = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
}

}  // namespace

const std::vector<UdpFrameCase>& udpFrameCases() {
    static const std::vector<UdpFrameCase> cases = {
        {"UDP to the watched port", udpFrame([](FrameSpec&) {}), true, true, false},
        {"UDP from the watched port", udpFrame([](FrameSpec& s) { s.srcPort = captureTablePort, s.dstPort = 9; }), true,
         true, false},
        {"UDP neither port", udpFrame([](FrameSpec& s) { s.dstPort = 7166; }), false, true, false},
        {"UDP with IPv4 options", udpFrame([](FrameSpec& s) { s.ipOptions.assign(40, 1); }), true, true, false},
        {"UDP over 802.1Q", udpFrame([](FrameSpec& s) { s.tags = {{0x8100, 100}}; }), true, true, false},
        {"UDP over 802.1ad and 802.1Q, IPv6",
         udpFrame([](FrameSpec& s) { s.ipv6 = true, s.tags = {{0x88A8, 10}, {0x8100, 100}}; }), true, true, false},
        {"UDP under three tags", udpFrame([](FrameSpec& s) { s.tags = {{0x88A8, 10}, {0x8100, 100}, {0x8100, 5}}; }),
         false, false, false},
        {"IPv6 UDP", udpFrame([](FrameSpec& s) { s.ipv6 = true; }), true, true, false},
        {"IPv6 UDP neither port", udpFrame([](FrameSpec& s) { s.ipv6 = true, s.dstPort = 80; }), false, true, false},
        {"IPv6 UDP behind hop-by-hop, routing, destination options",
         udpFrame([](FrameSpec& s) { s.ipv6 = true, s.ipv6Extensions = {0, 43, 60}; }), true, true, false},
        {"IPv6 UDP behind five extension headers",
         udpFrame([](FrameSpec& s) { s.ipv6 = true, s.ipv6Extensions = {0, 60, 43, 60, 60}; }), false, false, false},
        // The kernel looks at the ports only; the decoder refuses the length.
        {"UDP length below 8", [] {
             auto f = udpFrame([](FrameSpec&) {});
             f[14 + 20 + 4] = 0, f[14 + 20 + 5] = 7;
             return f;
         }(), true, false, false},
        {"UDP header cut short", cut(udpFrame([](FrameSpec& s) { s.payload.clear(), s.padTo60 = false; }), 14 + 20 + 7),
         false, false, false},

        {"IPv4 first fragment to the watched port", fragment(v4, 0, true), true, false, true},
        {"IPv4 first fragment, neither port", fragment(v4, 0, true, 7166), false, false, true},
        {"IPv4 later fragment, its first not seen", fragment(v4, 40, true), false, false, true},
        {"IPv4 last fragment, its first not seen", fragment(v4, 40, false), false, false, true},
        {"IPv4 first fragment over 802.1Q",
         fragment([](FragmentSpec& s) { s.tags = {{0x8100, 100}}; }, 0, true), true, false, true},
        {"IPv6 first fragment to the watched port", fragment(v6, 0, true), true, false, true},
        {"IPv6 first fragment, neither port", fragment(v6, 0, true, 7166), false, false, true},
        {"IPv6 later fragment, its first not seen", fragment(v6, 40, false), false, false, true},
        {"IPv6 atomic fragment", fragment(v6, 0, false), true, false, true},
        {"IPv6 first fragment behind hop-by-hop and destination options",
         fragment([](FragmentSpec& s) { v6(s), s.ipv6Extensions = {0, 60}; }, 0, true), true, false, true},
        {"IPv6 first fragment behind four extension headers",
         fragment([](FragmentSpec& s) { v6(s), s.ipv6Extensions = {0, 60, 43, 60}; }, 0, true), false, false, false},
        {"IPv6 first fragment of a TCP segment", fragment([](FragmentSpec& s) { v6(s), s.protocol = 6; }, 0, true),
         false, false, true},
        {"IPv6 fragment header cut short", [] {
             auto f = fragment(v6, 0, true);
             f.resize(14 + 40 + 7);
             return f;
         }(), false, false, false},
    };
    return cases;
}

}  // namespace kestrova::test
