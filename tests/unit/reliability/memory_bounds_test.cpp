// Memory under hostile traffic: every table that outside bytes can grow has a bound,
// and the process's heap stays flat however long the hostile stream goes on. Heap
// figures come from the allocator (mallinfo2) and are checked only in builds without
// a sanitizer, whose allocator they would not describe; the structural bounds are
// checked everywhere.
#include <algorithm>
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "analysis/conn_tracker.hpp"
#include "latency/timestamps.hpp"
#include "net/reassembly.hpp"
#include "tssc/Decoder.hpp"

using namespace kestrova;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool heapFiguresValid = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool heapFiguresValid = false;
#else
constexpr bool heapFiguresValid = true;
#endif
#else
constexpr bool heapFiguresValid = true;
#endif

// The tree that is meant to check the heap figures must be one where they hold: a
// release test run that quietly skipped them would check nothing.
TEST(MemoryBounds, HeapFiguresCheckedWhereExpected) {
#ifdef KV_HEAP_FIGURES_EXPECTED
    EXPECT_TRUE(heapFiguresValid) << "heap figures expected in this build, but a sanitizer is in";
#else
    GTEST_SKIP() << "a sanitizer build: heap figures are checked by the release test run";
#endif
}

long long heapInUse() { return static_cast<long long>(mallinfo2().uordblks); }

// A TSSC DataPacket payload on slot 0: every 1 bit of the stream is a new point.
std::vector<uint8_t> newPointsPacket(uint16_t seq, std::size_t streamBytes) {
    std::vector<uint8_t> p = {0x08, 0, 0, 0, 0, tsscVersion, static_cast<uint8_t>(seq >> 8),
                              static_cast<uint8_t>(seq)};
    p.resize(8 + streamBytes, 0xFF);
    return p;
}

TEST(MemoryBounds, TsscPointsCapHoldsAcrossPacketsAndIsReleasedOnError) {
    DecoderPair decoders;
    const std::size_t bytesPerPacket = tssc::maxPoints / 8 / 8;  // 8 packets reach the cap
    long long peakFirst = 0, peakLast = 0;
    // The first cycle also grows the allocator's own pools; from the second on, every
    // cycle must peak at the same height.
    const int cycles = heapFiguresValid ? 4 : 2;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        std::size_t peakPoints = 0;
        long long peakHeap = 0;
        for (uint16_t seq = 0; seq <= 8; ++seq) {
            Extraction ex = decodeTSSC(newPointsPacket(seq, bytesPerPacket), decoders, 8);
            if (decoders.slots[0]) peakPoints = std::max(peakPoints, decoders.slots[0]->points.size());
            peakHeap = std::max(peakHeap, heapInUse());
            if (seq < 8) {
                ASSERT_TRUE(ex.ok) << "cycle " << cycle << " seq " << seq << ": " << ex.note;
            } else {
                // The packet that would pass the cap ends the sequence and frees it.
                EXPECT_FALSE(ex.ok);
                EXPECT_EQ(ex.note, "TSSC decode error \u2014 desynced, re-anchoring at next reset");
                EXPECT_EQ(decoders.slots[0], nullptr);
            }
        }
        EXPECT_EQ(peakPoints, tssc::maxPoints);
        if (cycle == 1) peakFirst = peakHeap;
        peakLast = peakHeap;
    }
    if (heapFiguresValid) {
        std::printf("TSSC decoder at the points cap: heap peak %.1f MiB (second cycle), %.1f MiB (last)\n",
                    peakFirst / 1048576.0, peakLast / 1048576.0);
        EXPECT_LE(peakLast, peakFirst + (1 << 20));
    }
}

net::TCPData synFrom(uint32_t i) {
    net::TCPData d;
    d.hasTCP = true;
    d.netLayer.kind = net::NetKind::IPv4;
    d.netLayer.addrLen = 4;
    d.netLayer.src = {10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    d.netLayer.dst = {10, 200, 0, 1};
    d.tcpLayer.SrcPort = static_cast<uint16_t>(1024 + i % 60000);
    d.tcpLayer.DstPort = 7165;
    d.tcpLayer.SYN = true;
    return d;
}

TEST(MemoryBounds, TrackerCapHoldsUnderAScanOfDirections) {
    FlowSentMap sent;
    int64_t now = 1'000'000'000;
    ConnTracker tr([&] { return now; }, maxTrackedDirections, sent);
    const uint32_t scan = 4 * maxTrackedDirections;
    long long atCap = 0;
    for (uint32_t i = 0; i < scan; ++i) {
        TCPFlow flow;
        tr.step(synFrom(i), &flow);
        now += 1000;
        ASSERT_LE(tr.directions(), maxTrackedDirections);
        if (i + 1 == 2 * maxTrackedDirections) atCap = heapInUse();
    }
    EXPECT_EQ(tr.directions(), maxTrackedDirections);
    EXPECT_LE(sent.size(), maxTrackedDirections);
    const long long end = heapInUse();
    std::printf("tracker at its cap of %zu directions: heap grew %+lld bytes over the last %zu new directions\n",
                maxTrackedDirections, end - atCap, 2 * maxTrackedDirections);
    if (heapFiguresValid) {
        EXPECT_LE(end - atCap, 1 << 20);
    }
}

struct CountingSink final : net::StreamSink {
    explicit CountingSink(std::size_t& bytes) : bytes_(bytes) {}
    void onData(std::span<const uint8_t> b, const net::Delivery&) override { bytes_ += b.size(); }
    void onEnd(net::EndReason) override {}
    std::size_t& bytes_;
};
struct CountingFactory final : net::StreamFactory {
    std::unique_ptr<net::StreamSink> New(const net::NetLayer&, const net::TCPLayer&) override {
        return std::make_unique<CountingSink>(delivered);
    }
    std::size_t delivered = 0;
};

net::NetLayer v4(uint32_t i) {
    net::NetLayer n;
    n.kind = net::NetKind::IPv4;
    n.addrLen = 4;
    n.src = {10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    n.dst = {10, 200, 0, 1};
    return n;
}

// One direction that never fills its gap keeps sending: the hold never passes the
// page limit, the stream skips ahead and delivers, and the heap stays flat. The
// receiver's ACK (seen, as on a mirror port) opens a window wide enough for the hold
// to reach the limit: on its own progress alone a stream that never moves would keep
// far fewer pages.
TEST(MemoryBounds, ReassemblerHoldPerDirectionStaysAtItsLimit) {
    struct Case {
        const char* name;
        bool syn;  // SYN seen, then a gap; or a direction picked up mid-stream
        std::size_t payload;
    };
    for (const Case& c : {Case{"gap after SYN, full segments", true, 1448},
                          Case{"mid-stream, full segments", false, 1448},
                          Case{"gap after SYN, tiny segments", true, 1}}) {
        SCOPED_TRACE(c.name);
        CountingFactory f;
        net::Assembler a(f);
        std::vector<uint8_t> payload(c.payload, 0x5A);
        net::TCPLayer t;
        t.SrcPort = 40000;
        t.DstPort = 7165;
        uint32_t seq = 1000;
        if (c.syn) {
            t.SYN = true;
            a.assemble(v4(1), t);
            t.SYN = false;
            seq = 1001 + 1;  // one byte never arrives
        }
        t.Payload = payload;
        std::size_t maxHeld = 0;
        long long heapAtLimit = 0;
        const std::size_t segments = 3 * net::defaultMaxPagesPerDirection;
        for (std::size_t i = 0; i < segments; ++i) {
            t.Seq = seq;
            seq += static_cast<uint32_t>(c.payload) + 1;  // a gap after every segment
            a.assemble(v4(1), t);
            if (i == 0) {
                net::NetLayer rev = v4(1);
                std::swap(rev.src, rev.dst);
                net::TCPLayer ack;
                ack.SrcPort = 7165;
                ack.DstPort = 40000;
                ack.ACK = true;
                ack.Ack = c.syn ? 1 : 1000;  // where each stream stands (the SYN had ISN 0)
                ack.Window = 0xFFFF;  // no handshake seen: read under the largest shift, capped
                a.assemble(rev, ack);
            }
            maxHeld = std::max(maxHeld, a.heldPages());
            ASSERT_LE(a.heldPages(), net::defaultMaxPagesPerDirection);
            if (i + 1 == net::defaultMaxPagesPerDirection) heapAtLimit = heapInUse();
        }
        EXPECT_EQ(maxHeld, net::defaultMaxPagesPerDirection - 1);
        EXPECT_GT(f.delivered, 0u);
        const long long grown = heapInUse() - heapAtLimit;
        std::printf("%s: at most %zu pages held, heap %+lld bytes after the limit\n", c.name, maxHeld, grown);
        if (heapFiguresValid) {
            EXPECT_LE(grown, static_cast<long long>(net::defaultMaxPagesPerDirection * 2048));
        }
        a.flushAll();
        EXPECT_EQ(a.heldPages(), 0u);
    }
}

// Connections that never finish: each spoofed mid-stream direction is joined at once
// (its segment delivered, nothing held); beyond the cap on live directions the oldest
// are evicted. Measured per direction and shown; the flush at the end gives
// everything back.
TEST(MemoryBounds, HalfOpenFloodMemoryPerDirection) {
    const std::size_t dirs = 20000;
    for (std::size_t payloadSize : {std::size_t{1}, std::size_t{1448}}) {
        CountingFactory f;
        std::vector<uint8_t> payload(payloadSize, 1);
        const long long before = heapInUse();
        {
            net::Assembler a(f);
            net::TCPLayer t;
            t.DstPort = 7165;
            t.Payload = payload;
            for (std::size_t i = 0; i < dirs; ++i) {
                t.SrcPort = static_cast<uint16_t>(1024 + i % 50000);
                t.Seq = static_cast<uint32_t>(i * 7919);
                a.assemble(v4(static_cast<uint32_t>(i)), t);
            }
            EXPECT_EQ(a.directions(), std::min(dirs, net::Budget{}.maxDirections));
            EXPECT_EQ(a.heldPages(), 0u);
            const double perDir = static_cast<double>(heapInUse() - before) / static_cast<double>(a.directions());
            std::printf("half-open flood, %zu-byte segments: %.0f heap bytes per direction%s\n", payloadSize, perDir,
                        heapFiguresValid ? "" : " (sanitizer allocator: figure not meaningful)");
            RecordProperty(payloadSize == 1 ? "bytes_per_direction_1" : "bytes_per_direction_1448",
                           static_cast<int>(perDir));
            a.flushAll();
            EXPECT_EQ(a.heldBytes(), 0u);
        }
        if (heapFiguresValid) {
            EXPECT_LE(heapInUse() - before, 64 * 1024);
        }
    }
}

}  // namespace
