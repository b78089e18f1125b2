// The capture program run by the kernel on crafted frames (BPF_PROG_TEST_RUN), with
// the records read back through the ring reader, or as the kernel stored them where
// their size is the point.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string>
#include <vector>

#include "bpf_test_env.hpp"
#include "core/wire_clock.hpp"
#include "record/capture_event.h"
#include "eBPF/ebpf.hpp"
#include "eBPF/ring_reader.hpp"
#include "support/frames.hpp"
#include "frames.hpp"
#include "support/capture_frames.hpp"

namespace kestrova {
namespace {

using testing::RawFrame;

constexpr uint16_t watched = 7165;
constexpr uint32_t xdpPass = 2;

class XdpCapture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = testing::loadForTest(objs, watched);
        if (!why.empty()) GTEST_SKIP() << "skipping kernel test: " << why;
        ASSERT_FALSE(reader.open(objs.maps.SttpEvents)) << "ring reader";
    }

    // All records now in the ring, copied out.
    std::vector<std::vector<uint8_t>> drain() {
        std::vector<std::vector<uint8_t>> recs;
        for (;;) {
            std::span<const uint8_t> rec;
            bool got = false;
            EXPECT_FALSE(reader.tryRead(rec, got));
            if (!got) break;
            recs.emplace_back(rec.begin(), rec.end());
        }
        return recs;
    }

    // The records now in the ring as the kernel stored them (sizes unchanged), through
    // the ring library directly: the reader trims a record to header + pkt_len.
    std::vector<std::vector<uint8_t>> rawRecords() {
        std::vector<std::vector<uint8_t>> recs;
        auto take = [](void* ctx, void* data, size_t size) {
            auto* out = static_cast<std::vector<std::vector<uint8_t>>*>(ctx);
            const auto* p = static_cast<const uint8_t*>(data);
            out->emplace_back(p, p + size);
            return 0;
        };
        ring_buffer* rb = ring_buffer__new(objs.maps.SttpEvents.fd, take, &recs, nullptr);
        EXPECT_NE(rb, nullptr);
        if (!rb) return recs;
        EXPECT_GE(ring_buffer__consume(rb), 0);
        ring_buffer__free(rb);
        return recs;
    }

    uint64_t drops() {
        uint64_t v = 0;
        EXPECT_FALSE(objs.maps.DropCount.LookupPerCPUSum(0, v));
        return v;
    }

    bpfObjects objs;
    RingReader reader;
};

// The header of a record the program wrote.
tcp_event_hdr headerOf(const std::vector<uint8_t>& rec) {
    tcp_event_hdr h{};
    if (rec.size() >= sizeof h) std::memcpy(&h, rec.data(), sizeof h);
    return h;
}
uint32_t pktLenOf(const std::vector<uint8_t>& rec) { return headerOf(rec).pkt_len; }

// The largest frame the kernel's test run hands the program whole: a page less the
// headroom in front (256 bytes) and the shared info at the end (320 bytes on x86-64).
constexpr size_t largestLinearTestFrame() { return 4096 - 256 - 320; }

// The frames that decide what the capture takes come from the table every reader of
// frames shares (the decoder and the replay tool's rule run it too).
TEST_F(XdpCapture, CapturesExactlyTheWatchedTCPFrames) {
    static_assert(watched == test::captureTablePort);
    for (const auto& c : test::captureFrameCases()) {
        SCOPED_TRACE(c.name);
        auto run = testing::runXdp(objs.programs.XdpSttpCapture, c.frame);
        ASSERT_EQ(run.err, 0) << "test run refused the frame";
        EXPECT_EQ(run.retval, xdpPass);
        EXPECT_EQ(run.out, c.frame) << "frame must pass unchanged";

        auto recs = drain();
        if (!c.captured) {
            EXPECT_TRUE(recs.empty());
            continue;
        }
        ASSERT_EQ(recs.size(), 1u);
        const auto& rec = recs[0];
        ASSERT_GE(rec.size(), size_t{TCP_EVENT_HEADER_SIZE});
        EXPECT_EQ(headerOf(rec).pkt_len, c.frame.size()) << "whole frame, padding included";
        EXPECT_EQ(headerOf(rec).ifindex, 1u) << "a test run receives on the loopback";
        EXPECT_EQ(std::vector<uint8_t>(rec.begin() + TCP_EVENT_HEADER_SIZE, rec.end()), c.frame);
    }
    EXPECT_EQ(drops(), 0u);
}

// Every record carries the time the program saw its frame, on CLOCK_TAI: between a
// reading of that clock taken before the run and one taken after it, and mapped to
// UTC through the offset user space samples, between the wall clock's readings too.
TEST_F(XdpCapture, RecordsCarryTheWireTimeOnClockTai) {
    auto now = [](clockid_t id) {
        timespec ts{};
        clock_gettime(id, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
    };
    for (int i = 0; i < 3; ++i) {
        WireClock wire;
        wire.refresh();
        const uint64_t wall0 = now(CLOCK_REALTIME), tai0 = now(CLOCK_TAI);
        auto run = testing::runXdp(objs.programs.XdpSttpCapture, RawFrame{}.build());
        const uint64_t tai1 = now(CLOCK_TAI), wall1 = now(CLOCK_REALTIME);
        ASSERT_EQ(run.err, 0);
        auto recs = drain();
        ASSERT_EQ(recs.size(), 1u);
        const uint64_t stamp = headerOf(recs[0]).wire_tai_ns;
        EXPECT_GE(stamp, tai0);
        EXPECT_LE(stamp, tai1);
        const int64_t unix = wire.toUnix(stamp);
        EXPECT_GE(unix, static_cast<int64_t>(wall0));
        EXPECT_LE(unix, static_cast<int64_t>(wall1));
    }
}

// A watched frame of exactly `size` bytes whose payload bytes all differ from their
// neighbours, so a piece copied to the wrong place of the record shows.
std::vector<uint8_t> frameOfSize(size_t size) {
    RawFrame r;
    r.payload = static_cast<uint32_t>(size - 54);
    auto f = r.build();
    for (size_t i = 54; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    return f;
}

// Ring bytes one record of a `frameLen`-byte frame takes: the ring's 8-byte header,
// the record header (pkt_len, ifindex, wire time) and the frame, rounded up to 8 bytes.
constexpr uint32_t slotBytes(uint32_t frameLen) { return (8 + TCP_EVENT_HEADER_SIZE + frameLen + 7) / 8 * 8; }
constexpr uint32_t ringBytes = 1u << 27;

TEST_F(XdpCapture, EachRecordIsSizedToItsFrame) {
    // The record is written in two copies of the largest power of two not above the
    // frame's length, so the sizes around each power of two are the ones that can go
    // wrong. The kernel's test run keeps at most about 3.5 KiB linear and would put the
    // rest of a larger frame in fragments, which this program never sees (a generic-mode
    // frame has none); the larger classes are covered by the live end-to-end capture.
    std::vector<size_t> sizes{54, 55, 56, 60, 61, 62, 63, 64, 65};
    for (size_t p = 128; p <= 2048; p *= 2) sizes.insert(sizes.end(), {p - 1, p, p + 1});
    sizes.insert(sizes.end(), {3000, largestLinearTestFrame()});

    for (size_t size : sizes) {
        SCOPED_TRACE("frame of " + std::to_string(size) + " bytes");
        auto frame = frameOfSize(size);
        ASSERT_EQ(frame.size(), size);
        auto run = testing::runXdp(objs.programs.XdpSttpCapture, frame);
        ASSERT_EQ(run.err, 0);
        EXPECT_EQ(run.out, frame);

        auto recs = rawRecords();
        ASSERT_EQ(recs.size(), 1u);
        const auto& rec = recs[0];
        EXPECT_EQ(rec.size(), TCP_EVENT_HEADER_SIZE + size) << "the ring record itself, not the reader's copy";
        ASSERT_GE(rec.size(), size_t{TCP_EVENT_HEADER_SIZE});
        EXPECT_EQ(pktLenOf(rec), size);
        EXPECT_TRUE(std::equal(frame.begin(), frame.end(), rec.begin() + TCP_EVENT_HEADER_SIZE, rec.end()))
            << "frame bytes differ";
    }
    EXPECT_EQ(drops(), 0u);
}

TEST_F(XdpCapture, FullRingCountsDropsAndPassesFrames) {
    // The ring holds as many unread records as their slots fit into its 128 MiB;
    // further frames are counted as drops. A frame the size of a small data packet
    // and the largest one a test run keeps linear.
    for (size_t size : {size_t{207}, largestLinearTestFrame()}) {
        SCOPED_TRACE("frame of " + std::to_string(size) + " bytes");
        auto frame = frameOfSize(size);
        const uint32_t fits = ringBytes / slotBytes(static_cast<uint32_t>(size));
        const uint32_t runs = fits + 53;
        const uint64_t dropsBefore = drops();
        auto run = testing::runXdp(objs.programs.XdpSttpCapture, frame, runs);
        ASSERT_EQ(run.err, 0);
        EXPECT_EQ(run.retval, xdpPass);
        EXPECT_EQ(run.out, frame);
        EXPECT_EQ(drops() - dropsBefore, runs - fits);
        EXPECT_EQ(drain().size(), fits);

        // Room again: the next frame is captured and the drop count stays.
        testing::runXdp(objs.programs.XdpSttpCapture, frame);
        EXPECT_EQ(drain().size(), 1u);
        EXPECT_EQ(drops() - dropsBefore, runs - fits);
    }
}

TEST_F(XdpCapture, PortsComeFromTheMap) {
    // The watched ports are whatever the driver stored, not constants of the program,
    // and a new set replaces the old one.
    auto capturedOn = [&](uint16_t port) {
        RawFrame r;
        r.dstPort = port;
        testing::runXdp(objs.programs.XdpSttpCapture, r.build());
        return drain().size() == 1;
    };
    const uint16_t one[] = {9000};
    ASSERT_FALSE(setFilterPorts(objs.maps.FilterPorts, one));
    EXPECT_FALSE(capturedOn(watched));
    EXPECT_TRUE(capturedOn(9000));

    // The full set of sixteen: each is captured, a port beside them is not.
    std::vector<uint16_t> sixteen;
    for (uint16_t p = 0; p < MAX_WATCHED_PORTS; ++p) sixteen.push_back(static_cast<uint16_t>(7100 + 10 * p));
    ASSERT_FALSE(setFilterPorts(objs.maps.FilterPorts, sixteen));
    for (uint16_t p : sixteen) EXPECT_TRUE(capturedOn(p)) << p;
    EXPECT_FALSE(capturedOn(9000)) << "the old set is gone";
    EXPECT_FALSE(capturedOn(7105));

    std::vector<uint16_t> seventeen = sixteen;
    seventeen.push_back(9001);
    EXPECT_TRUE(setFilterPorts(objs.maps.FilterPorts, seventeen)) << "more than the map holds";
    EXPECT_TRUE(setFilterPorts(objs.maps.FilterPorts, {})) << "no port at all";
}

// What the program remembers of fragmented datagrams, forgotten: each case then
// starts from a program that has seen nothing.
void forgetFragments(bpfObjects& objs) {
    for (BpfMap* m : {&objs.maps.FragIds, &objs.maps.FragPairs}) {
        uint8_t key[40], next[40];
        while (bpf_map_get_next_key(m->fd, nullptr, next) == 0) {
            std::memcpy(key, next, sizeof key);
            if (bpf_map_delete_elem(m->fd, key) != 0) break;
        }
    }
}

// The UDP frames and fragments of the shared table, each on a program that remembers
// no datagram, with the table's port watched for TCP and UDP.
TEST_F(XdpCapture, CapturesExactlyTheWatchedUDPFrames) {
    ASSERT_FALSE(watchUdpPort(objs.maps.UdpPorts, watched));
    for (const auto& c : test::udpFrameCases()) {
        SCOPED_TRACE(c.name);
        forgetFragments(objs);
        auto run = testing::runXdp(objs.programs.XdpSttpCapture, c.frame);
        ASSERT_EQ(run.err, 0);
        EXPECT_EQ(run.retval, xdpPass);
        EXPECT_EQ(run.out, c.frame);
        auto recs = drain();
        ASSERT_EQ(recs.size(), c.captured ? 1u : 0u);
        if (c.captured)
            EXPECT_EQ(std::vector<uint8_t>(recs[0].begin() + TCP_EVENT_HEADER_SIZE, recs[0].end()), c.frame);
    }
}

// A UDP port watched changes nothing for TCP: the TCP table gives what it gives with
// none (its UDP rows are sent to 7165, which is not the UDP port watched here).
TEST_F(XdpCapture, TCPCaptureIsTheSameWithUDPPortsWatched) {
    ASSERT_FALSE(watchUdpPort(objs.maps.UdpPorts, 7170));
    for (const auto& c : test::captureFrameCases()) {
        SCOPED_TRACE(c.name);
        testing::runXdp(objs.programs.XdpSttpCapture, c.frame);
        auto recs = drain();
        ASSERT_EQ(recs.size(), c.captured ? 1u : 0u);
        if (c.captured)
            EXPECT_EQ(std::vector<uint8_t>(recs[0].begin() + TCP_EVENT_HEADER_SIZE, recs[0].end()), c.frame);
    }
    // And no UDP port watched: no UDP frame of the UDP table is taken.
    ASSERT_FALSE(unwatchUdpPort(objs.maps.UdpPorts, 7170));
    for (const auto& c : test::udpFrameCases()) {
        SCOPED_TRACE(c.name);
        testing::runXdp(objs.programs.XdpSttpCapture, c.frame);
        EXPECT_TRUE(drain().empty());
    }
}

// Fragments in sequence: which of them reach the ring, from a program that starts
// out remembering nothing. Each step sends one fragment of datagram `id` between the
// hosts of `pair` (the other pair: 10.0.0.3 -> 10.0.0.2).
TEST_F(XdpCapture, LaterFragmentsFollowTheirFirst) {
    ASSERT_FALSE(watchUdpPort(objs.maps.UdpPorts, watched));
    struct Step {
        uint32_t id;
        uint32_t offset;  // 0: the first fragment, with the UDP header
        bool more;
        bool otherPair = false;
        uint16_t dstPort = watched;  // of a first fragment
        bool captured = true;
    };
    struct Case {
        const char* name;
        bool ipv6;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"in order", false, {{1, 0, true}, {1, 1480, true}, {1, 2960, false}}},
        {"in order, IPv6", true, {{1, 0, true}, {1, 1448, true}, {1, 2896, false}}},
        {"a datagram to another port is not followed",
         false,
         {{2, 0, true, false, 9999, false}, {2, 1480, false, false, watched, false}}},
        {"the last overtakes the first on a new pair: lost, then the rest follow",
         false,
         {{3, 1480, false, false, watched, false}, {3, 0, true}, {3, 1480, false}}},
        {"after a watched datagram, a pair's fragments that overtook their first are taken",
         false,
         {{4, 0, true}, {4, 1480, false}, {5, 1480, false}, {5, 0, true}}},
        {"the same on IPv6", true, {{4, 0, true}, {4, 1448, false}, {5, 1448, false}, {5, 0, true}}},
        {"another pair gains nothing from a watched pair",
         false,
         {{6, 0, true}, {7, 1480, false, true, watched, false}, {6, 1480, false, true, watched, false}}},
        {"two datagrams interleaved", false, {{8, 0, true}, {9, 0, true}, {8, 1480, false}, {9, 1480, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        forgetFragments(objs);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& st = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            test::FragmentSpec pair;
            pair.id = st.id;
            if (c.ipv6) {
                pair.ipv6 = true;
                pair.srcIP = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
                pair.dstIP = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
                if (st.otherPair) pair.srcIP[15] = 3;
            } else if (st.otherPair) {
                pair.srcIP[3] = 3;
            }
            const std::vector<uint8_t> payload(1000, 0x11);
            const auto head = test::udpDatagram(40000, st.dstPort, payload);
            const std::vector<uint8_t> body(200, 0x22);
            const auto frame = st.offset == 0 ? test::fragmentFrame(pair, 0, st.more, head)
                                              : test::fragmentFrame(pair, st.offset, st.more, body);
            auto run = testing::runXdp(objs.programs.XdpSttpCapture, frame);
            ASSERT_EQ(run.err, 0);
            EXPECT_EQ(run.out, frame);
            EXPECT_EQ(drain().size(), st.captured ? 1u : 0u);
        }
    }
}

// A remembered first fragment is followed only for a short while: with its time (and
// its pair's) set back three seconds, its later fragments are left alone.
TEST_F(XdpCapture, OldFirstFragmentsAreNotFollowed) {
    ASSERT_FALSE(watchUdpPort(objs.maps.UdpPorts, watched));
    forgetFragments(objs);
    test::FragmentSpec pair;
    const std::vector<uint8_t> payload(100, 0x11), body(100, 0x22);
    testing::runXdp(objs.programs.XdpSttpCapture, test::fragmentFrame(pair, 0, true, test::udpDatagram(1, watched, payload)));
    ASSERT_EQ(drain().size(), 1u);
    testing::runXdp(objs.programs.XdpSttpCapture, test::fragmentFrame(pair, 104, true, body));
    ASSERT_EQ(drain().size(), 1u) << "followed while recent";

    for (BpfMap* m : {&objs.maps.FragIds, &objs.maps.FragPairs}) {
        uint8_t key[40];
        ASSERT_EQ(bpf_map_get_next_key(m->fd, nullptr, key), 0);
        uint64_t t = 0;
        ASSERT_EQ(bpf_map_lookup_elem(m->fd, key, &t), 0);
        t -= 3000000000ull;
        ASSERT_EQ(bpf_map_update_elem(m->fd, key, &t, BPF_EXIST), 0);
    }
    testing::runXdp(objs.programs.XdpSttpCapture, test::fragmentFrame(pair, 208, false, body));
    EXPECT_TRUE(drain().empty());
}

TEST_F(XdpCapture, UDPPortsAreWatchedOneByOne) {
    auto capturedOn = [&](uint16_t port) {
        test::FrameSpec s;
        s.transport = test::Transport::UDP;
        s.dstPort = port;
        testing::runXdp(objs.programs.XdpSttpCapture, test::buildFrame(s));
        return drain().size() == 1;
    };
    EXPECT_FALSE(capturedOn(9000));
    ASSERT_FALSE(watchUdpPort(objs.maps.UdpPorts, 9000));
    ASSERT_FALSE(watchUdpPort(objs.maps.UdpPorts, 9000)) << "twice is no error";
    EXPECT_TRUE(capturedOn(9000));
    for (uint16_t p = 1; p < MAX_WATCHED_PORTS; ++p) ASSERT_FALSE(watchUdpPort(objs.maps.UdpPorts, 9000 + p));
    EXPECT_TRUE(capturedOn(9015));
    Error full = watchUdpPort(objs.maps.UdpPorts, 9100);
    EXPECT_EQ(full.str(), "at most 16 UDP ports can be watched");
    ASSERT_FALSE(unwatchUdpPort(objs.maps.UdpPorts, 9000));
    ASSERT_FALSE(unwatchUdpPort(objs.maps.UdpPorts, 9000)) << "a port not watched is no error";
    EXPECT_FALSE(capturedOn(9000));
    ASSERT_FALSE(watchUdpPort(objs.maps.UdpPorts, 9100)) << "room again";
    EXPECT_TRUE(capturedOn(9100));
}

// The driver's handle: ports asked for before the program is loaded are stored when
// it binds, later ones at once, and none after it unbinds.
TEST_F(XdpCapture, PortWatchStoresPortsAskedBeforeAndAfterBinding) {
    UdpPortWatch w;
    ASSERT_FALSE(w.watch(9001));
    ASSERT_FALSE(w.bind(objs));
    ASSERT_FALSE(w.watch(9002));
    uint8_t v = 0;
    for (uint16_t p : {9001, 9002}) EXPECT_EQ(bpf_map_lookup_elem(objs.maps.UdpPorts.fd, &p, &v), 0) << p;
    ASSERT_FALSE(w.unwatch(9001));
    uint16_t gone = 9001;
    EXPECT_NE(bpf_map_lookup_elem(objs.maps.UdpPorts.fd, &gone, &v), 0);
    w.unbind();
    ASSERT_FALSE(w.watch(9003));
    uint16_t later = 9003;
    EXPECT_NE(bpf_map_lookup_elem(objs.maps.UdpPorts.fd, &later, &v), 0);
    EXPECT_EQ(w.ports(), (std::vector<uint16_t>{9002, 9003}));
}

}  // namespace
}  // namespace kestrova
