// Streams from the test encoder must decode bit-exactly, packet after packet, with
// the decoder's state carried across buffers.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "tools/tssc-encoder/tssc_encoder.hpp"
#include "tssc/Decoder.hpp"

namespace kestrova {
namespace {

// Generates packets of measurements, encodes them with the test encoder and checks that the
// decoder returns the same fields in the same order. Encoder and decoder each keep history and
// adapt from one packet to the next, so a pair must start fresh together and see every packet in
// sequence. Values are held as raw 32-bit patterns, which keeps NaNs and signed zeros comparable.
// The generators range from steady frames to random and extreme data, and the last tests look at
// code coverage, reset and compressed size.
struct measurement {
    int32_t id;
    int64_t ts;
    uint32_t flags;
    uint32_t value;
};
using packetList = std::vector<std::vector<measurement>>;

uint32_t bitsOf(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

constexpr int64_t ticks2026 = 639028224000000000;

// 1000 points, 30 frames a second, slowly varying values, a quality flag that comes
// and goes on a few points.
packetList realistic(int frames, int points, int64_t frameTicks) {
    packetList out;
    for (int f = 0; f < frames; f++) {
        std::vector<measurement> p;
        const int64_t ts = ticks2026 + f * frameTicks;
        for (int i = 0; i < points; i++) {
            float v = 60.0f + 0.05f * std::sin(0.01f * static_cast<float>(f + i));
            // Rounding turns values near 60 into exactly 60, so these points send the same bits in
            // every frame.
            if (i % 10 == 0) v = std::round(v);  // some points repeat their value
            // With 1000 points this picks IDs 3, 100, 197 and so on up to 973, flagged in the last
            // three of every seven frames.
            uint32_t flags = (i % 97 == 3 && f % 7 >= 4) ? 0x4u : 0u;
            p.push_back({i, ts, flags, bitsOf(v)});
        }
        out.push_back(std::move(p));
    }
    return out;
}

// Every code word on purpose: IDs jump by every XOR width, timestamps repeat, step
// by remembered deltas both ways, return to the one before, or jump anywhere; flags
// and values reuse history, go to zero or flip bits of every width.
packetList randomized(uint32_t seed, int packets) {
    // The seed alone determines the packets, so a failing packet and item number can be
    // reproduced.
    std::mt19937_64 rng(seed);
    auto pick = [&](uint64_t n) { return rng() % n; };
    std::vector<int32_t> pool;
    for (int i = 0; i < 40; i++) pool.push_back(i);
    // These sit at the limits of int32 or differ from the small IDs in higher bits, which calls
    // for wider ID XORs.
    const int32_t edges[] = {INT32_MAX, INT32_MIN, -1, 1 << 22, 0x00ABCDEF, 0x0F000000, 0x7000, 0x12345, 0x345, 0xABC};
    for (int32_t e : edges) pool.push_back(e);
    std::map<int32_t, std::array<uint32_t, 3>> hist;
    int64_t ts = ticks2026, prevTs = ts;
    const int64_t steps[] = {1, 2, 5, 333333, 166667};
    packetList out;
    for (int k = 0; k < packets; k++) {
        std::vector<measurement> p;
        int n = static_cast<int>(pick(200));
        // Packet 0 is among them, so the decoder's first buffer holds no measurement.
        if (k % 9 == 0) n = 0;  // empty packets in between
        for (int i = 0; i < n; i++) {
            // Two times in three the ID follows the loop counter through 0 to 39, which rewards
            // next-ID prediction; otherwise it jumps within the pool.
            int32_t id = pick(3) == 0 ? pool[pick(pool.size())] : pool[static_cast<std::size_t>(i) % 40];
            if (pick(50) == 0) id = static_cast<int32_t>(rng());
            int64_t nts = ts;
            switch (pick(8)) {
            case 0: case 1: break;
            case 2: nts = ts + steps[pick(5)]; break;
            case 3: nts = ts - steps[pick(5)]; break;
            case 4: nts = prevTs; break;
            case 5: nts = static_cast<int64_t>(rng() >> pick(64)); break;
            default: nts = ts + static_cast<int64_t>(pick(1000)); break;
            }
            // prevTs moves only when the time changes, so case 4 really returns to the earlier
            // time. From ts 100 and prevTs 90 it gives 90, with 100 remembered.
            if (nts != ts) prevTs = ts;
            ts = nts;
            // A new ID starts with three zeros, so reusing history on its first measurement gives
            // the value 0.
            auto& h = hist[id];
            uint32_t flags = 0;
            switch (pick(6)) {
            case 0: flags = static_cast<uint32_t>(rng()); break;
            case 1: flags = static_cast<uint32_t>(pick(200)); break;
            case 2: flags = 0x80000000u; break;
            default: break;
            }
            uint32_t value;
            switch (pick(7)) {
            case 0: value = h[0]; break;
            case 1: value = h[1]; break;
            case 2: value = h[2]; break;
            case 3: value = 0; break;
            // The shift is 32 to 63, leaving a mask of at most 32 down to 1 low bits, so changes
            // of every width occur.
            default: value = h[0] ^ static_cast<uint32_t>(rng() >> (32 + pick(32))); break;
            }
            // The right side is built in full before the assignment, so the older values shift
            // down without being overwritten first.
            h = {value, h[0], h[1]};
            p.push_back({id, ts, flags, value});
        }
        out.push_back(std::move(p));
    }
    return out;
}

// Thousands of points with sparse, negative and large IDs.
packetList manyPoints(int packets) {
    packetList out;
    for (int k = 0; k < packets; k++) {
        std::vector<measurement> p;
        for (int i = 0; i < 5000; i++) {
            // Odd i gives negative IDs. The largest magnitude, 4999 * 104729 + 17 = 523540288,
            // fits in int32, and every packet repeats the same IDs.
            int32_t id = (i % 2 ? -1 : 1) * (i * 104729 + 17);
            p.push_back({id, ticks2026 + k * 166667, static_cast<uint32_t>(i % 3), static_cast<uint32_t>(i * k)});
        }
        out.push_back(std::move(p));
    }
    return out;
}

// Covers the ends of each field's range, time jumps that wrap 64-bit differences, and float
// patterns such as NaN, -0.0 and negative infinity. An empty packet checks that state survives it.
packetList extremes() {
    return {
        {{INT32_MAX, INT64_MAX, UINT32_MAX, 0xFFFFFFFFu}, {INT32_MIN, INT64_MIN, 0, 0x7FC00000u}},
        {{INT32_MAX, INT64_MIN, UINT32_MAX, 0x80000000u}, {INT32_MIN, 0, 1, 1}, {0, -1, 2, 0xFF800000u}},
        {},
        {{0, 1, 0, 0}},
    };
}

// Encodes each packet, decodes it with one decoder, and compares field by field.
void roundTrip(const packetList& packets, TsscEncoder& enc, tssc::Decoder& dec, const char* name) {
    for (std::size_t k = 0; k < packets.size(); k++) {
        enc.beginPacket();
        for (const auto& m : packets[k]) enc.add(m.id, m.ts, m.flags, m.value);
        std::vector<uint8_t> bytes = enc.finishPacket();
        dec.SetBuffer(bytes);
        std::size_t i = 0;
        for (;; i++) {
            int32_t id;
            int64_t ts;
            uint32_t flags;
            float v;
            tssc::TryResult r = dec.TryGetMeasurement(id, ts, flags, v);
            // Tested before `more`, because an error also reports no further measurement and would
            // otherwise pass for the end.
            ASSERT_FALSE(r.err) << name << " packet " << k << " item " << i << ": " << r.err.text();
            if (!r.more) break;
            // Guards the index below when the decoder yields more than was encoded.
            ASSERT_LT(i, packets[k].size()) << name << " packet " << k << ": extra measurement";
            const measurement& want = packets[k][i];
            ASSERT_EQ(id, want.id) << name << " packet " << k << " item " << i;
            ASSERT_EQ(ts, want.ts) << name << " packet " << k << " item " << i;
            ASSERT_EQ(flags, want.flags) << name << " packet " << k << " item " << i;
            ASSERT_EQ(bitsOf(v), want.value) << name << " packet " << k << " item " << i;
        }
        // i now counts the decoded measurements, so this catches a stream that ended early.
        ASSERT_EQ(i, packets[k].size()) << name << " packet " << k;
        ASSERT_EQ(dec.position, dec.lastPosition) << name << " packet " << k << ": bytes left over";
    }
}

struct scenario {
    const char* name;
    std::function<packetList()> make;
};

TEST(TsscRoundTrip, Scenarios) {
    const scenario scenarios[] = {
        {"30 fps, 1000 points", [] { return realistic(60, 1000, 333333); }},
        {"60 fps, 200 points", [] { return realistic(120, 200, 166667); }},
        {"random seed 1", [] { return randomized(1, 150); }},
        {"random seed 2", [] { return randomized(2, 150); }},
        {"random seed 3", [] { return randomized(3, 150); }},
        {"5000 sparse points", [] { return manyPoints(8); }},
        {"extremes", [] { return extremes(); }},
    };
    for (const auto& s : scenarios) {
        TsscEncoder enc;
        auto dec = tssc::NewDecoder();
        roundTrip(s.make(), enc, *dec, s.name);
        // A failed ASSERT inside roundTrip returns from that function alone; without this check
        // the remaining scenarios would still run.
        if (HasFatalFailure()) return;
    }
}

TEST(TsscRoundTrip, EveryCodeWordIsExercised) {
    TsscEncoder enc;
    auto dec = tssc::NewDecoder();
    roundTrip(randomized(7, 400), enc, *dec, "random seed 7");
    // Counted by the encoder over the whole run. With the decoded fields already compared, a
    // nonzero count means that code also made the trip correctly.
    const auto& h = enc.codeHistogram();
    for (int code = 0; code < 32; code++) EXPECT_GT(h[static_cast<std::size_t>(code)], 0u) << "code " << code;
}

TEST(TsscRoundTrip, ResetStartsANewSequence) {
    TsscEncoder enc;
    auto dec = tssc::NewDecoder();
    roundTrip(realistic(5, 50, 333333), enc, *dec, "before reset");
    enc.reset();
    EXPECT_EQ(enc.pointCount(), 0u);
    // A reset encoder has forgotten its points and modes, so it needs a decoder without history;
    // the old one would apply stale predictions.
    auto fresh = tssc::NewDecoder();
    roundTrip(realistic(5, 50, 333333), enc, *fresh, "after reset");
}

TEST(TsscRoundTrip, RealisticStreamIsCompact) {
    // Once the coding has adapted, a frame of slowly varying values costs a few bits
    // per measurement; a regression in code choice or adaptation shows up here.
    TsscEncoder enc;
    auto dec = tssc::NewDecoder();
    packetList ps = realistic(30, 1000, 333333);
    std::size_t lastSize = 0;
    for (const auto& p : ps) {
        enc.beginPacket();
        for (const auto& m : p) enc.add(m.id, m.ts, m.flags, m.value);
        // Overwritten each frame, so only the thirtieth is judged and the costly first frames do
        // not count.
        lastSize = enc.finishPacket().size();
    }
    // Two bytes per measurement is a loose ceiling, 2000 bytes for the frame, against 20 for the
    // raw fields of each one.
    EXPECT_LT(lastSize, 1000u * 2);
}

}  // namespace
}  // namespace kestrova
