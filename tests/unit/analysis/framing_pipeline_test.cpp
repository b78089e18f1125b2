#include "analysis/framing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "conn/connection.hpp"
#include "diag/debug.hpp"
#include "sttp/control.hpp"
#include "frame_bytes.hpp"

namespace kestrova {
namespace {

using namespace testframes;
using namespace std::chrono_literals;

TEST(STTPFramer, FullChannelGivesWayToCancellation) {
    FrameChannel out(1);
    // Fills the only slot up front. Nothing receives from this channel, so the framer's first send
    // has to wait and only the stop request can end onData.
    ASSERT_TRUE(out.trySend(Frame{Bytes{1}}));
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

// Runs the router over the given frames followed by a marker frame, and returns what
// reached each output once the marker has come through.
struct Routed {
    std::vector<FrameBody> sttp, data, session;
};
// The responses the session reader reads, as far as these tests go: two codes that no
// other routing rule takes.
bool sessionReads(uint8_t code) { return code == 0x83 || code == 0x86; }
Routed route(const std::vector<Frame>& frames);
Routed route(const std::vector<Bytes>& frames) {
    std::vector<Frame> f;
    for (const auto& b : frames) f.push_back(Frame{b});
    return route(f);
}
Routed route(const std::vector<Frame>& frames) {
    FrameChannel in(64);
    Channel<FrameBody> sttpChan(64), dataChan(64), sessionChan(64);
    WaitGroup wg;
    std::stop_source stop;
    for (const auto& f : frames) in.send(Frame(f));
    const Bytes marker = frame(0x8A, 0xEE);
    in.send(Frame{marker});
    wg.add(1);
    std::jthread t(
        [&] { handleASMTCPPackets(stop.get_token(), wg, in, sttpChan, dataChan, sessionChan, sessionReads); });
    Routed r;
    for (;;) {
        auto b = sttpChan.receive();
        Bytes bytes(b->bytes().begin(), b->bytes().end());
        if (bytes == Bytes(marker.begin() + 4, marker.end())) break;
        r.sttp.push_back(std::move(*b));
    }
    while (auto b = dataChan.tryReceive()) r.data.push_back(std::move(*b));
    while (auto b = sessionChan.tryReceive()) r.session.push_back(std::move(*b));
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
        {"signal index cache (read)", frame(0x83, 0x02, {1, 2}), 0, 0, 1},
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
        EXPECT_EQ(static_cast<int>(r.session.size()), c.forwarded - c.toSttp - c.toData);
        EXPECT_EQ(dbgFramesFwd.load() - before, c.forwarded + 1);  // + the marker
        for (const auto* out : {&r.sttp, &r.data, &r.session}) {
            for (const auto& b : *out) {
                // The body views the frame's own buffer past the prefix.
                EXPECT_EQ(b.off, 4u);
                EXPECT_EQ(b.buf, c.frame);
            }
        }
    }
}

TEST(FrameRouter, BaseTimesAlsoGoToTheDataPacketMonitorInStreamOrder) {
    Bytes times(20, 0);
    // Byte 11 is the low byte of the first big-endian 64-bit time, which follows 4 leading bytes,
    // so that time is 42.
    times[11] = 0x2A;
    const Bytes data1 = frame(0x82, 0x01, {1}), base = frame(0x84, 0x00, times), data2 = frame(0x82, 0x02, {2});
    Routed r = route({data1, base, data2});
    ASSERT_EQ(r.sttp.size(), 1u);  // its message line
    EXPECT_EQ(r.sttp[0].buf, base);
    ASSERT_EQ(r.data.size(), 3u);
    const auto bodyOf = [](const Bytes& f) { return Bytes(f.begin() + 4, f.end()); };
    EXPECT_EQ(Bytes(r.data[0].bytes().begin(), r.data[0].bytes().end()), bodyOf(data1));
    EXPECT_EQ(Bytes(r.data[1].bytes().begin(), r.data[1].bytes().end()), bodyOf(base));
    EXPECT_EQ(Bytes(r.data[2].bytes().begin(), r.data[2].bytes().end()), bodyOf(data2));
}

TEST(FrameRouter, KeepsOrder) {
    std::vector<Bytes> frames;
    // Multiples of 3 from 0 to 18 give 7 data frames and leave 13 for the STTP side. The command
    // byte carries i, so strictly rising values at bytes()[1] prove that neither output was
    // reordered and nothing was repeated.
    for (uint8_t i = 0; i < 20; ++i) frames.push_back(frame(i % 3 == 0 ? 0x82 : 0x89, i));
    Routed r = route(frames);
    ASSERT_EQ(r.data.size(), 7u);
    ASSERT_EQ(r.sttp.size(), 13u);
    for (std::size_t i = 1; i < r.data.size(); ++i) EXPECT_LT(r.data[i - 1].bytes()[1], r.data[i].bytes()[1]);
    for (std::size_t i = 1; i < r.sttp.size(); ++i) EXPECT_LT(r.sttp[i - 1].bytes()[1], r.sttp[i].bytes()[1]);
}

// Commands and the responses the session reads go to the session channel, each
// direction's end marker to the data packet monitor and, as a copy, to the session;
// whatever a channel gets it gets in stream order.
TEST(FrameRouter, SessionChannelTakesCommandsReadResponsesAndEndMarkers) {
    auto conn = std::make_shared<conn::Connection>();
    conn->id = 77;
    auto command = [&](uint8_t code, Bytes payload) {
        Frame f;
        putU32(f.bytes, static_cast<uint32_t>(payload.size() + 1));
        f.bytes.push_back(code);
        f.bytes.insert(f.bytes.end(), payload.begin(), payload.end());
        f.command = true;
        f.conn = conn;
        return f;
    };
    auto response = [&](uint8_t code, uint8_t tag) {
        Frame f{frame(code, 0x02, {tag})};
        f.conn = conn;
        return f;
    };
    Frame end;
    end.conn = conn;
    end.end = true;
    end.arrivalNs = 5;
    const std::vector<Frame> in = {command(0x06, {0, 0, 0, 1}), response(0x83, 1), response(0x82, 2),
                                   command(0x00, {}),  // a bare code: the frame length is 1
                                   response(0x80, 3), response(0x86, 4), response(0x82, 5), command(0xD0, {9}), end};
    Routed r = route(in);
    ASSERT_EQ(r.session.size(), 7u);
    EXPECT_TRUE(r.session[0].command);
    EXPECT_EQ(Bytes(r.session[0].bytes().begin(), r.session[0].bytes().end()), (Bytes{0x06, 0, 0, 0, 1}));
    EXPECT_EQ(r.session[1].bytes()[0], 0x83);
    EXPECT_FALSE(r.session[1].command);
    // The direction's first data packet is told of once, as a body of no bytes.
    EXPECT_TRUE(r.session[2].bytes().empty());
    EXPECT_FALSE(r.session[2].command || r.session[2].end);
    EXPECT_TRUE(r.session[3].command);
    EXPECT_EQ(Bytes(r.session[3].bytes().begin(), r.session[3].bytes().end()), (Bytes{0x00}));
    EXPECT_EQ(r.session[4].bytes()[0], 0x86);
    EXPECT_EQ(Bytes(r.session[5].bytes().begin(), r.session[5].bytes().end()), (Bytes{0xD0, 9}));
    EXPECT_TRUE(r.session[6].end);
    EXPECT_EQ(r.session[6].conn, conn);
    EXPECT_EQ(r.session[6].arrivalNs, 5);
    for (const auto& b : r.session) EXPECT_EQ(b.conn, conn);
    ASSERT_EQ(r.data.size(), 3u);
    EXPECT_EQ(r.data[0].bytes()[0], 0x82);
    EXPECT_EQ(r.data[1].bytes()[0], 0x82);
    EXPECT_TRUE(r.data[2].end);
    EXPECT_EQ(r.data[2].conn, conn);
    ASSERT_EQ(r.sttp.size(), 1u);
    EXPECT_EQ(r.sttp[0].bytes()[0], 0x80);
}

TEST(Pipeline, FramerRouterInterpreterEndToEnd) {
    FrameChannel frames(16);
    Channel<FrameBody> sttpChan(16), dataChan(16);
    Channel<std::string> msgChan(16);
    WaitGroup wg;
    std::stop_source stop;
    wg.add(2);
    Channel<FrameBody> sessionChan(16);
    std::jthread router(
        [&] { handleASMTCPPackets(stop.get_token(), wg, frames, sttpChan, dataChan, sessionChan, nullptr); });
    std::jthread interp([&] { handleSTTPPackets(stop.get_token(), wg, sttpChan, msgChan); });

    tcpStreamFactory factory(frames, stop.get_token());
    auto sink = factory.New({}, {});
    Bytes baseTimes(20, 0);
    baseTimes[11] = 0x2A;  // element 0 = 42
    baseTimes[19] = 0x07;  // element 1 = 7
    const Bytes stream = cat({{0xDE, 0xAD}, frame(0x80, 0x01), frame(0x82, 0x00, {0x12, 0x34}),
                              frame(0x84, 0x00, baseTimes), frame(0x81, 0x02)});
    for (std::size_t i = 0; i < stream.size(); i += 5)
        sink->onData(std::span<const uint8_t>(stream).subspan(i, std::min<std::size_t>(5, stream.size() - i)),
                     net::Delivery{});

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
    EXPECT_TRUE(data->conn);
    // The base times follow the data packet on the monitor's channel, same connection.
    auto base = dataChan.receive();
    ASSERT_TRUE(base);
    EXPECT_EQ(base->conn, data->conn);
    EXPECT_EQ(captureBaseTimes(base->bytes()), (BaseTimes{42, 7}));
    stop.request_stop();
    router.join();
    interp.join();
    EXPECT_EQ(wg.count(), 0);
}

TEST(Pipeline, ShutdownUnderLoad) {
    // Every stage is stuck on a full channel: the framer on its output, the router on
    // sttpChan and dataPacketChan, the interpreters on msgChan. Cancellation plus the
    // driver's close of msgChan must end them all.
    FrameChannel frames(2);
    Channel<FrameBody> sttpChan(1), dataChan(1), sessionChan(1);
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
    tasks.emplace_back(
        [&] { handleASMTCPPackets(stop.get_token(), wg, frames, sttpChan, dataChan, sessionChan, sessionReads); });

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
    const auto until = std::chrono::steady_clock::now() + 30s;
    while ((msgChan.size() < 1 || dataChan.size() < 1 || frames.size() < 2) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(msgChan.size() >= 1 && dataChan.size() >= 1 && frames.size() >= 2) << "the stages never filled up";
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
