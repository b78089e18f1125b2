#include "net/ip_fragments.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "net/packet.hpp"
#include "support/capture_frames.hpp"
#include "support/frames.hpp"

namespace kestrova::net {
namespace {

using test::FragmentSpec;

constexpr int64_t ms = 1'000'000;

FragmentSpec hosts(bool ipv6, uint32_t id = 0x4242) {
    FragmentSpec s;
    s.ipv6 = ipv6;
    s.id = id;
    if (ipv6) {
        s.srcIP = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        s.dstIP = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    }
    return s;
}

std::vector<uint8_t> payloadOf(std::size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 13 + (i >> 8) + seed);
    return p;
}

// Feeds frames to a reassembler, each a millisecond after the one before, and keeps
// what comes out.
struct Feeder {
    IpFragmentReassembler r;
    int64_t now = 0;
    std::vector<UdpDatagram> out;
    std::vector<std::vector<uint8_t>> payloads;  // copies: a datagram's view lasts until the next call

    explicit Feeder(FragmentLimits l = {}) : r(l) {}

    bool feed(const std::vector<uint8_t>& frame) {
        Packet p;
        decodePacket(frame, p);
        now += ms;
        UdpDatagram d;
        if (!r.take(p, now, d)) return false;
        out.push_back(d);
        payloads.emplace_back(d.payload.begin(), d.payload.end());
        return true;
    }
};

// A 3000-byte UDP payload from 5000 to 7170 (3008 bytes of datagram with the header)
// as 1000-byte fragments: four of them, the last 8 bytes long.
std::vector<std::vector<uint8_t>> fourFragments(const FragmentSpec& s) {
    const auto d = test::udpDatagram(5000, 7170, payloadOf(3000));
    return test::fragmentFrames(s, d, 1000);
}

// Orders, repeats and overlaps of a datagram's fragments, each over IPv4 and IPv6.
// An extra fragment is written (offset, length, more, byte): its bytes are the
// datagram's own at that place unless `byte` is given.
TEST(IpFragments, OrdersDuplicatesAndOverlaps) {
    struct Extra {
        uint32_t offset;
        uint32_t length;
        bool more;
        int byte = -1;  // -1: the datagram's own bytes
    };
    struct Case {
        const char* name;
        std::vector<int> order;  // fragment indexes; -1 is `extra`
        Extra extra{};
        bool whole;
        uint64_t duplicates = 0;
        uint64_t inconsistent = 0;
    };
    const std::vector<Case> cases = {
        {"in order", {0, 1, 2, 3}, {}, true},
        {"reversed", {3, 2, 1, 0}, {}, true},
        {"first last", {1, 3, 2, 0}, {}, true},
        {"a middle one twice", {0, 1, 1, 2, 3}, {}, true, 1},
        {"the last one twice", {3, 0, 3, 1, 2}, {}, true, 1},
        {"the first one twice", {0, 0, 1, 2, 3}, {}, true, 1},
        {"one missing", {0, 1, 3}, {}, false},
        {"a fragment across two others", {0, 1, -1, 2, 3}, {496, 1000, true}, false, 0, 1},
        {"the same place, other bytes", {0, 1, -1, 2, 3}, {1000, 1000, true, 0xEE}, false, 0, 1},
        {"the same place, same bytes, shorter", {0, 1, -1, 2, 3}, {1000, 496, true}, false, 0, 1},
        {"a second last fragment ending elsewhere", {3, -1, 0, 1, 2}, {2000, 496, false}, false, 0, 1},
        {"the last one again, now claiming more to come", {3, -1, 0, 1, 2}, {3000, 8, true}, false, 0, 1},
        {"data past the end a last fragment set", {3, -1}, {3008, 8, true}, false, 0, 1},
        {"a last fragment before data already held", {2, -1}, {1000, 8, false}, false, 0, 1},
        {"beyond 64 KiB", {0, -1}, {65528, 16, false}, false, 0, 1},
        {"a fragment before the last not in 8-byte units", {0, -1}, {1000, 1001, true}, false, 0, 1},
        {"an empty fragment", {0, -1}, {1000, 0, true}, false, 0, 1},
    };
    for (bool ipv6 : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (ipv6 ? ", IPv6" : ", IPv4"));
            const FragmentSpec s = hosts(ipv6);
            const auto frags = fourFragments(s);
            const auto datagram = test::udpDatagram(5000, 7170, payloadOf(3000));
            std::vector<uint8_t> extraBytes;
            for (uint32_t i = 0; i < c.extra.length; ++i)
                extraBytes.push_back(c.extra.byte >= 0 ? static_cast<uint8_t>(c.extra.byte)
                                     : c.extra.offset + i < datagram.size() ? datagram[c.extra.offset + i]
                                                                            : uint8_t{0x99});
            const auto extra = test::fragmentFrame(s, c.extra.offset, c.extra.more, extraBytes);

            Feeder f;
            for (std::size_t i = 0; i < c.order.size(); ++i) {
                const bool got = f.feed(c.order[i] < 0 ? extra : frags[static_cast<std::size_t>(c.order[i])]);
                EXPECT_EQ(got, c.whole && i + 1 == c.order.size()) << "step " << i;
            }
            const auto& k = f.r.counters();
            EXPECT_EQ(k.duplicates, c.duplicates);
            EXPECT_EQ(k.inconsistent, c.inconsistent);
            EXPECT_EQ(k.reassembled, c.whole ? 1u : 0u);
            EXPECT_EQ(k.fragments, c.order.size());
            if (!c.whole) continue;
            ASSERT_EQ(f.out.size(), 1u);
            const UdpDatagram& d = f.out[0];
            EXPECT_EQ(f.payloads[0], payloadOf(3000));
            EXPECT_EQ(d.srcPort, 5000);
            EXPECT_EQ(d.dstPort, 7170);
            EXPECT_EQ(d.wireNs, f.now) << "the time of the last fragment";
            EXPECT_EQ(d.fragments, 4u);
            EXPECT_EQ(d.net.kind, ipv6 ? NetKind::IPv6 : NetKind::IPv4);
            EXPECT_EQ(d.net.src, s.srcIP);
            EXPECT_EQ(k.held, 0u);
            EXPECT_EQ(k.bytesHeld, 0u) << "nothing held once whole";
        }
    }
}

// A datagram as large as they come on a data channel, its fragments shuffled, with a
// second datagram's fragments between them: the same id from another host, and the
// same hosts and id on another VLAN, are other datagrams.
TEST(IpFragments, LargeShuffledDatagramsKeptApart) {
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        FragmentSpec a = hosts(ipv6, 7), b = a, c = a;
        b.srcIP[ipv6 ? 15 : 3] = 9;
        c.tags = {{0x8100, 5}};
        std::vector<std::vector<uint8_t>> all;
        std::vector<std::vector<uint8_t>> want;
        for (const FragmentSpec* s : {&a, &b, &c}) {
            const uint8_t seed = static_cast<uint8_t>(all.size());
            want.push_back(payloadOf(32768, seed));
            for (auto& fr : test::fragmentFrames(*s, test::udpDatagram(1, 2, want.back()), 1448)) all.push_back(fr);
        }
        std::mt19937 rng(3);
        std::shuffle(all.begin(), all.end(), rng);
        Feeder f;
        for (const auto& fr : all) f.feed(fr);
        ASSERT_EQ(f.out.size(), 3u);
        std::sort(f.payloads.begin(), f.payloads.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(f.payloads, want);
        EXPECT_EQ(f.r.counters().bytesHeld, 0u);
    }
}

// Whole datagrams pass straight through (a view into their frame); a fragment of a
// TCP segment and a UDP header that does not fit its reassembled datagram do not.
TEST(IpFragments, WholeDatagramsAndWhatIsNotUDP) {
    test::FrameSpec u;
    u.transport = test::Transport::UDP;
    u.srcPort = 1, u.dstPort = 7170;
    u.payload = payloadOf(100);
    Feeder f;
    ASSERT_TRUE(f.feed(test::buildFrame(u)));
    EXPECT_EQ(f.payloads[0], u.payload);
    EXPECT_EQ(f.out[0].fragments, 0u);
    EXPECT_FALSE(f.feed(test::buildFrame(test::FrameSpec{}))) << "TCP";

    FragmentSpec tcp = hosts(false);
    tcp.protocol = 6;
    EXPECT_FALSE(f.feed(test::fragmentFrame(tcp, 0, false, payloadOf(40))));
    EXPECT_EQ(f.r.counters().fragments, 0u) << "not a UDP fragment";

    // Reassembled, but the UDP length says more than came.
    auto d = test::udpDatagram(1, 2, payloadOf(100));
    d[4] = 0x01;  // 256+ bytes
    FragmentSpec s = hosts(false);
    EXPECT_FALSE(f.feed(test::fragmentFrame(s, 0, true, std::span(d).first(64))));
    EXPECT_FALSE(f.feed(test::fragmentFrame(s, 64, false, std::span(d).subspan(64))));
    EXPECT_EQ(f.r.counters().inconsistent, 1u);
    EXPECT_EQ(f.r.counters().datagrams, 1u);
    EXPECT_EQ(f.r.counters().held, 0u);
}

// A datagram not whole 30 s after its first fragment came is given up, whether
// another fragment or expire() finds it; the fragments after that start anew.
TEST(IpFragments, TimeOut) {
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        const auto frags = fourFragments(hosts(ipv6));
        IpFragmentReassembler r;
        UdpDatagram d;
        Packet p;
        auto take = [&](int i, int64_t t) {
            decodePacket(frags[static_cast<std::size_t>(i)], p);
            return r.take(p, t, d);
        };
        EXPECT_FALSE(take(0, 0));
        EXPECT_FALSE(take(1, 29'000 * ms));
        EXPECT_FALSE(take(2, 30'000 * ms)) << "30 s exactly: still held";
        EXPECT_EQ(r.counters().incomplete, 0u);
        EXPECT_FALSE(take(3, 30'001 * ms)) << "past the timeout: the three held are dropped, the last held alone";
        EXPECT_EQ(r.counters().incomplete, 1u);
        EXPECT_EQ(r.counters().held, 1u);
        r.expire(60'002 * ms);
        EXPECT_EQ(r.counters().incomplete, 2u);
        EXPECT_EQ(r.counters().held, 0u);
        EXPECT_EQ(r.counters().bytesHeld, 0u);
    }
}

// A flood of first fragments that never complete stays within the cap: the oldest
// are pushed out (counted as incomplete), and a datagram that completes quickly
// among them still comes out whole.
TEST(IpFragments, FirstFragmentFloodStaysUnderTheCap) {
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        FragmentLimits l;
        l.memoryCap = 64 * 1024;
        Feeder f(l);
        const auto first = test::udpDatagram(1, 2, payloadOf(1440));
        std::size_t maxHeld = 0;
        for (uint32_t id = 0; id < 2000; ++id) {
            f.feed(test::fragmentFrame(hosts(ipv6, id), 0, true, first));
            maxHeld = std::max(maxHeld, f.r.counters().bytesHeld);
            ASSERT_LE(f.r.counters().bytesHeld, l.memoryCap) << "after id " << id;
            if (id % 500 == 250) {
                for (const auto& fr : fourFragments(hosts(ipv6, 100000 + id))) f.feed(fr);
                EXPECT_EQ(f.out.size(), id / 500 + 1) << "a datagram among the flood";
            }
        }
        const auto& k = f.r.counters();
        EXPECT_GT(maxHeld, l.memoryCap / 2) << "the cap is used, not a tiny part of it";
        EXPECT_EQ(k.incomplete + k.held, 2000u) << "every flood datagram is held or counted";
        EXPECT_GT(k.incomplete, 1900u);
    }
    // A fragment at the far end of a datagram is charged for the room it needs.
    FragmentLimits l;
    l.memoryCap = 100 * 1024;
    Feeder f(l);
    for (uint32_t id = 0; id < 10; ++id) f.feed(test::fragmentFrame(hosts(false, id), 65000, false, payloadOf(8)));
    EXPECT_LE(f.r.counters().bytesHeld, l.memoryCap);
    EXPECT_EQ(f.r.counters().held, 1u) << "one 64 KiB datagram fits the cap, two do not";
    // A cap below one datagram's bookkeeping holds nothing and hands out nothing.
    FragmentLimits tiny;
    tiny.memoryCap = 16;
    Feeder g(tiny);
    for (const auto& fr : fourFragments(hosts(false))) EXPECT_FALSE(g.feed(fr));
    EXPECT_EQ(g.r.counters().bytesHeld, 0u);
    EXPECT_EQ(g.r.counters().incomplete, 4u);
}

// Fragments of random places, sizes and datagrams under a small cap: whatever they
// make the reassembler do, the bytes held never exceed it, and they are all given
// back once nothing is held.
TEST(IpFragments, RandomFragmentsNeverExceedTheCap) {
    FragmentLimits l;
    l.memoryCap = 8 * 1024;
    Feeder f(l);
    std::mt19937 rng(11);
    for (int i = 0; i < 20000; ++i) {
        FragmentSpec s = hosts(rng() % 2 != 0, rng() % 8);
        const uint32_t offset = (rng() % 600) * 8;
        const std::size_t len = rng() % 4 == 0 ? rng() % 60 : (rng() % 8) * 8;
        f.feed(test::fragmentFrame(s, offset, rng() % 3 != 0, payloadOf(len)));
        ASSERT_LE(f.r.counters().bytesHeld, l.memoryCap) << "fragment " << i;
        if (f.r.counters().held == 0) ASSERT_EQ(f.r.counters().bytesHeld, 0u);
    }
}

// More fragments than a datagram needs drop it: each fragment is checked against
// those held, so the count is what bounds the work.
TEST(IpFragments, TooManyFragments) {
    FragmentLimits l;
    l.maxFragments = 16;
    Feeder f(l);
    const auto d = test::udpDatagram(1, 2, payloadOf(200));
    for (const auto& fr : test::fragmentFrames(hosts(false), d, 8)) f.feed(fr);
    EXPECT_EQ(f.r.counters().inconsistent, 1u);
    EXPECT_TRUE(f.out.empty());
    Feeder g(l);
    for (const auto& fr : test::fragmentFrames(hosts(false), d, 16)) g.feed(fr);
    EXPECT_EQ(g.out.size(), 1u) << "sixteen are enough";
}

}  // namespace
}  // namespace kestrova::net
