// Decoder behaviour on hand-built streams: bit/byte layout, stages, adaptation,
// delta history, 7-bit integers, errors and the out-of-range failure.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "tssc/Decoder.hpp"

namespace kestrova::tssc {
namespace {

// Feeds small hand-assembled streams to the TSSC decoder and checks both the measurements and its
// internal state. Codes are read bit by bit from a cache, most significant bit first, while wide
// operands are whole bytes taken from the same read position, so the two interleave in the buffer.
// A point starts in mode 4, where 1, 01 and 001 stand for codes 20, 21 and 22, and 000 comes
// before a plain 5-bit code. Later tests skip the stream and set history or counters directly to
// isolate timestamps, mode adaptation, integers and the point table.
constexpr int64_t ticks2026 = 639028224000000000;  // 2026-01-01 00:00:00 UTC

// 0x01 is 000 00001, code 1, and the next four bits, 0101, XOR the predicted ID 0 into 5. The bits
// 000 10001 give code 17, whose nine operand bytes start at 0x80. Code 19 then takes the byte 0x00
// as flags, and code 31 takes 00 00 80 3F, little-endian 1.0f. Four bits, 1000, are still cached:
// the 1 is a whole second measurement, and the three zeros join five from the last byte to form
// code 0, the end.
const std::vector<uint8_t> workedStream = {0x01, 0x51, 0x11, 0x80, 0x80, 0xE0, 0xA7, 0x8B, 0x99, 0x92,
                                           0xEF, 0x08, 0x31, 0x00, 0xF8, 0x00, 0x00, 0x80, 0x3F, 0x00};

// The defaults differ from what the decoder writes at the end of a stream, so a zero found there
// was really stored by the call.
struct meas {
    int32_t id = -1;
    int64_t ts = -1;
    uint32_t flags = 1;
    float value = -1;
    TryResult r;
};

meas next(Decoder& d) {
    meas m;
    m.r = d.TryGetMeasurement(m.id, m.ts, m.flags, m.value);
    return m;
}

// Compares floats as bit patterns, because == treats 0.0 and -0.0 as equal and a NaN as unequal to
// itself.
uint32_t bitsOf(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

TEST(TsscDecoder, WorkedStream) {
    auto d = NewDecoder();
    d->SetBuffer(workedStream);

    meas m = next(*d);
    ASSERT_TRUE(m.r.more) << m.r.err.text();
    EXPECT_EQ(m.id, 5);
    EXPECT_EQ(m.ts, ticks2026);
    EXPECT_EQ(m.flags, 0u);
    EXPECT_EQ(m.value, 1.0f);
    // Byte 19 is still unread; the second measurement comes wholly from cached bits.
    EXPECT_EQ(d->position, 19);
    // The previous timestamp starts at 0, so the first delta is the timestamp itself. Unused slots
    // hold INT64_MAX, which sorts after real deltas.
    EXPECT_EQ(d->prevTimeDelta1, ticks2026);
    EXPECT_EQ(d->prevTimeDelta2, INT64_MAX);
    EXPECT_EQ(d->prevTimeDelta4, INT64_MAX);

    m = next(*d);
    ASSERT_TRUE(m.r.more) << m.r.err.text();
    EXPECT_EQ(m.id, 6);
    EXPECT_EQ(m.ts, ticks2026);
    EXPECT_EQ(m.flags, 0u);
    EXPECT_EQ(bitsOf(m.value), 0u);

    m = next(*d);
    EXPECT_FALSE(m.r.more);
    EXPECT_FALSE(m.r.err) << m.r.err.text();
    // Reaching the end clears every output instead of leaving the last measurement in place.
    EXPECT_EQ(m.id, 0);
    EXPECT_EQ(m.ts, 0);
    EXPECT_EQ(m.flags, 0u);
    EXPECT_EQ(bitsOf(m.value), 0u);
    EXPECT_EQ(d->points.size(), 2u);
    EXPECT_TRUE(d->points.contains(5));
    EXPECT_TRUE(d->points.contains(6));
    EXPECT_TRUE(d->bitStreamIsEmpty());

    // Once at the end it stays there.
    EXPECT_FALSE(next(*d).r.more);
}

TEST(TsscDecoder, TruncatedWorkedStreamFailsOutOfRangeAtNineteen) {
    // Without the last byte, the third call has 000 in the cache and needs five more bits. Running
    // out in the middle of a code throws, whereas running out between codes is an ordinary end, as
    // the streams below show.
    std::vector<uint8_t> cut(workedStream.begin(), workedStream.end() - 1);
    auto d = NewDecoder();
    d->SetBuffer(cut);
    ASSERT_TRUE(next(*d).r.more);
    ASSERT_TRUE(next(*d).r.more);
    try {
        next(*d);
        FAIL() << "expected OutOfRange";
    } catch (const OutOfRange& e) {
        EXPECT_EQ(e.position(), 19);
    }
}

TEST(TsscDecoder, TinyStreams) {
    {
        auto d = NewDecoder();
        d->SetBuffer({});
        meas m = next(*d);
        EXPECT_FALSE(m.r.more);
        EXPECT_FALSE(m.r.err);
        EXPECT_EQ(m.id, 0);
    }
    {
        // Reads as 000 00000, an explicit end code, so no point is created.
        const std::vector<uint8_t> zero = {0x00};
        auto d = NewDecoder();
        d->SetBuffer(zero);
        meas m = next(*d);
        EXPECT_FALSE(m.r.more);
        EXPECT_FALSE(m.r.err);
        EXPECT_TRUE(d->bitStreamIsEmpty());
        EXPECT_EQ(d->points.size(), 0u);
    }
    {
        // Each 1 bit is a complete measurement: the predicted ID, with time, flags and value taken
        // from history, which is still zero. Each new point predicts its own ID plus one, hence 0
        // to 7.
        const std::vector<uint8_t> ff = {0xFF};
        auto d = NewDecoder();
        d->SetBuffer(ff);
        for (int32_t want = 0; want < 8; want++) {
            meas m = next(*d);
            ASSERT_TRUE(m.r.more) << want;
            EXPECT_EQ(m.id, want);
            EXPECT_EQ(m.ts, 0);
            EXPECT_EQ(m.flags, 0u);
            EXPECT_EQ(bitsOf(m.value), 0u);
        }
        meas m = next(*d);
        EXPECT_FALSE(m.r.more);
        EXPECT_FALSE(m.r.err);
        EXPECT_EQ(d->points.size(), 8u);
    }
}

TEST(TsscDecoder, PredictedIdWraps) {
    // PointIDXor32 with operand 7FFFFFFF turns the prediction 0 into INT32_MAX; the
    // new point then predicts INT32_MIN, which the next Value1 measurement uses.
    const std::vector<uint8_t> s = {0x07, 0xFF, 0xFF, 0xFF, 0x7F, 0xC0, 0x00};
    // After the ID operand, the two top bits of 0xC0 are the two Value1 codes, and the next eight
    // zero bits, running into the last byte, are the end code.
    auto d = NewDecoder();
    d->SetBuffer(s);
    meas m = next(*d);
    ASSERT_TRUE(m.r.more) << m.r.err.text();
    EXPECT_EQ(m.id, INT32_MAX);
    EXPECT_EQ(d->lastPoint->PrevNextPointID1, INT32_MIN);
    m = next(*d);
    ASSERT_TRUE(m.r.more) << m.r.err.text();
    EXPECT_EQ(m.id, INT32_MIN);
    EXPECT_EQ(d->lastPoint->PrevNextPointID1, INT32_MIN + 1);
    m = next(*d);
    EXPECT_FALSE(m.r.more);
    EXPECT_FALSE(m.r.err);
}

TEST(TsscDecoder, StateCarriesAcrossBuffersButBitCacheDoesNot) {
    // First packet leaves 7 unread bits in the cache; the next SetBuffer drops them.
    const std::vector<uint8_t> first = {0xFF};
    // Its top bit is a single Value1. Had the seven old bits survived, the position would not
    // matter and this byte would stay unread.
    const std::vector<uint8_t> second = {0x80};
    auto d = NewDecoder();
    d->SetBuffer(first);
    ASSERT_TRUE(next(*d).r.more);
    EXPECT_EQ(d->bitStreamCount, 7);
    d->SetBuffer(second);
    EXPECT_EQ(d->bitStreamCount, 0);
    meas m = next(*d);
    ASSERT_TRUE(m.r.more);
    EXPECT_EQ(m.id, 1);  // point 0's prediction survived the buffer change
}

// `text` is compared whole, so the read position and buffer length inside the message are part of
// the expectation.
struct codeErrorCase {
    const char* name;
    std::vector<uint8_t> stream;
    const char* text;
};

// Within one measurement, codes must move forward through ID, time, flags and value; each stage
// may be left out but not repeated. The minimum in the message is the first code of the next
// stage: 8 after an ID, 18 after a time, 20 after flags. In the last case the position is 2
// although code 19 has an operand, since order is checked before the operand is read.
TEST(TsscDecoder, StageOrderErrors) {
    const codeErrorCase cases[] = {
        // PointIDXor4 (0), then code 1 again where a time code or later is due.
        {"point then point", {0x01, 0x00, 0x10}, "expecting code >= 8 at position 3 with last position 3"},
        // PointIDXor4 then EndOfStream: still out of order.
        {"point then end", {0x01, 0x00, 0x00}, "expecting code >= 8 at position 3 with last position 3"},
        // Timestamp2, then TimeDelta1Forward.
        {"time then time", {0x10, 0x08}, "expecting code >= 18 at position 2 with last position 2"},
        // StateFlags2, then StateFlags7Bit32.
        {"flags then flags", {0x12, 0x13, 0x55}, "expecting code >= 20 at position 2 with last position 3"},
    };
    for (const auto& c : cases) {
        auto d = NewDecoder();
        d->SetBuffer(c.stream);
        meas m = next(*d);
        EXPECT_FALSE(m.r.more) << c.name;
        ASSERT_TRUE(m.r.err) << c.name;
        EXPECT_EQ(m.r.err.kind(), Error::Kind::ExpectingCode) << c.name;
        EXPECT_EQ(m.r.err.text(), c.text) << c.name;
    }
}

TEST(TsscDecoder, GuardErrors) {
    auto d = NewDecoder();
    const std::vector<uint8_t> s = {0xAA, 0xBB};
    d->SetBuffer(s);

    // A reference, so the bad mode is set in the decoder's own starting point.
    pointMetadata& p = d->initialPoint;
    p.mode = 9;
    codeResult c = p.ReadCode();
    EXPECT_EQ(c.err.text(), "unsupported compression mode");
    EXPECT_EQ(d->position, 0);  // nothing read
    EXPECT_EQ(p.commandsSentSinceLastChange, 0);  // nothing counted

    // Code 8 is the first time code, just past the ID range. The call bypasses the stage check to
    // reach this error.
    Error e = d->decodePointID(8, p);
    EXPECT_EQ(e.kind(), Error::Kind::InvalidCode);
    EXPECT_EQ(e.text(), "invalid code received 8 at position 0 with last position 2");

    EXPECT_EQ(Error::of(Error::Kind::SubscriberCoding).text(), "subscriber coding error");
    EXPECT_EQ(Error::of(Error::Kind::PublisherCoding).text(), "publisher coding error");
    // A default Error means success: it tests false and has no text.
    EXPECT_EQ(Error().text(), "");
    EXPECT_FALSE(Error());
}

// `codes` is fed in order. The remaining fields are the mode chosen and the code assigned to each
// short prefix, so m401 is what 01 means in mode 4.
struct adaptCase {
    const char* name;
    std::vector<int> codes;
    uint8_t mode, m21, m31, m301, m41, m401, m4001;
};

TEST(TsscAdaptation, FirstAdaptationPicksCheapestMode) {
    // Sizes in the cases are total bits under modes 1 to 4. Mode 1 spends 5 bits on every code;
    // mode 2 spends 1 on its favourite and 6 on others; mode 3 spends 1, 2 or 7; mode 4 spends 1,
    // 2, 3 or 8. Counts 4,1,1 thus cost 6*5=30, 4+12=16, 4+2+7=13 and 4+2+3=9. A tie goes to the
    // lower mode.
    const adaptCase cases[] = {
        // counts 4,1,1: sizes 30,16,13,9
        {"mode4", {20, 20, 20, 20, 21, 24}, 4, 0, 0, 0, 20, 21, 24},
        // equal counts rank the lower code first; sizes 30,21,9,9 tie to mode 3
        {"tie to mode3", {24, 20, 24, 20, 24, 20}, 3, 0, 20, 24, 20, 21, 22},
        // sizes 30,6,6,6: mode 2; mode-4 fields keep their values
        {"mode2", {31, 31, 31, 31, 31, 31}, 2, 31, 0, 0, 20, 21, 22},
        // ranks 0,1,2; sizes 30,31,31,30: mode 1
        {"mode1", {0, 1, 2, 3, 4, 5}, 1, 0, 0, 0, 20, 21, 22},
        // the most counted code ranks first even when it comes last; sizes 30,16,13,9
        {"late code ranks first", {5, 31, 31, 31, 31, 6}, 4, 0, 0, 0, 31, 5, 6},
    };
    for (const auto& c : cases) {
        Decoder d;
        pointMetadata p = d.newPointMetadata();
        for (std::size_t i = 0; i < c.codes.size(); i++) {
            EXPECT_FALSE(p.updatedCodeStatistics(c.codes[i])) << c.name;
            // The mode must hold until the sixth code, or encoder and decoder would read later
            // prefixes differently.
            if (i + 1 < c.codes.size()) {
                EXPECT_EQ(p.mode, 4) << c.name << " adapted early";
            }
        }
        EXPECT_EQ(p.mode, c.mode) << c.name;
        EXPECT_EQ(p.mode21, c.m21) << c.name;
        EXPECT_EQ(p.mode31, c.m31) << c.name;
        EXPECT_EQ(p.mode301, c.m301) << c.name;
        EXPECT_EQ(p.mode41, c.m41) << c.name;
        EXPECT_EQ(p.mode401, c.m401) << c.name;
        EXPECT_EQ(p.mode4001, c.m4001) << c.name;
        EXPECT_EQ(p.commandsSentSinceLastChange, 0) << c.name;
        EXPECT_EQ(p.startupMode, 1) << c.name;
        // Counters restart at zero, so the next choice reflects just the codes seen since this
        // one.
        for (uint8_t s : p.commandStats) EXPECT_EQ(s, 0) << c.name;
    }
}

// Calling adaptCommands directly skips the cadence, which allows totals other than six codes.
TEST(TsscAdaptation, AdaptationOnCountersSetDirectly) {
    Decoder d;
    // One code counted once: sizes 5,1,1,1, the tie goes to mode 2.
    pointMetadata p = d.newPointMetadata();
    p.commandStats[20] = 1;
    ASSERT_FALSE(p.adaptCommands());
    EXPECT_EQ(p.mode, 2);
    EXPECT_EQ(p.mode21, 20);

    // 20:3, 25:2, 26:1: sizes 30,21,14,10.
    pointMetadata q = d.newPointMetadata();
    q.commandStats[20] = 3;
    q.commandStats[25] = 2;
    q.commandStats[26] = 1;
    ASSERT_FALSE(q.adaptCommands());
    EXPECT_EQ(q.mode, 4);
    EXPECT_EQ(q.mode41, 20);
    EXPECT_EQ(q.mode401, 25);
    EXPECT_EQ(q.mode4001, 26);

    // Nothing counted: every size is 0 and mode 1 wins the tie.
    pointMetadata r = d.newPointMetadata();
    ASSERT_FALSE(r.adaptCommands());
    EXPECT_EQ(r.mode, 1);
}

TEST(TsscAdaptation, Cadence) {
    Decoder d;
    pointMetadata p = d.newPointMetadata();
    std::vector<int> adaptedAt;
    for (int n = 1; n <= 400; n++) {
        ASSERT_FALSE(p.updatedCodeStatistics(n % 32));
        // The counter is raised by each code and drops to 0 only on adaptation, so a zero here
        // marks the code that triggered it.
        if (p.commandsSentSinceLastChange == 0) adaptedAt.push_back(n);
    }
    // After the 6th code, 21 codes later, then every 101.
    EXPECT_EQ(adaptedAt, (std::vector<int>{6, 27, 128, 229, 330}));
    EXPECT_EQ(p.startupMode, 2);
}

// The four deltas are listed smallest first, with INT64_MAX marking an empty slot.
struct deltaCase {
    const char* name;
    int64_t p1, p2;
    std::array<int64_t, 4> before;
    std::array<int64_t, 4> after;
};

// The history keeps the four smallest distinct deltas in ascending order. In "third", |100 - 85| =
// 15 goes between 10 and 20 and pushes 30 out; a delta already present, or larger than the fourth,
// leaves the list alone.
TEST(TsscTimestamps, DeltaHistory) {
    constexpr int64_t M = INT64_MAX;
    // Code 16 (Timestamp2) yields p2, so each case inserts |p1 - p2|.
    const deltaCase cases[] = {
        {"zero delta is remembered", 100, 100, {M, M, M, M}, {0, M, M, M}},
        {"known delta changes nothing", 100, 95, {5, 10, 20, M}, {5, 10, 20, M}},
        {"smallest", 100, 97, {5, 10, 20, M}, {3, 5, 10, 20}},
        {"second", 100, 93, {5, 10, 20, M}, {5, 7, 10, 20}},
        {"third", 100, 85, {5, 10, 20, 30}, {5, 10, 15, 20}},
        {"fourth", 100, 75, {5, 10, 20, 30}, {5, 10, 20, 25}},
        {"not below fourth", 100, 60, {5, 10, 20, 30}, {5, 10, 20, 30}},
        {"equal to fourth", 100, 70, {5, 10, 20, 30}, {5, 10, 20, 30}},
        {"backwards is absolute", 100, 107, {5, 10, 20, M}, {5, 7, 10, 20}},
        // INT64_MIN - 0 has no absolute value; it stays most negative and ranks first.
        {"most negative", INT64_MIN, 0, {5, 10, 20, M}, {INT64_MIN, 5, 10, 20}},
    };
    for (const auto& c : cases) {
        // Code 16 has no operand, so no buffer is set.
        Decoder d;
        d.prevTimestamp1 = c.p1;
        d.prevTimestamp2 = c.p2;
        d.prevTimeDelta1 = c.before[0];
        d.prevTimeDelta2 = c.before[1];
        d.prevTimeDelta3 = c.before[2];
        d.prevTimeDelta4 = c.before[3];
        EXPECT_EQ(d.decodeTimestamp(16), c.p2) << c.name;
        std::array<int64_t, 4> got = {d.prevTimeDelta1, d.prevTimeDelta2, d.prevTimeDelta3, d.prevTimeDelta4};
        EXPECT_EQ(got, c.after) << c.name;
        // The two timestamps trade places, so repeating code 16 would return to p1.
        EXPECT_EQ(d.prevTimestamp1, c.p2) << c.name;
        EXPECT_EQ(d.prevTimestamp2, c.p1) << c.name;
    }
}

// Codes 8 to 11 add remembered delta 1 to 4, and 12 to 15 subtract it, wrapping like unsigned
// 64-bit arithmetic. The last case gives 5 + INT64_MAX = INT64_MIN + 4.
TEST(TsscTimestamps, DeltaCodesWrap) {
    struct tc {
        int code;
        int64_t p1, delta, want;
    };
    const tc cases[] = {
        {8, 1000, 7, 1007},
        {12, 1000, 7, 993},
        {8, INT64_MAX, 1, INT64_MIN},
        {12, INT64_MIN, 1, INT64_MAX},
        {8, 5, INT64_MAX, static_cast<int64_t>(uint64_t{5} + uint64_t{INT64_MAX})},
    };
    for (const auto& c : cases) {
        // Each k fills one slot and uses the matching code, so all eight codes are covered.
        for (int k = 0; k < 4; k++) {
            Decoder d;
            d.prevTimestamp1 = c.p1;
            int64_t* deltas[] = {&d.prevTimeDelta1, &d.prevTimeDelta2, &d.prevTimeDelta3, &d.prevTimeDelta4};
            *deltas[k] = c.delta;
            EXPECT_EQ(d.decodeTimestamp(c.code + k), c.want) << "code " << c.code + k;
        }
    }
}

TEST(TsscTimestamps, XorWithPrevious) {
    // 7-bit 64-bit integer 0x05 XOR previous 0x0F -> 0x0A.
    const std::vector<uint8_t> s = {0x05};
    Decoder d;
    d.SetBuffer(s);
    d.prevTimestamp1 = 0x0F;
    EXPECT_EQ(d.decodeTimestamp(17), 0x0A);
    EXPECT_EQ(d.position, 1);
}

// `used` is the number of bytes consumed, which shows whether the reader stopped at the right one.
struct sevenBitCase {
    std::vector<uint8_t> bytes;
    bool wide;
    uint64_t want;
    int64_t used;
};

// Low seven bits come first and a set high bit means more follow: 80 01 is 0 + (1 << 7) = 128. The
// length is capped, so the 32-bit form stops after five bytes and leaves 0x33 unread. In the
// 64-bit form the ninth byte gives all eight bits, 8*7 + 8 = 64, and 0x44 stays unread.
TEST(TsscIntegers, SevenBit) {
    const sevenBitCase cases[] = {
        {{0x7F}, false, 127, 1},
        {{0x80, 0x01}, false, 128, 2},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, false, 4294967295u, 5},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x33}, false, 4294967295u, 5},
        {{0x00}, false, 0, 1},
        {{0x7F}, true, 127, 1},
        {{0x80, 0x01}, true, 128, 2},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, true, 4294967295u, 5},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, true, 0xFFFFFFFFFull, 6},
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, true, uint64_t{1} << 56, 9},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x44}, true, UINT64_MAX, 9},
    };
    for (const auto& c : cases) {
        Decoder d;
        d.SetBuffer(c.bytes);
        uint64_t got = c.wide ? d.decode7BitUInt64() : d.decode7BitUInt32();
        EXPECT_EQ(got, c.want) << "case " << &c - cases;
        EXPECT_EQ(d.position, c.used) << "case " << &c - cases;
    }
}

TEST(TsscIntegers, SevenBitCutShortIsOutOfRange) {
    const std::vector<uint8_t> s = {0x80, 0x80};
    Decoder d;
    d.SetBuffer(s);
    EXPECT_THROW(d.decode7BitUInt32(), OutOfRange);
    // Sets the same bytes again to rewind the position, which the failed read had moved.
    d.SetBuffer(s);
    EXPECT_THROW(d.decode7BitUInt64(), OutOfRange);
}

TEST(TsscBits, MultiBitReadsRefillInTheMiddle) {
    const std::vector<uint8_t> s = {0b10110011, 0b01011100};
    Decoder d;
    d.SetBuffer(s);
    EXPECT_EQ(d.readBit(), 1);
    EXPECT_EQ(d.readBits5(), 0b01100);
    EXPECT_EQ(d.readBits4(), 0b1101);  // two bits of byte 0, two of byte 1
    EXPECT_EQ(d.position, 2);
    // The cache still holds 011100: five bits here, then the final 0, after which the next read
    // has nothing to refill from.
    EXPECT_EQ(d.readBits5(), 0b01110);
    EXPECT_EQ(d.readBit(), 0);
    EXPECT_THROW(d.readBit(), OutOfRange);
}

TEST(TsscDecoder, PointsTableIsBounded) {
    // Every 1 bit read as Value1 introduces the next point ID.
    std::vector<uint8_t> s(maxPoints / 8 + 1, 0xFF);
    // The extra byte supplies eight bits beyond the limit, so the stream is still asking for new
    // points when the table is full.
    auto d = NewDecoder();
    d->SetBuffer(s);
    int32_t id;
    int64_t ts;
    uint32_t flags;
    float v;
    std::size_t n = 0;
    TryResult r;
    while ((r = d->TryGetMeasurement(id, ts, flags, v)).more) n++;
    EXPECT_EQ(n, maxPoints);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.kind(), Error::Kind::TooManyPoints);
    EXPECT_EQ(r.err.text(), "too many points in TSSC stream (limit 1048576)");
    EXPECT_EQ(d->points.size(), maxPoints);
}

TEST(TsscDecoder, SparseAndNegativeIdsUseTheHashedTable) {
    Decoder d;
    const int32_t ids[] = {-1, INT32_MIN, INT32_MAX, 1 << 22, (1 << 22) + 1, 123};
    // Mixes both ends of the int32 range with IDs around 1 << 22 and a small one, so lookups must
    // work in every region.
    for (int32_t id : ids) ASSERT_NE(d.points.insert(id, d.newPointMetadata()), nullptr);
    for (int i = 0; i < 500; i++) ASSERT_NE(d.points.insert(-1000 - i * 7919, d.newPointMetadata()), nullptr);
    for (int32_t id : ids) EXPECT_TRUE(d.points.contains(id)) << id;
    for (int i = 0; i < 500; i++) EXPECT_TRUE(d.points.contains(-1000 - i * 7919));
    // The absent IDs are direct neighbours of inserted ones, which catches a lookup that accepts a
    // nearby slot or a shared hash as a match.
    EXPECT_FALSE(d.points.contains(-2));
    EXPECT_FALSE(d.points.contains(124));
    EXPECT_FALSE(d.points.contains((1 << 22) + 2));
}

}  // namespace
}  // namespace kestrova::tssc
