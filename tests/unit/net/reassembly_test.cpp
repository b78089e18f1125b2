#include "net/reassembly.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace kestrova::net {
namespace {

// What one direction's sink saw.
struct StreamRecord {
    uint16_t srcPort = 0;
    bool openedBySyn = false;
    std::vector<uint8_t> bytes;
    // Per delivered chunk: its capture time and whether it began its segment; and
    // the number of bytes delivered before each onGap().
    std::vector<int64_t> arrivals;
    std::vector<bool> segmentStarts;
    std::vector<std::size_t> gapsAt;
    // What the sink reports to the budget, set by a test; and how it ended.
    bool carried = false;
    bool data = false;
    std::size_t held = 0;
    bool evicted = false;
    std::vector<std::size_t> chunks;
    std::vector<const uint8_t*> chunkPtrs;
    int ends = 0;
    bool dataAfterEnd = false;
    // Where the reassembler counts the direction's losses.
    StreamLosses losses;
};

class RecordingFactory : public StreamFactory {
public:
    std::vector<std::unique_ptr<StreamRecord>> streams;

    std::unique_ptr<StreamSink> New(const NetLayer&, const TCPLayer& tcp) override {
        streams.push_back(std::make_unique<StreamRecord>());
        streams.back()->srcPort = tcp.SrcPort;
        streams.back()->openedBySyn = tcp.SYN;
        return std::make_unique<Sink>(streams.back().get());
    }

    StreamRecord& only() {
        EXPECT_EQ(streams.size(), 1u);
        return *streams.at(0);
    }

private:
    struct Sink : StreamSink {
        StreamRecord* r;
        explicit Sink(StreamRecord* rec) : r(rec) {}
        void onData(std::span<const uint8_t> b, const Delivery& how) override {
            if (r->ends) r->dataAfterEnd = true;
            r->bytes.insert(r->bytes.end(), b.begin(), b.end());
            r->chunks.push_back(b.size());
            r->chunkPtrs.push_back(b.data());
            r->arrivals.push_back(how.arrivalNs);
            r->segmentStarts.push_back(how.segmentStart);
        }
        void onGap() override { r->gapsAt.push_back(r->bytes.size()); }
        void onEnd(EndReason why) override {
            r->evicted = why == EndReason::Evicted;
            ++r->ends;
        }
        std::size_t held() const override { return r->held; }
        bool carriedMessages() const override { return r->carried; }
        bool carriedData() const override { return r->data; }
        StreamLosses* losses() override { return &r->losses; }
    };
};

NetLayer netOf(uint8_t lastSrc, uint8_t lastDst) {
    NetLayer n;
    n.kind = NetKind::IPv4;
    n.addrLen = 4;
    n.src = {10, 0, 0, lastSrc};
    n.dst = {10, 0, 0, lastDst};
    return n;
}

// A segment of the direction 10.0.0.1:40000 -> 10.0.0.2:7165 (or its reverse); its
// payload is owned here so that the TCPLayer view stays valid.
struct Seg {
    uint32_t seq = 0;
    std::vector<uint8_t> payload;
    bool syn = false, fin = false, rst = false;
    bool reverse = false;
    // The ACK flag with this number (a SYN carries none unless given); the advertised
    // window, and a SYN's window scale option (-1: none).
    std::optional<uint32_t> ack;
    uint16_t window = 0;
    int8_t ws = -1;
};

// Captured at `at` (time 0 unless given, so no gap ever waits out unless a test
// moves the clock).
void feed(Assembler& a, const Seg& s, CaptureTime at = {}, uint16_t client = 40000) {
    TCPLayer t;
    t.SrcPort = s.reverse ? 7165 : client;
    t.DstPort = s.reverse ? client : 7165;
    t.Seq = s.seq;
    t.SYN = s.syn;
    t.FIN = s.fin;
    t.RST = s.rst;
    t.ACK = !s.syn || s.ack.has_value();
    t.Ack = s.ack.value_or(0);
    t.Window = s.window;
    t.WindowScale = s.ws;
    t.Payload = s.payload;
    a.assemble(s.reverse ? netOf(2, 1) : netOf(1, 2), t, at);
}

std::vector<uint8_t> streamBytes(std::size_t n, uint32_t salt = 0) {
    std::vector<uint8_t> v(n);
    uint32_t x = 2463534242u ^ salt;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return v;
}

// Byte i of the stream has sequence number isn + 1 + i (the SYN takes isn).
Seg dataSeg(uint32_t isn, const std::vector<uint8_t>& stream, std::size_t from, std::size_t to) {
    Seg s;
    s.seq = isn + 1 + static_cast<uint32_t>(from);
    s.payload.assign(stream.begin() + static_cast<long>(from), stream.begin() + static_cast<long>(to));
    return s;
}

// The stream cut into segments of varied sizes, with a SYN before and a FIN after.
std::vector<Seg> chunked(uint32_t isn, const std::vector<uint8_t>& stream, std::mt19937& rng) {
    std::vector<Seg> segs;
    Seg syn;
    syn.seq = isn;
    syn.syn = true;
    segs.push_back(syn);
    std::uniform_int_distribution<std::size_t> size(1, 1460);
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t n = std::min(size(rng), stream.size() - at);
        segs.push_back(dataSeg(isn, stream, at, at + n));
        at += n;
    }
    Seg fin;
    fin.seq = isn + 1 + static_cast<uint32_t>(stream.size());
    fin.fin = true;
    segs.push_back(fin);
    return segs;
}

// The SYN moved to the front, the rest in the order given: a connection's data can
// only follow its handshake, while everything after the SYN may be reordered. (A
// direction whose first segment seen is not a SYN is joined mid-stream.)
std::vector<Seg> synFirst(std::vector<Seg> segs) {
    std::stable_partition(segs.begin(), segs.end(), [](const Seg& s) { return s.syn; });
    return segs;
}

// The first stream carries `stream` exactly and, unless its FIN came before any
// other segment of the direction (a FIN for an unknown direction opens nothing), has
// ended. Retransmissions that arrive after the end open further streams of the
// same endpoints, joined without a SYN: they are told so before their first bytes.
void expectOneStream(RecordingFactory& f, Assembler& a, const std::vector<uint8_t>& stream, bool finReachable) {
    ASSERT_GE(f.streams.size(), 1u);
    auto& r = *f.streams[0];
    EXPECT_EQ(r.bytes, stream);
    EXPECT_TRUE(r.gapsAt.empty());
    if (finReachable) {
        EXPECT_EQ(r.ends, 1);
    }
    for (std::size_t i = 1; i < f.streams.size(); ++i) {
        if (f.streams[i]->openedBySyn) continue;
        ASSERT_FALSE(f.streams[i]->gapsAt.empty());
        EXPECT_EQ(f.streams[i]->gapsAt.front(), 0u);
    }
    EXPECT_LE(a.directions(), f.streams.size());
    a.flushAll();
    EXPECT_EQ(r.bytes, stream);
    for (const auto& s : f.streams) {
        EXPECT_EQ(s->ends, 1);
        EXPECT_FALSE(s->dataAfterEnd);
    }
    EXPECT_EQ(a.directions(), 0u);
    EXPECT_EQ(a.heldPages(), 0u);
    EXPECT_EQ(a.heldBytes(), 0u);
}

TEST(Assembler, EveryOrderingDeliversTheSameBytesOnce) {
    const uint32_t isns[] = {0, 20, 0x80000000u, 0xFFFFFFFEu, 0xFFFFF000u};
    const auto stream = streamBytes(60000);
    using Order = std::vector<Seg> (*)(std::vector<Seg>, std::mt19937&);
    struct Case {
        const char* name;
        Order order;
    };
    const Case orders[] = {
        {"in order", [](std::vector<Seg> s, std::mt19937&) { return s; }},
        {"reversed", [](std::vector<Seg> s, std::mt19937&) {
             std::reverse(s.begin(), s.end());
             return s;
         }},
        {"odd then even", [](std::vector<Seg> s, std::mt19937&) {
             std::vector<Seg> r;
             for (std::size_t i = 1; i < s.size(); i += 2) r.push_back(s[i]);
             for (std::size_t i = 0; i < s.size(); i += 2) r.push_back(s[i]);
             return r;
         }},
        {"every segment twice", [](std::vector<Seg> s, std::mt19937&) {
             std::vector<Seg> r;
             for (const auto& x : s) {
                 r.push_back(x);
                 r.push_back(x);
             }
             return r;
         }},
        {"pairwise swapped with late duplicates", [](std::vector<Seg> s, std::mt19937&) {
             std::vector<Seg> r;
             for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
                 r.push_back(s[i + 1]);
                 r.push_back(s[i]);
                 if (i >= 4) r.push_back(s[i - 3]);
             }
             if (s.size() % 2) r.push_back(s.back());
             return r;
         }},
        {"random permutation", [](std::vector<Seg> s, std::mt19937& rng) {
             std::shuffle(s.begin(), s.end(), rng);
             return s;
         }},
    };
    for (const uint32_t isn : isns) {
        for (const auto& o : orders) {
            for (int round = 0; round < 3; ++round) {
                SCOPED_TRACE(std::string(o.name) + " isn " + std::to_string(isn) + " round " + std::to_string(round));
                std::mt19937 rng(1234u + static_cast<unsigned>(round) * 77u + isn);
                RecordingFactory f;
                Assembler a(f);
                const auto segs = synFirst(o.order(chunked(isn, stream, rng), rng));
                for (const auto& s : segs) feed(a, s);
                expectOneStream(f, a, stream, !segs.front().fin);
            }
        }
    }
}

// Retransmissions that cut the stream at other boundaries than the originals, mixed
// into a random order: every byte still arrives exactly once.
TEST(Assembler, OverlappingRetransmissionsAreDeliveredOnce) {
    const auto stream = streamBytes(30000, 9);
    for (const uint32_t isn : {0u, 20u, 0x80000000u, 0xFFFFFFFEu}) {
        SCOPED_TRACE(isn);
        std::mt19937 rng(isn ^ 0x5eed);
        auto segs = chunked(isn, stream, rng);
        std::uniform_int_distribution<std::size_t> pos(0, stream.size() - 1), len(1, 3000);
        for (int i = 0; i < 60; ++i) {
            const std::size_t from = pos(rng);
            segs.push_back(dataSeg(isn, stream, from, std::min(stream.size(), from + len(rng))));
        }
        std::shuffle(segs.begin(), segs.end(), rng);
        segs = synFirst(std::move(segs));
        RecordingFactory f;
        Assembler a(f);
        for (const auto& s : segs) feed(a, s);
        expectOneStream(f, a, stream, !segs.front().fin);
    }
}

TEST(Assembler, GapHoldsLaterBytesUntilFilled) {
    const auto stream = streamBytes(3000);
    RecordingFactory f;
    Assembler a(f);
    feed(a, Seg{.seq = 99, .syn = true});
    feed(a, dataSeg(99, stream, 0, 1000));
    feed(a, dataSeg(99, stream, 2000, 3000));
    auto& r = f.only();
    EXPECT_EQ(r.bytes.size(), 1000u);
    EXPECT_EQ(a.heldBytes(), 1000u);
    EXPECT_EQ(a.heldPages(), 1u);
    feed(a, dataSeg(99, stream, 1000, 2000));
    EXPECT_EQ(r.bytes, stream);
    EXPECT_EQ(a.heldBytes(), 0u);
    EXPECT_EQ(r.ends, 0);
    EXPECT_EQ(a.directions(), 1u);
}

TEST(Assembler, InOrderBytesAreHandedOverWithoutCopy) {
    const auto stream = streamBytes(1000);
    RecordingFactory f;
    Assembler a(f);
    feed(a, Seg{.seq = 5, .syn = true});
    const Seg s = dataSeg(5, stream, 0, 1000);
    feed(a, s);
    ASSERT_EQ(f.only().chunkPtrs.size(), 1u);
    EXPECT_EQ(f.only().chunkPtrs[0], s.payload.data());
    EXPECT_EQ(a.heldBytes(), 0u);
}

TEST(Assembler, ChunksAreAtMost4096BytesAndNeverSpanSegments) {
    const auto stream = streamBytes(20000);
    struct Case {
        const char* name;
        std::vector<std::pair<std::size_t, std::size_t>> ranges;  // delivered in this order
        std::vector<std::size_t> chunks;
    };
    const Case cases[] = {
        {"one large in-order segment", {{0, 10000}}, {4096, 4096, 1808}},
        {"exactly 4096", {{0, 4096}}, {4096}},
        {"held segments drain one by one", {{3000, 6000}, {6000, 9000}, {0, 3000}}, {3000, 3000, 3000}},
        {"held large segment is cut too", {{3000, 8000}, {0, 3000}}, {3000, 4096, 904}},
        {"overlap delivers only the new tail", {{0, 3000}, {1000, 9000}}, {3000, 4096, 1904}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingFactory f;
        Assembler a(f);
        feed(a, Seg{.seq = 0, .syn = true});
        for (auto [from, to] : c.ranges) feed(a, dataSeg(0, stream, from, to));
        EXPECT_EQ(f.only().chunks, c.chunks);
    }
}

TEST(Assembler, MidStreamStartDeliversAtOnce) {
    // No SYN: the first segment seen starts the stream, right away and after telling
    // the sink that it may begin inside a message; later segments flow in order.
    const auto stream = streamBytes(6000, 3);
    const uint32_t isn = 0xFFFFF000u;  // the stream crosses the wrap of the sequence space
    RecordingFactory f;
    Assembler a(f);
    feed(a, dataSeg(isn, stream, 1000, 3000));
    auto& r = f.only();
    EXPECT_EQ(r.gapsAt, std::vector<std::size_t>{0});
    EXPECT_EQ(r.bytes, std::vector<uint8_t>(stream.begin() + 1000, stream.begin() + 3000));
    feed(a, dataSeg(isn, stream, 500, 1000));  // before the start: already past
    feed(a, dataSeg(isn, stream, 3000, 6000));
    EXPECT_EQ(r.bytes, std::vector<uint8_t>(stream.begin() + 1000, stream.end()));
    EXPECT_EQ(r.gapsAt.size(), 1u);
    EXPECT_EQ(a.heldPages(), 0u);
}

TEST(Assembler, PageLimitSkipsToTheEarliestHeldSegmentOnly) {
    // Limit 6 pages. With a gap between two held runs: reaching the limit delivers
    // the first run and keeps the second held.
    const auto stream = streamBytes(40000, 4);
    RecordingFactory f;
    Assembler a(f, 6);
    feed(a, Seg{.seq = 0, .syn = true});
    feed(a, dataSeg(0, stream, 0, 10000));
    feed(a, dataSeg(0, stream, 20000, 21000));  // 1 page
    feed(a, dataSeg(0, stream, 11000, 14801));  // ceil(3801/1900) = 3 pages
    feed(a, dataSeg(0, stream, 21000, 21500));  // 1 page
    EXPECT_EQ(a.heldPages(), 5u);
    auto& r = f.only();
    EXPECT_EQ(r.bytes.size(), 10000u);
    feed(a, dataSeg(0, stream, 14801, 15000));  // the 6th page: skip to 11000
    std::vector<uint8_t> want(stream.begin(), stream.begin() + 10000);
    want.insert(want.end(), stream.begin() + 11000, stream.begin() + 15000);
    EXPECT_EQ(r.bytes, want);
    EXPECT_EQ(r.gapsAt, std::vector<std::size_t>{10000});
    EXPECT_EQ(a.heldPages(), 2u);
    EXPECT_EQ(a.heldBytes(), 1500u);
    // The gap 15000..20000 is filled later: the held run follows, with no skip.
    feed(a, dataSeg(0, stream, 15000, 20000));
    want.insert(want.end(), stream.begin() + 15000, stream.begin() + 21500);
    EXPECT_EQ(r.bytes, want);
    EXPECT_EQ(r.gapsAt.size(), 1u);
    EXPECT_EQ(a.heldPages(), 0u);
}

// Bytes behind a gap wait at most the gap wait (monotonic clock), checked both when
// segments arrive and by expire() on a quiet stream.
TEST(Assembler, GapsAreWaitedForABoundedTime) {
    const auto stream = streamBytes(4000, 5);
    constexpr int64_t ms = 1000000;
    auto at = [](int64_t monoMs) { return CaptureTime{1767225600000000000 + monoMs * ms, monoMs * ms}; };
    struct Step {
        enum Kind { Feed, Expire } kind;
        std::size_t from = 0, to = 0;  // stream bytes of a fed segment
        int64_t atMs = 0;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::size_t wantBytes;                // delivered in all
        std::vector<std::size_t> wantGapsAt;  // bytes delivered before each skip
    };
    const std::vector<Case> cases = {
        {"filled before the bound: no skip",
         {{Step::Feed, 0, 1000, 0}, {Step::Feed, 2000, 3000, 100}, {Step::Feed, 1000, 2000, 900},
          {Step::Expire, 0, 0, 5000}},
         3000, {}},
        {"quiet stream: expire() skips once the bytes behind the gap waited the bound",
         {{Step::Feed, 0, 1000, 0}, {Step::Feed, 2000, 3000, 100}, {Step::Expire, 0, 0, 1099},
          {Step::Expire, 0, 0, 1100}},
         2000, {1000}},
        {"a later segment past the bound releases the hold as it arrives",
         {{Step::Feed, 0, 1000, 0}, {Step::Feed, 2000, 3000, 100}, {Step::Feed, 3500, 4000, 1200}},
         2000, {1000}},
        {"the stream moving in order restarts the wait for what it holds ahead",
         {{Step::Feed, 0, 1000, 0}, {Step::Feed, 3000, 4000, 0}, {Step::Feed, 1000, 2000, 900},
          {Step::Expire, 0, 0, 1500}, {Step::Feed, 2000, 3000, 1600}},
         4000, {}},
        {"... until it stops moving",
         {{Step::Feed, 0, 1000, 0}, {Step::Feed, 3000, 4000, 0}, {Step::Feed, 1000, 2000, 900},
          {Step::Expire, 0, 0, 1899}, {Step::Expire, 0, 0, 1900}},
         3000, {2000}},
        {"two gaps: the second waits from its own bytes' arrival",
         {{Step::Feed, 0, 1000, 0}, {Step::Feed, 2000, 2500, 100}, {Step::Feed, 3000, 4000, 900},
          {Step::Expire, 0, 0, 1100}, {Step::Expire, 0, 0, 1899}, {Step::Expire, 0, 0, 1900}},
         2500, {1000, 1500}},
    };
    for (const Case& tc : cases) {
        RecordingFactory f;
        Assembler a(f);
        feed(a, Seg{.seq = 0, .syn = true}, at(0));
        for (const Step& st : tc.steps) {
            if (st.kind == Step::Feed)
                feed(a, dataSeg(0, stream, st.from, st.to), at(st.atMs));
            else
                a.expire(at(st.atMs));
        }
        auto& r = f.only();
        EXPECT_EQ(r.bytes.size(), tc.wantBytes) << tc.name;
        EXPECT_EQ(r.gapsAt, tc.wantGapsAt) << tc.name;
        EXPECT_EQ(r.ends, 0) << tc.name;
    }
}

TEST(Assembler, ReleasedBytesKeepTheirOwnArrivalTime) {
    // Held bytes are measured from when they were captured, not from when the gap
    // gave way, and each delivery says whether it starts its segment.
    const auto stream = streamBytes(3000, 6);
    RecordingFactory f;
    Assembler a(f);
    feed(a, Seg{.seq = 0, .syn = true}, {10, 0});
    feed(a, dataSeg(0, stream, 0, 1000), {20, 0});
    feed(a, dataSeg(0, stream, 2000, 3000), {30, 0});
    feed(a, dataSeg(0, stream, 500, 2000), {40, 0});  // overlaps what was delivered
    auto& r = f.only();
    EXPECT_EQ(r.bytes, stream);
    EXPECT_EQ(r.arrivals, (std::vector<int64_t>{20, 40, 30}));
    EXPECT_EQ(r.segmentStarts, (std::vector<bool>{true, false, true}));
}

TEST(Assembler, DeliveriesCarryTheWireTimeOfTheirOwnSegment) {
    // Latency is measured from the wire time (when the kernel program saw the
    // segment), not from when the record was read: held bytes keep the wire time of
    // their own segment. Without a wire time the read time stands in.
    const auto stream = streamBytes(3000, 7);
    RecordingFactory f;
    Assembler a(f);
    feed(a, Seg{.seq = 0, .syn = true}, {10, 0, 1});
    feed(a, dataSeg(0, stream, 0, 1000), {5020, 0, 20});      // read 5 s after the wire
    feed(a, dataSeg(0, stream, 2000, 3000), {5030, 0, 30});   // held behind the gap
    feed(a, dataSeg(0, stream, 1000, 2000), {5040, 0, 0});    // no wire time: read time
    auto& r = f.only();
    EXPECT_EQ(r.bytes, stream);
    EXPECT_EQ(r.arrivals, (std::vector<int64_t>{20, 5040, 30}));
}

// What a direction lost or carried twice, counted apart for each direction: bytes
// skipped at gaps (the wait ran out, a flush at the end), bytes that came again after
// they were delivered, segments that came ahead of missing bytes.
TEST(Assembler, LossesAreCountedPerDirection) {
    const auto stream = streamBytes(6000, 8);
    constexpr int64_t ms = 1000000;
    struct Step {
        enum Kind { Feed, Expire, Flush } kind = Feed;
        bool reverse = false;
        std::size_t from = 0, to = 0;  // stream bytes of a fed segment
        int64_t atMs = 0;
    };
    struct Figures {
        int64_t gap, dup, ooo;
        bool operator==(const Figures&) const = default;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        Figures fwd, rev;
    };
    using K = Step::Kind;
    const std::vector<Case> cases = {
        {"in order: nothing", {{K::Feed, false, 0, 1000}, {K::Feed, false, 1000, 2000}}, {0, 0, 0}, {0, 0, 0}},
        {"retransmissions: an overlap and a whole segment again",
         {{K::Feed, false, 0, 1000}, {K::Feed, false, 500, 1500}, {K::Feed, false, 0, 1000}},
         {0, 1500, 0}, {0, 0, 0}},
        {"a segment ahead of a missing one, then the missing one",
         {{K::Feed, false, 0, 1000}, {K::Feed, false, 2000, 3000}, {K::Feed, false, 1000, 2000}},
         {0, 0, 1}, {0, 0, 0}},
        {"two held segments overlapping each other",
         {{K::Feed, false, 0, 1000}, {K::Feed, false, 2000, 3000}, {K::Feed, false, 2500, 3500},
          {K::Feed, false, 1000, 2000}},
         {0, 500, 2}, {0, 0, 0}},
        {"a gap given up on after its wait",
         {{K::Feed, false, 0, 1000}, {K::Feed, false, 2000, 3000, 100}, {K::Expire, false, 0, 0, 1100}},
         {1000, 0, 1}, {0, 0, 0}},
        {"the missing bytes arriving after the gap was given up on are duplicates",
         {{K::Feed, false, 0, 1000}, {K::Feed, false, 2000, 3000, 100}, {K::Expire, false, 0, 0, 1100},
          {K::Feed, false, 1000, 2000, 1200}},
         {1000, 1000, 1}, {0, 0, 0}},
        {"two gaps flushed at the end of a capture",
         {{K::Feed, false, 0, 1000}, {K::Feed, false, 3000, 4000}, {K::Feed, false, 4500, 5000}, {K::Flush}},
         {2500, 0, 2}, {0, 0, 0}},
        {"each direction its own",
         {{K::Feed, false, 0, 1000}, {K::Feed, false, 0, 1000}, {K::Feed, true, 0, 500},
          {K::Feed, true, 1000, 1500, 100}, {K::Expire, false, 0, 0, 1100}},
         {0, 1000, 0}, {500, 0, 1}},
    };
    for (const Case& tc : cases) {
        RecordingFactory f;
        Assembler a(f);
        auto at = [](int64_t monoMs) { return CaptureTime{monoMs * ms, monoMs * ms, 0}; };
        feed(a, Seg{.seq = 0, .syn = true}, at(0));
        feed(a, Seg{.seq = 0, .syn = true, .reverse = true}, at(0));
        for (const Step& st : tc.steps) {
            if (st.kind == K::Feed) {
                Seg sg = dataSeg(0, stream, st.from, st.to);
                sg.reverse = st.reverse;
                feed(a, sg, at(st.atMs));
            } else if (st.kind == K::Expire) {
                a.expire(at(st.atMs));
            } else {
                a.flushAll();
            }
        }
        ASSERT_EQ(f.streams.size(), 2u) << tc.name;
        for (const auto& r : f.streams) {
            const Figures got{r->losses.gapBytes.load(), r->losses.duplicateBytes.load(),
                              r->losses.outOfOrderSegments.load()};
            const Figures& want = r->srcPort == 7165 ? tc.rev : tc.fwd;
            EXPECT_EQ(got, want) << tc.name << (r->srcPort == 7165 ? " (reverse)" : " (forward)") << ": gap "
                                 << got.gap << " dup " << got.dup << " ooo " << got.ooo;
        }
    }
}

// A SYN with a new ISN on a live direction replaces it only when the reverse direction
// answers it (acknowledges the new ISN + 1) while the old stream stands still, or when
// the old stream has been silent for the reconnect limit; anything else leaves the old
// stream going, and the new connection's segments lie outside its window.
TEST(Assembler, SynWithANewIsnRestartsALiveDirection) {
    const auto first = streamBytes(800, 1);
    const auto second = streamBytes(900, 2);
    constexpr int64_t ms = 1000000;
    constexpr uint32_t newIsn = 0x40000000;  // far outside the old stream's window
    auto at = [](int64_t monoMs) { return CaptureTime{monoMs * ms, monoMs * ms, 0}; };
    Seg synAck{.seq = 90000, .syn = true, .reverse = true, .ack = newIsn + 1, .window = 65535};
    Seg wrongAnswer = synAck;
    wrongAnswer.ack = newIsn + 2;
    Seg thirdAck{.seq = 90001, .reverse = true, .ack = newIsn + 1, .window = 500};
    struct Case {
        const char* name;
        int64_t synAtMs;            // the old stream's last segment came at 0
        std::vector<Seg> answer;    // from the reverse direction, right after the SYN
        bool oldMovesFirst;         // the old stream moves between the SYN and the answer
        int64_t dataAtMs;           // the new connection's data
        bool replaced;
    };
    const Case cases[] = {
        {"answered by the reverse's SYN-ACK", 100, {synAck}, false, 150, true},
        {"answered by the reverse's ACK of the new ISN", 100, {thirdAck}, false, 150, true},
        {"an answer for another ISN is none", 100, {wrongAnswer}, false, 150, false},
        {"answered after the old stream moved on: the SYN was not its end", 100, {synAck}, true, 150, false},
        {"unanswered, the old stream active: data at the new ISN + 1 changes nothing", 100, {}, false, 150, false},
        {"unanswered, the old stream silent past the limit at the SYN", 3000, {}, false, 3050, true},
        {"unanswered, the old stream falls silent past the limit before the new data", 100, {}, false, 3000, true},
        {"unanswered, data just inside the limit changes nothing", 100, {}, false, 2999, false},
    };
    for (const Case& tc : cases) {
        for (const bool firstHadSyn : {true, false}) {
            SCOPED_TRACE(std::string(tc.name) + (firstHadSyn ? ", started by its SYN" : ", joined mid-stream"));
            RecordingFactory f;
            Assembler a(f);
            if (firstHadSyn) feed(a, Seg{.seq = 10, .syn = true}, at(0));
            feed(a, dataSeg(10, first, 0, 400), at(0));
            if (firstHadSyn) feed(a, Seg{.seq = 10, .syn = true}, at(0));  // a repeated SYN changes nothing
            feed(a, dataSeg(10, first, 400, 700), at(0));
            ASSERT_EQ(f.streams.size(), 1u);
            // The peer reconnects from the same port before the old stream ended.
            feed(a, Seg{.seq = newIsn, .syn = true}, at(tc.synAtMs));
            if (tc.oldMovesFirst) feed(a, dataSeg(10, first, 700, 800), at(tc.synAtMs));
            for (const Seg& s : tc.answer) feed(a, s, at(tc.synAtMs));
            feed(a, dataSeg(newIsn, second, 0, second.size()), at(tc.dataAtMs));
            StreamRecord& old = *f.streams[0];
            const StreamRecord* fresh = nullptr;
            for (const auto& st : f.streams)
                if (st->srcPort == 40000 && st.get() != &old) fresh = st.get();
            if (tc.replaced) {
                ASSERT_NE(fresh, nullptr);
                EXPECT_EQ(old.ends, 1);
                EXPECT_FALSE(old.evicted);
                EXPECT_EQ(fresh->bytes, second);
                EXPECT_TRUE(fresh->openedBySyn);
                EXPECT_TRUE(fresh->gapsAt.empty());
                EXPECT_EQ(fresh->ends, 0);
            } else {
                EXPECT_EQ(fresh, nullptr);
                EXPECT_EQ(old.ends, 0);
                EXPECT_EQ(old.losses.outOfWindowSegments.load(), 1);
                EXPECT_EQ(old.bytes.size(), tc.oldMovesFirst ? 800u : 700u);
            }
            EXPECT_TRUE(std::equal(old.bytes.begin(), old.bytes.end(), first.begin()));
        }
    }
}

// Where a segment may change a direction: ahead of its place by less than its window,
// or behind it by no more (a retransmission). The window is the larger of what the
// stream's own recent progress allows (a floor, twice the progress, a ceiling) and
// what the reverse direction's ACKs advertise, scaled as the handshake agreed. A probe
// of one byte at an offset from the stream's place is held, counted as a duplicate,
// or counted as out of window and otherwise ignored.
TEST(Assembler, SegmentsCountOnlyInsideTheirWindow) {
    constexpr int64_t KiB = 1024, MiB = 1024 * 1024;
    enum Reverse { None, Agreed7, NoOption, Joined };
    enum Want { Held, Duplicate, Out };
    struct Case {
        const char* name;
        uint32_t isn;
        Reverse reverse;
        std::size_t progress;  // bytes delivered in order before the probe
        int64_t ackOff;        // the reverse's bare ACK acknowledges next + ackOff ...
        uint16_t window;       // ... advertising this window (0: no such ACK)
        int64_t probeOff;      // the probe's place relative to the stream's
        Want want;
        int64_t probeAtMs = 0;  // when the probe comes (the progress came at 0)
    };
    const uint32_t nearWrap = 0xFFFFFFFFu - 500;
    const Case cases[] = {
        {"no reverse: 100 KiB ahead is held", 100, None, 1000, 0, 0, 100 * KiB, Held},
        {"no reverse: 300 KiB ahead is beyond the floor", 100, None, 1000, 0, 0, 300 * KiB, Out},
        {"no reverse: 2^31 - 1 ahead", 100, None, 1000, 0, 0, (int64_t{1} << 31) - 1, Out},
        {"no reverse: 200 KiB behind is a retransmission", 100, None, 1000, 0, 0, -200 * KiB, Duplicate},
        {"no reverse: 300 KiB behind", 100, None, 1000, 0, 0, -300 * KiB, Out},
        {"own progress widens it: 2 MiB moved, 4 MiB ahead", 100, None, 2 * MiB, 0, 0, 4 * MiB, Held},
        {"... still in the period after", 100, None, 2 * MiB, 0, 0, 4 * MiB, Held, 1500},
        {"... but not once the progress is two periods old", 100, None, 2 * MiB, 0, 0, 4 * MiB, Out, 2000},
        {"own progress up to the ceiling: 20 MiB moved, 15 MiB ahead", 100, None, 20 * MiB, 0, 0, 15 * MiB, Held},
        {"but not past it: 20 MiB moved, 17 MiB ahead", 100, None, 20 * MiB, 0, 0, 17 * MiB, Out},
        {"reverse ACKs under the agreed shift 7 (1 MiB): 900 KiB ahead", 100, Agreed7, 1000, 0, 8192, 900 * KiB,
         Held},
        {"reverse ACKs under the agreed shift 7 (1 MiB): 1.1 MiB ahead", 100, Agreed7, 1000, 0, 8192,
         11 * MiB / 10, Out},
        {"an ACK a little behind the place still counts", 100, Agreed7, 1000, -1000, 8192, 900 * KiB, Held},
        {"an ACK for bytes never delivered is not believed", 100, Agreed7, 1000, 10 * MiB, 65535, 5 * MiB, Out},
        {"a SYN without the option: windows unscaled (64 KiB, the floor rules)", 100, NoOption, 1000, 0, 65535,
         1 * MiB, Out},
        {"handshake unseen: shift read as 14, capped at 16 MiB: 15 MiB ahead", 100, Joined, 1000, 0, 8192,
         15 * MiB, Held},
        {"handshake unseen: 17 MiB ahead", 100, Joined, 1000, 0, 8192, 17 * MiB, Out},
        {"across the wrap: 100 KiB ahead", nearWrap, None, 1000, 0, 0, 100 * KiB, Held},
        {"across the wrap: 2^31 - 1 ahead", nearWrap, None, 1000, 0, 0, (int64_t{1} << 31) - 1, Out},
        {"across the wrap with reverse ACKs: 900 KiB ahead", nearWrap, Agreed7, 1000, 0, 8192, 900 * KiB, Held},
        {"across the wrap: 200 KiB behind", nearWrap, None, 1000, 0, 0, -200 * KiB, Duplicate},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        RecordingFactory f;
        Assembler a(f);
        feed(a, Seg{.seq = tc.isn, .syn = true, .window = 64240, .ws = static_cast<int8_t>(tc.reverse == NoOption ? -1 : 7)});
        if (tc.reverse == Agreed7 || tc.reverse == NoOption)
            feed(a, Seg{.seq = 5000, .syn = true, .reverse = true, .ack = tc.isn + 1, .window = 65535, .ws = 7});
        const auto chunk = streamBytes(1448);
        uint32_t next = tc.isn + 1;
        for (std::size_t done = 0; done < tc.progress;) {
            const std::size_t n = std::min<std::size_t>(chunk.size(), tc.progress - done);
            feed(a, Seg{.seq = next, .payload = std::vector<uint8_t>(chunk.begin(), chunk.begin() + static_cast<long>(n))});
            next += static_cast<uint32_t>(n);
            done += n;
        }
        if (tc.window)
            feed(a, Seg{.seq = 5001, .reverse = true, .ack = next + static_cast<uint32_t>(tc.ackOff), .window = tc.window});
        const CaptureTime probeAt{tc.probeAtMs * 1000000, tc.probeAtMs * 1000000, 0};
        feed(a, Seg{.seq = next + static_cast<uint32_t>(tc.probeOff), .payload = {0x42}}, probeAt);
        StreamRecord& r = *f.streams.at(0);
        EXPECT_EQ(r.bytes.size(), tc.progress);
        EXPECT_EQ(r.losses.outOfOrderSegments.load(), tc.want == Held ? 1 : 0);
        EXPECT_EQ(r.losses.duplicateBytes.load(), tc.want == Duplicate ? 1 : 0);
        EXPECT_EQ(r.losses.outOfWindowSegments.load(), tc.want == Out ? 1 : 0);
        EXPECT_EQ(a.heldBytes(), tc.want == Held ? 1u : 0u);
        EXPECT_EQ(r.ends, 0);
    }
}

// A direction finds its reverse's ACKs whatever its key: IPv4 or IPv6, tagged or
// not, whichever end's address sorts first; only the same VLAN ids are its reverse.
// The ACK opens a 1 MiB window (8192 under the agreed shift 7), which the 256 KiB
// floor alone would not: a probe 900 KiB ahead is held only if the ACK was found.
TEST(Assembler, ReverseAcksAreFoundForEveryKindOfKey) {
    NetLayer v6;
    v6.kind = NetKind::IPv6;
    v6.addrLen = 16;
    v6.src = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    v6.dst = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    auto tagged = [](NetLayer n, uint8_t count, std::array<uint16_t, 2> ids) {
        n.vlanCount = count;
        n.vlanIds = ids;
        return n;
    };
    auto reversed = [](NetLayer n) {
        std::swap(n.src, n.dst);
        return n;
    };
    struct Case {
        const char* name;
        NetLayer fwd, rev;
        bool held;
    };
    const Case cases[] = {
        {"IPv4, the sender's address sorting first", netOf(1, 2), netOf(2, 1), true},
        {"IPv4, the sender's address sorting last", netOf(2, 1), netOf(1, 2), true},
        {"IPv4 on VLAN 100", tagged(netOf(1, 2), 1, {100, 0}), tagged(netOf(2, 1), 1, {100, 0}), true},
        {"IPv6", v6, reversed(v6), true},
        {"IPv6 under QinQ 10.100", tagged(v6, 2, {10, 100}), tagged(reversed(v6), 2, {10, 100}), true},
        {"ACKs from another VLAN are another connection's", tagged(netOf(1, 2), 1, {100, 0}),
         tagged(netOf(2, 1), 1, {200, 0}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingFactory f;
        Assembler a(f);
        auto send = [&](const NetLayer& n, bool fwd, uint32_t seq, bool syn, std::optional<uint32_t> ack, uint16_t window,
                        std::vector<uint8_t> payload) {
            TCPLayer t;
            t.SrcPort = fwd ? 40000 : 7165;
            t.DstPort = fwd ? 7165 : 40000;
            t.Seq = seq;
            t.SYN = syn;
            t.ACK = ack.has_value();
            t.Ack = ack.value_or(0);
            t.Window = window;
            t.WindowScale = syn ? 7 : -1;
            t.Payload = payload;
            a.assemble(n, t, CaptureTime{});
        };
        send(c.fwd, true, 100, true, std::nullopt, 64240, {});
        send(c.rev, false, 5000, true, 101, 65535, {});
        send(c.fwd, true, 101, false, 5001, 502, std::vector<uint8_t>(1000, 1));
        send(c.rev, false, 5001, false, 1101, 8192, {});
        send(c.fwd, true, 1101 + 900 * 1024, false, 5001, 502, {0x42});
        StreamRecord& r = *f.streams.at(0);
        EXPECT_EQ(r.losses.outOfOrderSegments.load(), c.held ? 1 : 0);
        EXPECT_EQ(r.losses.outOfWindowSegments.load(), c.held ? 0 : 1);
    }
}

// A FIN ends a direction only at exactly its place, once every byte before it came;
// one behind or ahead is no end, and the gap wait never skips to a FIN alone.
TEST(Assembler, FinEndsTheDirectionOnlyAtItsPlace) {
    const auto stream = streamBytes(3000, 11);
    auto d = [&](std::size_t from, std::size_t to, bool fin = false) {
        Seg s = dataSeg(0, stream, from, to);
        s.fin = fin;
        return s;
    };
    auto finAt = [](std::size_t byte) { return Seg{.seq = 1 + static_cast<uint32_t>(byte), .fin = true}; };
    struct Step {
        std::optional<Seg> seg;  // none: expire()
        int64_t atMs = 0;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;  // after the first 1000 bytes, all at 0 ms
        std::size_t delivered;
        int ends;
        std::size_t gaps;
        int64_t outOfWindow;
        std::size_t heldPages = 0;  // left held when the direction goes on
    };
    const Case cases[] = {
        {"a FIN at its place", {{finAt(1000)}}, 1000, 1, 0, 0},
        {"a FIN behind its place", {{finAt(500)}, {d(1000, 1100)}}, 1100, 0, 0, 0},
        {"earlier bytes again with a FIN that lies behind", {{d(300, 700, true)}, {d(1000, 1100)}}, 1100, 0, 0, 0},
        {"the last bytes again with their FIN: at its place", {{d(600, 1000, true)}}, 1000, 1, 0, 0},
        {"a FIN ahead, reached when the gap fills", {{finAt(2000)}, {d(1000, 2000)}}, 2000, 1, 0, 0},
        {"a FIN at its place with bytes held beyond it: a stream carries nothing after its end",
         {{d(2000, 2100)}, {finAt(1000)}}, 1000, 0, 0, 0, 1},
        {"a FIN ahead, reached when the gap fills, with bytes held beyond it", {{finAt(2000)}, {d(2500, 2600)}, {d(1000, 2000)}},
         2000, 0, 0, 0, 1},
        {"a FIN ahead that the stream's bytes pass", {{finAt(1500)}, {d(1000, 2000)}, {d(2000, 2100)}}, 2100, 0, 0, 0},
        {"a FIN alone ahead, the wait runs out: forgotten", {{finAt(2000)}, {std::nullopt, 1100}, {d(1000, 1200, false), 1200}},
         1200, 0, 0, 0},
        {"a FIN alone ahead of held bytes, the wait runs out: the skip goes to the bytes",
         {{finAt(1500)}, {d(2000, 2500)}, {std::nullopt, 1100}}, 1500, 0, 1, 0},
        {"bytes with a FIN ahead, reached by a skip: at its place after them",
         {{d(2000, 2500, true)}, {std::nullopt, 1100}}, 1500, 1, 1, 0},
        {"a FIN 2^31 - 1 ahead is out of the window", {{Seg{.seq = 1001 + 0x7FFFFFFFu, .fin = true}}, {std::nullopt, 1100}},
         1000, 0, 0, 1},
        {"bytes and a FIN 2^31 - 1 ahead", {{Seg{.seq = 1001 + 0x7FFFFFFFu, .payload = {1}, .fin = true}}, {std::nullopt, 5000}},
         1000, 0, 0, 1},
    };
    constexpr int64_t ms = 1000000;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        RecordingFactory f;
        Assembler a(f);
        feed(a, Seg{.seq = 0, .syn = true});
        feed(a, d(0, 1000));
        for (const Step& st : tc.steps) {
            const CaptureTime at{st.atMs * ms, st.atMs * ms, 0};
            if (st.seg) {
                feed(a, *st.seg, at);
            } else {
                a.expire(at);
            }
        }
        StreamRecord& r = f.only();
        EXPECT_EQ(r.bytes.size(), tc.delivered);
        EXPECT_TRUE(std::equal(r.bytes.begin(), r.bytes.end(), stream.begin()) || tc.gaps > 0);
        EXPECT_EQ(r.ends, tc.ends);
        EXPECT_FALSE(r.evicted);
        EXPECT_EQ(r.gapsAt.size(), tc.gaps);
        EXPECT_EQ(r.losses.outOfWindowSegments.load(), tc.outOfWindow);
        EXPECT_EQ(a.directions(), tc.ends ? 0u : 1u);
        EXPECT_EQ(a.heldPages(), tc.heldPages);
    }
}

TEST(Assembler, EmptyFinsStillCostAPageWhileHeld) {
    RecordingFactory f;
    Assembler a(f, 4);
    feed(a, Seg{.seq = 0, .syn = true});
    for (uint32_t s = 100; s < 103; ++s) feed(a, Seg{.seq = s, .fin = true});
    EXPECT_EQ(a.heldPages(), 3u);
    EXPECT_EQ(a.heldBytes(), 0u);
    // The 4th held segment reaches the limit. A FIN alone is no place to skip to (a
    // flood of forged FINs must not end the stream): they are forgotten, and the
    // stream goes on at its place.
    feed(a, Seg{.seq = 200, .fin = true});
    EXPECT_EQ(f.only().ends, 0);
    EXPECT_EQ(a.directions(), 1u);
    EXPECT_EQ(a.heldPages(), 0u);
    feed(a, Seg{.seq = 1, .payload = {1, 2, 3}});
    EXPECT_EQ(f.only().bytes, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(Assembler, FinOrRstReachedInSequenceCompletesTheDirection) {
    const auto stream = streamBytes(2000);
    struct Case {
        const char* name;
        std::vector<Seg> segs;
        std::size_t delivered;
        int ends;
    };
    auto d = [&](std::size_t from, std::size_t to) { return dataSeg(0, stream, from, to); };
    auto withFlag = [](Seg s, bool fin, bool rst) {
        s.fin = fin;
        s.rst = rst;
        return s;
    };
    const Seg syn{.seq = 0, .syn = true};
    const Case cases[] = {
        {"FIN after data", {syn, d(0, 1000), Seg{.seq = 1001, .fin = true}}, 1000, 1},
        {"FIN carried with the last data", {syn, d(0, 500), withFlag(d(500, 1000), true, false)}, 1000, 1},
        {"RST after data", {syn, d(0, 1000), Seg{.seq = 1001, .rst = true}}, 1000, 1},
        {"RST carrying data", {syn, withFlag(d(0, 700), false, true)}, 700, 1},
        {"FIN ahead of a gap waits for the gap", {syn, d(0, 500), Seg{.seq = 1001, .fin = true}}, 500, 0},
        {"FIN ahead of a gap completes once the gap fills",
         {syn, d(0, 500), Seg{.seq = 1001, .fin = true}, d(500, 1000)}, 1000, 1},
        {"RST before the SYN's data is seen", {syn, Seg{.seq = 1, .rst = true}}, 0, 1},
        {"SYN+FIN with data", {withFlag(Seg{.seq = 0, .payload = stream, .syn = true}, true, false)}, 2000, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingFactory f;
        Assembler a(f);
        for (const auto& s : c.segs) feed(a, s);
        auto& r = f.only();
        EXPECT_EQ(r.bytes.size(), c.delivered);
        EXPECT_TRUE(std::equal(r.bytes.begin(), r.bytes.end(), stream.begin()));
        EXPECT_EQ(r.ends, c.ends);
        EXPECT_EQ(a.directions(), c.ends ? 0u : 1u);
        EXPECT_EQ(a.heldPages(), 0u + (c.ends ? 0u : (c.delivered < 1000 && c.segs.size() > 2 ? 1u : 0u)));
    }
}

TEST(Assembler, SameEndpointsAfterCompletionStartANewStream) {
    const auto first = streamBytes(800, 1);
    const auto second = streamBytes(900, 2);
    RecordingFactory f;
    Assembler a(f);
    feed(a, Seg{.seq = 10, .syn = true});
    feed(a, dataSeg(10, first, 0, first.size()));
    feed(a, Seg{.seq = 811, .fin = true});
    // The closing handshake's bare ACK and a late RST open nothing.
    feed(a, Seg{.seq = 812});
    feed(a, Seg{.seq = 812, .rst = true});
    EXPECT_EQ(f.streams.size(), 1u);
    EXPECT_EQ(a.directions(), 0u);

    feed(a, Seg{.seq = 5000, .syn = true});
    feed(a, dataSeg(5000, second, 0, second.size()));
    ASSERT_EQ(f.streams.size(), 2u);
    EXPECT_EQ(f.streams[0]->bytes, first);
    EXPECT_EQ(f.streams[0]->ends, 1);
    EXPECT_EQ(f.streams[1]->bytes, second);
    EXPECT_EQ(f.streams[1]->ends, 0);
}

TEST(Assembler, DirectionsAreIndependent) {
    const auto up = streamBytes(5000, 1);
    const auto down = streamBytes(7000, 2);
    RecordingFactory f;
    Assembler a(f);
    feed(a, Seg{.seq = 100, .syn = true});
    feed(a, Seg{.seq = 9000, .syn = true, .reverse = true});
    Seg d2 = dataSeg(9000, down, 3000, 7000);
    d2.reverse = true;
    feed(a, d2);  // held: a gap in the reverse direction
    feed(a, dataSeg(100, up, 0, 5000));
    feed(a, Seg{.seq = 101 + 5000, .rst = true});  // RST ends only its own direction
    Seg d1 = dataSeg(9000, down, 0, 3000);
    d1.reverse = true;
    feed(a, d1);
    ASSERT_EQ(f.streams.size(), 2u);
    EXPECT_EQ(f.streams[0]->srcPort, 40000);
    EXPECT_EQ(f.streams[0]->bytes, up);
    EXPECT_EQ(f.streams[0]->ends, 1);
    EXPECT_EQ(f.streams[1]->bytes, down);
    EXPECT_EQ(f.streams[1]->ends, 0);
    EXPECT_EQ(a.directions(), 1u);
}

TEST(Assembler, FlushAllDeliversHeldDataAcrossGapsThenEnds) {
    const auto stream = streamBytes(10000);
    RecordingFactory f;
    Assembler a(f);
    feed(a, Seg{.seq = 0, .syn = true});
    feed(a, dataSeg(0, stream, 0, 1000));
    feed(a, dataSeg(0, stream, 6000, 7000));
    feed(a, dataSeg(0, stream, 3000, 4000));
    feed(a, dataSeg(0, stream, 4000, 5000));
    Seg other = dataSeg(7777, stream, 0, 10);  // reverse direction, never synchronised
    other.reverse = true;
    feed(a, other);
    EXPECT_EQ(a.directions(), 2u);
    a.flushAll();
    std::vector<uint8_t> want(stream.begin(), stream.begin() + 1000);
    want.insert(want.end(), stream.begin() + 3000, stream.begin() + 5000);
    want.insert(want.end(), stream.begin() + 6000, stream.begin() + 7000);
    EXPECT_EQ(f.streams[0]->bytes, want);
    EXPECT_EQ(f.streams[0]->ends, 1);
    EXPECT_EQ(f.streams[1]->bytes, std::vector<uint8_t>(stream.begin(), stream.begin() + 10));
    EXPECT_EQ(f.streams[1]->ends, 1);
    EXPECT_EQ(a.directions(), 0u);
    EXPECT_EQ(a.heldPages(), 0u);
    a.flushAll();  // nothing left: harmless
    EXPECT_EQ(f.streams[0]->ends, 1);
}

// Arbitrary sequence numbers and flags from many senders: no crash, the hold of a
// direction never stays at or above its limit, and nothing follows an end.
TEST(Assembler, HostileSegmentsKeepTheHoldBounded) {
    const std::size_t limit = 16;
    std::mt19937 rng(42);
    std::uniform_int_distribution<uint32_t> any;
    std::uniform_int_distribution<int> small(0, 99);
    RecordingFactory f;
    Assembler a(f, limit);
    const auto bytes = streamBytes(5000);
    for (int i = 0; i < 20000; ++i) {
        Seg s;
        s.seq = small(rng) < 50 ? any(rng) : static_cast<uint32_t>(small(rng) * 1000);
        const std::size_t n = static_cast<std::size_t>(small(rng)) * 50;
        s.payload.assign(bytes.begin(), bytes.begin() + static_cast<long>(n));
        s.syn = small(rng) < 5;
        s.fin = small(rng) < 5;
        s.rst = small(rng) < 2;
        s.reverse = small(rng) < 50;
        feed(a, s);
        ASSERT_LE(a.heldPages(), 2 * (limit - 1));  // two directions, each below its limit
    }
    a.flushAll();
    EXPECT_EQ(a.heldPages(), 0u);
    for (const auto& r : f.streams) {
        EXPECT_EQ(r->ends, 1);
        EXPECT_FALSE(r->dataAfterEnd);
    }
}

// One budget for all directions: beyond a cap, directions go weakest evidence first
// (joined < seen from its SYN < carrying messages < carrying fresh data), by least
// recent activity over the direction cap and by most bytes held over the byte cap;
// and quiet directions end.
TEST(Assembler, BudgetEvictsByEvidence) {
    constexpr int64_t sec = 1000000000;
    const auto bytes = streamBytes(4000, 8);
    struct Step {
        enum Kind { Open, OpenSyn, Msgs, Data, Hold, Ack, Expire } kind;
        uint16_t client = 0;  // the direction, by its client port
        int64_t atS = 0;
        std::size_t heldBytes = 0;  // Msgs, Data: what its sink holds from now on
    };
    struct Case {
        const char* name;
        Budget budget;
        std::vector<Step> steps;
        std::vector<uint16_t> wantEvicted;  // in order
    };
    const Budget dirs3{3, 0, 0, 0, 0};
    const Budget bytes5k{0, 5000, 0, 0, 0};
    const Budget bytes5kFresh10{0, 5000, 0, 0, 10 * sec};
    const Budget idle{0, 0, 30 * sec, 120 * sec, 0};
    const std::vector<Case> cases = {
        {"direction cap: the oldest without a message goes, one carrying messages stays",
         dirs3,
         {{Step::Open, 1, 0}, {Step::Open, 2, 1}, {Step::Msgs, 1, 2}, {Step::Open, 3, 3}, {Step::Open, 4, 4}},
         {2}},
        {"direction cap: activity renews a direction's place",
         dirs3,
         {{Step::Open, 1, 0}, {Step::Open, 2, 1}, {Step::Open, 3, 2}, {Step::Open, 1, 3}, {Step::Open, 4, 4}},
         {2}},
        {"direction cap: a new joined direction cannot push out ones carrying data",
         dirs3,
         {{Step::Open, 1, 0}, {Step::Data, 1, 0}, {Step::Open, 2, 1}, {Step::Data, 2, 1}, {Step::OpenSyn, 3, 2},
          {Step::Data, 3, 2}, {Step::Open, 4, 3}},
         {4}},
        {"direction cap: a direction seen from its SYN outranks a joined one",
         dirs3,
         {{Step::OpenSyn, 1, 0}, {Step::Open, 2, 1}, {Step::OpenSyn, 3, 2}, {Step::OpenSyn, 4, 3}},
         {2}},
        {"stream bytes: messages from a SYN outrank joined messages that hold less",
         bytes5k,
         {{Step::Open, 1, 0}, {Step::Msgs, 1, 0, 2000}, {Step::OpenSyn, 2, 1}, {Step::Msgs, 2, 1, 3500}},
         {1}},
        {"stream bytes: of equal evidence, the one holding the most goes",
         bytes5k,
         {{Step::Open, 1, 0}, {Step::Msgs, 1, 0, 1000}, {Step::Open, 2, 1}, {Step::Msgs, 2, 1, 3000},
          {Step::Open, 3, 2}, {Step::Msgs, 3, 2, 1500}},
         {2}},
        {"stream bytes: of equal evidence and holdings, the one that began holding first goes",
         bytes5k,
         {{Step::Open, 1, 0}, {Step::Msgs, 1, 0, 3000}, {Step::Open, 2, 1}, {Step::Msgs, 2, 1, 3000}},
         {1}},
        {"stream bytes: a direction carrying data is spared even when it holds the most",
         bytes5k,
         {{Step::OpenSyn, 1, 0}, {Step::Data, 1, 0, 4000}, {Step::Hold, 2, 1}},
         {2}},
        {"stream bytes: held segments and sink holdings count together",
         bytes5k,
         {{Step::Open, 1, 0}, {Step::Msgs, 1, 0, 3000}, {Step::Hold, 2, 1}, {Step::Hold, 3, 2}},
         {2}},
        {"stream bytes: data carried long ago no longer outranks a live handshake",
         bytes5kFresh10,
         {{Step::Open, 1, 0}, {Step::Data, 1, 0, 3000}, {Step::Expire, 0, 15}, {Step::OpenSyn, 2, 16},
          {Step::Msgs, 2, 16, 3000}},
         {1}},
        {"stream bytes: fresh data still outranks it",
         bytes5kFresh10,
         {{Step::Open, 1, 0}, {Step::Data, 1, 0, 3000}, {Step::Expire, 0, 5}, {Step::OpenSyn, 2, 6},
          {Step::Msgs, 2, 6, 3000}},
         {2}},
        {"idle: a direction without messages quiet for 30 s goes, one with messages stays",
         idle,
         {{Step::Open, 1, 0}, {Step::Msgs, 1, 0}, {Step::Open, 2, 5}, {Step::OpenSyn, 3, 20}, {Step::Expire, 0, 34},
          {Step::Expire, 0, 35}, {Step::Expire, 0, 100}},
         {2, 3}},
        {"idle: any direction quiet for the idle limit goes, data or not; a bare ACK is activity",
         idle,
         {{Step::OpenSyn, 1, 0}, {Step::Data, 1, 0}, {Step::Open, 2, 100}, {Step::Data, 2, 100},
          {Step::Expire, 0, 119}, {Step::Expire, 0, 120}, {Step::Ack, 2, 200}, {Step::Expire, 0, 300},
          {Step::Expire, 0, 320}},
         {1, 2}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        RecordingFactory f;
        Assembler a(f, defaultMaxPagesPerDirection, defaultGapWaitNs, tc.budget);
        std::vector<uint16_t> evicted;
        auto collect = [&] {
            for (auto& st : f.streams) {
                if (st->evicted && std::find(evicted.begin(), evicted.end(), st->srcPort) == evicted.end())
                    evicted.push_back(st->srcPort);
            }
        };
        auto mark = [&](uint16_t client, bool data, std::size_t held) {
            for (auto& s2 : f.streams)
                if (s2->srcPort == client && !s2->ends) {
                    s2->carried = true;
                    s2->data = data;
                    s2->held = held;
                }
        };
        for (const Step& st : tc.steps) {
            const CaptureTime at{st.atS * sec, st.atS * sec};
            switch (st.kind) {
                case Step::Open:
                    feed(a, dataSeg(0, bytes, 0, 10), at, st.client);
                    break;
                case Step::OpenSyn:
                    feed(a, Seg{.seq = 0, .syn = true}, at, st.client);
                    feed(a, dataSeg(0, bytes, 0, 10), at, st.client);
                    break;
                case Step::Hold:  // seen from its SYN, a segment behind a gap: 2000 bytes held
                    feed(a, Seg{.seq = 0, .syn = true}, at, st.client);
                    feed(a, dataSeg(0, bytes, 1000, 3000), at, st.client);
                    break;
                case Step::Msgs:
                case Step::Data:
                    mark(st.client, st.kind == Step::Data, st.heldBytes);
                    feed(a, dataSeg(0, bytes, 10, 20), at, st.client);  // the budget looks again
                    break;
                case Step::Ack:
                    feed(a, Seg{.seq = 21}, at, st.client);
                    break;
                case Step::Expire:
                    a.expire(at);
                    break;
            }
            collect();
        }
        EXPECT_EQ(evicted, tc.wantEvicted);
        a.flushAll();
        EXPECT_EQ(a.streamBytes(), 0u);
    }
}

// Resets and SYNs as the host itself takes them: a RST only at exactly the next
// sequence number, and a SYN with a new ISN never replaces a live stream on its own
// nor with data of its own (see SynWithANewIsnRestartsALiveDirection for when it does).
TEST(Assembler, ResetsAndSynsAreTakenOnlyWhereTheHostWouldTakeThem) {
    const auto old = streamBytes(2000, 1);
    const auto fresh = streamBytes(500, 2);
    constexpr uint32_t isn = 100;
    constexpr uint32_t next = isn + 1 + 1000;  // after the first 1000 bytes
    const Seg rest = dataSeg(isn, old, 1000, 2000);
    struct Case {
        const char* name;
        std::vector<Seg> forged;  // after the first 1000 bytes
        bool thenRest;            // the old stream's next 1000 bytes follow
        std::vector<Seg> after;
        std::size_t streams;
        std::size_t oldDelivered;
        int oldEnds;
    };
    const Case cases[] = {
        {"RST at exactly the next byte ends the stream", {Seg{.seq = next, .rst = true}}, false, {}, 1, 1000, 1},
        {"RST 5,000 below is ignored", {Seg{.seq = next - 5000, .rst = true}}, true, {}, 1, 2000, 0},
        {"RST one below is ignored", {Seg{.seq = next - 1, .rst = true}}, true, {}, 1, 2000, 0},
        {"RST one above is ignored, not held", {Seg{.seq = next + 1, .rst = true}}, true, {}, 1, 2000, 0},
        {"RST half a circle below is ignored", {Seg{.seq = next - 0x7FFFFFFFu, .rst = true}}, true, {}, 1, 2000, 0},
        {"RST beyond the rest, reached later, is still ignored", {Seg{.seq = next + 1000, .rst = true}}, true, {},
         1, 2000, 0},
        {"SYN 2^30 ahead: the old stream goes on", {Seg{.seq = next + (1u << 30), .syn = true}}, true, {}, 1, 2000,
         0},
        {"SYN 2^30 ahead and its data after the old stream moved: the old stream goes on",
         {Seg{.seq = next + (1u << 30), .syn = true}}, true, {dataSeg(next + (1u << 30), fresh, 0, 500)}, 1, 2000, 0},
        {"SYN, then data at its ISN + 1 at once, unanswered: the old stream goes on",
         {Seg{.seq = 7000, .syn = true}, dataSeg(7000, fresh, 0, 500)}, true, {}, 1, 2000, 0},
        {"SYN, then data elsewhere: the old stream goes on", {Seg{.seq = 7000, .syn = true}}, false,
         {dataSeg(7000, fresh, 100, 500)}, 1, 1000, 0},
        {"a repeated SYN with the original ISN changes nothing", {Seg{.seq = isn, .syn = true}}, true, {}, 1, 2000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingFactory f;
        Assembler a(f);
        feed(a, Seg{.seq = isn, .syn = true});
        feed(a, dataSeg(isn, old, 0, 1000));
        for (const Seg& s : c.forged) feed(a, s);
        if (c.thenRest) feed(a, rest);
        for (const Seg& s : c.after) feed(a, s);
        ASSERT_EQ(f.streams.size(), c.streams);
        StreamRecord& r = *f.streams[0];
        EXPECT_EQ(r.bytes.size(), c.oldDelivered);
        EXPECT_TRUE(std::equal(r.bytes.begin(), r.bytes.end(), old.begin()));
        EXPECT_EQ(r.ends, c.oldEnds);
        EXPECT_TRUE(r.gapsAt.empty());
        if (c.streams == 2) {
            EXPECT_EQ(f.streams[1]->bytes, fresh);
            EXPECT_TRUE(f.streams[1]->openedBySyn);
            EXPECT_TRUE(f.streams[1]->gapsAt.empty());
        }
    }
}

// The same addresses and ports untagged, on VLAN 100, under QinQ 10.100 and the same
// ports over IPv6 are four directions: each stream gets only its own bytes, and a
// FIN on one VLAN ends only that one.
TEST(Assembler, VlanIdsAndAddressFamilyKeepDirectionsApart) {
    RecordingFactory f;
    Assembler a(f);
    auto at = [](NetLayer n, uint8_t count, std::array<uint16_t, 2> ids) {
        n.vlanCount = count;
        n.vlanIds = ids;
        return n;
    };
    NetLayer v6;
    v6.kind = NetKind::IPv6;
    v6.addrLen = 16;
    v6.src = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    v6.dst = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    const NetLayer nets[] = {netOf(1, 2), at(netOf(1, 2), 1, {100, 0}), at(netOf(1, 2), 2, {10, 100}), v6};
    const std::size_t n = std::size(nets);
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < n; ++i) {
            std::vector<uint8_t> payload(10, static_cast<uint8_t>(i));
            TCPLayer t;
            t.SrcPort = 40000;
            t.DstPort = 7165;
            t.Seq = 1000 + 10 * static_cast<uint32_t>(round);
            t.ACK = true;
            t.FIN = round == 1 && i == 1;
            t.Payload = payload;
            a.assemble(nets[i], t, CaptureTime{});
        }
    }
    ASSERT_EQ(f.streams.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(f.streams[i]->bytes, std::vector<uint8_t>(20, static_cast<uint8_t>(i)));
        EXPECT_EQ(f.streams[i]->ends, i == 1 ? 1 : 0);
    }
    EXPECT_EQ(a.directions(), n - 1);
}


// The one key of a direction, made once per segment by the read loop for both the
// reassembler and the tracker: the endpoints, the address family and the VLAN ids
// each tell directions apart, and a key's reverse (the other direction of the same
// connection, found without hashing again) differs in its hash by the lowest bit only.
TEST(DirKey, OneKeyPerDirectionAndItsReverseByTheLowBit) {
    struct Case {
        const char* what;
        NetLayer net;
        uint16_t srcPort, dstPort;
        bool self;  // both directions are one: the same endpoint on both sides
    };
    NetLayer v4;
    v4.kind = NetKind::IPv4;
    v4.addrLen = 4;
    v4.src = {10, 0, 0, 1};
    v4.dst = {10, 0, 0, 2};
    NetLayer v6;
    v6.kind = NetKind::IPv6;
    v6.addrLen = 16;
    v6.src = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    v6.dst = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    NetLayer vlan = v4;
    vlan.vlanCount = 1;
    vlan.vlanIds = {100, 0};
    NetLayer qinq = v4;
    qinq.vlanCount = 2;
    qinq.vlanIds = {10, 100};
    NetLayer loop = v4;
    loop.dst = loop.src;
    const Case cases[] = {
        {"IPv4", v4, 40000, 7165, false},
        {"IPv4, the ports alone in the other order", v4, 7165, 40000, false},
        {"IPv6", v6, 40000, 7165, false},
        {"one VLAN tag", vlan, 40000, 7165, false},
        {"two VLAN tags", qinq, 40000, 7165, false},
        {"an endpoint to itself", loop, 7165, 7165, true},
    };
    std::vector<DirKey> made;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DirKey k = dirKeyOf(c.net, c.srcPort, c.dstPort);
        EXPECT_EQ(k, dirKeyOf(c.net, c.srcPort, c.dstPort)) << "made alike every time";
        NetLayer back = c.net;
        std::swap(back.src, back.dst);
        const DirKey r = dirKeyOf(back, c.dstPort, c.srcPort);
        EXPECT_EQ(reverseOf(k), r);
        EXPECT_EQ(reverseOf(r), k);
        EXPECT_EQ(k == r, c.self);
        EXPECT_EQ(k.hash ^ r.hash, c.self ? 0u : 1u);
        for (const DirKey& other : made) EXPECT_NE(k, other) << "a key of another case";
        made.push_back(k);
        made.push_back(r);
    }
}

}  // namespace
}  // namespace kestrova::net
