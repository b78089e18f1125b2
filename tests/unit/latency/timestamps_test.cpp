// Timestamp extraction from compact and TSSC payloads, and ticks to Unix time.
#include <gtest/gtest.h>

#include <vector>

#include "latency/timestamps.hpp"
#include "payloads.hpp"
#include "sttp/control.hpp"
#include "tools/tssc-encoder/tssc_encoder.hpp"

namespace kestrova {
namespace {

using namespace testpayload;

const std::string panicNote = "TSSC decode panic \u2014 desynced, re-anchoring at next reset";
const std::string errorNote = "TSSC decode error \u2014 desynced, re-anchoring at next reset";
std::string outOfSeq(int want, int got) {
    return "TSSC out of sequence (want " + std::to_string(want) + ", got " + std::to_string(got) +
           ") \u2014 capture from connection start";
}

class Timestamps : public ::testing::Test {
protected:
    void SetUp() override { setBase(0, 0); }
    void TearDown() override { setBase(0, 0); }
    void setBase(int64_t b0, int64_t b1) { base = {b0, b1}; }
    DecoderPair pair;
    BaseTimes base{};
};

// A packet of n measurements at the given timestamps, from the encoder's next state.
std::vector<uint8_t> encodePacket(TsscEncoder& enc, const std::vector<int64_t>& stamps) {
    enc.beginPacket();
    int32_t id = 0;
    for (int64_t ts : stamps) enc.add(id++, ts, 0u, 1.5f);
    return enc.finishPacket();
}

TEST_F(Timestamps, CompactFullTicksNeedNoBaseTimes) {
    std::vector<uint8_t> rec = {0x00, 1, 2, 3, 4, 5, 6, 7, 8, 0x08, 0xDE, 0x48, 0xC8, 0xB4, 0xF8, 0x00, 0x00};
    Extraction ex = decodeTimestamps(compact(1, rec), pair, base, 8);
    ASSERT_TRUE(ex.ok) << ex.note;
    EXPECT_EQ(ex.note, "");
    EXPECT_EQ(ex.raw, (std::vector<uint64_t>{static_cast<uint64_t>(ticks2026)}));
}

TEST_F(Timestamps, CompactOffsetsUseTheBaseTimeOfTheirIndex) {
    std::vector<uint8_t> recs = record(11, 0x00, 1000);
    std::vector<uint8_t> r2 = record(11, 0x80, 1000);
    recs.insert(recs.end(), r2.begin(), r2.end());

    Extraction ex = decodeTimestamps(compact(2, recs), pair, base, 8);
    EXPECT_FALSE(ex.ok);
    EXPECT_EQ(ex.note, "waiting for base times");
    EXPECT_TRUE(ex.raw.empty());

    // Only element 1 known: the index-0 record is skipped.
    setBase(0, ticks2026);
    ex = decodeTimestamps(compact(2, recs), pair, base, 8);
    ASSERT_TRUE(ex.ok) << ex.note;
    EXPECT_EQ(ex.raw, (std::vector<uint64_t>{static_cast<uint64_t>(ticks2026 + 1000 * 10000)}));

    // A negative base time counts as unknown too.
    setBase(-5, ticks2026);
    ex = decodeTimestamps(compact(2, recs), pair, base, 8);
    EXPECT_EQ(ex.raw.size(), 1u);

    // 13-byte records add ticks, not milliseconds.
    setBase(100, 200000);
    std::vector<uint8_t> r13 = record(13, 0x00, 0xFFFFFFFF);
    std::vector<uint8_t> r13b = record(13, 0xFF, 7);
    r13.insert(r13.end(), r13b.begin(), r13b.end());
    ex = decodeTimestamps(compact(2, r13), pair, base, 8);
    ASSERT_TRUE(ex.ok) << ex.note;
    EXPECT_EQ(ex.raw, (std::vector<uint64_t>{100 + 0xFFFFFFFFull, 200007}));
}

TEST_F(Timestamps, CompactKeepsTheFirstRecordsOnly) {
    setBase(ticks2026, ticks2026 + 5000);
    std::vector<uint8_t> recs;
    for (int i = 0; i < 20; i++) {
        auto r = record(13, i % 2 ? 0x80 : 0x00, static_cast<uint64_t>(i));
        recs.insert(recs.end(), r.begin(), r.end());
    }
    Extraction ex = decodeTimestamps(compact(20, recs), pair, base, 8);
    ASSERT_TRUE(ex.ok) << ex.note;
    ASSERT_EQ(ex.raw.size(), 8u);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(ex.raw[static_cast<std::size_t>(i)], static_cast<uint64_t>(ticks2026 + (i % 2 ? 5000 : 0) + i));

    // Skipped records still count toward the limit: with base 0 unknown, the first
    // eight records give only the four odd ones.
    setBase(0, ticks2026);
    ex = decodeTimestamps(compact(20, recs), pair, base, 8);
    ASSERT_TRUE(ex.ok) << ex.note;
    EXPECT_EQ(ex.raw.size(), 4u);
}

struct noteCase {
    const char* name;
    std::vector<uint8_t> payload;
    const char* note;
};

TEST_F(Timestamps, DispatchAndLayoutNotes) {
    const std::vector<uint8_t> thirty(30, 0);
    const noteCase cases[] = {
        {"four bytes", {0x02, 0, 0, 0}, "data packet too short"},
        {"no form flag", compact(1, std::vector<uint8_t>(17, 0), 0x00), "non-compact payload"},
        {"cache index only", compact(1, std::vector<uint8_t>(17, 0), 0x10), "non-compact payload"},
        {"record size 10", compact(3, thirty), "no timestamps in measurements"},
        {"count does not divide", compact(4, thirty), "unexpected measurement layout"},
        {"count 0", compact(0, thirty), "unexpected measurement layout"},
        {"no measurement bytes", compact(1, {}), "unexpected measurement layout"},
        // Compressed wins over Compact: a 7-byte payload is a short TSSC buffer.
        {"compressed and compact", {0x0A, 0, 0, 0, 0, 85, 0}, "short TSSC buffer"},
        {"tssc seven bytes", {0x08, 0, 0, 0, 0, 85, 0}, "short TSSC buffer"},
        {"tssc version 84", tsscPayload(0, 0, {}, 84), "unsupported TSSC version 84"},
    };
    for (const auto& c : cases) {
        Extraction ex = decodeTimestamps(c.payload, pair, base, 8);
        EXPECT_FALSE(ex.ok) << c.name;
        EXPECT_TRUE(ex.raw.empty()) << c.name;
        EXPECT_EQ(ex.note, c.note) << c.name;
    }
    // None of them touched the decoder slots.
    EXPECT_FALSE(pair.slots[0]);
    EXPECT_FALSE(pair.slots[1]);
}

TEST_F(Timestamps, TsscSequenceTracking) {
    TsscEncoder enc;
    const std::vector<uint8_t> s0 = encodePacket(enc, {ticks2026});
    const std::vector<uint8_t> s1 = encodePacket(enc, {ticks2026 + 333333});

    // Joining mid-sequence: said so plainly until a packet numbered 0 arrives, and
    // counted as out of sequence; no decoder is made for a sequence it cannot follow.
    for (int i = 0; i < 2; i++) {
        Extraction ex = decodeTimestamps(tsscPayload(0, 17, s0), pair, base, 8);
        EXPECT_FALSE(ex.ok);
        EXPECT_EQ(ex.note, joinedMidSequenceNote);
        EXPECT_EQ(ex.note, "TSSC joined between sequence starts: waiting for the publisher's next sequence start");
        EXPECT_EQ(ex.reason, LatencyReason::JoinedMidSequence);
        EXPECT_EQ(ex.failure, DecodeFailure::OutOfSequence);
        EXPECT_FALSE(pair.slots[0]);
    }
    Extraction ex = decodeTimestamps(tsscPayload(0, 0, s0), pair, base, 8);
    ASSERT_TRUE(ex.ok) << ex.note;
    EXPECT_EQ(ex.raw, (std::vector<uint64_t>{static_cast<uint64_t>(ticks2026)}));
    EXPECT_EQ(pair.slots[0]->SequenceNumber, 1);

    // The other slot keeps its own sequence: it has seen no start of its own.
    ex = decodeTimestamps(tsscPayload(1, 1, s1), pair, base, 8);
    EXPECT_EQ(ex.note, joinedMidSequenceNote);
    EXPECT_EQ(ex.reason, LatencyReason::JoinedMidSequence);
    EXPECT_FALSE(pair.slots[1]);

    // A packet lost once in step is out of sequence, as before: that leaves the
    // decoder untouched; the right number then decodes.
    tssc::Decoder* before = pair.slots[0].get();
    ex = decodeTimestamps(tsscPayload(0, 5, s1), pair, base, 8);
    EXPECT_EQ(ex.note, outOfSeq(1, 5));
    EXPECT_EQ(ex.reason, LatencyReason::OutOfSequence);
    EXPECT_EQ(ex.failure, DecodeFailure::OutOfSequence);
    EXPECT_EQ(pair.slots[0].get(), before);
    ex = decodeTimestamps(tsscPayload(0, 1, s1), pair, base, 8);
    ASSERT_TRUE(ex.ok) << ex.note;
    EXPECT_EQ(ex.raw, (std::vector<uint64_t>{static_cast<uint64_t>(ticks2026 + 333333)}));
    EXPECT_EQ(pair.slots[0]->SequenceNumber, 2);
}

TEST_F(Timestamps, TsscSequenceWrapsToOneAndZeroResets) {
    TsscEncoder enc;
    ASSERT_TRUE(decodeTimestamps(tsscPayload(0, 0, {}), pair, base, 8).ok);
    pair.slots[0]->SequenceNumber = 65535;
    tssc::Decoder* d = pair.slots[0].get();
    Extraction ex = decodeTimestamps(tsscPayload(0, 65535, {}), pair, base, 8);
    ASSERT_TRUE(ex.ok) << ex.note;
    EXPECT_EQ(pair.slots[0].get(), d);  // a wrap never resets the decoder
    EXPECT_EQ(pair.slots[0]->SequenceNumber, 1);

    ex = decodeTimestamps(tsscPayload(0, 0, encodePacket(enc, {42})), pair, base, 8);
    ASSERT_TRUE(ex.ok) << ex.note;
    EXPECT_EQ(ex.raw, (std::vector<uint64_t>{42}));
    EXPECT_EQ(pair.slots[0]->SequenceNumber, 1);
}

TEST_F(Timestamps, TsscEmptyStreamAdvancesTheSequence) {
    Extraction ex = decodeTimestamps(tsscPayload(1, 0, {}), pair, base, 8);
    ASSERT_TRUE(ex.ok) << ex.note;
    EXPECT_TRUE(ex.raw.empty());
    EXPECT_EQ(ex.note, "");
    EXPECT_EQ(pair.slots[1]->SequenceNumber, 1);
    EXPECT_FALSE(pair.slots[0]);
}

TEST_F(Timestamps, TsscDecodesWholeStreamButKeepsEight) {
    TsscEncoder enc;
    std::vector<int64_t> stamps;
    for (int i = 0; i < 50; i++) stamps.push_back(ticks2026 + i * 10);
    ASSERT_TRUE(decodeTimestamps(tsscPayload(0, 0, encodePacket(enc, stamps)), pair, base, 8).ok);

    // The next packet only decodes right if all 50 measurements went through the
    // decoder (the point-ID prediction and deltas depend on them).
    std::vector<int64_t> more;
    for (int i = 0; i < 50; i++) more.push_back(ticks2026 + 500 + i * 10);
    Extraction ex = decodeTimestamps(tsscPayload(0, 1, encodePacket(enc, more)), pair, base, 8);
    ASSERT_TRUE(ex.ok) << ex.note;
    ASSERT_EQ(ex.raw.size(), 8u);
    for (std::size_t i = 0; i < 8; i++) EXPECT_EQ(ex.raw[i], static_cast<uint64_t>(more[i]));
    EXPECT_EQ(pair.slots[0]->SequenceNumber, 2);
    EXPECT_EQ(pair.slots[0]->points.size(), 50u);
}

TEST_F(Timestamps, TsscFailuresEmptyTheSlot) {
    const std::vector<uint8_t> truncated = {0x01, 0x51, 0x11, 0x80, 0x80, 0xE0, 0xA7, 0x8B, 0x99, 0x92,
                                            0xEF, 0x08, 0x31, 0x00, 0xF8, 0x00, 0x00, 0x80, 0x3F};
    Extraction ex = decodeTimestamps(tsscPayload(0, 0, truncated), pair, base, 8);
    EXPECT_FALSE(ex.ok);
    EXPECT_EQ(ex.note, panicNote);
    EXPECT_TRUE(ex.raw.empty());  // the two decoded timestamps are discarded
    EXPECT_FALSE(pair.slots[0]);

    // Timestamp2 followed by a time code: the decoder returns an error.
    ex = decodeTimestamps(tsscPayload(1, 0, {0x10, 0x08}), pair, base, 8);
    EXPECT_FALSE(ex.ok);
    EXPECT_EQ(ex.note, errorNote);
    EXPECT_FALSE(pair.slots[1]);

    // An emptied slot that was in step is out of sequence until 0 (it lost its
    // footing; it did not join late).
    ex = decodeTimestamps(tsscPayload(1, 1, {}), pair, base, 8);
    EXPECT_EQ(ex.note, outOfSeq(0, 1));
    EXPECT_EQ(ex.reason, LatencyReason::OutOfSequence);
}

struct tickCase {
    const char* name;
    uint64_t raw;
    int64_t unixNs;
};

TEST(TicksToTime, Conversions) {
    const uint64_t t2026 = static_cast<uint64_t>(ticks2026);
    const tickCase cases[] = {
        {"unix epoch", 621355968000000000ull, 0},
        {"2026", t2026, unix2026},
        {"2026 flag bit 62", t2026 | (1ull << 62), unix2026},
        {"2026 flag bit 63", t2026 | (1ull << 63), unix2026},
        {"2026 both flags", t2026 | (3ull << 62), unix2026},
        {"one tick", 621355968000000001ull, 100},
        {"before 1970", 621355967999999999ull, -100},
        // 0 wraps to 1754-08-30 22:43:41.128654848 UTC.
        {"zero wraps", 0, -6795364578871345152},
    };
    for (const auto& c : cases) EXPECT_EQ(ticksToTime(c.raw), c.unixNs) << c.name;

}

// Decoders of several connections share one budget of points: a connection that
// meets more points than are left gets the decode-error note, and the points of a
// decoder that goes come back for the others.
TEST_F(Timestamps, DecodersShareOneBudgetOfPoints) {
    tssc::PointBudget budget(5);
    DecoderPair a, b;
    a.budget = b.budget = &budget;
    TsscEncoder encA, encB;
    const int64_t t = 639028224000000000;
    ASSERT_TRUE(decodeTimestamps(tsscPayload(0, 0, encodePacket(encA, {t, t, t})), a, base, 8).ok);
    EXPECT_EQ(budget.left(), 2u);
    Extraction ex = decodeTimestamps(tsscPayload(0, 0, encodePacket(encB, {t, t, t})), b, base, 8);
    EXPECT_FALSE(ex.ok);
    EXPECT_EQ(ex.note, errorNote);
    EXPECT_EQ(budget.left(), 2u);  // the failed decoder gave its two points back
    a.slots[0].reset();           // the first connection ended
    EXPECT_EQ(budget.left(), 5u);
    TsscEncoder encC;
    EXPECT_TRUE(decodeTimestamps(tsscPayload(0, 0, encodePacket(encC, {t, t, t})), b, base, 8).ok);
}

}  // namespace
}  // namespace kestrova
