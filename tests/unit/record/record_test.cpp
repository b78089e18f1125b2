// The read loop's per-record work: length checks, decoding, counters, hand-off.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "diag/debug.hpp"
#include "record/record.hpp"
#include "support/frames.hpp"

namespace kestrova {
namespace {

using namespace kestrova::test;

struct recordingSink final : RecordSink {
    int calls = 0;
    size_t lastPayload = 0;
    uint16_t lastDst = 0;
    std::string lastVlan;
    CaptureTime lastAt;
    void onTCP(const net::Packet& pkt, CaptureTime at) override {
        ++calls;
        lastVlan = pkt.net.vlanText();
        lastPayload = pkt.tcp.Payload.size();
        lastDst = pkt.tcp.DstPort;
        lastAt = at;
    }
    int udpCalls = 0;
    void onUDP(const net::Packet& pkt, CaptureTime at) override {
        ++udpCalls;
        EXPECT_TRUE(pkt.isUDP || pkt.isFragment);
        lastAt = at;
    }
};

struct counters {
    int64_t ring, withPayload, payloadBytes;
    static counters now() { return {dbgRingPackets.load(), dbgWithPayload.load(), dbgPayloadBytes.load()}; }
};

std::vector<uint8_t> withPktLen(std::vector<uint8_t> rec, uint32_t pktLen) {
    std::memcpy(rec.data() + offsetof(tcp_event_hdr, pkt_len), &pktLen, 4);
    return rec;
}

std::vector<uint8_t> frameWith(void (*edit)(FrameSpec&)) {
    FrameSpec s;
    edit(s);
    return buildFrame(s);
}

struct RecordCase {
    const char* name;
    std::vector<uint8_t> record;
    bool delivered;
    size_t payload;  // payload length the sink sees, and the counters grow by
    bool udp = false;  // delivered to onUDP (a UDP datagram or an IP fragment), not counted as a segment
};

std::vector<RecordCase> recordCases() {
    auto payload100 = frameWith([](FrameSpec& s) { s.payload.assign(100, 0xab); });
    auto pureAck = frameWith([](FrameSpec&) {});
    return {
        {"empty record", {}, false, 0},
        {"three bytes", {1, 0, 0}, false, 0},
        {"one byte short of the header", std::vector<uint8_t>(TCP_EVENT_HEADER_SIZE - 1, 0), false, 0},
        {"pkt_len 0", withPktLen(std::vector<uint8_t>(TCP_EVENT_HEADER_SIZE), 0), false, 0},
        {"pkt_len 0 in a full-size record", withPktLen(std::vector<uint8_t>(TCP_EVENT_HEADER_SIZE + 65597), 0), false, 0},
        {"pkt_len one beyond the record", withPktLen(makeRecord(payload100), uint32_t(payload100.size() + 1)), false, 0},
        {"pkt_len 0xffffffff", withPktLen(makeRecord(payload100), std::numeric_limits<uint32_t>::max()), false, 0},
        {"TCP with 100 payload bytes", makeRecord(payload100), true, 100},
        {"pure ACK padded to 60", makeRecord(pureAck), true, 0},
        {"record longer than pkt_len", [&] {
             auto r = makeRecord(payload100);
             r.resize(TCP_EVENT_HEADER_SIZE + 65597, 0xee);
             return r;
         }(), true, 100},
        {"IPv6 TCP", makeRecord(frameWith([](FrameSpec& s) {
             s.ipv6 = true;
             s.srcIP = ipv6Addr({0xfd00, 0, 0, 0, 0, 0, 0, 1});
             s.dstIP = ipv6Addr({0xfd00, 0, 0, 0, 0, 0, 0, 2});
             s.payload.assign(7, 1);
         })), true, 7},
        {"UDP", makeRecord(frameWith([](FrameSpec& s) { s.transport = Transport::UDP; s.payload.assign(10, 1); })), true, 0, true},
        {"IHL below 5", makeRecord(frameWith([](FrameSpec& s) { s.ihlOverride = 3; })), false, 0},
        {"fragment", makeRecord(frameWith([](FrameSpec& s) { s.moreFragments = true; s.payload.assign(10, 1); })), true, 0, true},
        {"truncated TCP header", [&] {
             auto f = pureAck;
             f.resize(14 + 20 + 10);
             return makeRecord(f);
         }(), false, 0},
    };
}

TEST(ProcessRecord, SkipsMalformedRecordsAndCountsTCPSegments) {
    for (const auto& c : recordCases()) {
        SCOPED_TRACE(c.name);
        recordingSink sink;
        auto before = counters::now();
        bool delivered = processRecord(c.record, sink);
        auto after = counters::now();
        EXPECT_EQ(delivered, c.delivered);
        EXPECT_EQ(sink.calls, c.delivered && !c.udp ? 1 : 0);
        EXPECT_EQ(sink.udpCalls, c.udp ? 1 : 0);
        EXPECT_EQ(after.ring - before.ring, c.delivered && !c.udp ? 1 : 0);
        EXPECT_EQ(after.withPayload - before.withPayload, c.payload > 0 ? 1 : 0);
        EXPECT_EQ(after.payloadBytes - before.payloadBytes, static_cast<int64_t>(c.payload));
        if (c.delivered && !c.udp) {
            EXPECT_EQ(sink.lastPayload, c.payload) << "padding must not become payload";
            EXPECT_EQ(sink.lastDst, 7165);
        }
    }
}

// The record's wire time reaches the sink as Unix time: through the read loop's
// TAI-UTC offset, the same offset kept for what was stamped before it changed, and a
// stamp of 0 (none) left as unknown, so the read time stands in for it.
TEST(ProcessRecord, WireTimeIsMappedToUnixTime) {
    constexpr int64_t s = 1000000000;
    const int64_t t0 = 1797256558 * s;  // some Unix time in 2026
    const auto frame = frameWith([](FrameSpec& f) { f.payload.assign(10, 1); });
    struct Case {
        const char* what;
        int64_t offsetNs;       // TAI - UTC when read
        uint64_t stamp;         // CLOCK_TAI of the record
        int64_t wantWire;       // the sink's wireNs
        int64_t wantArrival;    // what latency is measured from: wireOrWall()
    };
    const CaptureTime readAt{t0 + 3 * s, 42, 0};  // read 3 s after the frame arrived
    const Case cases[] = {
        {"offset 0 (no time daemon set it): TAI reads as UTC", 0, static_cast<uint64_t>(t0), t0, t0},
        {"offset 37 s", 37 * s, static_cast<uint64_t>(t0 + 37 * s), t0, t0},
        {"no stamp: the read time", 37 * s, 0, 0, t0 + 3 * s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WireClock wire;
        wire.update(t0 + c.offsetNs, c.offsetNs);
        recordingSink sink;
        ASSERT_TRUE(processRecord(makeRecord(frame, {.wireNs = c.stamp}), sink, readAt, wire));
        EXPECT_EQ(sink.lastAt.wireNs, c.wantWire);
        EXPECT_EQ(sink.lastAt.wallNs, readAt.wallNs);
        EXPECT_EQ(sink.lastAt.monoNs, readAt.monoNs);
        EXPECT_EQ(sink.lastAt.wireOrWall(), c.wantArrival);
    }

    // Without a clock (replay, tests) the stamp is taken as Unix time already.
    recordingSink sink;
    ASSERT_TRUE(processRecord(makeRecord(frame, {.wireNs = static_cast<uint64_t>(t0)}), sink, readAt));
    EXPECT_EQ(sink.lastAt.wireNs, t0);
}

// A change of the TAI-UTC offset (a leap second, a time daemon setting it) while
// records wait in the ring: those stamped up to the last sample under the old offset
// keep it; later ones take the new one.
TEST(WireClock, OffsetChangeKeepsTheOldOffsetForEarlierStamps) {
    constexpr int64_t s = 1000000000;
    const int64_t t0 = 1797256558 * s;
    WireClock w;
    w.update(t0 + 37 * s, 37 * s);
    w.update(t0 + 37 * s + s / 10, 37 * s);  // the last sample under 37 s
    w.update(t0 + 38 * s + s / 5, 38 * s);   // a leap second: 38 s from here
    struct Case {
        const char* what;
        int64_t stamp;
        int64_t unix;
    };
    const Case cases[] = {
        {"stamped long before the change", t0 + 37 * s - 5 * s, t0 - 5 * s},
        {"stamped at the last sample under the old offset", t0 + 37 * s + s / 10, t0 + s / 10},
        {"stamped after the change", t0 + 38 * s + s / 2, t0 + s / 2},
    };
    for (const Case& c : cases) EXPECT_EQ(w.toUnix(static_cast<uint64_t>(c.stamp)), c.unix) << c.what;
    EXPECT_EQ(w.offsetNs(), 38 * s);
}

// The read loop's wire time across a change of the TAI-UTC offset: a simulated host
// (its wall clock, monotonic clock and offset) stamps records as the kernel program
// does, the loop reads them later through processRecord and a WireClock that reads
// the simulated clocks. Every record must come out at what the wall clock read when
// it was stamped, whichever side of the change it was stamped or read on.
TEST(ProcessRecord, WireTimeAcrossAnOffsetChange) {
    constexpr int64_t s = 1000000000, ms = 1000000;
    const int64_t midnight = 1798761600 * s;  // 2027-01-01 00:00:00 UTC
    enum Op { Advance, Stamp, SetOffset, LeapSecond, Read, Reading };
    struct Step {
        Op op;
        int64_t arg = 0;  // Advance: ns; SetOffset: the new offset; Read: records
    };
    struct Case {
        const char* name;
        int64_t startReal, startOffset;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"a daemon sets the offset (0 to 37 s) while records wait",
         midnight - 3600 * s, 0,
         {{Stamp}, {Advance, 10 * ms}, {Stamp}, {SetOffset, 37 * s}, {Advance, 10 * ms}, {Stamp}, {Read, 3}}},
        {"the change seen at once (the timer), records stamped before it read after",
         midnight - 3600 * s, 0,
         {{Stamp}, {Advance, 5 * ms}, {SetOffset, 37 * s}, {Reading}, {Advance, 5 * ms}, {Stamp}, {Read, 2}}},
        {"idle checks either side, the records read long after",
         midnight - 3600 * s, 37 * s,
         {{Stamp}, {Advance, 40 * ms}, {Reading}, {Stamp}, {Advance, 30 * ms}, {SetOffset, 38 * s},
          {Advance, 30 * ms}, {Stamp}, {Advance, 40 * ms}, {Reading}, {Advance, 20 * ms}, {Read, 3}}},
        {"the offset set back (37 to 36 s)",
         midnight - 3600 * s, 37 * s,
         {{Stamp}, {Advance, 20 * ms}, {Stamp}, {SetOffset, 36 * s}, {Advance, 20 * ms}, {Stamp}, {Read, 3}}},
        {"a leap second at midnight while records wait",
         midnight - 50 * ms, 37 * s,
         {{Stamp}, {Advance, 30 * ms}, {Stamp}, {Advance, 20 * ms}, {LeapSecond}, {Advance, 10 * ms}, {Stamp},
          {Advance, 10 * ms}, {Stamp}, {Read, 4}}},
        {"a leap second, each record read as it comes",
         midnight - 50 * ms, 37 * s,
         {{Stamp}, {Read, 1}, {Advance, 49 * ms}, {Stamp}, {Read, 1}, {Advance, 1 * ms}, {LeapSecond},
          {Advance, 1 * ms}, {Stamp}, {Read, 1}}},
        {"records read as they come, a change between",
         midnight - 3600 * s, 0,
         {{Stamp}, {Read, 1}, {Advance, 10 * ms}, {SetOffset, 37 * s}, {Advance, 10 * ms}, {Stamp}, {Read, 1}}},
    };
    const auto frame = frameWith([](FrameSpec& f) { f.payload.assign(10, 1); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t real = c.startReal, offset = c.startOffset, mono = 5 * s;
        WireClock wire([&] { return WireClock::Reading{real + offset, offset, mono}; });
        wire.refresh();  // at the start of the loop
        struct Pending {
            uint64_t stamp;
            int64_t wall;
        };
        std::vector<Pending> ring;
        std::size_t next = 0;
        for (const Step& st : c.steps) {
            switch (st.op) {
                case Advance:
                    real += st.arg;
                    mono += st.arg;
                    break;
                case Stamp:
                    ring.push_back({static_cast<uint64_t>(real + offset), real});
                    break;
                case SetOffset:  // CLOCK_TAI moves with it
                    offset = st.arg;
                    break;
                case LeapSecond:  // the wall clock repeats a second; CLOCK_TAI runs on
                    real -= s;
                    offset += s;
                    break;
                case Reading:
                    wire.refresh();
                    break;
                case Read:
                    for (int64_t k = 0; k < st.arg; ++k, ++next) {
                        ASSERT_LT(next, ring.size());
                        recordingSink sink;
                        ASSERT_TRUE(processRecord(makeRecord(frame, {.wireNs = ring[next].stamp}), sink, CaptureTime{real, mono},
                                                  nullptr, &wire));
                        EXPECT_EQ(sink.lastAt.wireNs, ring[next].wall) << "record " << next;
                    }
                    break;
            }
        }
        EXPECT_EQ(next, ring.size());
    }
}

// The read loop's own schedule across a change of the TAI-UTC offset: records wait in
// the ring while the offset changes, and the loop reads the offset again on its own
// terms (idle checks every idleCheckInterval on quiet turns, a turn woken by the
// clock being set, a record stamped after its last reading). A simulated host stamps
// the records as the kernel program does and its clocks are the loop's. Every record
// must reach the sink at what the wall clock read when it was stamped: one mapped
// with the wrong side's offset is off by the whole step.
TEST(RecordLoop, WireTimeStaysRightAcrossAnOffsetChange) {
    constexpr int64_t s = 1000000000, ms = 1000000;
    const int64_t midnight = 1798761600 * s;  // 2027-01-01 00:00:00 UTC
    enum Op { Advance, Stamp, SetOffset, LeapSecond, Records, Quiet, ClockSet };
    struct Step {
        Op op;
        int64_t arg = 0;  // Advance: ns; SetOffset: the new offset; Records: how many the read loop takes
    };
    struct Case {
        const char* name;
        int64_t startReal, startOffset;
        std::vector<Step> steps;
        int wantIdle;  // idle checks the loop makes
    };
    const Case cases[] = {
        {"a daemon sets the offset, an idle check under the new one before the backlog is read",
         midnight - 3600 * s, 0,
         {{Stamp}, {Advance, 30 * ms}, {Stamp}, {SetOffset, 37 * s}, {Advance, 80 * ms}, {Quiet}, {Stamp},
          {Advance, 10 * ms}, {Records, 3}},
         1},
        {"the clock-set wake-up between the change and the backlog",
         midnight - 3600 * s, 0,
         {{Stamp}, {Advance, 5 * ms}, {SetOffset, 37 * s}, {ClockSet}, {Advance, 5 * ms}, {Stamp}, {Records, 2}},
         0},
        {"the offset set back (37 to 36 s) while records wait across idle checks",
         midnight - 3600 * s, 37 * s,
         {{Stamp}, {Advance, 20 * ms}, {Stamp}, {SetOffset, 36 * s}, {Advance, 100 * ms}, {Quiet}, {Stamp},
          {Advance, 100 * ms}, {Quiet}, {Records, 3}},
         2},
        {"a leap second at midnight, an idle check after it before the backlog",
         midnight - 50 * ms, 37 * s,
         {{Stamp}, {Advance, 40 * ms}, {Stamp}, {Advance, 10 * ms}, {LeapSecond}, {Advance, 60 * ms}, {Quiet},
          {Stamp}, {Records, 3}},
         1},
        {"records read as they come, quiet turns and a change between",
         midnight - 3600 * s, 0,
         {{Stamp}, {Records, 1}, {Advance, 100 * ms}, {Quiet}, {SetOffset, 37 * s}, {Advance, 1 * ms}, {Stamp},
          {Records, 1}, {Advance, 100 * ms}, {Quiet}, {Stamp}, {Records, 1}},
         2},
    };
    const auto frame = frameWith([](FrameSpec& f) { f.payload.assign(10, 1); });
    struct IdleCounting final : RecordSink {
        std::vector<int64_t> wire;
        int idle = 0;
        void onTCP(const net::Packet&, CaptureTime at) override { wire.push_back(at.wireNs); }
        void onIdle(CaptureTime) override { ++idle; }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t real = c.startReal, offset = c.startOffset, mono = 5 * s;
        WireClock wire([&] { return WireClock::Reading{real + offset, offset, mono}; });
        IdleCounting sink;
        RecordLoop loop(sink, wire, nullptr, mono);
        struct Pending {
            std::vector<uint8_t> record;
            int64_t wall;
        };
        std::vector<Pending> ring;
        std::size_t next = 0;
        const auto now = [&] { return CaptureTime{real, mono}; };
        for (const Step& st : c.steps) {
            switch (st.op) {
                case Advance:
                    real += st.arg;
                    mono += st.arg;
                    break;
                case Stamp:
                    ring.push_back({makeRecord(frame, {.wireNs = static_cast<uint64_t>(real + offset)}), real});
                    break;
                case SetOffset:  // CLOCK_TAI moves with it
                    offset = st.arg;
                    break;
                case LeapSecond:  // the wall clock repeats a second; CLOCK_TAI runs on
                    real -= s;
                    offset += s;
                    break;
                case Records:
                    for (int64_t k = 0; k < st.arg; ++k, ++next) {
                        ASSERT_LT(next, ring.size());
                        loop.onRecord(ring[next].record, now());
                        loop.afterRead(now());
                    }
                    break;
                case Quiet:  // a read that timed out
                    loop.afterRead(now());
                    break;
                case ClockSet:  // a read woken by the clock-set watch
                    loop.onClockSet();
                    loop.afterRead(now());
                    break;
            }
        }
        ASSERT_EQ(sink.wire.size(), ring.size());
        for (std::size_t i = 0; i < ring.size(); ++i)
            EXPECT_EQ(sink.wire[i], ring[i].wall) << "record " << i << " off by " << (sink.wire[i] - ring[i].wall) << " ns";
        EXPECT_EQ(sink.idle, c.wantIdle);
    }
}

// The offset the kernel has now: a whole number of seconds, and CLOCK_TAI minus it is
// the wall clock.
TEST(WireClock, SampledOffsetIsWholeSecondsAndMapsToTheWallClock) {
    int64_t tai = 0;
    const int64_t off = WireClock::sampleOffset(tai);
    EXPECT_EQ(off % 1000000000, 0);
    WireClock w;
    w.refresh();
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const int64_t wall = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    EXPECT_NEAR(static_cast<double>(w.toUnix(static_cast<uint64_t>(tai)) - wall), 0.0, 1e9 / 10);
}

// A frame the host captured twice (a bridge port, then the bridge) counts once; the
// same frame on one interface, or long after, is the peers' own and counts again.
TEST(ProcessRecord, SecondCaptureOnAnotherInterfaceIsSkipped) {
    struct Step {
        int frame;         // index into the frames below
        uint32_t ifindex;
        int64_t atMs;
        bool delivered;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int fillers = 0;  // other records between the first two steps
    };
    auto frameN = [](int n) {
        FrameSpec s;
        s.seq = 1000 + static_cast<uint32_t>(n) * 100;
        s.payload.assign(100, static_cast<uint8_t>(n));
        return buildFrame(s);
    };
    const std::vector<std::vector<uint8_t>> frames = {frameN(0), frameN(1), [&] {
        // The same headers, one payload byte beyond the hashed ones changed: the TCP
        // checksum in the header tells them apart.
        FrameSpec s;
        s.seq = 1000;
        s.payload.assign(100, 0);
        s.payload[99] = 1;
        return buildFrame(s);
    }()};
    const Case cases[] = {
        {"bridge port then bridge", {{0, 3, 0, true}, {0, 4, 0, false}}},
        {"port, bridge, and a second bridge", {{0, 3, 0, true}, {0, 4, 0, false}, {0, 5, 1, false}}},
        {"the same frame twice on one interface", {{0, 3, 0, true}, {0, 3, 1, true}}},
        {"another interface 60 ms later", {{0, 3, 0, true}, {0, 4, 60, true}}},
        {"another interface 50 ms later", {{0, 3, 0, true}, {0, 4, 50, false}}},
        {"different frames", {{0, 3, 0, true}, {1, 4, 0, true}}},
        {"a change beyond the hashed bytes", {{0, 3, 0, true}, {2, 4, 0, true}}},
        {"beyond the last 32 records", {{0, 3, 0, true}, {0, 4, 1, true}}, 32},
        {"within the last 32 records", {{0, 3, 0, true}, {0, 4, 1, false}}, 31},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DuplicateFilter dups;
        recordingSink sink;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& st = c.steps[i];
            if (i == 1)
                for (int k = 0; k < c.fillers; ++k)
                    processRecord(makeRecord(frameN(10 + k), {.ifindex = 3}), sink, CaptureTime{0, 0}, &dups);
            const int64_t dupBefore = dbgDuplicateRecords.load();
            const auto before = counters::now();
            const bool delivered =
                processRecord(makeRecord(frames[st.frame], {.ifindex = st.ifindex}), sink, CaptureTime{0, st.atMs * 1000000}, &dups);
            EXPECT_EQ(delivered, st.delivered) << "step " << i;
            EXPECT_EQ(dbgDuplicateRecords.load() - dupBefore, st.delivered ? 0 : 1) << "step " << i;
            EXPECT_EQ(counters::now().ring - before.ring, st.delivered ? 1 : 0) << "step " << i;
        }
    }
}

// A frame seen tagged on a VLAN's parent and untagged on the VLAN interface (or with
// fewer tags on a VLAN interface between) counts once, and the one delivered is on
// its VLAN whichever copy came first, where the filter knows the VLAN interfaces.
// Interfaces: 2 the parent, 3 its VLAN 100 interface, 4 a second parent (nothing
// told), 5 the VLAN 10 interface of a QinQ parent, 6 that one's VLAN 100 interface.
TEST(ProcessRecord, CopiesDifferingOnlyInTagsCountOnceOnTheirVlan) {
    using Tags = std::vector<std::pair<uint16_t, uint16_t>>;
    auto frame = [](const Tags& tags, uint8_t fill = 7, uint8_t srcMacLast = 1) {
        FrameSpec s;
        s.tags = tags;
        s.srcMac[5] = srcMacLast;
        s.payload.assign(60, fill);
        return buildFrame(s);
    };
    const Tags none, v100 = {{0x8100, 100}}, v200 = {{0x8100, 200}}, q10_100 = {{0x88A8, 10}, {0x8100, 100}};
    struct Step {
        std::vector<uint8_t> frame;
        uint32_t ifindex;
        bool delivered;
        const char* vlan;  // of the packet delivered
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"tagged on the parent, then untagged on the VLAN",
         {{frame(v100), 2, true, "100"}, {frame(none), 3, false, ""}}},
        {"untagged on the VLAN first keeps the VLAN", {{frame(none), 3, true, "100"}, {frame(v100), 2, false, ""}}},
        {"untagged on an interface not told: the first copy as it came",
         {{frame(none), 4, true, ""}, {frame(v100), 2, false, ""}}},
        {"tagged on both", {{frame(v100), 2, true, "100"}, {frame(v100), 4, false, ""}}},
        {"tagged differently on both: still what follows the tags",
         {{frame(v100), 2, true, "100"}, {frame(v200), 4, false, ""}}},
        {"untagged on both (a bridge)", {{frame(none), 2, true, ""}, {frame(none), 4, false, ""}}},
        {"different payloads", {{frame(v100), 2, true, "100"}, {frame(none, 8), 3, true, "100"}}},
        {"other source MAC: another hop's frame", {{frame(v100), 2, true, "100"}, {frame(none, 7, 9), 3, true, "100"}}},
        {"tagged twice on the same interface: the peers' own", {{frame(v100), 2, true, "100"}, {frame(v100), 2, true, "100"}}},
        {"QinQ parent, its service VLAN, and the VLAN in that",
         {{frame(q10_100), 2, true, "10.100"}, {frame(v100), 5, false, ""}, {frame(none), 6, false, ""}}},
        {"QinQ, the innermost interface first",
         {{frame(none), 6, true, "10.100"}, {frame(v100), 5, false, ""}, {frame(q10_100), 2, false, ""}}},
        {"the service VLAN alone", {{frame(v100), 5, true, "10.100"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DuplicateFilter dups;
        const uint16_t vlan100[] = {100}, vlan10[] = {10}, vlan10_100[] = {10, 100};
        dups.vlanInterface(3, vlan100);
        dups.vlanInterface(5, vlan10);
        dups.vlanInterface(6, vlan10_100);
        recordingSink sink;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& st = c.steps[i];
            sink.lastVlan = "none";
            const int64_t dupBefore = dbgDuplicateRecords.load();
            const bool delivered = processRecord(makeRecord(st.frame, {.ifindex = st.ifindex}), sink, CaptureTime{0, 1000}, &dups);
            EXPECT_EQ(delivered, st.delivered) << "step " << i;
            EXPECT_EQ(dbgDuplicateRecords.load() - dupBefore, st.delivered ? 0 : 1) << "step " << i;
            EXPECT_EQ(sink.lastVlan, st.delivered ? st.vlan : "none") << "step " << i;
        }
    }
}

// Which attached interfaces the filter takes for VLAN interfaces of an attached
// parent, and the tags it gives their frames.
TEST(ProcessRecord, VlanInterfacesOfAnAttachedParent) {
    const std::map<std::string, VlanLink> host = {
        {"eth0.100", {100, "eth0"}},
        {"eth0.10", {10, "eth0"}},
        {"eth0.10.100", {100, "eth0.10"}},
        {"eth0.10.100.7", {7, "eth0.10.100"}},
        {"eth1.200", {200, "eth1"}},
    };
    const VlanLookup lookup = [&](const std::string& name) -> std::optional<VlanLink> {
        auto it = host.find(name);
        if (it == host.end()) return std::nullopt;
        return it->second;
    };
    using Ids = std::vector<uint16_t>;
    struct Case {
        const char* name;
        std::vector<std::string> attached;
        std::map<std::string, Ids> want;  // every attached interface not named: none
    };
    const Case cases[] = {
        {"parent and its VLAN", {"eth0", "eth0.100"}, {{"eth0.100", {100}}}},
        {"a VLAN alone", {"eth0.100"}, {}},
        {"a VLAN of a parent not attached", {"eth0", "eth1.200"}, {}},
        {"parent and a VLAN in a VLAN", {"eth0", "eth0.10.100"}, {{"eth0.10.100", {10, 100}}}},
        {"the nearest attached parent", {"eth0", "eth0.10", "eth0.10.100"}, {{"eth0.10", {10}}, {"eth0.10.100", {100}}}},
        {"three levels down: deeper than is read", {"eth0", "eth0.10.100.7"}, {}},
        {"no VLANs", {"eth0", "eth1"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<uint32_t, std::string>> attached;
        for (std::size_t i = 0; i < c.attached.size(); ++i) attached.emplace_back(static_cast<uint32_t>(i + 1), c.attached[i]);
        DuplicateFilter dups;
        learnVlanInterfaces(dups, attached, lookup);
        EXPECT_EQ(dups.anyVlanInterface(), !c.want.empty());
        for (const auto& [ifindex, name] : attached) {
            const auto got = dups.vlansOf(ifindex);
            auto it = c.want.find(name);
            EXPECT_EQ(Ids(got.begin(), got.end()), it == c.want.end() ? Ids{} : it->second) << name;
        }
    }
}

}  // namespace
}  // namespace kestrova
