#include "analysis/framing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "diag/debug.hpp"
#include "sttp/control.hpp"

namespace kestrova {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

void putU32(Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// A well-formed frame: length prefix, response, command, payload length, payload.
Bytes frame(uint8_t response, uint8_t command, const Bytes& payload = {}) {
    Bytes b;
    putU32(b, static_cast<uint32_t>(payload.size() + 6));
    b.push_back(response);
    b.push_back(command);
    putU32(b, static_cast<uint32_t>(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes header(uint32_t L, uint32_t P, uint8_t response = 0x80) {
    Bytes b;
    putU32(b, L);
    b.push_back(response);
    b.push_back(0x00);
    putU32(b, P);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(NextSTTPFrame, CutsWaitsAndResyncs) {
    struct Case {
        const char* name;
        Bytes acc;
        bool ok;
        std::size_t frameLen;
        std::size_t restLen;
        int64_t drops;
    };
    const Bytes empty10 = {0x00, 0x00, 0x00, 0x06, 0x82, 0x00, 0x00, 0x00, 0x00, 0x00};
    const Case cases[] = {
        {"empty", {}, false, 0, 0, 0},
        {"three bytes", {0x00, 0x00, 0x00}, false, 0, 3, 0},
        {"empty payload frame", empty10, true, 10, 0, 0},
        {"frame and more", cat({empty10, {0xAB, 0xCD}}), true, 10, 2, 0},
        {"valid L, 4 bytes", Bytes(empty10.begin(), empty10.begin() + 4), false, 0, 4, 0},
        {"valid L, 9 bytes", Bytes(empty10.begin(), empty10.begin() + 9), false, 0, 9, 0},
        {"whole header, payload short", Bytes(header(16, 10)), false, 0, 10, 0},
        {"L = 5", {0x00, 0x00, 0x00, 0x05}, false, 0, 3, 1},
        {"L = 0", {0x00, 0x00, 0x00, 0x00}, false, 0, 3, 1},
        {"L one above 64 MiB", {0x04, 0x00, 0x00, 0x01}, false, 0, 3, 1},
        {"L = 64 MiB, header only", header(67108864, 67108858), false, 0, 10, 0},
        // After the mismatch the scan moves on one byte: 00 00 06 82 is a plausible
        // length, and only 9 bytes follow, so it waits.
        {"P mismatch", header(6, 1), false, 0, 9, 1},
        {"P wraps in 32 bits", header(6, 0xFFFFFFFF), false, 0, 9, 1},
        {"garbage before frame", cat({{0xFF, 0xFF, 0xFF}, empty10}), true, 10, 0, 3},
        {"mid-frame start", cat({{0x11, 0x22, 0x33, 0x44, 0x55}, frame(0x80, 0x01, {1, 2, 3})}), true, 13, 0, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t before = dbgResyncDrops.load();
        FrameCut cut = nextSTTPFrame(c.acc);
        EXPECT_EQ(cut.ok, c.ok);
        EXPECT_EQ(cut.frame.size(), c.frameLen);
        EXPECT_EQ(cut.rest.size(), c.restLen);
        EXPECT_EQ(dbgResyncDrops.load() - before, c.drops);
        if (!c.acc.empty()) {
            // Views into the caller's buffer, never copies.
            if (c.ok) {
                EXPECT_EQ(cut.frame.data(), c.acc.data() + c.drops);
            }
            if (!cut.rest.empty()) {
                EXPECT_EQ(cut.rest.data() + cut.rest.size(), c.acc.data() + c.acc.size());
            }
        }
    }
}

TEST(NextSTTPFrame, LargestFrameIsAccepted) {
    const uint32_t L = maxSTTPFrame;
    Bytes big = header(L, L - 6, 0x82);
    big.resize(std::size_t{L} + 4 + 1, 0xEE);  // one byte of the next frame
    FrameCut cut = nextSTTPFrame(std::span<const uint8_t>(big).first(std::size_t{L} + 3));
    EXPECT_FALSE(cut.ok);
    EXPECT_EQ(cut.rest.size(), std::size_t{L} + 3);
    cut = nextSTTPFrame(big);
    ASSERT_TRUE(cut.ok);
    EXPECT_EQ(cut.frame.size(), std::size_t{L} + 4);
    EXPECT_EQ(cut.rest.size(), 1u);
}

struct Collector {
    Channel<Bytes> ch{100000};
    std::vector<Bytes> drain() {
        std::vector<Bytes> out;
        while (auto f = ch.tryReceive()) out.push_back(std::move(*f));
        return out;
    }
};

TEST(STTPFramer, ThreeFramesInOneReadWithLeftover) {
    Collector c;
    STTPFramer fr(c.ch, {});
    const Bytes a = frame(0x80, 0x01), b = frame(0x82, 0x00, {9, 8, 7}), d = frame(0x89, 0x00, {1});
    const int64_t emitted = dbgFramesEmitted.load(), streamed = dbgStreamBytes.load();
    fr.onData(cat({a, b, Bytes(d.begin(), d.begin() + 3)}));
    auto got = c.drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], a);
    EXPECT_EQ(got[1], b);
    EXPECT_EQ(got[1].capacity(), b.size());  // exact-length private copy
    EXPECT_EQ(fr.pending(), 3u);
    fr.onData(Bytes(d.begin() + 3, d.end()));
    got = c.drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], d);
    EXPECT_EQ(fr.pending(), 0u);
    EXPECT_EQ(dbgFramesEmitted.load() - emitted, 3);
    EXPECT_EQ(dbgStreamBytes.load() - streamed, static_cast<int64_t>(a.size() + b.size() + d.size()));
}

TEST(STTPFramer, OneByteReadsEmitRightAfterTheLastByte) {
    Collector c;
    STTPFramer fr(c.ch, {});
    const Bytes stream = cat({{0x00, 0x07}, frame(0x83, 0x00, {1, 2, 3, 4}), frame(0x84, 0x00)});
    const int64_t drops = dbgResyncDrops.load();
    std::vector<std::size_t> emittedAt;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        fr.onData(std::span<const uint8_t>(&stream[i], 1));
        if (c.ch.size() > 0) {
            emittedAt.push_back(i);
            c.drain();
        }
    }
    EXPECT_EQ(emittedAt, (std::vector<std::size_t>{2 + 14 - 1, 2 + 14 + 10 - 1}));
    EXPECT_EQ(dbgResyncDrops.load() - drops, 2);
    EXPECT_EQ(fr.pending(), 0u);
}

TEST(STTPFramer, LargeHandOffsAreReadInSteps) {
    // Many frames in one span far above the read size, and a frame that straddles
    // every 4096-byte boundary: results equal a one-shot cut.
    Collector c;
    STTPFramer fr(c.ch, {});
    Bytes stream;
    std::vector<Bytes> want;
    for (int i = 0; i < 300; ++i) {
        want.push_back(frame(0x82, 0x00, Bytes(static_cast<std::size_t>(i * 7 % 200), static_cast<uint8_t>(i))));
        stream.insert(stream.end(), want.back().begin(), want.back().end());
    }
    want.push_back(frame(0x80, 0x02, Bytes(10000, 0x5A)));
    stream.insert(stream.end(), want.back().begin(), want.back().end());
    fr.onData(stream);
    EXPECT_EQ(c.drain(), want);
    EXPECT_EQ(fr.pending(), 0u);
}

TEST(STTPFramer, BigFrameIsHeldUntilComplete) {
    Channel<Bytes> out(4);
    STTPFramer fr(out, {});
    const uint32_t L = maxSTTPFrame;
    Bytes head = header(L, L - 6, 0x82);
    fr.onData(head);
    const Bytes chunk(1 << 20, 0x33);
    std::size_t have = head.size();
    const std::size_t total = std::size_t{L} + 4;
    while (have + chunk.size() < total) {
        fr.onData(chunk);
        have += chunk.size();
        ASSERT_EQ(out.size(), 0u);
        ASSERT_EQ(fr.pending(), have);
    }
    Bytes tail(total - have, 0x33);
    tail.push_back(0x00);  // first byte of what follows
    fr.onData(tail);
    auto f = out.tryReceive();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->size(), total);
    EXPECT_EQ((*f)[4], 0x82);
    EXPECT_EQ(f->back(), 0x33);
    EXPECT_EQ(fr.pending(), 1u);
}

TEST(STTPFramer, EndDiscardsHalfFrame) {
    Collector c;
    STTPFramer fr(c.ch, {});
    const Bytes f = frame(0x80, 0x01, {1, 2, 3, 4, 5});
    fr.onData(Bytes(f.begin(), f.begin() + 8));
    fr.onEnd();
    EXPECT_EQ(fr.pending(), 0u);
    fr.onData(Bytes(f.begin() + 8, f.end()));  // no call follows onEnd; if one did, it is ignored
    EXPECT_TRUE(c.drain().empty());
}

TEST(STTPFramer, FullChannelGivesWayToCancellation) {
    Channel<Bytes> out(1);
    ASSERT_TRUE(out.trySend(Bytes{1}));
    std::stop_source stop;
    STTPFramer fr(out, stop.get_token());
    std::atomic<bool> returned{false};
    std::jthread t([&] {
        fr.onData(cat({frame(0x80, 0x01), frame(0x80, 0x02)}));
        returned = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(returned.load());  // waits while full
    stop.request_stop();
    t.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(out.size(), 1u);  // both frames dropped, nothing displaced
}

TEST(StreamFactory, EachDirectionGetsItsOwnFramer) {
    Collector c;
    tcpStreamFactory factory(c.ch, {});
    net::NetLayer nl;
    net::TCPLayer tl;
    auto s1 = factory.New(nl, tl);
    auto s2 = factory.New(nl, tl);
    const Bytes f1 = frame(0x80, 0x01), f2 = frame(0x81, 0x02);
    s1->onData(Bytes(f1.begin(), f1.begin() + 5));
    s2->onData(f2);
    s1->onData(Bytes(f1.begin() + 5, f1.end()));
    auto got = c.drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], f2);
    EXPECT_EQ(got[1], f1);
}

TEST(PacketChan, ProcessWideWithCapacity) {
    EXPECT_EQ(&packetChan(), &packetChan());
    EXPECT_EQ(packetChan().capacity(), 16384u);
}

// Runs the router over the given frames followed by a marker frame, and returns what
// reached each output once the marker has come through.
struct Routed {
    std::vector<FrameBody> sttp, data;
};
Routed route(const std::vector<Bytes>& frames) {
    Channel<Bytes> in(64);
    Channel<FrameBody> sttpChan(64), dataChan(64);
    WaitGroup wg;
    std::stop_source stop;
    for (const auto& f : frames) in.send(f);
    const Bytes marker = frame(0x8A, 0xEE);
    in.send(marker);
    wg.add(1);
    std::jthread t([&] { handleASMTCPPacketsFrom(stop.get_token(), wg, in, sttpChan, dataChan); });
    Routed r;
    for (;;) {
        auto b = sttpChan.receive();
        Bytes bytes(b->bytes().begin(), b->bytes().end());
        if (bytes == Bytes(marker.begin() + 4, marker.end())) break;
        r.sttp.push_back(std::move(*b));
    }
    while (auto b = dataChan.tryReceive()) r.data.push_back(std::move(*b));
    stop.request_stop();
    t.join();
    EXPECT_EQ(wg.count(), 0);
    return r;
}

TEST(FrameRouter, RoutesByResponseCode) {
    struct Case {
        const char* name;
        Bytes frame;
        int toSttp, toData, forwarded;
    };
    const Case cases[] = {
        {"data packet", {0x00, 0x00, 0x00, 0x06, 0x82, 0x00, 0x00, 0x00, 0x00, 0x00}, 0, 1, 1},
        {"success", {0x00, 0x00, 0x00, 0x06, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00}, 1, 0, 1},
        {"user response", frame(0xE0, 0xD0, {1}), 1, 0, 1},
        {"empty body", {0x00, 0x00, 0x00, 0x02}, 1, 0, 1},
        {"one-byte body 0x82", {0x00, 0x00, 0x00, 0x02, 0x82}, 0, 1, 1},
        {"prefix below 2", {0x00, 0x00, 0x00, 0x01, 0x82, 0x00}, 0, 0, 0},
        {"prefix 0", {0x00, 0x00, 0x00, 0x00}, 0, 0, 0},
        {"three bytes", {0x00, 0x00, 0x02}, 0, 0, 0},
        {"nothing", {}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t before = dbgFramesFwd.load();
        Routed r = route({c.frame});
        EXPECT_EQ(static_cast<int>(r.sttp.size()), c.toSttp);
        EXPECT_EQ(static_cast<int>(r.data.size()), c.toData);
        EXPECT_EQ(dbgFramesFwd.load() - before, c.forwarded + 1);  // + the marker
        for (const auto* out : {&r.sttp, &r.data}) {
            for (const auto& b : *out) {
                // The body views the frame's own buffer past the prefix.
                EXPECT_EQ(b.off, 4u);
                EXPECT_EQ(b.buf, c.frame);
            }
        }
    }
}

TEST(FrameRouter, KeepsOrder) {
    std::vector<Bytes> frames;
    for (uint8_t i = 0; i < 20; ++i) frames.push_back(frame(i % 3 == 0 ? 0x82 : 0x89, i));
    Routed r = route(frames);
    ASSERT_EQ(r.data.size(), 7u);
    ASSERT_EQ(r.sttp.size(), 13u);
    for (std::size_t i = 1; i < r.data.size(); ++i) EXPECT_LT(r.data[i - 1].bytes()[1], r.data[i].bytes()[1]);
    for (std::size_t i = 1; i < r.sttp.size(); ++i) EXPECT_LT(r.sttp[i - 1].bytes()[1], r.sttp[i].bytes()[1]);
}

TEST(Pipeline, FramerRouterInterpreterEndToEnd) {
    Channel<Bytes> frames(16);
    Channel<FrameBody> sttpChan(16), dataChan(16);
    Channel<std::string> msgChan(16);
    WaitGroup wg;
    std::stop_source stop;
    wg.add(2);
    std::jthread router([&] { handleASMTCPPacketsFrom(stop.get_token(), wg, frames, sttpChan, dataChan); });
    std::jthread interp([&] { handleSTTPPackets(stop.get_token(), wg, sttpChan, msgChan); });

    tcpStreamFactory factory(frames, stop.get_token());
    auto sink = factory.New({}, {});
    Bytes baseTimes(20, 0);
    baseTimes[11] = 0x2A;  // element 0 = 42
    baseTimes[19] = 0x07;  // element 1 = 7
    const Bytes stream = cat({{0xDE, 0xAD}, frame(0x80, 0x01), frame(0x82, 0x00, {0x12, 0x34}),
                              frame(0x84, 0x00, baseTimes), frame(0x81, 0x02)});
    for (std::size_t i = 0; i < stream.size(); i += 5)
        sink->onData(std::span<const uint8_t>(stream).subspan(i, std::min<std::size_t>(5, stream.size() - i)));

    std::vector<std::string> lines;
    for (int i = 0; i < 3; ++i) {
        auto l = *msgChan.receive();
        lines.push_back(l.substr(l.find('\t') + 1));
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"Recieved Metadata", "Update Base Times",
                                               "received failure code in response to 'Subscribe', abandoning connection"}));
    auto data = dataChan.receive();
    ASSERT_TRUE(data);
    EXPECT_EQ(Bytes(data->bytes().begin(), data->bytes().end()), (Bytes{0x82, 0x00, 0x00, 0x00, 0x00, 0x02, 0x12, 0x34}));
    EXPECT_EQ(baseTimeOffset[0].load(), 42);
    EXPECT_EQ(baseTimeOffset[1].load(), 7);
    stop.request_stop();
    router.join();
    interp.join();
    EXPECT_EQ(wg.count(), 0);
}

TEST(Pipeline, ShutdownUnderLoad) {
    // Every stage is stuck on a full channel: the framer on its output, the router on
    // sttpChan and dataPacketChan, the interpreters on msgChan. Cancellation plus the
    // driver's close of msgChan must end them all.
    Channel<Bytes> frames(2);
    Channel<FrameBody> sttpChan(1), dataChan(1);
    Channel<std::string> msgChan(1);
    WaitGroup wg;
    std::stop_source stop;
    constexpr int interpreters = 3;
    std::vector<std::jthread> tasks;
    for (int i = 0; i < interpreters; ++i) {
        wg.add(1);
        tasks.emplace_back([&] { handleSTTPPackets(stop.get_token(), wg, sttpChan, msgChan); });
    }
    wg.add(1);
    tasks.emplace_back([&] { handleASMTCPPacketsFrom(stop.get_token(), wg, frames, sttpChan, dataChan); });

    std::atomic<bool> framerDone{false};
    std::jthread capture([&] {
        STTPFramer fr(frames, stop.get_token());
        Bytes burst;
        for (int i = 0; i < 200; ++i) {
            Bytes f = frame(i % 2 ? 0x89 : 0x82, 0x00, {static_cast<uint8_t>(i)});
            burst.insert(burst.end(), f.begin(), f.end());
        }
        fr.onData(burst);
        framerDone = true;
    });
    // Let the stages fill up.
    while (msgChan.size() < 1 || dataChan.size() < 1 || frames.size() < 2) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(framerDone.load());

    stop.request_stop();
    capture.join();
    EXPECT_TRUE(framerDone.load());
    msgChan.close();  // what the driver does on its way out
    EXPECT_TRUE(wg.waitFor(10s));
    tasks.clear();
    EXPECT_EQ(wg.count(), 0);
}

}  // namespace
}  // namespace kestrova
