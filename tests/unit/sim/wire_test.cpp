// Checks the simulator's bytes against a small reader written here from the wire
// layouts, not against any decoder of the monitor.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include <openssl/evp.h>

#include "conn/session.hpp"
#include "session/session_reader.hpp"
#include "tools/sttp-sim/sim.hpp"
#include "tools/sttp-sim/wire.hpp"

namespace kestrova::sim {
namespace {

// Reads n bytes starting at off as a big-endian number, so 0, 0, 0, 6 gives 6. The result holds at
// most 8 bytes; with a larger n the leading ones would be shifted out. Access goes through at(),
// so a payload that is too short throws and fails the test instead of yielding stray bytes.
uint64_t be(const Bytes& b, size_t off, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | b.at(off + i);
    return v;
}

constexpr uint64_t tick2026 = 0x08DE48C8B4F80000ULL;  // 2026-01-01 00:00:00 UTC
constexpr uint64_t ticksPerSecond = 10'000'000;

// The expected bytes are written out by hand so that the builders are not checked against
// themselves. A frame's leading length does not count its own four bytes: an empty response says 6
// (two code bytes plus a four-byte payload length), and with the three bytes of abc it says 9. A
// command has no inner length, so the same payload gives 1 + 3 = 4.
TEST(SimFrames, ResponseAndCommandLayouts) {
    struct Case {
        const char* name;
        Bytes got;
        Bytes want;
    };
    const Bytes abc{'a', 'b', 'c'};
    const Case cases[] = {
        {"empty data packet", buildResponseFrame(0x82, 0x02), {0, 0, 0, 6, 0x82, 0x02, 0, 0, 0, 0}},
        {"metadata reply",
         buildResponseFrame(0x80, 0x01, abc),
         {0, 0, 0, 9, 0x80, 0x01, 0, 0, 0, 3, 'a', 'b', 'c'}},
        {"bare command", buildCommandFrame(0x01), {0, 0, 0, 1, 0x01}},
        {"command with payload", buildCommandFrame(0x02, abc), {0, 0, 0, 4, 0x02, 'a', 'b', 'c'}},
        {"base times",
         buildUpdateBaseTimesPayload(1, -2, 0x0102030405060708),
         {0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"tssc header, index 0",
         buildTsscPayload(0, 7, 0x1234, abc),
         {0x08, 0, 0, 0, 7, 85, 0x12, 0x34, 'a', 'b', 'c'}},
        {"tssc header, index 1", buildTsscPayload(1, 0x01020304, 65535, {}), {0x18, 1, 2, 3, 4, 85, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// 70000 does not fit in 16 bits, so both length fields must use their upper bytes. The frame is 10
// header bytes plus the payload, and the outer length leaves out its own 4 bytes: 70010 - 4 =
// 70006.
TEST(SimFrames, LargePayloadLengthFields) {
    Bytes payload(70000, 0xAB);
    Bytes f = buildResponseFrame(0x82, 0x02, payload);
    ASSERT_EQ(f.size(), 70010u);
    EXPECT_EQ(be(f, 0, 4), 70006u);
    EXPECT_EQ(be(f, 6, 4), 70000u);
}

TEST(SimTicks, UnixNanosToTicks) {
    EXPECT_EQ(unixNanosToTicks(0), ticksUnixBaseOffset);
    EXPECT_EQ(unixNanosToTicks(1767225600LL * 1'000'000'000), tick2026);
    EXPECT_EQ(unixNanosToTicks(1767225600LL * 1'000'000'000 + 199), tick2026 + 1);  // 100 ns resolution
    EXPECT_EQ(unixNanosToTicks(-1), ticksUnixBaseOffset - 1);                       // floor, not toward zero
}

// Reads a compact payload the way a receiver does: record size from the payload
// length, bit 7 of the state flags picks the base time, base <= 0 means unknown.
struct Decoded {
    // The three vectors run in parallel, one entry per record. A tick is nullopt when the record's
    // base time is unknown, which keeps that case distinct from a wrong time.
    std::vector<std::optional<uint64_t>> ticks;
    std::vector<uint32_t> ids;
    std::vector<int> index;
};
// The format is not named in the payload, so the record size is worked out from what follows the
// 5-byte prefix (one flags byte, four count bytes): 27 bytes with a count of 2 give (27 - 5) / 2 =
// 11.
Decoded readCompact(const Bytes& p, int64_t base0, int64_t base1) {
    Decoded d;
    EXPECT_GE(p.size(), 5u);
    EXPECT_EQ(p[0], 0x02);
    size_t count = be(p, 1, 4);
    EXPECT_GT(count, 0u);
    EXPECT_EQ((p.size() - 5) % count, 0u);
    size_t s = (p.size() - 5) / count;
    EXPECT_TRUE(s == 11 || s == 13 || s == 17) << s;
    for (size_t i = 0; i < count; ++i) {
        size_t r = 5 + i * s;
        int idx = (p[r] & 0x80) ? 1 : 0;
        int64_t base = idx ? base1 : base0;
        d.ids.push_back(static_cast<uint32_t>(be(p, r + 1, 4)));
        d.index.push_back(idx);
        // The longest records carry the full 8-byte time, so this case comes before the check for
        // an unknown base: they decode whatever the base times are.
        if (s == 17) {
            d.ticks.emplace_back(be(p, r + 9, 8));
        } else if (base <= 0) {
            d.ticks.emplace_back(std::nullopt);
        } else if (s == 11) {
            // The two-byte offset counts milliseconds, and 10000 ticks make one. It reaches 65.535
            // s past the base at most.
            d.ticks.emplace_back(static_cast<uint64_t>(base) + be(p, r + 9, 2) * 10000);
        } else {
            // The four-byte offset counts ticks directly, so it keeps full precision and reaches
            // about 429.5 s past the base.
            d.ticks.emplace_back(static_cast<uint64_t>(base) + be(p, r + 9, 4));
        }
    }
    return d;
}

// The base times as a receiver learns them: from the UpdateBaseTimes bytes.
std::pair<int64_t, int64_t> announced(const CompactEncoder& enc) {
    Bytes b = enc.baseTimes().payload();
    EXPECT_EQ(b.size(), 20u);
    // The first four bytes name the active slot; the two 8-byte base times follow at offsets 4 and
    // 12.
    return {static_cast<int64_t>(be(b, 4, 8)), static_cast<int64_t>(be(b, 12, 8))};
}

// Ids count up from 1 in the order of the times, while value and flags are the same for each
// point. The flags leave bit 7 clear, so a set bit 7 in an encoded record can only come from the
// encoder's choice of slot.
std::vector<Point> pointsAt(std::initializer_list<uint64_t> ticks) {
    std::vector<Point> out;
    uint32_t id = 1;
    for (uint64_t t : ticks) out.push_back(Point{id++, 0x42700000u, 0x05, t});
    return out;
}

TEST(SimCompact, RecordsDecodeBackForEverySize) {
    // Times 0.5 s .. 50 s after a whole second, on whole milliseconds so the
    // millisecond form is exact too.
    const uint64_t t0 = tick2026 + 3 * ticksPerSecond + 5'000'000;
    // The last point lies 50 s past the whole second, which is 50000 ms and still fits the
    // two-byte offset. One base therefore serves all three points in each record size.
    const auto pts = pointsAt({t0, t0 + 1234 * 10000, t0 + 49'500 * 10000});
    for (int size : {11, 13, 17}) {
        SCOPED_TRACE(size);
        CompactEncoder enc(size);
        // prepare() comes before encode() because it settles the base times that the offsets are
        // taken from. Its result says whether those times must be announced before the packet is
        // sent.
        EXPECT_TRUE(enc.prepare(pts)) << "first packet announces base times";
        Bytes payload = enc.encode(pts);
        EXPECT_EQ(payload.size(), 5 + pts.size() * static_cast<size_t>(size));
        auto [b0, b1] = announced(enc);
        // Both slots must be filled from the first announcement on, since a reader takes a base of
        // zero or less as unknown.
        EXPECT_GT(b0, 0);
        EXPECT_GT(b1, 0);
        Decoded d = readCompact(payload, b0, b1);
        for (size_t i = 0; i < pts.size(); ++i) {
            ASSERT_TRUE(d.ticks[i].has_value());
            EXPECT_EQ(*d.ticks[i], pts[i].ticks) << i;
            EXPECT_EQ(d.ids[i], pts[i].id);
            // The rest of the state flags pass through; only bit 7 is ours.
            size_t r = 5 + i * static_cast<size_t>(size);
            EXPECT_EQ(payload[r] & 0x7F, 0x05);
            EXPECT_EQ(be(payload, r + 5, 4), 0x42700000u);
        }
        EXPECT_FALSE(enc.prepare(pts)) << "same times need no new base";
    }
}

// 12345 ticks divided by 10000 leave 1 whole millisecond, so the decoded time is 10000 ticks past
// the second and the remaining 2345 ticks are lost.
TEST(SimCompact, MillisecondFormTruncatesBelowAMillisecond) {
    CompactEncoder enc(11);
    const uint64_t t = tick2026 + 7 * ticksPerSecond + 12'345;  // 1.2345 ms past
    auto pts = pointsAt({t});
    enc.prepare(pts);
    auto [b0, b1] = announced(enc);
    Decoded d = readCompact(enc.encode(pts), b0, b1);
    EXPECT_EQ(*d.ticks[0], tick2026 + 7 * ticksPerSecond + 10'000);
}

// Offsets that would overflow the time field make the publisher install a new
// base time in the other slot, announce it, and switch records to that slot;
// the old slot keeps its value so packets already sent still decode.
TEST(SimCompact, BaseTimeRotation) {
    struct Case {
        int size;
        uint64_t later;  // offset of the second packet from the first
        bool rotates;
    };
    // The pairs sit on either side of each field's limit. 65 s is 65000 ms and fits in 16 bits, 66
    // s does not; 429 s is 4,290,000,000 ticks and fits in 32 bits, 430 s does not. Records of 17
    // bytes hold the whole time, so even a very long step needs no new base.
    const Case cases[] = {
        {11, 65 * ticksPerSecond, false},
        {11, 66 * ticksPerSecond, true},
        {13, 429 * ticksPerSecond, false},
        {13, 430 * ticksPerSecond, true},
        {17, 100000 * ticksPerSecond, false},
    };
    const uint64_t t0 = tick2026;  // on a whole second: base == t0
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " +" << c.later / ticksPerSecond << "s");
        CompactEncoder enc(c.size);
        auto first = pointsAt({t0});
        ASSERT_TRUE(enc.prepare(first));
        auto [a0, a1] = announced(enc);
        // Encoded before the second prepare(), so its record names slot 0. It is decoded further
        // down with the later announcement, which works only if the rotation leaves that slot
        // alone.
        Bytes firstPayload = enc.encode(first);

        auto second = pointsAt({t0 + c.later});
        EXPECT_EQ(enc.prepare(second), c.rotates);
        auto [n0, n1] = announced(enc);
        Decoded d = readCompact(enc.encode(second), n0, n1);
        ASSERT_TRUE(d.ticks[0].has_value());
        EXPECT_EQ(*d.ticks[0], t0 + c.later);
        if (c.rotates) {
            EXPECT_EQ(enc.baseTimes().active(), 1u);
            EXPECT_EQ(d.index[0], 1);
            EXPECT_EQ(n0, a0) << "the old slot is kept";
            // The first packet still decodes with the new announcement.
            EXPECT_EQ(*readCompact(firstPayload, n0, n1).ticks[0], t0);
        } else {
            EXPECT_EQ(n0, a0);
            EXPECT_EQ(n1, a1);
        }
    }
}

TEST(SimCompact, RotationFlipsBackAndKeepsOtherSlot) {
    CompactEncoder enc(11);
    uint64_t t = tick2026;
    enc.prepare(pointsAt({t}));
    std::vector<uint32_t> actives;
    for (int i = 1; i <= 3; ++i) {
        // Each step is 70000 ms, more than the two-byte offset can hold, so each one forces a
        // rotation. The new base goes into the slot not in use, which makes the active slot go 1,
        // 0, 1.
        t += 70 * ticksPerSecond;
        auto pts = pointsAt({t});
        EXPECT_TRUE(enc.prepare(pts));
        actives.push_back(enc.baseTimes().active());
        auto [b0, b1] = announced(enc);
        EXPECT_EQ(*readCompact(enc.encode(pts), b0, b1).ticks[0], t);
    }
    EXPECT_EQ(actives, (std::vector<uint32_t>{1, 0, 1}));
}

TEST(SimCompact, TimeGoingBackwardsGetsAnEarlierBase) {
    CompactEncoder enc(13);
    enc.prepare(pointsAt({tick2026 + 10 * ticksPerSecond}));
    // This time is 8 s before the first one, and an unsigned offset cannot point back before its
    // base, so a new base is needed. The extra 7 ticks show that the four-byte form loses nothing
    // below a millisecond.
    auto back = pointsAt({tick2026 + 2 * ticksPerSecond + 7});
    EXPECT_TRUE(enc.prepare(back));
    auto [b0, b1] = announced(enc);
    EXPECT_EQ(*readCompact(enc.encode(back), b0, b1).ticks[0], tick2026 + 2 * ticksPerSecond + 7);
}

TEST(SimCompact, MixedPacketUsesBothSlots) {
    // A packet whose times straddle a rotation: each record names its own slot.
    CompactEncoder enc(11);
    enc.prepare(pointsAt({tick2026}));
    // 60000 ms still fits from the base set by the first prepare(), while 80000 ms does not. The
    // first record therefore stays on slot 0 and the second goes to slot 1, within a single
    // packet.
    auto pts = pointsAt({tick2026 + 60 * ticksPerSecond, tick2026 + 80 * ticksPerSecond});
    EXPECT_TRUE(enc.prepare(pts));
    auto [b0, b1] = announced(enc);
    Decoded d = readCompact(enc.encode(pts), b0, b1);
    EXPECT_EQ(d.index, (std::vector<int>{0, 1}));
    EXPECT_EQ(*d.ticks[0], pts[0].ticks);
    EXPECT_EQ(*d.ticks[1], pts[1].ticks);
}

// A comparable copy of what the sequencer hands out for one packet, so that whole runs can be
// checked with a single EXPECT_EQ.
struct PlanRow {
    uint32_t index;
    uint16_t seq;
    bool fresh;
    bool operator==(const PlanRow&) const = default;
};
// GoogleTest finds this operator through the type's namespace and uses it to print rows when a
// comparison fails.
std::ostream& operator<<(std::ostream& os, const PlanRow& r) {
    return os << "{" << r.index << "," << r.seq << "," << r.fresh << "}";
}
// Advances the sequencer by n packets. A second call carries on where the first one stopped, which
// the wrap tests rely on.
std::vector<PlanRow> plans(TsscSequencer& s, int n) {
    std::vector<PlanRow> out;
    for (int i = 0; i < n; ++i) {
        auto p = s.next();
        out.push_back({p.cacheIndex, p.sequence, p.freshEncoder});
    }
    return out;
}

TEST(SimTsscSequence, Plans) {
    struct Case {
        const char* name;
        CacheIndexMode mode;
        // In these rows 0 means no periodic restart. With alternating indexes the count is kept
        // per index: at 2, each index sends 0 and 1, and its third packet starts again at 0 with a
        // fresh encoder.
        uint32_t resetEvery;
        std::vector<PlanRow> want;
    };
    const Case cases[] = {
        {"index 0", CacheIndexMode::Zero, 0, {{0, 0, true}, {0, 1, false}, {0, 2, false}}},
        {"index 1", CacheIndexMode::One, 0, {{1, 0, true}, {1, 1, false}}},
        {"reset every 3",
         CacheIndexMode::Zero,
         3,
         {{0, 0, true}, {0, 1, false}, {0, 2, false}, {0, 0, true}, {0, 1, false}, {0, 2, false}, {0, 0, true}}},
        {"alternate: own sequence per index",
         CacheIndexMode::Alternate,
         0,
         {{0, 0, true}, {1, 0, true}, {0, 1, false}, {1, 1, false}, {0, 2, false}}},
        {"alternate, reset every 2 packets of each index",
         CacheIndexMode::Alternate,
         2,
         {{0, 0, true}, {1, 0, true}, {0, 1, false}, {1, 1, false}, {0, 0, true}, {1, 0, true}}},
    };
    for (const auto& c : cases) {
        TsscSequencer s(c.mode, c.resetEvery);
        EXPECT_EQ(plans(s, static_cast<int>(c.want.size())), c.want) << c.name;
    }
}

// In the plans above, sequence 0 comes only with a fresh encoder. A stream that runs on past 65535
// must therefore continue at 1, or its packet would look like a restart.
TEST(SimTsscSequence, WrapSkipsZero) {
    TsscSequencer s(CacheIndexMode::Zero, 0);
    // Uses up 0 to 65534, so the next three plans straddle the wrap. The assertions stop at the
    // first mismatch rather than reporting thousands.
    for (int i = 0; i < 65535; ++i) {
        auto p = s.next();
        ASSERT_EQ(p.sequence, i);
        ASSERT_EQ(p.freshEncoder, i == 0);
    }
    auto rows = plans(s, 3);
    EXPECT_EQ(rows, (std::vector<PlanRow>{{0, 65535, false}, {0, 1, false}, {0, 2, false}}));
}

TEST(SimTsscSequence, AlternateWrapsEachIndexOnItsOwn) {
    TsscSequencer s(CacheIndexMode::Alternate, 0);
    // Alternation splits the 131072 calls evenly, 65536 to each index.
    for (int i = 0; i < 2 * 65536; ++i) s.next();
    // Each index sent 0..65535; both continue at 1.
    EXPECT_EQ(plans(s, 2), (std::vector<PlanRow>{{0, 1, false}, {1, 1, false}}));
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(SimFrameCutter, CutsWhateverTheReadSizes) {
    const Bytes a = buildResponseFrame(0x80, 0x01, Bytes{'x', 'y'});
    // No prepare() is needed here, because 17-byte records hold absolute times and use no base.
    const Bytes b = buildResponseFrame(0x82, 0x02, CompactEncoder(17).encode(pointsAt({tick2026, tick2026})));
    const Bytes c = buildResponseFrame(0xFF, 0x02);
    const Bytes stream = concat({a, b, c});
    // A chunk of 1 splits even the length field, 3 and 7 put the cuts at shifting places within
    // the frames, and the full size delivers all three frames in one feed.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{7}, stream.size()}) {
        SCOPED_TRACE(chunk);
        FrameCutter cut;
        std::vector<Bytes> got;
        for (size_t off = 0; off < stream.size(); off += chunk) {
            // The last chunk may be shorter than the others, so its size is clipped to what is
            // left of the stream.
            cut.feed({stream.data() + off, std::min(chunk, stream.size() - off)});
            while (auto f = cut.next()) got.push_back(*f);
        }
        EXPECT_EQ(got, (std::vector<Bytes>{a, b, c}));
        EXPECT_EQ(cut.skipped(), 0u);
        EXPECT_EQ(cut.pending(), 0u);
    }
}

TEST(SimFrameCutter, SkipsBytesThatCannotStartAFrame) {
    const Bytes good = buildResponseFrame(0x84, 0x02, buildUpdateBaseTimesPayload(0, 1, 2));
    struct Case {
        const char* name;
        Bytes junk;
    };
    // A response frame's length is at least 6, so 5 is impossible. In the second case a length of
    // 7 leaves 7 - 6 = 1 payload byte, but the inner field claims 2. The huge length must be
    // rejected at once, not waited for.
    const Case cases[] = {
        {"short length", {0, 0, 0, 5}},
        {"payload length disagrees", {0, 0, 0, 7, 0x80, 0x01, 0, 0, 0, 2, 0}},
        {"huge length", {0x7F, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        FrameCutter cut;
        cut.feed(concat({c.junk, good}));
        // A single call must step over the junk and return the good frame. The skipped count then
        // shows that no byte of that frame was lost on the way.
        auto f = cut.next();
        ASSERT_TRUE(f.has_value()) << c.name;
        EXPECT_EQ(*f, good) << c.name;
        EXPECT_EQ(cut.skipped(), c.junk.size()) << c.name;
    }
}

TEST(SimCommandCutter, CommandsAndBrokenPeer) {
    CommandCutter cut;
    Bytes two = concat({buildCommandFrame(0x01), buildCommandFrame(0x02, Bytes{9, 8})});
    // The first command takes 5 bytes, so this feed ends one byte into the second one's length.
    // The cutter must return the first, then hold the leftover byte until the rest arrives.
    cut.feed({two.data(), 6});
    auto c1 = cut.next();
    ASSERT_TRUE(c1);
    EXPECT_EQ(c1->first, 0x01);
    EXPECT_TRUE(c1->second.empty());
    EXPECT_FALSE(cut.next());
    cut.feed({two.data() + 6, two.size() - 6});
    auto c2 = cut.next();
    ASSERT_TRUE(c2);
    EXPECT_EQ(c2->first, 0x02);
    EXPECT_EQ(c2->second, (Bytes{9, 8}));

    // A length of 0 leaves no room even for the command code. Unlike the frame cutter, this one
    // does not search for the next good start: it returns nothing and reports the peer as broken.
    CommandCutter bad;
    bad.feed(Bytes{0, 0, 0, 0, 1, 2, 3});
    EXPECT_FALSE(bad.next());
    EXPECT_TRUE(bad.broken());
}

TEST(SimSummary, CountsFramesAndMeasurementsAndPrintsJson) {
    Summary s;
    s.countFrame(buildResponseFrame(0x80, 0x01));
    s.countFrame(buildResponseFrame(0x82, 0x02, CompactEncoder(17).encode(pointsAt({1, 2, 3}))));
    // The count of 5 comes from the payload's header, as the stream behind it is empty. Together
    // with the three compact points it makes the 8 measurements expected below.
    s.countFrame(buildResponseFrame(0x82, 0x02, buildTsscPayload(1, 5, 0, {})));
    s.countFrame(buildResponseFrame(0x8A, 0x02));
    s.bytes = 99;
    s.connections = 2;
    EXPECT_EQ(s.toJson(),
              "{\"frames\": {\"0x80\": 1, \"0x82\": 2, \"0x8A\": 1}, \"dataPackets\": 2, \"measurements\": 8, "
              "\"bytes\": 99, \"connections\": 2}");
    Summary t;
    // Merging the same summary twice into an empty one shows that counts are added, not replaced:
    // 2 + 2 data frames, 8 + 8 measurements and 2 + 2 connections.
    t.merge(s);
    t.merge(s);
    EXPECT_EQ(t.frames.at(0x82), 4u);
    EXPECT_EQ(t.measurements, 16u);
    EXPECT_EQ(t.connections, 4u);
    EXPECT_EQ(Summary{}.toJson(), "{\"frames\": {}, \"dataPackets\": 0, \"measurements\": 0, \"bytes\": 0, \"connections\": 0}");
}

// The publisher's per-connection payloads: what goes out for each packet.
TEST(SimPayloadMaker, CompactAnnouncesBaseTimesBeforeTheFirstRotatedPacket) {
    PublishOptions o;
    o.format = DataFormat::Compact11;
    PayloadMaker m(o);
    // This sets the base that the first packet is encoded against. The packet 1 s later therefore
    // goes out alone, with no announcement of its own.
    Bytes initial = m.initialBaseTimes(tick2026);
    EXPECT_EQ(static_cast<uint64_t>(be(initial, 4, 8)), tick2026);
    std::vector<Bytes> frames;
    m.makeFrames(pointsAt({tick2026 + ticksPerSecond}), frames);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0][4], 0x82);
    frames.clear();
    // 90 s is 90000 ms, past the 65535 that the offset can hold, so this packet needs a new base.
    m.makeFrames(pointsAt({tick2026 + 90 * ticksPerSecond}), frames);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0][4], 0x84) << "new base times go out before the packet that needs them";
    EXPECT_EQ(frames[1][4], 0x82);
    // The 10 bytes dropped from each frame are its length, two code bytes and payload length. The
    // point is then decoded with nothing but the announced base times, as a receiver would do it.
    Bytes bt(frames[0].begin() + 10, frames[0].end());
    Bytes payload(frames[1].begin() + 10, frames[1].end());
    EXPECT_EQ(*readCompact(payload, static_cast<int64_t>(be(bt, 4, 8)), static_cast<int64_t>(be(bt, 12, 8))).ticks[0],
              tick2026 + 90 * ticksPerSecond);
}

TEST(SimPayloadMaker, TsscHeadersFollowCacheIndexAndResets) {
    PublishOptions o;
    o.format = DataFormat::Tssc;
    o.cacheIndex = CacheIndexMode::Alternate;
    o.resetEvery = 2;
    PayloadMaker m(o);
    const auto pts = pointsAt({tick2026, tick2026, tick2026 + 1});
    struct Want {
        uint8_t flags;
        uint16_t seq;
    };
    // The flags are 0x08 for cache index 0 and 0x18 for index 1. Each index sends two packets,
    // then both start over at sequence 0.
    const Want want[] = {{0x08, 0}, {0x18, 0}, {0x08, 1}, {0x18, 1}, {0x08, 0}, {0x18, 0}};
    std::vector<Bytes> streams;
    for (const auto& w : want) {
        std::vector<Bytes> frames;
        m.makeFrames(pts, frames);
        ASSERT_EQ(frames.size(), 1u);
        const Bytes& f = frames[0];
        // 10 bytes of frame header plus 8 of TSSC header come before the encoded stream.
        ASSERT_GE(f.size(), 18u);
        EXPECT_EQ(be(f, 0, 4), f.size() - 4);
        EXPECT_EQ(f[4], 0x82);
        Bytes payload(f.begin() + 10, f.end());
        EXPECT_EQ(payload[0], w.flags);
        EXPECT_EQ(be(payload, 1, 4), pts.size());
        EXPECT_EQ(payload[5], 85);
        EXPECT_EQ(be(payload, 6, 2), w.seq);
        // The sequence number and index flag differ between packets, so the 8-byte header is left
        // out and only the encoded points are compared.
        streams.emplace_back(payload.begin() + 8, payload.end());
    }
    // Same points on a fresh encoder give the same stream as the very first
    // packet; a continuing encoder has learnt them and writes something else.
    EXPECT_EQ(streams[4], streams[0]);
    // The first packet on index 1 matches the first on index 0, so each index has an encoder of
    // its own. The third packet is the second on index 0, where the encoder already has state.
    EXPECT_EQ(streams[1], streams[0]);
    EXPECT_NE(streams[2], streams[0]);
}

TEST(SimCipher, KeysAsTheMonitorReadsThemAndPacketsSealedWithTheActiveSet) {
    CipherKeySets k;
    ASSERT_TRUE(randomCipherKeys(k));
    EXPECT_NE(k.key[0], k.key[1]);
    // The monitor's own reading of the UpdateCipherKeys payload gives the same keys.
    k.active = 1;
    const session::CipherKeysResult read = session::parseCipherKeys(cipherKeysPayload(k));
    ASSERT_TRUE(read.keys) << read.note;
    EXPECT_EQ(read.keys->active, 1);
    for (int set = 0; set < 2; ++set) {
        EXPECT_EQ(read.keys->sets[set].key, k.key[set]);
        EXPECT_EQ(read.keys->sets[set].iv, k.iv[set]);
    }
    // A compact payload: the flags byte in the clear (CipherIndex for the odd set),
    // the rest whole AES-256-CBC blocks that decrypt, padding off, to what it was.
    const Bytes plain = {0x02, 0, 0, 0, 1, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3};
    for (uint8_t active : {0, 1}) {
        k.active = active;
        const Bytes sealed = sealDataPacket(plain, k);
        ASSERT_EQ((sealed.size() - 1) % 16, 0u);
        EXPECT_EQ(sealed[0], active ? 0x06 : 0x02);
        Bytes clear(sealed.size());
        int a = 0, b = 0;
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, k.key[active].data(), k.iv[active].data()), 1);
        ASSERT_EQ(EVP_DecryptUpdate(ctx, clear.data(), &a, sealed.data() + 1, static_cast<int>(sealed.size() - 1)), 1);
        ASSERT_EQ(EVP_DecryptFinal_ex(ctx, clear.data() + a, &b), 1);
        EVP_CIPHER_CTX_free(ctx);
        clear.resize(static_cast<std::size_t>(a + b));
        EXPECT_EQ(clear, Bytes(plain.begin() + 1, plain.end())) << int(active);
    }
}

}  // namespace
}  // namespace kestrova::sim
