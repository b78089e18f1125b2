// The UDP data channels on the capture side: fragments made whole, responses walked,
// DataPackets sent once each with their channel's connection, BufferBlocks counted,
// the table of channels bounded.
#include "pipeline/udp_channels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "conn/connection.hpp"
#include "support/capture_frames.hpp"
#include "support/frames.hpp"

using namespace kestrova;

namespace {

constexpr uint16_t dataPort = 9000;

// A response as a datagram carries it: code, command answered, 4-byte length, payload.
std::vector<uint8_t> response(uint8_t code, std::vector<uint8_t> payload) {
    std::vector<uint8_t> r = {code, 0x00};
    const auto n = static_cast<uint32_t>(payload.size());
    for (int i = 3; i >= 0; --i) r.push_back(static_cast<uint8_t>(n >> (8 * i)));
    r.insert(r.end(), payload.begin(), payload.end());
    return r;
}
std::vector<uint8_t> dataPacket(uint8_t fill, std::size_t size) {
    std::vector<uint8_t> p(size, fill);
    p[0] = 0x02;  // compact
    return response(0x82, std::move(p));
}
std::vector<uint8_t> bufferBlock(uint32_t seq) {
    std::vector<uint8_t> p = {static_cast<uint8_t>(seq >> 24), static_cast<uint8_t>(seq >> 16),
                              static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0x00, 0, 0, 0, 7, 0xAB};
    return response(0x88, std::move(p));
}
std::vector<uint8_t> concat(const std::vector<std::vector<uint8_t>>& parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A whole datagram's frame from `src`:`srcPort` to 10.0.0.9:port.
std::vector<uint8_t> datagramFrame(std::array<uint8_t, 16> src, uint16_t srcPort, std::vector<uint8_t> payload,
                                   uint16_t port = dataPort) {
    test::FrameSpec s;
    s.transport = test::Transport::UDP;
    s.srcIP = src;
    s.dstIP = test::ipv4Addr(10, 0, 0, 9);
    s.srcPort = srcPort;
    s.dstPort = port;
    s.payload = std::move(payload);
    return test::buildFrame(s);
}

struct Feed {
    Channel<FrameBody> out{100000};
    UdpChannels channels;
    int64_t t = 1000;
    explicit Feed(std::size_t capacity = UdpChannels::defaultCapacity) : channels(out, capacity) {}
    void frame(const std::vector<uint8_t>& f) {
        net::Packet pkt;
        net::decodePacket(f, pkt);
        ASSERT_TRUE(pkt.isUDP || pkt.isFragment);
        t += 1000;
        channels.take(pkt, CaptureTime{t, t, t + 5});
    }
    std::vector<FrameBody> drain() {
        std::vector<FrameBody> got;
        while (auto b = out.tryReceive()) got.push_back(std::move(*b));
        return got;
    }
};

TEST(UdpChannels, FragmentsInAnyOrderGiveEachDataPacketOnce) {
    // 40 data packets of 800 bytes: a datagram of about 32 KiB in 23 fragments.
    std::vector<std::vector<uint8_t>> packets;
    for (int i = 0; i < 40; ++i) packets.push_back(dataPacket(static_cast<uint8_t>(i), 800));
    const std::vector<uint8_t> dgram = test::udpDatagram(51234, dataPort, concat(packets));
    test::FragmentSpec how;
    how.dstIP = test::ipv4Addr(10, 0, 0, 9);
    const std::vector<std::vector<uint8_t>> inOrder = test::fragmentFrames(how, dgram, 1480);
    ASSERT_GT(inOrder.size(), 20u);
    struct Case {
        const char* name;
        std::function<std::vector<std::vector<uint8_t>>()> order;
    };
    const std::vector<Case> cases = {
        {"in order", [&] { return inOrder; }},
        {"reversed", [&] { return std::vector<std::vector<uint8_t>>(inOrder.rbegin(), inOrder.rend()); }},
        {"shuffled", [&] {
             auto v = inOrder;
             std::shuffle(v.begin(), v.end(), std::mt19937(7));
             return v;
         }},
        {"a fragment repeated", [&] {
             auto v = inOrder;
             v.insert(v.begin() + 3, inOrder[2]);
             return v;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Feed feed;
        for (const auto& f : c.order()) feed.frame(f);
        const std::vector<FrameBody> got = feed.drain();
        ASSERT_EQ(got.size(), packets.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_TRUE(std::ranges::equal(got[i].bytes(), packets[i])) << "packet " << i;
            EXPECT_EQ(got[i].conn, got[0].conn);
            EXPECT_EQ(got[i].arrivalNs, feed.t + 5);  // the wire time of the frame that made it whole
        }
        ASSERT_TRUE(got[0].conn->udp);
        EXPECT_EQ(got[0].conn->publisher, "10.0.0.1:51234");
        EXPECT_EQ(got[0].conn->subscriber, "10.0.0.9:9000");
        EXPECT_EQ(feed.channels.fragments().reassembled, 1u);
        EXPECT_EQ(feed.channels.walk().dataPackets, packets.size());
        // What the readers on other threads take: the same counts, published.
        const conn::UdpFigures& pub = feed.channels.figures();
        EXPECT_EQ(pub.reassembled.load(), 1);
        EXPECT_EQ(pub.datagrams.load(), 1);
        EXPECT_EQ(pub.fragments.load(), static_cast<int64_t>(feed.channels.fragments().fragments));
        EXPECT_EQ(pub.bytesHeld.load(), 0);
    }
}

TEST(UdpChannels, DatagramOfSeveralResponsesAndBufferBlockRepeats) {
    Feed feed;
    const auto host = test::ipv4Addr(10, 0, 0, 1);
    // Two data packets and a response of another code in one datagram; then
    // BufferBlocks, some sent again.
    feed.frame(datagramFrame(host, 51234, concat({dataPacket(1, 20), response(0x80, {1, 2}), dataPacket(2, 30)})));
    for (uint32_t seq : {5u, 6u, 6u, 5u, 8u, 7u, 7u, 200u, 6u})
        feed.frame(datagramFrame(host, 51234, bufferBlock(seq)));
    const std::vector<FrameBody> got = feed.drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].size(), 26u);
    EXPECT_EQ(got[1].size(), 36u);
    const conn::Measures& m = got[0].conn->figures->measure();
    // 5, 6, 8, 7, 200 new; 6, 5, 7 again; 6 lies further back than the window and is taken as new.
    EXPECT_EQ(m.bufferBlocks.load(), 6);
    EXPECT_EQ(m.bufferBlockRepeats.load(), 3);
    EXPECT_EQ(feed.channels.channels(), 1u);
}

TEST(UdpChannels, OneChannelPerAddressPairAndPortBoundedLeastRecentOut) {
    Feed feed(2);
    const auto a = test::ipv4Addr(10, 0, 0, 1), b = test::ipv4Addr(10, 0, 0, 2), c = test::ipv4Addr(10, 0, 0, 3);
    feed.frame(datagramFrame(a, 51234, dataPacket(1, 20)));
    feed.frame(datagramFrame(a, 51999, dataPacket(1, 20)));  // a new source port: the same channel
    feed.frame(datagramFrame(b, 51234, dataPacket(1, 20)));
    feed.frame(datagramFrame(a, 51234, dataPacket(1, 20)));  // a heard of last: b is the oldest
    feed.frame(datagramFrame(c, 51234, dataPacket(1, 20)));  // pushes b out
    feed.frame(datagramFrame(a, 51234, dataPacket(1, 20), dataPort + 1));  // another port: pushes a out
    const std::vector<FrameBody> got = feed.drain();
    ASSERT_EQ(got.size(), 8u);
    EXPECT_EQ(got[0].conn, got[1].conn);
    EXPECT_EQ(got[0].conn, got[3].conn);
    EXPECT_NE(got[0].conn, got[2].conn);
    // b's end marker, in channel order before c's first packet.
    EXPECT_TRUE(got[4].end);
    EXPECT_EQ(got[4].conn, got[2].conn);
    EXPECT_EQ(got[2].conn->figures->state.load(), conn::DirState::Closed);
    EXPECT_FALSE(got[5].end);
    EXPECT_TRUE(got[6].end);
    EXPECT_EQ(got[6].conn, got[0].conn);
    EXPECT_EQ(got[7].conn->subscriber, "10.0.0.9:9001");
    EXPECT_EQ(feed.channels.channels(), 2u);
    EXPECT_EQ(feed.channels.counts().channelsEnded, 2u);
}

TEST(UdpChannels, FullMonitorChannelNeverWaits) {
    // Room for one body: the rest are dropped and counted; an end marker without room
    // waits for the next turn instead of the capture waiting for it.
    Channel<FrameBody> out(1);
    UdpChannels channels(out, 1);
    const auto take = [&](const std::vector<uint8_t>& f, int64_t t) {
        net::Packet pkt;
        net::decodePacket(f, pkt);
        channels.take(pkt, CaptureTime{t, t});
    };
    take(datagramFrame(test::ipv4Addr(10, 0, 0, 1), 5, concat({dataPacket(1, 20), dataPacket(2, 20)})), 1);
    EXPECT_EQ(channels.counts().bodiesDropped, 1u);
    take(datagramFrame(test::ipv4Addr(10, 0, 0, 2), 5, bufferBlock(1)), 2);  // pushes the first out
    EXPECT_EQ(channels.counts().markersPending, 1u);
    ASSERT_TRUE(out.tryReceive());
    channels.expire(CaptureTime{3, 3});
    EXPECT_EQ(channels.counts().markersPending, 0u);
    auto marker = out.tryReceive();
    ASSERT_TRUE(marker);
    EXPECT_TRUE(marker->end);
}

}  // namespace
