// The analysis pipeline end to end in memory: captured segments in, message lines,
// flows, state texts, arrival ticks and latency samples out; and its shutdown.
#include "pipeline/pipeline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "analysis/framing.hpp"
#include "conn/connection.hpp"
#include "conn/session.hpp"
#include "core/timefmt.hpp"
#include "diag/debug.hpp"
#include "diag/events.hpp"
#include "record/record.hpp"
#include "sttp/control.hpp"
#include "support/frames.hpp"

using namespace kestrova;
using namespace std::chrono_literals;
using test::FrameSpec;

namespace {

constexpr uint16_t watched = 7165;
// How long a check waits for what the pipeline's tasks owe it. Each wait ends as soon
// as the result is there, so only a failing check pays for a margin that a loaded
// machine, or a sanitizer build, may need.
constexpr auto patience = 30s;

// The driver's clean-up, as the program does it: cancel, close the channels, wait for
// the analysis tasks, then join every task the pipeline started.
void stopInOrder(Context& root, std::unique_ptr<Pipeline>& pipe) {
    root.cancel();
    pipe->closeChannels();
    EXPECT_TRUE(pipe->waitAnalysis(std::chrono::steady_clock::now() + patience));
    pipe.reset();
}
constexpr int64_t unixEpochTicks = 621355968000000000LL;

std::vector<uint8_t> be64(int64_t v) {
    std::vector<uint8_t> b(8);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (56 - 8 * i));
    return b;
}

// A publisher -> subscriber stream, one frame per captured segment.
struct Publisher {
    uint32_t seq = 1000;
    std::vector<std::vector<uint8_t>> records;

    void segment(uint16_t flags, std::vector<uint8_t> payload) {
        FrameSpec s;
        s.srcIP = test::ipv4Addr(10, 1, 0, 1);
        s.dstIP = test::ipv4Addr(10, 1, 0, 2);
        s.srcPort = watched;
        s.dstPort = 50000;
        s.seq = seq;
        s.flags = flags;
        s.payload = std::move(payload);
        seq += static_cast<uint32_t>(s.payload.size()) + ((flags & test::tcpSYN) ? 1 : 0);
        records.push_back(makeRecord(test::buildFrame(s)));
    }
    void message(uint8_t resp, uint8_t cmd, std::vector<uint8_t> payload) {
        segment(test::tcpACK | test::tcpPSH, test::sttpMessage(resp, cmd, payload));
    }
};

// The subscriber's side of the same connection (a mirror port sees both).
struct Subscriber {
    uint32_t seq = 5000;
    std::vector<std::vector<uint8_t>> records;

    void segment(uint16_t flags, std::vector<uint8_t> payload) {
        FrameSpec s;
        s.srcIP = test::ipv4Addr(10, 1, 0, 2);
        s.dstIP = test::ipv4Addr(10, 1, 0, 1);
        s.srcPort = 50000;
        s.dstPort = watched;
        s.seq = seq;
        s.flags = flags;
        s.payload = std::move(payload);
        seq += static_cast<uint32_t>(s.payload.size()) + ((flags & test::tcpSYN) ? 1 : 0);
        records.push_back(makeRecord(test::buildFrame(s)));
    }
    // A command frame: length, code, payload.
    static std::vector<uint8_t> command(uint8_t code, std::vector<uint8_t> payload) {
        std::vector<uint8_t> f;
        const auto L = static_cast<uint32_t>(payload.size() + 1);
        for (int sh = 24; sh >= 0; sh -= 8) f.push_back(static_cast<uint8_t>(L >> sh));
        f.push_back(code);
        f.insert(f.end(), payload.begin(), payload.end());
        return f;
    }
};

// A compact DataPacket with one 17-byte record holding a full tick count.
std::vector<uint8_t> compact17(int64_t unixNs) {
    std::vector<uint8_t> p = {0x02, 0, 0, 0, 1};
    std::vector<uint8_t> rec(9, 0);
    auto t = be64(unixEpochTicks + unixNs / 100);
    rec.insert(rec.end(), t.begin(), t.end());
    p.insert(p.end(), rec.begin(), rec.end());
    return p;
}

template <class T>
std::vector<T> drain(Channel<T>& ch, std::size_t want, std::chrono::milliseconds max = patience) {
    std::vector<T> out;
    auto until = std::chrono::steady_clock::now() + max;
    while (out.size() < want && std::chrono::steady_clock::now() < until) {
        if (auto v = ch.tryReceive())
            out.push_back(std::move(*v));
        else
            std::this_thread::sleep_for(1ms);
    }
    return out;
}

}  // namespace

TEST(Pipeline, SegmentsBecomeMessagesFlowsStatesAndLatency) {
    Context root;
    PipelineOptions po;
    po.interpreters = 2;
    auto pipe = std::make_unique<Pipeline>(root, root.cancelFunc(), po);
    EXPECT_EQ(pipe->waitGroup().count(), 2 + 4) << "tracker, interpreters, monitor, session reader and router are counted";

    Publisher pub;
    pub.segment(test::tcpSYN | test::tcpACK, {});
    pub.message(0x80, 0x01, test::bytesOf("<metadata/>"));
    std::vector<uint8_t> ubt = {0, 0, 0, 0};
    auto b0 = be64(unixEpochTicks + nowUnixNanos() / 100);
    auto b1 = be64(unixEpochTicks);
    ubt.insert(ubt.end(), b0.begin(), b0.end());
    ubt.insert(ubt.end(), b1.begin(), b1.end());
    pub.message(0x84, 0x02, ubt);
    pub.message(0x82, 0x02, compact17(nowUnixNanos() - 250'000'000));

    int64_t framesBefore = dbgFramesFwd.load();
    for (auto& r : pub.records) EXPECT_TRUE(processRecord(r, *pipe));

    auto msgs = drain(pipe->msgChan, 2);
    ASSERT_EQ(msgs.size(), 2u);
    std::sort(msgs.begin(), msgs.end(), [](const std::string& a, const std::string& b) {
        return a.substr(a.find('\t')) < b.substr(b.find('\t'));
    });
    EXPECT_NE(msgs[0].find("\tRecieved Metadata"), std::string::npos) << msgs[0];
    EXPECT_NE(msgs[1].find("\tUpdate Base Times"), std::string::npos) << msgs[1];

    auto samples = drain(pipe->latencyChan, 1);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_TRUE(samples[0].Valid) << samples[0].Note;
    EXPECT_EQ(samples[0].Count, 1);
    EXPECT_GT(samples[0].Latency, 200'000'000);
    EXPECT_LT(samples[0].Latency, 5'000'000'000);
    EXPECT_EQ(drain(pipe->ppsChan, 1).size(), 1u);

    auto flows = drain(pipe->tcpChan, 1);
    ASSERT_GE(flows.size(), 1u);
    EXPECT_EQ(flows[0].SrcIP, "10.1.0.1");
    EXPECT_EQ(flows[0].SrcPort, watched);
    EXPECT_EQ(flows[0].Flags, "SYN|ACK");
    auto states = drain(pipe->statusChan, 1);
    ASSERT_GE(states.size(), 1u);
    EXPECT_EQ(states[0], "SYN-ACK");
    EXPECT_EQ(dbgFramesFwd.load() - framesBefore, 3);

    stopInOrder(root, pipe);
}

// The read loop hands the tracker each segment with what the reassembler made of it:
// a reset forged on the stream's own endpoints, inside its window but not at the next
// byte, is listed as a flow and changes no state; the real end that follows is shown.
TEST(Pipeline, StateTextsFollowWhatTheReassemblerTook) {
    Context root;
    PipelineOptions po;
    po.interpreters = 1;
    auto pipe = std::make_unique<Pipeline>(root, root.cancelFunc(), po);

    Publisher pub;
    pub.segment(test::tcpSYN | test::tcpACK, {});
    pub.message(0x80, 0x01, test::bytesOf("<metadata/>"));
    const uint32_t place = pub.seq;
    pub.seq = place + 1000;
    pub.segment(test::tcpRST | test::tcpACK, {});
    pub.seq = place;
    pub.segment(test::tcpFIN | test::tcpACK, {});
    for (auto& r : pub.records) EXPECT_TRUE(processRecord(r, *pipe));

    const auto flows = drain(pipe->tcpChan, 4);
    ASSERT_EQ(flows.size(), 4u);
    EXPECT_EQ(flows[2].Flags, "ACK|RST") << "the forged reset is still a flow";
    const auto states = drain(pipe->statusChan, 3);
    EXPECT_EQ(states, (std::vector<std::string>{"SYN-ACK", "ESTABLISHED", "CLOSED (FIN)"}));

    stopInOrder(root, pipe);
}

// Cancel while every channel is full and nobody consumes: every analysis task ends,
// the wait group reaches zero, and destroying the pipeline returns.
TEST(Pipeline, ShutdownWithEveryChannelFull) {
    Context root;
    FrameChannel frames(16384);
    frames.setByteCapacity(frameChannelBytes);
    PipelineOptions po;
    po.interpreters = 3;
    po.frames = &frames;
    auto pipe = std::make_unique<Pipeline>(root, root.cancelFunc(), po);

    Publisher pub;
    pub.segment(test::tcpSYN | test::tcpACK, {});
    // Far more control lines than msgChan (10) and sttpChan (1024) hold, and data
    // packets for ppsChan / latencyChan, with no consumer anywhere.
    std::vector<uint8_t> batch;
    for (int i = 0; i < 40; ++i) {
        auto m = test::sttpMessage(0x89, 0x00, {});
        batch.insert(batch.end(), m.begin(), m.end());
    }
    processRecord(pub.records.back(), *pipe);
    std::atomic<bool> feederDone{false};
    std::jthread feeder([&] {
        for (int k = 0; k < 200 && !root.cancelled(); ++k) {
            pub.segment(test::tcpACK, batch);
            processRecord(pub.records.back(), *pipe);
            pub.message(0x82, 0x02, compact17(nowUnixNanos()));
            processRecord(pub.records.back(), *pipe);
        }
        feederDone = true;
    });
    const auto until = std::chrono::steady_clock::now() + patience;
    while (pipe->msgChan.size() < pipe->msgChan.capacity() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_GE(pipe->msgChan.size(), pipe->msgChan.capacity()) << "the message channel never filled up " << dbgStatsLine();

    auto t0 = std::chrono::steady_clock::now();
    root.cancel();
    feeder.join();  // a framer blocked on a full frame channel gives way to the root cancellation
    EXPECT_TRUE(feederDone.load());
    pipe->closeChannels();
    EXPECT_TRUE(pipe->waitAnalysis(std::chrono::steady_clock::now() + patience)) << "wait group reached zero";
    EXPECT_EQ(pipe->waitGroup().count(), 0);
    pipe.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

// Headless: nobody reads the display channels from outside, yet every control
// message is interpreted (a blocking send on an unread message channel would stall
// the interpreters after a handful), and the live directions are published for the
// reporters as they come and go.
TEST(Pipeline, HeadlessTakesEveryMessageAndPublishesDirections) {
    Context root;
    PipelineOptions po;
    po.drainDisplays = true;
    po.interpreters = 2;
    FrameChannel frames(16384);
    po.frames = &frames;
    auto pipe = std::make_unique<Pipeline>(root, root.cancelFunc(), po);
    const std::size_t notify = controlResponseSlot(0x89);
    const int64_t msgsBefore = dbgSttpMsgs.load();
    // The pipeline's own counts, as its readers find them with its connection table.
    const conn::ProcessSources sources = pipe->connections().process();
    ASSERT_TRUE(sources.directions && sources.controlResponses);
    const std::atomic<int64_t>& directionsLive = sources.directions->live;
    const std::atomic<int64_t>& notifies = sources.controlResponses->byResponse[notify];

    Publisher pub;
    pub.segment(test::tcpSYN | test::tcpACK, {});
    processRecord(pub.records.back(), *pipe);
    EXPECT_EQ(directionsLive.load(), 1);
    std::vector<uint8_t> batch;
    for (int i = 0; i < 40; ++i) {
        auto m = test::sttpMessage(0x89, 0x00, {});
        batch.insert(batch.end(), m.begin(), m.end());
    }
    for (int k = 0; k < 5; ++k) {
        pub.segment(test::tcpACK, batch);
        processRecord(pub.records.back(), *pipe);
        pub.message(0x82, 0x02, compact17(nowUnixNanos()));
        processRecord(pub.records.back(), *pipe);
    }
    const auto until = std::chrono::steady_clock::now() + patience;
    while (dbgSttpMsgs.load() - msgsBefore < 200 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(dbgSttpMsgs.load() - msgsBefore, 200) << dbgStatsLine();
    EXPECT_EQ(notifies.load(), 200);

    pub.segment(test::tcpACK | test::tcpFIN, {});
    processRecord(pub.records.back(), *pipe);
    EXPECT_EQ(directionsLive.load(), 0);

    stopInOrder(root, pipe);
}

// A direction whose peer went away without a FIN ends after the idle limit like an
// evicted one: its connection reads evicted (so its registry entry ends), and its
// decoders give their TSSC points back even though no data packet follows.
TEST(Pipeline, QuietDirectionEndsAfterTheIdleLimitAndGivesBackItsPoints) {
    Context root;
    PipelineOptions po;
    po.drainDisplays = true;
    po.interpreters = 1;
    po.idleTimeoutNs = 2000000000;
    auto pipe = std::make_unique<Pipeline>(root, root.cancelFunc(), po);
    const net::DirectionCounts& counts = *pipe->connections().process().directions;
    const std::atomic<int64_t>& directionsLive = counts.live;

    Publisher pub;
    pub.seq = 77000;
    pub.segment(test::tcpSYN | test::tcpACK, {});
    processRecord(pub.records.back(), *pipe);
    // A TSSC data packet naming 800 new points (every 1 bit of its stream is one).
    std::vector<uint8_t> tssc = {0x08, 0, 0, 0, 0, 85, 0, 0};
    tssc.resize(8 + 100, 0xFF);
    pub.message(0x82, 0x02, tssc);
    processRecord(pub.records.back(), *pipe);
    auto until = std::chrono::steady_clock::now() + patience;
    while (dbgTsscPointsHeld.load() != 800 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(dbgTsscPointsHeld.load(), 800);
    std::shared_ptr<const conn::Figures> figures;
    for (const auto& e : pipe->connections().snapshotAll(nowMonoNanos()))
        if (e.publisher == "10.1.0.1:7165" && e.figures->state.load() == conn::DirState::Open) figures = e.figures;
    ASSERT_TRUE(figures);
    EXPECT_EQ(directionsLive.load(), 1);

    const CaptureTime now = captureNow();
    pipe->onIdle(CaptureTime{now.wallNs + 1000000000, now.monoNs + 1000000000});
    EXPECT_EQ(directionsLive.load(), 1);  // quiet for less than the limit
    EXPECT_EQ(counts.evicted.load(), 0);
    pipe->onIdle(CaptureTime{now.wallNs + 2100000000, now.monoNs + 2100000000});
    EXPECT_EQ(directionsLive.load(), 0);
    EXPECT_EQ(counts.evicted.load(), 1);
    EXPECT_EQ(figures->state.load(), conn::DirState::Evicted);
    until = std::chrono::steady_clock::now() + patience;
    while (dbgTsscPointsHeld.load() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(dbgTsscPointsHeld.load(), 0);

    stopInOrder(root, pipe);
    while (packetChan().tryReceive()) {
    }
}

// Both directions of a connection seen on a mirror port: the subscriber's commands
// are cut as commands (none of their bytes is a resync drop) and go to the session
// task, the publisher's responses are read as before, their message lines included.
TEST(Pipeline, MirrorPortCommandsAreReadNotResynchronised) {
    Context root;
    PipelineOptions po;
    po.interpreters = 1;
    FrameChannel frames(16384);
    po.frames = &frames;
    auto pipe = std::make_unique<Pipeline>(root, root.cancelFunc(), po);
    const int64_t dropsBefore = dbgResyncDrops.load(), fwdBefore = dbgFramesFwd.load();

    Subscriber sub;
    Publisher pub;
    sub.segment(test::tcpSYN, {});
    pub.segment(test::tcpSYN | test::tcpACK, {});
    std::vector<uint8_t> cmds = Subscriber::command(0x06, {0, 0, 0, 0x21});  // DefineOperationalModes
    const auto refresh = Subscriber::command(0x01, {});                    // MetadataRefresh
    cmds.insert(cmds.end(), refresh.begin(), refresh.end());
    sub.segment(test::tcpACK | test::tcpPSH, cmds);
    sub.segment(test::tcpACK | test::tcpPSH, Subscriber::command(0x02, {0, 0, 0, 0, 0}));  // Subscribe
    pub.message(0x80, 0x01, test::bytesOf("<metadata/>"));
    pub.message(0x82, 0x02, compact17(nowUnixNanos()));
    for (std::size_t i = 0; i < sub.records.size() || i < pub.records.size(); ++i) {
        if (i < sub.records.size()) EXPECT_TRUE(processRecord(sub.records[i], *pipe));
        if (i < pub.records.size()) EXPECT_TRUE(processRecord(pub.records[i], *pipe));
    }

    auto msgs = drain(pipe->msgChan, 1);
    std::string metadataLine;
    for (const auto& m : msgs)
        if (m.find("\tRecieved Metadata") != std::string::npos) metadataLine = m;
    auto more = drain(pipe->msgChan, 8, 200ms);
    for (const auto& m : more)
        if (m.find("\tRecieved Metadata") != std::string::npos) metadataLine = m;
    EXPECT_FALSE(metadataLine.empty()) << "the publisher's answer keeps its message line";
    EXPECT_EQ(drain(pipe->latencyChan, 1).size(), 1u);
    const auto until = std::chrono::steady_clock::now() + patience;
    while (dbgFramesFwd.load() - fwdBefore < 5 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(dbgFramesFwd.load() - fwdBefore, 5) << "three commands and two responses";
    EXPECT_EQ(dbgResyncDrops.load() - dropsBefore, 0);
    // The session task read the commands, and the publisher's direction finds its
    // session, which knows the subscriber's side was seen.
    while (pipe->sessions().counts().commands.load() < 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(pipe->sessions().counts().commands.load(), 3);
    std::shared_ptr<const conn::Session> session;
    while (!session && std::chrono::steady_clock::now() < until) {
        for (const auto& e : pipe->connections().snapshotAll(nowMonoNanos()))
            if (e.publisher == "10.1.0.1:7165" && e.figures->measures()) session = e.figures->measures()->session();
        if (!session) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->facts().commandsSeen);

    stopInOrder(root, pipe);
}

// A UDP data channel on the subscriber's host belongs to the TCP session between the
// same two hosts whose Subscribe asked for its port: its figures carry that session,
// and its compact offsets are read with the base times the session's publisher sent
// on TCP. A datagram of another host belongs to no session: counted apart, measured
// from the whole times it carries.
TEST(Pipeline, UdpDataChannelJoinsItsTcpSession) {
    Context root;
    PipelineOptions po;
    po.drainDisplays = true;
    po.interpreters = 1;
    FrameChannel frames(16384);
    po.frames = &frames;
    auto pipe = std::make_unique<Pipeline>(root, root.cancelFunc(), po);
    const auto until = std::chrono::steady_clock::now() + patience;

    Subscriber sub;
    Publisher pub;
    sub.segment(test::tcpSYN, {});
    pub.segment(test::tcpSYN | test::tcpACK, {});
    const std::string conn = "dataChannel={localport=9500}";
    std::vector<uint8_t> subscribe = {0x02};
    for (int sh = 24; sh >= 0; sh -= 8) subscribe.push_back(static_cast<uint8_t>(conn.size() >> sh));
    subscribe.insert(subscribe.end(), conn.begin(), conn.end());
    sub.segment(test::tcpACK | test::tcpPSH, Subscriber::command(0x02, subscribe));
    const int64_t base = unixEpochTicks + nowUnixNanos() / 100 - 10000000;  // a second ago
    std::vector<uint8_t> baseTimes = {0, 0, 0, 0};
    for (int64_t b : {base, base}) {
        const auto e = be64(b);
        baseTimes.insert(baseTimes.end(), e.begin(), e.end());
    }
    pub.message(0x84, 0x02, baseTimes);
    pub.message(0x82, 0x02, compact17(nowUnixNanos()));
    for (std::size_t i = 0; i < sub.records.size() || i < pub.records.size(); ++i) {
        if (i < sub.records.size()) processRecord(sub.records[i], *pipe);
        if (i < pub.records.size()) processRecord(pub.records[i], *pipe);
    }
    // The session read its Subscribe, and the monitor its base times (the TCP
    // direction's data packet, which came after them, is listed).
    std::shared_ptr<const conn::Session> session;
    const auto tcpListed = [&] {
        for (const auto& e : pipe->connections().snapshotAll(nowMonoNanos()))
            if (!e.udp && e.publisher == "10.1.0.1:7165") return true;
        return false;
    };
    while ((!session || !tcpListed()) && std::chrono::steady_clock::now() < until) {
        session = pipe->sessions().udpSession("10.1.0.1", "10.1.0.2", 9500, "").session;
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(session);
    ASSERT_TRUE(tcpListed());

    // Records of 11 bytes: 1000 ms after the base time; then a stray host's 17-byte one.
    const auto datagram = [](uint8_t host, std::vector<uint8_t> record) {
        std::vector<uint8_t> dp = {0x82, 0x02};
        std::vector<uint8_t> payload = {0x02, 0, 0, 0, 1};
        payload.insert(payload.end(), record.begin(), record.end());
        for (int sh = 24; sh >= 0; sh -= 8) dp.push_back(static_cast<uint8_t>(payload.size() >> sh));
        dp.insert(dp.end(), payload.begin(), payload.end());
        FrameSpec s;
        s.transport = test::Transport::UDP;
        s.srcIP = test::ipv4Addr(10, 1, 0, host);
        s.dstIP = test::ipv4Addr(10, 1, 0, 2);
        s.srcPort = 51234;
        s.dstPort = 9500;
        s.payload = dp;
        return makeRecord(test::buildFrame(s));
    };
    std::vector<uint8_t> offset(9, 0);
    offset.push_back(0x03);  // 1000 ms
    offset.push_back(0xE8);
    std::vector<uint8_t> whole(9, 0);
    const auto t = be64(unixEpochTicks + nowUnixNanos() / 100);
    whole.insert(whole.end(), t.begin(), t.end());
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(processRecord(datagram(1, offset), *pipe));
        EXPECT_TRUE(processRecord(datagram(7, whole), *pipe));
    }
    std::shared_ptr<const conn::Figures> channel, stray;
    while ((!channel || !stray || channel->measures()->dataPackets.load() < 3 ||
            stray->measures()->dataPackets.load() < 3) &&
           std::chrono::steady_clock::now() < until) {
        for (const auto& e : pipe->connections().snapshotAll(nowMonoNanos())) {
            if (e.udp && e.publisher == "10.1.0.1:51234") channel = e.figures;
            if (e.udp && e.publisher == "10.1.0.7:51234") stray = e.figures;
        }
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(channel && stray);
    EXPECT_EQ(channel->measures()->dataPackets.load(), 3);
    EXPECT_EQ(channel->measures()->session(), session);
    // Read against the TCP base time (a second ago) plus its 1000 ms: about now. Without
    // it the offset would be read against nothing and give no latency.
    ASSERT_TRUE(channel->measures()->latencyValid.load()) << channel->measures()->note();
    EXPECT_LT(std::llabs(channel->measures()->latencyNs.load()), int64_t{5000000000});
    EXPECT_EQ(stray->measures()->dataPackets.load(), 3);
    EXPECT_EQ(stray->measures()->session(), nullptr);
    EXPECT_TRUE(stray->measures()->latencyValid.load()) << stray->measures()->note();

    stopInOrder(root, pipe);
}

// A direction of the legacy framing is labelled and listed like a TLS one, its bytes
// counted as stream bytes and never as resync drops.
TEST(Pipeline, LegacyFramingIsLabelledNotHunted) {
    Context root;
    PipelineOptions po;
    po.drainDisplays = true;
    po.interpreters = 1;
    FrameChannel frames(16384);
    po.frames = &frames;
    auto pipe = std::make_unique<Pipeline>(root, root.cancelFunc(), po);
    const int64_t dropsBefore = dbgResyncDrops.load(), streamBefore = dbgStreamBytes.load();
    Publisher pub;
    pub.segment(test::tcpSYN | test::tcpACK, {});
    std::size_t bytes = 0;
    for (int i = 0; i < 5; ++i) {
        std::vector<uint8_t> legacy = {0xAA, 0xBB, 0xCC, 0xDD, 12, 0, 0, 0};
        legacy.resize(legacy.size() + 12, static_cast<uint8_t>(0x30 + i));
        bytes += legacy.size();
        pub.segment(test::tcpACK | test::tcpPSH, legacy);
    }
    for (auto& r : pub.records) EXPECT_TRUE(processRecord(r, *pipe));
    EXPECT_EQ(dbgResyncDrops.load() - dropsBefore, 0);
    EXPECT_EQ(dbgStreamBytes.load() - streamBefore, static_cast<int64_t>(bytes));
    int legacyListed = 0;
    for (const auto& e : pipe->connections().snapshotAll(nowMonoNanos()))
        legacyListed += e.publisher == "10.1.0.1:7165" && e.figures->isLegacy() ? 1 : 0;
    EXPECT_EQ(legacyListed, 1);
    EXPECT_TRUE(pipe->connections().snapshot(nowMonoNanos()).empty()) << "no real stream";

    stopInOrder(root, pipe);
}

// The session task stuck on its channel or on the message channel ends with the rest
// at shutdown: a flood of commands with nobody reading the display channels.
TEST(Pipeline, ShutdownWithTheSessionChannelFull) {
    Context root;
    FrameChannel frames(16384);
    frames.setByteCapacity(frameChannelBytes);
    PipelineOptions po;
    po.interpreters = 1;
    po.frames = &frames;
    auto pipe = std::make_unique<Pipeline>(root, root.cancelFunc(), po);
    Subscriber sub;
    sub.segment(test::tcpSYN, {});
    processRecord(sub.records.back(), *pipe);
    std::vector<uint8_t> batch;
    for (int i = 0; i < 100; ++i) {
        auto c = Subscriber::command(0x0B, {0, 0, 0, static_cast<uint8_t>(i)});  // ConfirmBufferBlock
        batch.insert(batch.end(), c.begin(), c.end());
    }
    std::atomic<bool> feederDone{false};
    std::jthread feeder([&] {
        for (int k = 0; k < 100 && !root.cancelled(); ++k) {
            sub.segment(test::tcpACK | test::tcpPSH, batch);
            processRecord(sub.records.back(), *pipe);
        }
        feederDone = true;
    });
    const auto until = std::chrono::steady_clock::now() + patience;
    while (!feederDone && pipe->sessionChan.size() < pipe->sessionChan.capacity() &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    const auto t0 = std::chrono::steady_clock::now();
    root.cancel();
    feeder.join();
    EXPECT_TRUE(feederDone.load());
    pipe->closeChannels();
    EXPECT_TRUE(pipe->waitAnalysis(std::chrono::steady_clock::now() + patience)) << "wait group reached zero";
    EXPECT_EQ(pipe->waitGroup().count(), 0);
    pipe.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(Pipeline, AvailableProcessorsFollowsAffinity) {
    cpu_set_t old;
    ASSERT_EQ(sched_getaffinity(0, sizeof old, &old), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &old)) {
            CPU_SET(c, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(availableProcessors(), 1);
    ASSERT_EQ(sched_setaffinity(0, sizeof old, &old), 0);
    EXPECT_EQ(availableProcessors(), CPU_COUNT(&old));
}
