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
#include "eBPF/ring_reader.hpp"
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

}  // namespace
}  // namespace kestrova
