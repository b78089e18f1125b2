/*
 * Builds a table of named Ethernet frames, each with the verdict expected from the capture rule
 * and from the decoder, and hands out one shared constant copy. Small helpers turn an edit of a
 * default FrameSpec into bytes: buildFrame lays the frame out, and a cut then shortens it where a
 * case needs a truncated header. The cases run from IPv4 through IPv6 to VLAN tags, and some sit
 * on either side of a limit, such as four against five extension headers.
 */
#include "support/capture_frames.hpp"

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

}  // namespace kestrova::test
