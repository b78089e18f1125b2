#include "net/packet.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "support/capture_frames.hpp"
#include "support/frames.hpp"

namespace kestrova::net {
namespace {

using namespace kestrova::test;

// Byte i is i * 7 + 1 modulo 256: 1, 8, 15, and 4 for byte 37 (260 - 256). As 7 is odd, no value
// repeats within 256 bytes, so a payload that is shifted by a few bytes does not compare equal.
std::vector<uint8_t> payloadOf(std::size_t n) {
    std::vector<uint8_t> p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 7 + 1);
    return p;
}

TEST(PacketDecode, ReadsEveryTCPHeaderFieldAsAViewIntoTheFrame) {
    // The values differ from field to field and are not the same when their bytes are swapped, so
    // a mixed-up offset or byte order shows. The port 51234 and the sequence number also have
    // their top bit set, which a signed read would turn negative.
    FrameSpec s;
    s.srcIP = ipv4Addr(192, 168, 1, 20);
    s.dstIP = ipv4Addr(10, 1, 2, 3);
    s.srcPort = 51234;
    s.dstPort = 7165;
    s.seq = 0xDEADBEEF;
    s.ack = 0x01020304;
    s.window = 4321;
    s.flags = tcpPSH | tcpACK;
    s.payload = payloadOf(100);
    // Kept in a variable because p.tcp.Payload points into it until the end of the test.
    const auto f = buildFrame(s);

    Packet p;
    ASSERT_TRUE(decodePacket(f, p));
    EXPECT_EQ(p.net.kind, NetKind::IPv4);
    EXPECT_EQ(p.net.srcText(), "192.168.1.20");
    EXPECT_EQ(p.net.dstText(), "10.1.2.3");
    // The same storage also holds 16-byte IPv6 addresses, so the view must be cut to the 4 bytes
    // in use.
    EXPECT_EQ(p.net.srcAddr().size(), 4u);
    EXPECT_EQ(p.tcp.SrcPort, 51234);
    EXPECT_EQ(p.tcp.DstPort, 7165);
    EXPECT_EQ(p.tcp.Seq, 0xDEADBEEFu);
    EXPECT_EQ(p.tcp.Ack, 0x01020304u);
    EXPECT_EQ(p.tcp.Window, 4321);
    // Counted in 32-bit words: 5 * 4 = 20 bytes, a header without options.
    EXPECT_EQ(p.tcp.DataOffset, 5);
    EXPECT_TRUE(p.tcp.PSH && p.tcp.ACK);
    EXPECT_FALSE(p.tcp.SYN || p.tcp.FIN || p.tcp.RST);
    ASSERT_EQ(p.tcp.Payload.size(), 100u);
    // The payload starts at byte 54, after 14 bytes of Ethernet, 20 of IPv4 and 20 of TCP.
    // Comparing pointers is what proves it is a view; equal contents would not.
    EXPECT_EQ(p.tcp.Payload.data(), f.data() + 14 + 20 + 20);  // no copy
    EXPECT_EQ(std::vector<uint8_t>(p.tcp.Payload.begin(), p.tcp.Payload.end()), s.payload);
}

TEST(PacketDecode, EachFlagBitMapsToItsField) {
    struct Case {
        // Wider than a byte because NS is the ninth flag and lies outside the byte that holds the
        // other eight.
        uint16_t bit;
        std::function<bool(const TCPLayer&)> get;
    };
    const std::vector<Case> cases = {
        {tcpFIN, [](const TCPLayer& t) { return t.FIN; }}, {tcpSYN, [](const TCPLayer& t) { return t.SYN; }},
        {tcpRST, [](const TCPLayer& t) { return t.RST; }}, {tcpPSH, [](const TCPLayer& t) { return t.PSH; }},
        {tcpACK, [](const TCPLayer& t) { return t.ACK; }}, {tcpURG, [](const TCPLayer& t) { return t.URG; }},
        {tcpECE, [](const TCPLayer& t) { return t.ECE; }}, {tcpCWR, [](const TCPLayer& t) { return t.CWR; }},
        {tcpNS, [](const TCPLayer& t) { return t.NS; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bit);
        FrameSpec s;
        s.flags = c.bit;
        Packet p;
        ASSERT_TRUE(decodePacket(buildFrame(s), p));
        EXPECT_TRUE(c.get(p.tcp));
        // Adds the flags up as 0 or 1. The check above would still pass if one bit also set a
        // second field; a sum of 1 rules that out.
        int set = p.tcp.FIN + p.tcp.SYN + p.tcp.RST + p.tcp.PSH + p.tcp.ACK + p.tcp.URG + p.tcp.ECE + p.tcp.CWR +
                  p.tcp.NS;
        EXPECT_EQ(set, 1);
    }
}

// One crafted frame and how far decoding gets with it. tweak changes the spec before the frame is
// built, and mangle alters the finished bytes for damage the spec cannot express; either may be
// null.
struct LayerCase {
    const char* name;
    std::function<void(FrameSpec&)> tweak;
    std::function<void(std::vector<uint8_t>&)> mangle;  // applied to the built frame
    // The three outcomes nest: a transport needs a network layer, and TCP needs a transport. A
    // fragment or ICMP stops at hasNet, UDP at hasTransport. payloadLen is for TCP alone, so the
    // UDP case with 12 bytes of data expects 0.
    bool hasNet;
    bool hasTransport;
    bool isTCP;
    std::size_t payloadLen;
};

TEST(PacketDecode, LayerOutcomesForCraftedHeaders) {
    // The IPv4 total length counts from the start of the IP header. With 60, 60 - 20 - 20 leaves
    // 20 of the 50 payload bytes; with 30, only 10 bytes remain for a 20-byte TCP header, so there
    // is no transport. The end of the data is the smaller of this length and the bytes present,
    // which is also why Ethernet padding is never payload.
    const std::vector<LayerCase> cases = {
        {"pure ACK padded to 60 bytes: padding is not payload", [](FrameSpec&) {}, nullptr, true, true, true, 0},
        {"short payload inside padding", [](FrameSpec& s) { s.payload = payloadOf(5); }, nullptr, true, true, true, 5},
        {"unpadded pure ACK", [](FrameSpec& s) { s.padTo60 = false; }, nullptr, true, true, true, 0},
        {"IPv4 options (IHL 6)", [](FrameSpec& s) { s.ipOptions = {1, 1, 1, 0}; s.payload = payloadOf(30); },
         nullptr, true, true, true, 30},
        {"IPv4 options (IHL 15)", [](FrameSpec& s) { s.ipOptions.assign(40, 1); s.payload = payloadOf(9); },
         nullptr, true, true, true, 9},
        {"TCP options (data offset 8)", [](FrameSpec& s) { s.tcpOptions.assign(12, 1); s.payload = payloadOf(17); },
         nullptr, true, true, true, 17},
        {"IHL 4 is rejected", [](FrameSpec& s) { s.ihlOverride = 4; }, nullptr, false, false, false, 0},
        {"IHL 0 is rejected", [](FrameSpec& s) { s.ihlOverride = 0; }, nullptr, false, false, false, 0},
        {"IHL beyond the frame is rejected",
         [](FrameSpec& s) { s.ihlOverride = 15; s.padTo60 = false; }, nullptr, false, false, false, 0},
        {"total length below the header is rejected", [](FrameSpec& s) { s.totalLengthOverride = 19; },
         nullptr, false, false, false, 0},
        {"total length zero is rejected", [](FrameSpec& s) { s.totalLengthOverride = 0; }, nullptr, false, false,
         false, 0},
        {"total length cuts the payload", [](FrameSpec& s) { s.payload = payloadOf(50); s.totalLengthOverride = 60; },
         nullptr, true, true, true, 20},
        {"total length beyond the bytes present: cut at the bytes",
         [](FrameSpec& s) { s.payload = payloadOf(50); s.totalLengthOverride = 1500; }, nullptr, true, true, true, 50},
        {"total length ends inside the TCP header", [](FrameSpec& s) { s.payload = payloadOf(50); s.totalLengthOverride = 30; },
         nullptr, true, false, false, 0},
        {"more-fragments flag", [](FrameSpec& s) { s.moreFragments = true; s.payload = payloadOf(10); }, nullptr, true,
         false, false, 0},
        {"fragment offset", [](FrameSpec& s) { s.fragOffset = 185; s.payload = payloadOf(10); }, nullptr, true, false,
         false, 0},
        {"don't-fragment flag alone is fine", [](FrameSpec& s) { s.payload = payloadOf(3); },
         [](std::vector<uint8_t>& f) { f[14 + 6] |= 0x40; }, true, true, true, 3},
        {"TCP data offset 4 is rejected", [](FrameSpec& s) { s.dataOffsetOverride = 4; }, nullptr, true, false, false,
         0},
        {"TCP data offset beyond the bytes is rejected",
         [](FrameSpec& s) { s.dataOffsetOverride = 15; s.payload = payloadOf(8); }, nullptr, true, false, false, 0},
        {"IP version 6 inside an IPv4 ethertype", nullptr, [](std::vector<uint8_t>& f) { f[14] = 0x65; }, false,
         false, false, 0},
        {"ARP ethertype", nullptr, [](std::vector<uint8_t>& f) { f[12] = 0x08; f[13] = 0x06; }, false, false, false,
         0},
        {"UDP", [](FrameSpec& s) { s.transport = Transport::UDP; s.payload = payloadOf(12); }, nullptr, true, true,
         false, 0},
        {"ICMP protocol", [](FrameSpec& s) { s.protocolOverride = 1; }, nullptr, true, false, false, 0},
        {"IPv6 TCP", [](FrameSpec& s) {
             s.ipv6 = true;
             s.srcIP = ipv6Addr({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});
             s.dstIP = ipv6Addr({0x2001, 0xdb8, 0, 0, 0, 0, 0, 2});
             s.payload = payloadOf(33);
         },
         nullptr, true, true, true, 33},
        {"IPv6 payload length cuts the payload", [](FrameSpec& s) {
             // The IPv6 length field leaves out the fixed 40-byte header, unlike the IPv4 one. So
             // 20 + 10 is the TCP header and 10 bytes of payload.
             s.ipv6 = true;
             s.payload = payloadOf(33);
             s.totalLengthOverride = 20 + 10;
         },
         nullptr, true, true, true, 10},
        {"IPv6 payload length beyond the bytes: cut at the bytes", [](FrameSpec& s) {
             s.ipv6 = true;
             s.payload = payloadOf(33);
             s.totalLengthOverride = 9000;
         },
         nullptr, true, true, true, 33},
        {"IPv6 hop-by-hop, routing, destination options are passed over", [](FrameSpec& s) {
             s.ipv6 = true;
             s.ipv6Extensions = {0, 43, 60};
             s.payload = payloadOf(12);
         },
         nullptr, true, true, true, 12},
        {"IPv6 four extension headers", [](FrameSpec& s) {
             // Four is the longest chain that is followed. The next case has one header more and
             // loses the transport, though the network layer still counts.
             s.ipv6 = true;
             s.ipv6Extensions = {0, 60, 43, 60};
             s.payload = payloadOf(12);
         },
         nullptr, true, true, true, 12},
        {"IPv6 five extension headers: beyond the walk", [](FrameSpec& s) {
             s.ipv6 = true;
             s.ipv6Extensions = {0, 60, 43, 60, 60};
         },
         nullptr, true, false, false, 0},
        {"IPv6 fragment header: no transport", [](FrameSpec& s) {
             // 44 is the fragment header. A fragment need not begin with a TCP header, so nothing
             // after it is decoded, just as with the IPv4 fragments above.
             s.ipv6 = true;
             s.ipv6Extensions = {44};
             s.payload = payloadOf(12);
         },
         nullptr, true, false, false, 0},
        {"IPv6 extension header longer than the payload", [](FrameSpec& s) {
             // The altered byte, at 14 + 40 + 1, is the length of the first extension header. It
             // counts units of 8 bytes beyond the first 8, so 200 claims (200 + 1) * 8 = 1608
             // bytes, far past the end of the frame.
             s.ipv6 = true;
             s.ipv6Extensions = {60};
         },
         [](std::vector<uint8_t>& f) { f[14 + 40 + 1] = 200; }, true, false, false, 0},
        {"IPv6 payload length ends inside an extension header", [](FrameSpec& s) {
             // A length of 1 leaves one byte for a header of at least 8. The rest of the header is
             // in the frame, but the stated length is what limits the walk.
             s.ipv6 = true;
             s.ipv6Extensions = {0};
             s.totalLengthOverride = 1;
         },
         nullptr, true, false, false, 0},
        {"IPv6 UDP", [](FrameSpec& s) { s.ipv6 = true; s.transport = Transport::UDP; }, nullptr, true, true, false, 0},
        {"IPv6 version field wrong", [](FrameSpec& s) { s.ipv6 = true; },
         [](std::vector<uint8_t>& f) { f[14] = 0x40; }, false, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameSpec s;
        // Calling an empty std::function throws, so the cases with a null tweak or mangle are
        // passed over here and below.
        if (c.tweak) c.tweak(s);
        auto f = buildFrame(s);
        if (c.mangle) c.mangle(f);
        Packet p;
        const bool ok = decodePacket(f, p);
        // The return value is true for TCP only. For UDP it is false although both layers were
        // found, so a caller that wants those must look at the flags.
        EXPECT_EQ(ok, c.hasNet && c.isTCP);
        EXPECT_EQ(p.hasNet, c.hasNet);
        EXPECT_EQ(p.hasTransport, c.hasTransport);
        EXPECT_EQ(p.isTCP, c.isTCP);
        EXPECT_EQ(p.tcp.Payload.size(), c.payloadLen);
        // Contents are compared only when the whole payload is expected. Where a length field cuts
        // it, just the size is checked.
        if (c.isTCP && c.payloadLen == s.payload.size()) {
            EXPECT_EQ(std::vector<uint8_t>(p.tcp.Payload.begin(), p.tcp.Payload.end()), s.payload);
        }
    }
}

// The frames that decide what the capture takes, from the table every reader of
// frames shares (the kernel program and the replay tool's rule run it too): which of
// them are TCP segments, and the tag stacks with the ids they carry.
TEST(PacketDecode, CaptureTableFrames) {
    for (const auto& c : kestrova::test::captureFrameCases()) {
        SCOPED_TRACE(c.name);
        Packet p;
        EXPECT_EQ(decodePacket(c.frame, p), c.decoded);
        // For a rejected frame only the return value is compared; the table's tag fields are not
        // looked at.
        if (!c.decoded) continue;
        EXPECT_EQ(p.net.vlanCount, c.vlanCount);
        if (c.vlanCount) EXPECT_EQ(p.net.vlanIds, c.vlanIds);
        // No tags give an empty text, one gives its id, and two are joined by a dot in stack
        // order, so ids 10 and 100 read "10.100".
        EXPECT_EQ(p.net.vlanText(), c.vlanCount == 0   ? std::string()
                                    : c.vlanCount == 1 ? std::to_string(c.vlanIds[0])
                                                       : std::to_string(c.vlanIds[0]) + "." + std::to_string(c.vlanIds[1]));
    }
}

// The window scale shift is read from a SYN's options only; a malformed list or
// an option that runs past the header stops the search rather than guessing.
TEST(PacketDecode, WindowScaleComesFromASynsOptions) {
    struct Case {
        const char* name;
        uint16_t flags;
        std::vector<uint8_t> options;
        int want;
    };
    // An option is a kind, a length that counts the kind and length bytes too, and a value: {3, 3,
    // 7} is window scale with a shift of 7. Kinds 0 and 1 are single bytes. -1 means no scale was
    // found, which differs from a scale of 0 that was sent. A length of 0 has to end the search,
    // as it would never move forward.
    const Case cases[] = {
        {"SYN with MSS, SACK, timestamps, NOP, wscale 7",
         tcpSYN,
         {2, 4, 5, 0xb4, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7},
         7},
        {"SYN-ACK with wscale 0", tcpSYN | tcpACK, {1, 1, 1, 3, 3, 0}, 0},
        {"a shift above 14 reads as 14", tcpSYN, {3, 3, 20}, 14},
        {"SYN without the option", tcpSYN, {2, 4, 5, 0xb4}, -1},
        {"the option after an end of list is not read", tcpSYN, {0, 3, 3, 7}, -1},
        {"an option of length 0 ends the search", tcpSYN, {8, 0, 3, 3, 7}, -1},
        {"an option running past the header ends the search", tcpSYN, {2, 40, 3, 3, 7}, -1},
        {"wscale of the wrong length is not taken", tcpSYN, {3, 4, 7, 0}, -1},
        {"not a SYN: never read", tcpACK, {3, 3, 7}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameSpec s;
        s.flags = c.flags;
        s.tcpOptions = c.options;
        Packet p;
        ASSERT_TRUE(decodePacket(buildFrame(s), p));
        EXPECT_EQ(p.tcp.WindowScale, c.want);
    }
}

TEST(PacketDecode, ResetsThePacketBetweenCalls) {
    FrameSpec s;
    s.payload = payloadOf(20);
    Packet p;
    ASSERT_TRUE(decodePacket(buildFrame(s), p));
    // Ten bytes are fewer than the 14 of an Ethernet header, so decoding fails before any layer is
    // reached. Whatever the first frame left in p must be gone even on that early way out.
    const std::vector<uint8_t> junk(10, 0xFF);
    EXPECT_FALSE(decodePacket(junk, p));
    EXPECT_FALSE(p.hasNet);
    EXPECT_FALSE(p.isTCP);
    // The first frame was a temporary and no longer exists, so a view left over from it would
    // point at freed memory.
    EXPECT_TRUE(p.tcp.Payload.empty());
    EXPECT_EQ(p.tcp.SrcPort, 0);
}

// Every prefix of every frame must decode without reading outside the prefix (ASan
// checks the reads; we check the payload view stays inside).
TEST(PacketDecode, EveryTruncationIsSafe) {
    std::vector<std::vector<uint8_t>> frames;
    {
        // One spec is changed step by step, and each frame keeps what was set before it. The
        // second is IPv6 with the same TCP options, the third adds extension headers and two VLAN
        // tags, and the fourth drops these and returns to IPv4, now with UDP.
        FrameSpec s;
        s.payload = payloadOf(64);
        s.ipOptions = {1, 1, 1, 1, 1, 1, 1, 0};
        s.tcpOptions = {2, 4, 5, 0xb4, 1, 1, 4, 2};
        frames.push_back(buildFrame(s));
        s.ipv6 = true;
        frames.push_back(buildFrame(s));
        s.ipv6Extensions = {0, 60};
        s.tags = {{0x88A8, 10}, {0x8100, 100}};
        frames.push_back(buildFrame(s));
        s.ipv6Extensions.clear();
        s.tags.clear();
        s.ipv6 = false;
        s.transport = Transport::UDP;
        frames.push_back(buildFrame(s));
    }
    {
        // Here the length fields claim too much. The data offset of 15 asks for a 60-byte TCP
        // header, which reaches 40 bytes into the payload, so the full frame still decodes with 60
        // bytes left over and shorter prefixes run out inside the header.
        FrameSpec s;
        s.totalLengthOverride = 65535;
        s.dataOffsetOverride = 15;
        s.payload = payloadOf(100);
        frames.push_back(buildFrame(s));
    }
    for (std::size_t fi = 0; fi < frames.size(); ++fi) {
        const auto& full = frames[fi];
        // Starts at 0 and includes the full size, so both the empty frame and the uncut one are
        // tried.
        for (std::size_t n = 0; n <= full.size(); ++n) {
            SCOPED_TRACE("frame " + std::to_string(fi) + " length " + std::to_string(n));
            // A heap copy of exactly n bytes, so ASan catches a read one past the end.
            std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<long>(n));
            Packet p;
            // The result is ignored, since many prefixes are rightly refused; what matters is
            // where the reads and the view end.
            decodePacket(cut, p);
            if (p.isTCP && !p.tcp.Payload.empty()) {
                EXPECT_GE(p.tcp.Payload.data(), cut.data());
                // The end of the view is one past its last byte, so it may equal the end of the
                // buffer.
                EXPECT_LE(p.tcp.Payload.data() + p.tcp.Payload.size(), cut.data() + cut.size());
            }
        }
    }
}

TEST(PacketDecode, TruncatedFramesKeepTheirLeadingPayload) {
    FrameSpec s;
    s.payload = payloadOf(100);
    const auto full = buildFrame(s);
    struct Case {
        std::size_t len;
        bool isTCP;
        std::size_t payload;
    };
    // The first three lengths are each one byte short of completing the Ethernet, IPv4 and TCP
    // headers. At 54 the headers are whole and the payload is empty, which still counts as TCP.
    // After that each byte present is one byte of payload, although the IPv4 total length goes on
    // saying 140.
    const Case cases[] = {{13, false, 0}, {14 + 19, false, 0}, {14 + 20 + 19, false, 0}, {14 + 40, true, 0},
                          {14 + 40 + 1, true, 1}, {14 + 40 + 99, true, 99}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<long>(c.len));
        Packet p;
        EXPECT_EQ(decodePacket(cut, p), c.isTCP);
        EXPECT_EQ(p.tcp.Payload.size(), c.payload);
    }
}

TEST(AddressText, CanonicalForms) {
    struct Case {
        std::array<uint16_t, 8> groups;
        const char* text;
    };
    // Groups are written in lower case without leading zeros, and a run of two or more zero groups
    // may become "::". An address that starts with five zero groups and ffff ends in dotted IPv4
    // form: 0xc000 and 0x0201 are the bytes 192, 0, 2 and 1.
    const Case v6[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
        {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
        {{0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}, "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
        {{0x2001, 0, 0, 1, 0, 0, 0, 1}, "2001:0:0:1::1"},             // the longest run is compressed
        {{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:db8::1:0:0:1"},     // the first of equal runs
        {{0xfe80, 0, 0, 0, 0, 0, 0, 0}, "fe80::"},
        {{0xABCD, 0x0EF0, 0x00A0, 0x000B, 0xC, 0xD, 0xE, 0xF}, "abcd:ef0:a0:b:c:d:e:f"},
        {{0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}, "::ffff:192.0.2.1"},
        {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
    };
    for (const auto& c : v6) {
        SCOPED_TRACE(c.text);
        NetLayer n;
        // Filled in by hand, with no frame decoded: the text needs the kind, the address length
        // and the bytes.
        n.kind = NetKind::IPv6;
        n.addrLen = 16;
        n.src = ipv6Addr(c.groups);
        EXPECT_EQ(n.srcText(), c.text);
    }
    NetLayer n4;
    n4.kind = NetKind::IPv4;
    n4.addrLen = 4;
    n4.src = ipv4Addr(0, 0, 0, 0);
    n4.dst = ipv4Addr(255, 255, 255, 255);
    EXPECT_EQ(n4.srcText(), "0.0.0.0");
    EXPECT_EQ(n4.dstText(), "255.255.255.255");
    EXPECT_EQ(NetLayer{}.srcText(), "");
}

}  // namespace
}  // namespace kestrova::net

namespace {

using kestrova::net::decodePacket;
using kestrova::net::Packet;

// The UDP frames and fragments of the shared table: which are whole datagrams, which
// fragments, and none of them a TCP segment.
TEST(PacketDecode, UDPTableFrames) {
    for (const auto& c : kestrova::test::udpFrameCases()) {
        SCOPED_TRACE(c.name);
        Packet p;
        EXPECT_FALSE(decodePacket(c.frame, p));
        EXPECT_EQ(p.isUDP, c.udp);
        EXPECT_EQ(p.isFragment, c.fragment);
        EXPECT_FALSE(p.isUDP && p.isFragment);
    }
}

// What the decoder reads of a UDP header and of the fragments of a datagram.
TEST(PacketDecode, UDPAndFragmentFields) {
    using namespace kestrova::test;
    {
        FrameSpec s;
        s.transport = Transport::UDP;
        s.srcPort = 5001, s.dstPort = 7170;
        s.payload = bytesOf("abc");  // padded to 60: the padding is not payload
        Packet p;
        const auto frame = buildFrame(s);  // the layers are views into it
        decodePacket(frame, p);
        ASSERT_TRUE(p.isUDP);
        EXPECT_EQ(p.udp.SrcPort, 5001);
        EXPECT_EQ(p.udp.DstPort, 7170);
        EXPECT_EQ(p.udp.Length, 11);
        EXPECT_EQ(std::string(p.udp.Payload.begin(), p.udp.Payload.end()), "abc");
        // A UDP length shorter than the IP payload cuts the payload there.
        auto f = buildFrame(s);
        f[14 + 20 + 5] = 9;
        decodePacket(f, p);
        EXPECT_EQ(std::string(p.udp.Payload.begin(), p.udp.Payload.end()), "a");
    }
    struct Case {
        const char* name;
        bool ipv6;
        uint32_t offset;
        bool more;
    };
    const Case cases[] = {
        {"IPv4 first", false, 0, true},   {"IPv4 middle", false, 1480, true}, {"IPv4 last", false, 65528, false},
        {"IPv6 first", true, 0, true},    {"IPv6 middle", true, 1448, true},  {"IPv6 last", true, 65528, false},
        {"IPv6 atomic", true, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FragmentSpec s;
        s.ipv6 = c.ipv6;
        s.id = c.ipv6 ? 0xA1B2C3D4u : 0xBEEFu;
        s.tags = {{0x8100, 42}};
        const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8};  // padded: not part of the fragment
        Packet p;
        const auto frame = fragmentFrame(s, c.offset, c.more, bytes);
        decodePacket(frame, p);
        ASSERT_TRUE(p.isFragment);
        EXPECT_FALSE(p.hasTransport);
        EXPECT_EQ(p.frag.id, s.id);
        EXPECT_EQ(p.frag.offset, c.offset);
        EXPECT_EQ(p.frag.moreFragments, c.more);
        EXPECT_EQ(p.frag.protocol, 17);
        EXPECT_EQ(std::vector<uint8_t>(p.frag.Payload.begin(), p.frag.Payload.end()), bytes);
        EXPECT_EQ(p.net.vlanIds[0], 42);
    }
}

}  // namespace
