// After a monitor restart every connection is joined: no SYN was seen, and a TSSC
// stream is met in the middle of its sequence, so nothing of it decodes until the
// publisher starts a new one. Such a stream is still the live stream the monitor is
// there for. Here the real reassembler, the real framers and the real data packet
// monitor (frames routed to it as the router does) carry one such stream while a
// flood of joined directions pushes the reassembler over its byte cap: the stream
// keeps its place in the reassembler and in the connection table, loses nothing, and
// decodes once its publisher starts a new sequence, while the flood goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "analysis/framing.hpp"
#include "conn/connection.hpp"
#include "latency/data_monitor.hpp"
#include "net/reassembly.hpp"
#include "sttp/ticks.hpp"
#include "tools/tssc-encoder/tssc_encoder.hpp"

namespace kestrova {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr int64_t ms = 1000000;
constexpr int64_t unix2026 = 1767225600LL * 1000000000LL;
constexpr uint16_t publisherPort = 7165;

void putBE(Bytes& b, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A whole frame: length prefix, response code, command code, payload length, payload.
Bytes frame(uint8_t response, const Bytes& payload) {
    Bytes b;
    putBE(b, payload.size() + 6, 4);
    b.push_back(response);
    b.push_back(0x00);
    putBE(b, payload.size(), 4);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// A publisher's TSSC data packets: its signals measured at the packet's wire time
// less 20 ms, slot 0, the sequence numbered from the encoder's last reset.
struct TsscPublisher {
    static constexpr int signals = 200;
    TsscEncoder enc;
    uint16_t seq = 0;

    Bytes next(int64_t wireUnixNs) {
        enc.beginPacket();
        const int64_t ticks = (wireUnixNs - 20 * ms) / 100 + ticksUnixBaseOffset;
        for (int id = 1; id <= signals; ++id) enc.add(id, ticks, 0u, static_cast<float>(id));
        const Bytes stream = enc.finishPacket();
        Bytes p = {0x08};  // Compressed, cache slot 0
        putBE(p, signals, 4);
        p.push_back(85);   // TSSC version
        putBE(p, seq++, 2);
        p.insert(p.end(), stream.begin(), stream.end());
        return frame(0x82, p);
    }
    void restart() {
        enc.reset();
        seq = 0;
    }
};

// The real framer for every direction, as the pipeline's factory makes it; each
// direction's connection is kept by its source address's last byte so the test can
// read its figures.
struct Framers : net::StreamFactory {
    FrameChannel out{100000};
    std::stop_source stop;
    std::map<uint8_t, std::vector<ConnRef>> byHost;

    std::unique_ptr<net::StreamSink> New(const net::NetLayer& n, const net::TCPLayer& t) override {
        ConnRef c = conn::newConnection(n, t);
        byHost[n.src[3]].push_back(c);
        return std::make_unique<STTPFramer>(out, stop.get_token(), c);
    }
};

net::NetLayer hostNet(uint8_t host) {
    net::NetLayer n;
    n.kind = net::NetKind::IPv4;
    n.addrLen = 4;
    n.src = {10, 9, 0, host};
    n.dst = {10, 9, 1, 1};
    return n;
}

// How each flood direction tries to take memory.
enum class Flood {
    FramerHolds,       // the head of a large frame: its framer holds what has come
    DataThenFramer,    // a well-formed data packet first (evidence as strong as the stream's), then the same
    HeldBehindAGap,    // a data packet, a lost segment, then segments held behind the gap
};

TEST(JoinedStream, KeepsItsRankUnderAByteCapFlood) {
    constexpr uint8_t streamHost = 1;
    constexpr int floodDirections = 24;
    constexpr std::size_t floodSegment = 50000;
    constexpr std::size_t byteCap = std::size_t{1} << 20;
    constexpr std::size_t tableCapacity = 16;  // joined directions may take 8
    struct Case {
        const char* name;
        Flood flood;
        std::size_t floodBytes;  // each, in segments of floodSegment
    };
    const Case cases[] = {
        {"framers holding large frame heads", Flood::FramerHolds, 200000},
        {"a data packet each, then large frame heads", Flood::DataThenFramer, 200000},
        {"a data packet each, then segments held behind a gap", Flood::HeldBehindAGap, 200000},
        // Within the byte cap, so none is evicted: the flood stays open and fills the
        // connection table's share for joined directions three times over.
        {"a data packet each, holding little", Flood::DataThenFramer, 20000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Framers framers;
        net::Budget budget;
        budget.maxStreamBytes = byteCap;
        net::Assembler assembler(framers, net::defaultMaxPagesPerDirection, net::defaultGapWaitNs, budget);
        conn::Registry table(tableCapacity);
        Channel<ArrivalTick> pps(1 << 16);
        Channel<LatencySample> lat(1 << 16);
        int64_t mono = 1000 * ms;
        DataPacketMonitor monitor(pps, lat, {[&] { return unix2026 + mono; }, [&] { return mono; }}, &table);

        // The router's work, on this thread: every body and end marker to the monitor
        // in stream order (control messages have nothing to do here).
        const auto route = [&] {
            while (auto f = framers.out.tryReceive()) {
                if (f->end) {
                    monitor.handle(FrameBody(std::move(*f), 0));
                    continue;
                }
                FrameBody body(std::move(*f), 4);
                if (!body.bytes().empty() && body.bytes()[0] == 0x82) monitor.handle(body);
            }
            while (pps.tryReceive()) {
            }
            while (lat.tryReceive()) {
            }
        };
        std::size_t overCap = 0;
        const auto segment = [&](uint8_t host, uint32_t seq, std::span<const uint8_t> payload) {
            net::TCPLayer t;
            t.SrcPort = publisherPort;
            t.DstPort = 50000;
            t.ACK = true;
            t.PSH = true;
            t.Seq = seq;
            t.Payload = payload;
            assembler.assemble(hostNet(host), t, CaptureTime{unix2026 + mono, mono, 0});
            if (assembler.streamBytes() > byteCap) ++overCap;
            route();
        };

        // The stream, met 500 packets into its sequence, one packet every 100 ms.
        TsscPublisher pub;
        for (int i = 0; i < 500; ++i) (void)pub.next(unix2026);
        uint32_t streamSeq = 123456789;
        int sent = 0;
        // Each packet in two segments; `between` runs after the first, while the
        // stream's framer holds half a packet and so stands in the byte ranking.
        const auto streamPacket = [&](const std::function<void()>& between = {}) {
            mono += 100 * ms;
            const Bytes f = pub.next(unix2026 + mono);
            const std::span<const uint8_t> all(f);
            const std::size_t half = f.size() / 2;
            segment(streamHost, streamSeq, all.first(half));
            if (between) between();
            segment(streamHost, streamSeq + static_cast<uint32_t>(half), all.subspan(half));
            streamSeq += static_cast<uint32_t>(f.size());
            ++sent;
        };
        // Four seconds of it: it has shown it is a real stream.
        for (int i = 0; i < 40; ++i) streamPacket();
        ASSERT_EQ(framers.byHost[streamHost].size(), 1u);
        const ConnRef stream = framers.byHost[streamHost][0];
        EXPECT_TRUE(stream->figures->realStream());
        ASSERT_TRUE(stream->figures->measures());
        EXPECT_FALSE(stream->figures->measures()->latencyValid.load()) << "nothing decodes before a new sequence";

        // The flood, each direction from a host of its own, the stream going on between.
        // The flood's data packets are of the compact form, so only how the stream's
        // own TSSC packets are judged decides whether it stands above the flood.
        Bytes compact = {0x02, 0, 0, 0, 1, 0x00, 0, 0, 0, 1, 0, 0, 0, 0};
        putBE(compact, static_cast<uint64_t>(unix2026 / 100 + ticksUnixBaseOffset), 8);
        const Bytes dataPacket = frame(0x82, compact);
        Bytes head;
        putBE(head, c.floodBytes * 4 + 6, 4);  // a frame announcing more than will come
        head.push_back(0x82);
        head.push_back(0x00);
        putBE(head, c.floodBytes * 4, 4);
        head.resize(c.floodBytes, 0x5A);
        for (int d = 0; d < floodDirections; ++d) {
            const auto host = static_cast<uint8_t>(10 + d);
            streamPacket([&] {
                uint32_t seq = 1000u * static_cast<uint32_t>(d + 1);
                if (c.flood != Flood::FramerHolds) {
                    segment(host, seq, dataPacket);
                    seq += static_cast<uint32_t>(dataPacket.size());
                }
                if (c.flood == Flood::HeldBehindAGap) seq += 1000;  // a segment never seen
                for (std::size_t off = 0; off < head.size(); off += floodSegment) {
                    const std::span<const uint8_t> all(head);
                    segment(host, seq + static_cast<uint32_t>(off),
                            all.subspan(off, std::min(floodSegment, head.size() - off)));
                }
            });
        }

        // The publisher starts a new sequence: from there the stream decodes.
        pub.restart();
        for (int i = 0; i < 10; ++i) streamPacket();

        EXPECT_EQ(overCap, 0u) << "segments after which the reassembler held more than its cap";
        const conn::Figures& f = *stream->figures;
        EXPECT_STREQ(conn::stateName(f.state.load()), "open");
        EXPECT_EQ(framers.byHost[streamHost].size(), 1u) << "the stream was never ended and started afresh";
        EXPECT_EQ(f.losses.gapBytes.load(), 0);
        ASSERT_TRUE(f.measures());
        const conn::Measures& m = *f.measures();
        EXPECT_EQ(m.dataPackets.load(), sent) << "every packet of the stream reached the monitor";
        EXPECT_TRUE(m.latencyValid.load()) << m.note();
        EXPECT_EQ(m.latencyNs.load(), 20 * ms);
        EXPECT_EQ(m.signals.load(), TsscPublisher::signals);

        // The connection table lists it among the real streams, and lists it once.
        std::size_t listed = 0;
        for (const auto& e : table.snapshot(mono)) listed += e.id == stream->id ? 1 : 0;
        EXPECT_EQ(listed, 1u);
        EXPECT_LE(table.snapshotAll(mono).size(), tableCapacity);

        // What the reassembler held for the flood stayed within the cap, so all but
        // what the cap holds of it was evicted.
        int evicted = 0;
        for (int d = 0; d < floodDirections; ++d)
            for (const ConnRef& fc : framers.byHost[static_cast<uint8_t>(10 + d)])
                evicted += fc->figures->state.load() == conn::DirState::Evicted ? 1 : 0;
        EXPECT_GE(evicted, floodDirections - static_cast<int>(byteCap / c.floodBytes)) << "flood directions evicted";

        assembler.flushAll();
        route();
        EXPECT_EQ(monitor.connections(), 0u) << "every direction's state went at its end marker";
    }
}

}  // namespace
}  // namespace kestrova
