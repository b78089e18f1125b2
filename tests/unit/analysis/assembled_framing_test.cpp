// The real reassembler feeding the real framer, as the capture thread runs them: what
// one side tells the other (segment starts after a skip, gaps, the framer's holdings
// and whether a direction has carried a message) decides which frames come out and
// which direction a memory budget gives up.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "analysis/framing.hpp"
#include "conn/connection.hpp"
#include "frame_bytes.hpp"
#include "net/reassembly.hpp"

namespace kestrova {
namespace {

using namespace testframes;

constexpr uint16_t watchedPort = 7165;
constexpr std::size_t segmentBytes = 300;
constexpr int framesPerStream = 8;
constexpr int64_t gapWait = 1000000000;

// Frame i of a stream: a data packet of 700 payload bytes, the index in its first
// byte. Its last segment carries, 20 bytes in, a whole message-shaped run (valid
// length, payload length and response code): a framer that scans byte by byte from
// inside the frame would take it for a message.
Bytes streamFrame(int i) {
    Bytes payload(700, 0x5A);
    payload[0] = static_cast<uint8_t>(i);
    const Bytes trap = frame(0x89, 0x00, Bytes(10, 0x77));
    const std::size_t at = 2 * segmentBytes + 20 - 10;  // payload offset of the run
    std::copy(trap.begin(), trap.end(), payload.begin() + static_cast<std::ptrdiff_t>(at));
    return frame(0x82, 0x00, payload);
}

// Sequence number of the first payload byte of each direction (after a SYN at isn-1).
constexpr uint32_t isn = 1000;

// The first 100,000 bytes of a frame announcing 200,000, in one piece: its framer
// holds what has come (a header alone reserves nothing), more than a small budget.
Bytes largeFrameHead() {
    Bytes b = header(200006, 200000, 0x82);
    b.resize(100000, 0x11);
    return b;
}

// Frames cut, by the source port of their direction, and every direction's
// connection (its figures tell how it ended).
struct Harness : net::StreamFactory {
    FrameChannel out{100000};
    std::stop_source stop;
    std::map<uint16_t, std::vector<ConnRef>> conns;
    std::map<uint64_t, uint16_t> portOf;

    std::unique_ptr<net::StreamSink> New(const net::NetLayer& n, const net::TCPLayer& t) override {
        ConnRef c = conn::newConnection(n, t);
        conns[t.SrcPort].push_back(c);
        portOf[c->id] = t.SrcPort;
        return std::make_unique<STTPFramer>(out, stop.get_token(), c);
    }

    // The frames cut so far, as frame indexes by port (-1: bytes that are no frame of
    // the stream, such as the run inside a frame taken for a message).
    std::map<uint16_t, std::vector<int>> cut() {
        while (auto f = out.tryReceive()) {
            const uint16_t port = f->conn ? portOf.at(f->conn->id) : 0;
            int idx = -1;
            for (int i = 0; i < framesPerStream; ++i)
                if (f->bytes == streamFrame(i)) idx = i;
            seen[port].push_back(idx);
        }
        return seen;
    }
    std::map<uint16_t, std::vector<int>> seen;
};

net::NetLayer netFrom(uint16_t port) {
    net::NetLayer n;
    n.kind = net::NetKind::IPv4;
    n.addrLen = 4;
    n.src = {10, 0, 0, static_cast<uint8_t>(port % 200 + 1)};
    n.dst = {10, 0, 0, 250};
    return n;
}

struct Step {
    enum Kind {
        Syn,        // the direction's SYN
        Segment,    // segment `seg` of frame `frame` of the direction's stream
        LargeHead,  // largeFrameHead() as the direction's first bytes
        Expire,     // the capture loop's expire() once the gap wait has passed
    } kind;
    uint16_t port = 0;
    int frame = 0;
    int seg = 0;
};

// Every segment of frames [from, to) of a direction, except the ones listed as lost.
std::vector<Step> segments(uint16_t port, int from, int to, std::vector<std::pair<int, int>> lost = {}) {
    std::vector<Step> out;
    const int segs = static_cast<int>((streamFrame(0).size() + segmentBytes - 1) / segmentBytes);
    for (int f = from; f < to; ++f)
        for (int s = 0; s < segs; ++s) {
            bool isLost = false;
            for (auto [lf, ls] : lost) isLost = isLost || (lf == f && ls == s);
            if (!isLost) out.push_back({Step::Segment, port, f, s});
        }
    return out;
}

std::vector<Step> join(std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

void run(net::Assembler& a, const Step& st, int64_t& monoNs) {
    const Bytes one = streamFrame(0);
    net::TCPLayer t;
    t.SrcPort = st.port;
    t.DstPort = watchedPort;
    t.ACK = true;
    Bytes payload;
    switch (st.kind) {
        case Step::Expire:
            monoNs += gapWait;
            a.expire(CaptureTime{monoNs, monoNs});
            return;
        case Step::Syn:
            t.SYN = true;
            t.ACK = false;
            t.Seq = isn - 1;
            break;
        case Step::LargeHead:
            payload = largeFrameHead();
            t.Seq = isn;
            break;
        case Step::Segment: {
            const std::size_t off = static_cast<std::size_t>(st.seg) * segmentBytes;
            const Bytes f = streamFrame(st.frame);
            payload.assign(f.begin() + static_cast<std::ptrdiff_t>(off),
                           f.begin() + static_cast<std::ptrdiff_t>(std::min(f.size(), off + segmentBytes)));
            t.Seq = isn + static_cast<uint32_t>(static_cast<std::size_t>(st.frame) * one.size() + off);
            break;
        }
    }
    t.Payload = payload;
    monoNs += 1000;
    a.assemble(netFrom(st.port), t, CaptureTime{monoNs, monoNs});
}

TEST(AssembledFraming, WhatComesOutOfGapsLimitsAndEvictions) {
    constexpr uint16_t P = 40001, U = 40002;
    struct Case {
        const char* name;
        std::size_t maxPages;
        std::size_t maxStreamBytes;
        std::vector<Step> steps;
        std::map<uint16_t, std::vector<int>> wantFrames;
        std::map<uint16_t, std::vector<conn::DirState>> wantStates;  // of each connection of the port
    };
    const std::vector<Case> cases = {
        {"the middle of a frame lost: held, then released by the gap wait at the next frame's start",
         net::defaultMaxPagesPerDirection,
         0,
         join({{{Step::Syn, P}}, segments(P, 0, framesPerStream, {{2, 1}}), {{Step::Expire}}}),
         {{P, {0, 1, 3, 4, 5, 6, 7}}},
         {{P, {conn::DirState::Open}}}},
        {"the head of a frame lost: the rest of it is no footing, the next frame is",
         net::defaultMaxPagesPerDirection,
         0,
         join({{{Step::Syn, P}}, segments(P, 0, framesPerStream, {{3, 0}}), {{Step::Expire}}}),
         {{P, {0, 1, 2, 4, 5, 6, 7}}},
         {{P, {conn::DirState::Open}}}},
        {"the middle of a frame lost: the page limit gives up on it without any wait",
         6,
         0,
         join({{{Step::Syn, P}}, segments(P, 0, framesPerStream, {{1, 1}})}),
         {{P, {0, 2, 3, 4, 5, 6, 7}}},
         {{P, {conn::DirState::Open}}}},
        {"a direction joined inside a frame starts at the next frame",
         net::defaultMaxPagesPerDirection,
         0,
         join({{{Step::Segment, P, 1, 1}, {Step::Segment, P, 1, 2}}, segments(P, 2, framesPerStream)}),
         {{P, {2, 3, 4, 5, 6, 7}}},
         {{P, {conn::DirState::Open}}}},
        {"memory pressure: the direction that never carried a message goes, the one that did stays",
         net::defaultMaxPagesPerDirection,
         64 * 1024,
         join({{{Step::Syn, P}},
               segments(P, 0, 3),
               {{Step::Syn, U}, {Step::LargeHead, U}},
               segments(P, 3, framesPerStream)}),
         {{P, {0, 1, 2, 3, 4, 5, 6, 7}}},
         {{P, {conn::DirState::Open}}, {U, {conn::DirState::Evicted}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        net::Budget budget;
        budget.maxStreamBytes = c.maxStreamBytes;
        net::Assembler a(h, c.maxPages, gapWait, budget);
        int64_t monoNs = 1;
        for (const Step& st : c.steps) run(a, st, monoNs);
        const auto got = h.cut();
        for (const auto& [port, want] : c.wantFrames) {
            EXPECT_EQ(got.count(port) ? got.at(port) : std::vector<int>{}, want) << "frames of port " << port;
        }
        for (const auto& [port, want] : c.wantStates) {
            std::vector<conn::DirState> states;
            for (const ConnRef& cr : h.conns[port]) states.push_back(cr->figures->state.load());
            EXPECT_EQ(states, want) << "connections of port " << port;
        }
        a.flushAll();
    }
}

// A large frame makes its framer's buffer grow to hold it; once it is cut, the buffer
// falls back, and the reassembler's budget sees it fall back (one large frame must not
// count against the budget for the rest of the stream).
TEST(AssembledFraming, HoldingsFallBackAfterALargeFrame) {
    constexpr uint16_t P = 40003;
    Harness h;
    net::Assembler a(h);
    const Bytes large = frame(0x82, 0x00, Bytes(2 << 20, 0x44));
    const Bytes small = frame(0x89, 0x00, Bytes(20, 0x01));
    net::TCPLayer t;
    t.SrcPort = P;
    t.DstPort = watchedPort;
    t.SYN = true;
    t.Seq = isn - 1;
    a.assemble(netFrom(P), t, CaptureTime{1, 1});
    t.SYN = false;
    t.ACK = true;
    uint32_t seq = isn;
    auto send = [&](std::span<const uint8_t> bytes) {
        t.Seq = seq;
        t.Payload = bytes;
        a.assemble(netFrom(P), t, CaptureTime{2, 2});
        seq += static_cast<uint32_t>(bytes.size());
    };
    const std::span<const uint8_t> all(large);
    send(all.first(large.size() - 100));
    EXPECT_GE(a.streamBytes(), large.size() - 100) << "the frame under way is held";
    send(all.subspan(large.size() - 100));
    send(small);
    ASSERT_EQ(h.out.size(), 2u);
    EXPECT_LE(a.streamBytes(), framerKeepCapacity);
    a.flushAll();
}

// A direction's rank rests on the shape of its data packets, not on whether they
// decode: a TSSC stream joined between two sequence starts decodes nothing, yet it is
// the live stream, and a flood of directions of a SYN and a NoOp each (more than the
// reassembler may keep) must push out their own kind, not it. Frames that only claim
// to be data packets earn nothing.
TEST(AssembledFraming, WellFormedDataPacketsKeepAJoinedDirectionUnderAFlood) {
    constexpr uint16_t J = 41000;
    const auto tssc = [](uint16_t seq) {
        // flags Compressed, count, version 85, a sequence number far from 0
        return frame(0x82, 0x00, {0x08, 0, 0, 0, 4, 85, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 1, 2, 3});
    };
    Bytes compact = {0x02, 0, 0, 0, 2};  // two records of 11 bytes
    compact.resize(5 + 22, 0x01);
    struct Case {
        const char* name;
        std::vector<Bytes> frames;  // what the joined direction carries
        bool kept;
    };
    const Case cases[] = {
        {"TSSC packets of a sequence started before the join", {tssc(500), tssc(501), tssc(502)}, true},
        {"compact packets", {frame(0x82, 0x00, compact)}, true},
        {"data packets of neither form", {frame(0x82, 0x00, {0x00, 0, 0, 0, 1, 9, 9, 9})}, false},
        {"a TSSC header cut short", {frame(0x82, 0x00, {0x08, 0, 0, 0, 1, 85})}, false},
        {"compact records of no known size", {frame(0x82, 0x00, {0x02, 0, 0, 0, 1, 1, 2, 3})}, false},
        {"control messages only", {frame(0x89, 0x00, Bytes(20, 0x01))}, false},
    };
    constexpr std::size_t cap = 8;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        net::Budget budget;
        budget.maxDirections = cap;
        net::Assembler a(h, net::defaultMaxPagesPerDirection, gapWait, budget);
        int64_t monoNs = 1;
        net::TCPLayer t;
        t.DstPort = watchedPort;
        t.ACK = true;
        auto send = [&](uint16_t port, uint32_t seq, const Bytes& bytes, bool syn = false) {
            t.SrcPort = port;
            t.SYN = syn;
            t.Seq = seq;
            t.Payload = bytes;
            monoNs += 1000;
            a.assemble(netFrom(port), t, CaptureTime{monoNs, monoNs});
        };
        // Joined: no SYN, the first segment at an arbitrary place of the stream.
        uint32_t seq = 77777;
        for (const Bytes& f : c.frames) {
            send(J, seq, f);
            seq += static_cast<uint32_t>(f.size());
        }
        const Bytes noop = frame(0xFF, 0x00);
        for (uint16_t port = 42000; port < 42000 + 2 * cap; ++port) {
            send(port, isn - 1, {}, true);
            send(port, isn, noop);
        }
        ASSERT_EQ(h.conns[J].size(), 1u);
        EXPECT_EQ(h.conns[J][0]->figures->state.load(),
                  c.kept ? conn::DirState::Open : conn::DirState::Evicted);
        a.flushAll();
    }
}

}  // namespace
}  // namespace kestrova
