// The capture program run by the kernel on crafted frames (BPF_PROG_TEST_RUN), with
// the records read back through the ring reader.
#include <bpf/bpf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bpf_test_env.hpp"
#include "eBPF/capture_event.h"
#include "eBPF/ring_reader.hpp"
#include "frames.hpp"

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

    uint64_t drops() {
        uint64_t v = 0;
        EXPECT_FALSE(objs.maps.DropCount.LookupPerCPUSum(0, v));
        return v;
    }

    bpfObjects objs;
    RingReader reader;
};

struct CaptureCase {
    const char* name;
    std::vector<uint8_t> frame;
    bool captured;
};

std::vector<uint8_t> ihlBelowFive() {
    // IHL 0: the "TCP header" starts at the IPv4 header itself, so the destination
    // port is read from the total length field (bytes 2-3). Make it the watched port.
    RawFrame r;
    r.ihl = 0;
    r.dstPort = 1;
    auto f = r.build();
    f[14 + 2] = watched >> 8, f[14 + 3] = watched & 0xff;
    return f;
}

std::vector<uint8_t> portsOnlyWhereOptionsAre() {
    // With IHL 15 the bytes right after a 20-byte header are options; holding the
    // watched port there must not count.
    RawFrame r;
    r.ihl = 15;
    r.srcPort = 1, r.dstPort = 2;
    auto f = r.build();
    f[34] = watched >> 8, f[35] = watched & 0xff;
    return f;
}

std::vector<uint8_t> cut(std::vector<uint8_t> f, size_t n) {
    f.resize(n);
    return f;
}

std::vector<CaptureCase> captureCases() {
    auto with = [](auto fn) {
        RawFrame r;
        fn(r);
        return r.build();
    };
    return {
        {"destination port", with([](RawFrame&) {}), true},
        {"source port only", with([](RawFrame& r) { r.srcPort = watched, r.dstPort = 443; }), true},
        {"neither port", with([](RawFrame& r) { r.srcPort = 7166, r.dstPort = 80; }), false},
        {"with payload", with([](RawFrame& r) { r.payload = 1000; }), true},
        {"IHL 15 with options", with([](RawFrame& r) { r.ihl = 15; }), true},
        {"port only in options", portsOnlyWhereOptionsAre(), false},
        {"IHL below 5 matching", ihlBelowFive(), true},
        {"IPv6", with([](RawFrame& r) { r.ipv6 = true; }), false},
        {"VLAN tagged", with([](RawFrame& r) { r.vlan = true; }), false},
        {"ARP", with([](RawFrame& r) { r.etherType = 0x0806; }), false},
        {"UDP", with([](RawFrame& r) { r.proto = 17; }), false},
        {"padded to 60", with([](RawFrame& r) { r.padTo = 60; }), true},
        {"TCP header one byte short", cut(RawFrame{}.build(), 53), false},
        {"IPv4 header short", cut(RawFrame{}.build(), 33), false},
        {"IHL 15 TCP header short", cut(with([](RawFrame& r) { r.ihl = 15; }), 14 + 60 + 19), false},
        {"Ethernet only", cut(RawFrame{}.build(), 14), false},
    };
}

TEST_F(XdpCapture, CapturesExactlyTheWatchedIPv4TCPFrames) {
    for (const auto& c : captureCases()) {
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
        ASSERT_GE(rec.size(), 4u);
        uint32_t pktLen;
        std::memcpy(&pktLen, rec.data(), 4);
        EXPECT_EQ(pktLen, c.frame.size()) << "whole frame, padding included";
        EXPECT_EQ(std::vector<uint8_t>(rec.begin() + 4, rec.end()), c.frame);
    }
    EXPECT_EQ(drops(), 0u);
}

TEST_F(XdpCapture, LargeFrameIsCopiedWhole) {
    // The kernel's test run keeps about 3.5 KiB in the linear part and puts the rest
    // in fragments the program does not see; 3000 bytes stay linear, as a generic-mode
    // frame always is.
    RawFrame r;
    r.payload = 3000 - 54;
    auto frame = r.build();
    auto run = testing::runXdp(objs.programs.XdpSttpCapture, frame);
    ASSERT_EQ(run.err, 0);
    auto recs = drain();
    ASSERT_EQ(recs.size(), 1u);
    ASSERT_EQ(recs[0].size(), 4 + frame.size());
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), recs[0].begin() + 4));
}

TEST_F(XdpCapture, FullRingCountsDropsAndPassesFrames) {
    // Each record reserves the full record plus the ring's 8-byte header, so the
    // 128 MiB ring holds 2047 unread records; the rest are counted as drops.
    auto frame = RawFrame{}.build();
    constexpr uint32_t runs = 2100;
    constexpr uint32_t fits = (1u << 27) / ((sizeof(tcp_event_t) + 8 + 7) / 8 * 8);
    static_assert(fits == 2047);
    auto run = testing::runXdp(objs.programs.XdpSttpCapture, frame, runs);
    ASSERT_EQ(run.err, 0);
    EXPECT_EQ(run.retval, xdpPass);
    EXPECT_EQ(run.out, frame);
    EXPECT_EQ(drops(), runs - fits);
    EXPECT_EQ(drain().size(), fits);

    // Room again: the next frame is captured and the drop count stays.
    testing::runXdp(objs.programs.XdpSttpCapture, frame);
    EXPECT_EQ(drain().size(), 1u);
    EXPECT_EQ(drops(), runs - fits);
}

TEST_F(XdpCapture, PortComesFromTheMap) {
    // The watched port is whatever the driver stored, not a constant of the program.
    uint32_t key = 0;
    uint16_t other = 9000;
    ASSERT_FALSE(objs.maps.FilterPort.Update(&key, &other, BPF_ANY));
    testing::runXdp(objs.programs.XdpSttpCapture, RawFrame{}.build());
    EXPECT_TRUE(drain().empty());
    RawFrame r;
    r.dstPort = 9000;
    testing::runXdp(objs.programs.XdpSttpCapture, r.build());
    EXPECT_EQ(drain().size(), 1u);
}

}  // namespace
}  // namespace kestrova
