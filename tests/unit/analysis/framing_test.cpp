#include "analysis/framing.hpp"
#include "conn/connection.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "diag/debug.hpp"
#include "frame_bytes.hpp"

namespace kestrova {
namespace {

using namespace testframes;
using namespace std::chrono_literals;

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
    FrameChannel ch{100000};
    std::vector<Frame> frames;
    std::vector<Bytes> drain() {
        std::vector<Bytes> out;
        while (auto f = ch.tryReceive()) {
            out.push_back(f->bytes);
            frames.push_back(std::move(*f));
        }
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
    FrameChannel out(4);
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
        // Held memory follows what has come: at most twice that, with a read to spare.
        ASSERT_LE(fr.held(), 2 * have + streamReadSize);
    }
    Bytes tail(total - have, 0x33);
    tail.push_back(0x00);  // first byte of what follows
    fr.onData(tail);
    auto f = out.tryReceive();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->bytes.size(), total);
    EXPECT_EQ(f->bytes[4], 0x82);
    EXPECT_EQ(f->bytes.back(), 0x33);
    EXPECT_EQ(fr.pending(), 1u);
}

// A header alone promises up to 64 MiB; what the framer holds (and the budget counts)
// is only what came.
TEST(STTPFramer, HeldBytesFollowWhatArrivedNotWhatAHeaderDeclares) {
    const Bytes noop = frame(0x82, 0x00);
    const Bytes huge = header(maxSTTPFrame, maxSTTPFrame - 6, 0x80);
    struct Case {
        const char* name;
        std::vector<Bytes> reads;
        std::size_t frames;
        std::size_t pending;
    };
    const Case cases[] = {
        {"bare 64 MiB header", {huge}, 0, 10},
        {"a NoOp frame, then a 64 MiB header, in one segment", {cat({noop, huge})}, 1, 10},
        {"the header in one-byte reads",
         {Bytes{huge[0]}, Bytes{huge[1]}, Bytes{huge[2]}, Bytes{huge[3]}, Bytes{huge[4]}, Bytes{huge[5]},
          Bytes{huge[6]}, Bytes{huge[7]}, Bytes{huge[8]}, Bytes{huge[9]}},
         0, 10},
        {"the header and 3000 bytes of its body", {cat({huge, Bytes(3000, 0x11)})}, 0, 3010},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Collector col;
        STTPFramer fr(col.ch, {});
        std::size_t came = 0;
        for (const auto& r : c.reads) {
            fr.onData(r, net::Delivery{0, true});
            came += r.size();
        }
        EXPECT_EQ(col.drain().size(), c.frames);
        EXPECT_EQ(fr.pending(), c.pending);
        EXPECT_LE(fr.held(), 2 * came) << "held " << fr.held() << " after " << came << " bytes";
    }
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

TEST(StreamFactory, EachDirectionGetsItsOwnFramerAndConnection) {
    Collector c;
    tcpStreamFactory factory(c.ch, {});
    net::NetLayer nl;
    nl.kind = net::NetKind::IPv4;
    nl.addrLen = 4;
    nl.src = {10, 0, 0, 1};
    nl.dst = {10, 0, 0, 2};
    net::TCPLayer tl;
    tl.SrcPort = 7165;
    tl.DstPort = 40001;
    auto s1 = factory.New(nl, tl);
    auto s2 = factory.New(nl, tl);
    const Bytes f1 = frame(0x80, 0x01), f2 = frame(0x81, 0x02);
    s1->onData(Bytes(f1.begin(), f1.begin() + 5), net::Delivery{111, true});
    s2->onData(f2, net::Delivery{222, true});
    s1->onData(Bytes(f1.begin() + 5, f1.end()), net::Delivery{333, false});
    auto got = c.drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], f2);
    EXPECT_EQ(got[1], f1);
    // Each frame names its direction and the arrival of the bytes that completed it.
    ASSERT_TRUE(c.frames[0].conn && c.frames[1].conn);
    EXPECT_NE(c.frames[0].conn->id, c.frames[1].conn->id);
    EXPECT_EQ(c.frames[0].conn->publisher, "10.0.0.1:7165");
    EXPECT_EQ(c.frames[0].conn->subscriber, "10.0.0.2:40001");
    EXPECT_EQ(c.frames[0].arrivalNs, 222);
    EXPECT_EQ(c.frames[1].arrivalNs, 333);
}

// A command frame: length, code, payload (no inner length).
Bytes command(uint8_t code, const Bytes& payload = {}) {
    Bytes b;
    putU32(b, static_cast<uint32_t>(payload.size() + 1));
    b.push_back(code);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// A direction decides at its first believable frame what it carries: commands are cut
// as commands (marked, never a resync drop), responses as always, and the legacy
// framing is labelled and listed, never framed or counted as drops. Every case is fed
// whole and in small pieces up to its first gap, whole segments after it; a step
// begins a segment unless it says not.
TEST(STTPFramer, DecidesWhatADirectionCarries) {
    using conn::Framing;
    struct Step {
        bool gap = false;
        Bytes bytes;
        bool segmentStart = true;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<Bytes> want;  // frames cut, in order
        int64_t drops;
        Framing kind;
    };
    const Bytes modes = command(0x06, {0, 0, 0, 0x21}), subscribe = command(0x02, {0x01, 0, 0, 0, 2, 'a', 'b'}),
                refresh = command(0x01), confirm = command(0x0B, {0, 0, 0, 9}), user = command(0xD3, {7});
    // A length a command may have, then no command code, and bytes whose every
    // suffix is no command header either.
    const Bytes notACommand = {0x00, 0x00, 0x00, 0x02, 0xE5, 0xFF, 0xFF, 0xFF};
    const Bytes legacy1 = cat({{0xAA, 0xBB, 0xCC, 0xDD, 0x05, 0x00, 0x00, 0x00}, {1, 2, 3, 4, 5}});
    const Bytes legacy2 = cat({{0xAA, 0xBB, 0xCC, 0xDD, 0x03, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x06}});
    const Bytes r1 = frame(0x80, 0x01, {1, 2}), r2 = frame(0x82, 0x00, {9});
    const std::vector<Case> cases = {
        {"commands", {{false, cat({modes, subscribe, refresh, confirm, user})}}, {modes, subscribe, refresh, confirm, user},
         0, Framing::Commands},
        {"garbage between commands is resynchronised",
         {{false, cat({modes, {0xFF, 0xFE, 0x90}, subscribe, notACommand, confirm})}},
         {modes, subscribe, confirm},
         3 + static_cast<int64_t>(notACommand.size()),
         Framing::Commands},
        {"joined command direction aligns on a segment start",
         {{true, {}}, {false, {0x41, 0x42, 0x43, 0x44, 0x45}}, {false, cat({confirm, confirm})}, {false, user}},
         {confirm, confirm, user},
         5,
         Framing::Commands},
        {"a command header followed by no other is no footing",
         {{true, {}}, {false, cat({command(0x05, {7}), {0x99, 0x99, 0x99, 0x99, 0x99}})}, {false, confirm}},
         {confirm},
         11,
         Framing::Commands},
        {"inside a response frame, command-like headers that do not end the segment are no footing",
         {{true, {}}, {false, cat({command(0x00, {0, 0, 0}), command(0x00, {1}), {0x77, 0x88}})}, {false, r1}},
         {r1},
         16,
         Framing::Responses},
        {"a command direction's segment inside a frame is no footing",
         {{false, modes}, {true, {}}, {false, {0x12, 0x00, 0x00}, false}, {false, refresh}},
         {modes, refresh},
         3,
         Framing::Commands},
        {"a command-like run where a read ends decides nothing", {{false, cat({{0xFF}, command(0x05, {7})})}}, {}, 1,
         Framing::Undecided},
        {"responses", {{false, cat({r1, r2})}}, {r1, r2}, 0, Framing::Responses},
        {"legacy", {{false, cat({legacy1, legacy2, legacy1})}}, {}, 0, Framing::Legacy},
        {"joined legacy", {{true, {}}, {false, cat({legacy2, legacy1})}, {false, legacy1, false}}, {}, 0,
         Framing::Legacy},
        {"the marker's first bytes alone are no legacy start", {{false, cat({{0xAA, 0xBB, 0x00}, r1})}}, {r1}, 3,
         Framing::Responses},
    };
    for (const Case& tc : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
            SCOPED_TRACE(std::string(tc.name) + ", pieces of " + std::to_string(piece));
            Collector c;
            conn::Registry table;
            auto cn = std::make_shared<conn::Connection>();
            cn->id = 9;
            STTPFramer fr(c.ch, {}, cn, &table);
            const int64_t drops = dbgResyncDrops.load(), streamed = dbgStreamBytes.load();
            std::size_t fed = 0;
            bool whole = false;  // after a gap a segment is judged whole, as the reassembler hands it on
            for (const Step& st : tc.steps) {
                if (st.gap) {
                    fr.onGap();
                    whole = true;
                    continue;
                }
                const std::size_t step = whole ? st.bytes.size() : piece;
                for (std::size_t at = 0; at < st.bytes.size(); at += step) {
                    const std::size_t n = std::min(step, st.bytes.size() - at);
                    fr.onData(std::span<const uint8_t>(st.bytes).subspan(at, n), net::Delivery{0, st.segmentStart && at == 0});
                }
                fed += st.bytes.size();
            }
            EXPECT_EQ(c.drain(), tc.want);
            for (const Frame& f : c.frames) EXPECT_EQ(f.command, tc.kind == Framing::Commands);
            EXPECT_EQ(dbgResyncDrops.load() - drops, tc.drops);
            EXPECT_EQ(dbgStreamBytes.load() - streamed, static_cast<int64_t>(fed));
            EXPECT_EQ(fr.kind(), tc.kind);
            EXPECT_EQ(cn->figures->framing.load(), tc.kind);
            // A legacy direction is listed as TLS ones are; the others only once they
            // carry data packets (the data packet monitor lists them).
            const auto listed = table.snapshotAll(0);
            EXPECT_EQ(listed.size(), tc.kind == Framing::Legacy ? 1u : 0u);
            EXPECT_EQ(fr.carriedMessages(), !tc.want.empty());
            fr.onEnd();
            EXPECT_EQ(c.drain().empty() ? 0 : 1, tc.want.empty() ? 0 : 1) << "an end marker only after frames";
        }
    }
}

// A direction of the legacy framing takes the weak share of the connection table, as
// a TLS one does: it never pushes out a direction seen from its handshake.
TEST(STTPFramer, LegacyDirectionsTakeTheWeakShareOfTheTable) {
    conn::Registry table(2);
    auto real = std::make_shared<conn::Connection>();
    real->id = 1;
    real->fromHandshake = true;
    table.add(*real);
    FrameChannel out(16);
    std::vector<std::unique_ptr<STTPFramer>> framers;
    for (uint64_t id = 2; id < 6; ++id) {
        auto c = std::make_shared<conn::Connection>();
        c->id = id;
        c->fromHandshake = true;
        framers.push_back(std::make_unique<STTPFramer>(out, std::stop_token{}, c, &table));
        framers.back()->onData(Bytes{0xAA, 0xBB, 0xCC, 0xDD, 0, 0, 0, 0});
    }
    bool realKept = false;
    for (const auto& e : table.snapshotAll(0)) realKept |= e.id == 1;
    EXPECT_TRUE(realKept);
    EXPECT_EQ(table.snapshotAll(0).size(), 2u);
}

// The direction that opened the connection (its SYN without ACK) is marked; which side
// is the subscriber is told by content, so a publisher that opened is a reverse
// connection, nothing more.
TEST(StreamFactory, TheOpenerIsMarked) {
    net::NetLayer nl;
    nl.kind = net::NetKind::IPv4;
    nl.addrLen = 4;
    net::TCPLayer syn;
    syn.SYN = true;
    net::TCPLayer synAck = syn;
    synAck.ACK = true;
    net::TCPLayer joined;
    joined.ACK = true;
    EXPECT_TRUE(conn::newConnection(nl, syn)->opener);
    EXPECT_FALSE(conn::newConnection(nl, synAck)->opener);
    EXPECT_TRUE(conn::newConnection(nl, synAck)->fromHandshake);
    EXPECT_FALSE(conn::newConnection(nl, joined)->opener);
}

// After a gap (or when a direction is joined after its start) the framer drops what
// it holds and waits for a segment that starts with a believable header, so the
// middle of a frame is never taken for a message.
TEST(STTPFramer, FindsItsFootingAfterAGap) {
    const Bytes good = frame(0x80, 0x02, {1, 2, 3});
    // A header-shaped run inside measurement data: valid L and P, response code 0x10.
    const Bytes fake = frame(0x10, 0x00, {0, 0, 0});
    struct Step {
        enum Kind { Data, Gap } kind;
        Bytes bytes;
        bool segmentStart;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<Bytes> want;
    };
    const Bytes half(good.begin(), good.begin() + 7);
    const Bytes rest(good.begin() + 7, good.end());
    const std::vector<Case> cases = {
        {"partial frame before the gap is dropped, not completed by later bytes",
         {{Step::Data, half, true}, {Step::Gap, {}, false}, {Step::Data, rest, true}, {Step::Data, good, true}},
         {good}},
        {"bytes inside a segment are not a footing, a segment start is",
         {{Step::Gap, {}, false}, {Step::Data, good, false}, {Step::Data, cat({good, good}), true}},
         {good, good}},
        {"a segment start with an unknown response code is no footing",
         {{Step::Gap, {}, false}, {Step::Data, cat({fake, good}), true}, {Step::Data, good, true}},
         {good}},
        {"a whole message after a gap is taken as it comes",
         {{Step::Data, good, true}, {Step::Gap, {}, false}, {Step::Data, good, true}},
         {good, good}},
    };
    for (const Case& tc : cases) {
        Collector c;
        STTPFramer fr(c.ch, {});
        for (const Step& st : tc.steps) {
            if (st.kind == Step::Gap)
                fr.onGap();
            else
                fr.onData(st.bytes, net::Delivery{0, st.segmentStart});
        }
        EXPECT_EQ(c.drain(), tc.want) << tc.name;
    }
}

TEST(STTPFramer, FallsBackToTheByteScanWhenNoSegmentStartsAMessage) {
    // A sender whose segments never begin with a message: after enough segment
    // starts the framer scans byte by byte, as from a clean start.
    Collector c;
    STTPFramer fr(c.ch, {});
    fr.onGap();
    const Bytes good = frame(0x89, 0x00, {7});
    const int64_t drops = dbgResyncDrops.load();
    for (int i = 0; i < maxUnalignedSegments; ++i) {
        fr.onData(Bytes{0x01, 0x02, 0x03}, net::Delivery{0, true});
        EXPECT_FALSE(fr.synced());
    }
    fr.onData(cat({{0x01, 0x02}, good}), net::Delivery{0, true});
    EXPECT_TRUE(fr.synced());
    EXPECT_EQ(c.drain(), std::vector<Bytes>{good});
    EXPECT_EQ(dbgResyncDrops.load() - drops, 3 * maxUnalignedSegments + 2);
}

// The process-wide frame channel holds frames back by their bytes, not only by their
// number: a frame that would take it past frameChannelBytes waits (here: is refused by
// trySend) while another is queued, and passes once the channel has room again.
TEST(PacketChan, ProcessWideAndBoundedInBytes) {
    FrameChannel& ch = packetChan();
    EXPECT_EQ(&ch, &packetChan());
    ASSERT_EQ(ch.size(), 0u);
    const std::size_t first = frameChannelBytes - 1000;
    EXPECT_TRUE(ch.trySend(Frame{Bytes(first, 0x01), {}, 0}));
    EXPECT_FALSE(ch.trySend(Frame{Bytes(2000, 0x02), {}, 0})) << "the byte bound let a frame past it";
    EXPECT_TRUE(ch.trySend(Frame{Bytes(500, 0x03), {}, 0}));
    EXPECT_EQ(ch.bytes(), first + 500);
    ASSERT_TRUE(ch.tryReceive());
    EXPECT_TRUE(ch.trySend(Frame{Bytes(2000, 0x02), {}, 0}));
    while (ch.tryReceive()) {
    }
    EXPECT_EQ(ch.bytes(), 0u);
}

}  // namespace
}  // namespace kestrova
