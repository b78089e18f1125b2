/*
 * Compresses measurements into a TSSC stream of short codes, some followed by an operand. For each
 * point, add writes ID, time and flags only where they differ from what is predicted, then always
 * a value code. Codes are sized by the statistics of the previous point's signal, reached through
 * last_, while flags and values are compared with the history of the point's own signal. This
 * state outlives finishPacket, so packets have to be decoded in order from the last reset.
 */
#include "tools/tssc-encoder/tssc_encoder.hpp"

#include <climits>
#include <cstring>

namespace kestrova {

namespace {
// Going through unsigned makes overflow wrap, where signed overflow would be undefined. The
// INT64_MAX placeholders in deltas_ do reach these sums.
int64_t wrapAdd(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }
int64_t wrapSub(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)); }
// Gives the length write7Bit32 will produce: 127 takes 1 byte, 128 takes 2. Stopping at 5 also
// keeps the shift below 32.
int bytes7Bit32(uint32_t v) {
    int n = 1;
    while (n < 5 && v >= (1u << (7 * n))) n++;
    return n;
}
// The limit is 9 rather than 10 because the ninth byte carries 8 payload bits: 8 * 7 + 8 = 64.
int bytes7Bit64(uint64_t v) {
    int n = 1;
    while (n < 9 && v >= (uint64_t{1} << (7 * n))) n++;
    return n;
}
}  // namespace

TsscEncoder::TsscEncoder() { reset(); }

void TsscEncoder::reset() {
    initial_ = coding{};
    // The states in points_ are about to be destroyed, so last_ must not keep pointing at one of
    // them.
    last_ = &initial_;
    points_.clear();
    ts1_ = ts2_ = 0;
    // The largest value marks an empty slot, which any smaller distance then displaces.
    deltas_.fill(INT64_MAX);
    histogram_.fill(0);
    beginPacket();
}

// Clears only the output. Signal states, times and deltas carry on into the next packet.
void TsscEncoder::beginPacket() {
    out_.clear();
    bitsFree_ = 0;
    bitByte_ = 0;
}

// Bits fill a byte from the top down, and whole bytes may be appended while it is still part full.
// After a 5-bit code in byte 0 and an operand in byte 1, the next three bits still go into byte 0.
// The position is kept as an index because push_back can move the buffer.
void TsscEncoder::writeBit(int bit) {
    if (bitsFree_ == 0) {
        bitByte_ = out_.size();
        out_.push_back(0);
        bitsFree_ = 8;
    }
    bitsFree_--;
    if (bit) out_[bitByte_] |= static_cast<uint8_t>(1u << bitsFree_);
}

void TsscEncoder::writeBits(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; i--) writeBit((v >> i) & 1);
}

void TsscEncoder::writeByte(uint8_t b) { out_.push_back(b); }

// Writes the low nbytes, lowest first; with 0 it writes nothing, which suits operands of a single
// nibble.
void TsscEncoder::writeLE(uint32_t v, int nbytes) {
    for (int i = 0; i < nbytes; i++) writeByte(static_cast<uint8_t>(v >> (8 * i)));
}

// Seven bits per byte, lowest first, with the top bit set when more follow: 300 becomes 0xAC 0x02.
void TsscEncoder::write7Bit32(uint32_t v) {
    int n = bytes7Bit32(v);
    for (int k = 0; k < n; k++) {
        if (k == 4) {
            // A fifth byte is known to be the last, so it needs no continuation bit and takes the
            // remaining 4 bits.
            writeByte(static_cast<uint8_t>(v >> 28));
            break;
        }
        uint8_t b = static_cast<uint8_t>((v >> (7 * k)) & 127u);
        writeByte(k + 1 < n ? static_cast<uint8_t>(b | 128u) : b);
    }
}

void TsscEncoder::write7Bit64(uint64_t v) {
    int n = bytes7Bit64(v);
    for (int k = 0; k < n; k++) {
        if (k == 8) {
            // The ninth byte holds the top 8 bits whole, with no continuation bit.
            writeByte(static_cast<uint8_t>(v >> 56));
            break;
        }
        uint8_t b = static_cast<uint8_t>((v >> (7 * k)) & 127u);
        writeByte(k + 1 < n ? static_cast<uint8_t>(b | 128u) : b);
    }
}

// Prices a code without writing it. The widths must match the branches of writeCode, or add would
// choose by wrong costs.
int TsscEncoder::codeBits(const coding& c, int code) {
    switch (c.mode) {
    case 1: return 5;
    case 2: return code == c.m21 ? 1 : 6;
    case 3: return code == c.m31 ? 1 : code == c.m301 ? 2 : 7;
    default: return code == c.m41 ? 1 : code == c.m401 ? 2 : code == c.m4001 ? 3 : 8;
    }
}

// Mode 1 writes plain 5-bit codes. The other modes give one to three favourites the prefixes 1, 01
// and 001, and put zeros before the 5 bits of the rest. The code goes out in the current mode
// before any adaptation, so a new mode applies from the next code on.
void TsscEncoder::writeCode(coding& c, int code) {
    histogram_[static_cast<std::size_t>(code)]++;
    switch (c.mode) {
    case 1:
        writeBits(static_cast<uint32_t>(code), 5);
        break;
    case 2:
        if (code == c.m21) {
            writeBit(1);
        } else {
            writeBit(0);
            writeBits(static_cast<uint32_t>(code), 5);
        }
        break;
    case 3:
        if (code == c.m31) {
            writeBit(1);
        } else if (code == c.m301) {
            writeBits(0b01, 2);
        } else {
            writeBits(0b00, 2);
            writeBits(static_cast<uint32_t>(code), 5);
        }
        break;
    default:
        if (code == c.m41) {
            writeBit(1);
        } else if (code == c.m401) {
            writeBits(0b01, 2);
        } else if (code == c.m4001) {
            writeBits(0b001, 3);
        } else {
            writeBits(0b000, 3);
            writeBits(static_cast<uint32_t>(code), 5);
        }
        break;
    }
    // The decoder counts every code it reads and adapts on the same schedule.
    c.sinceChange++;
    c.stats[static_cast<std::size_t>(code)]++;
    // Adaptation comes after 6 codes in phase 0, 21 in phase 1 and 101 from then on, because the
    // test is strictly greater.
    const int limit = c.phase == 0 ? 5 : c.phase == 1 ? 20 : 100;
    if (c.sinceChange > limit) {
        if (c.phase < 2) c.phase++;
        adapt(c);
    }
}

// Picks the mode that would have written the codes counted since the last adaptation in the fewest
// bits, then starts counting anew.
void TsscEncoder::adapt(coding& c) {
    // Rank the three most used codes (earlier code wins a tie).
    int code[3] = {0, 1, 2};
    int count[3] = {0, 0, 0};
    int total = 0;
    for (int i = 0; i < 32; i++) {
        int n = c.stats[static_cast<std::size_t>(i)];
        c.stats[static_cast<std::size_t>(i)] = 0;
        total += n;
        int rank = 3;
        while (rank > 0 && n > count[rank - 1]) rank--;
        if (rank == 3) continue;
        for (int r = 2; r > rank; r--) {
            code[r] = code[r - 1];
            count[r] = count[r - 1];
        }
        code[rank] = i;
        count[rank] = n;
    }
    // With six codes counted 4, 1 and 1, the sizes are 30, 16, 13 and 9 bits, so mode 4 wins. On a
    // tie the lower mode stays: six equal codes give 30, 6, 6, 6 and select mode 2.
    const int sizes[4] = {
        total * 5,
        count[0] + (total - count[0]) * 6,
        count[0] + 2 * count[1] + (total - count[0] - count[1]) * 7,
        count[0] + 2 * count[1] + 3 * count[2] + (total - count[0] - count[1] - count[2]) * 8,
    };
    int best = 0;
    for (int m = 1; m < 4; m++)
        if (sizes[m] < sizes[best]) best = m;
    c.mode = static_cast<uint8_t>(best + 1);
    if (best == 1) c.m21 = static_cast<uint8_t>(code[0]);
    if (best == 2) {
        c.m31 = static_cast<uint8_t>(code[0]);
        c.m301 = static_cast<uint8_t>(code[1]);
    }
    if (best == 3) {
        c.m41 = static_cast<uint8_t>(code[0]);
        c.m401 = static_cast<uint8_t>(code[1]);
        c.m4001 = static_cast<uint8_t>(code[2]);
    }
    c.sinceChange = 0;
}

// Keeps the four smallest distinct distances between successive times, in ascending order. With
// 10, 20, 40 and an empty slot, a distance of 30 gives 10, 20, 30, 40.
void TsscEncoder::rememberDelta(int64_t ts) {
    int64_t d = wrapSub(ts1_, ts);
    if (d < 0) d = wrapSub(0, d);
    auto& D = deltas_;
    if (d < D[3] && d != D[0] && d != D[1] && d != D[2]) {
        int at = 3;
        while (at > 0 && d < D[static_cast<std::size_t>(at - 1)]) at--;
        for (int k = 3; k > at; k--) D[static_cast<std::size_t>(k)] = D[static_cast<std::size_t>(k - 1)];
        D[static_cast<std::size_t>(at)] = d;
    }
    ts2_ = ts1_;
    ts1_ = ts;
}

void TsscEncoder::add(int32_t id, int64_t timestamp, uint32_t stateFlags, float value) {
    uint32_t bits;
    // Copying the bits keeps -0.0 as 0x80000000, distinct from the all-zero pattern that code 23
    // stands for.
    std::memcpy(&bits, &value, sizeof bits);
    add(id, timestamp, stateFlags, bits);
}

void TsscEncoder::add(int32_t id, int64_t timestamp, uint32_t stateFlags, uint32_t valueBits) {
    coding& lc = *last_;

    // Point ID: nothing when the prediction holds, else the narrowest XOR operand.
    if (lc.nextID != id) {
        const uint32_t x = static_cast<uint32_t>(lc.nextID) ^ static_cast<uint32_t>(id);
        struct opt { int code, bits; uint32_t limit; };
        static constexpr opt opts[] = {{1, 4, 0xF},        {2, 8, 0xFF},         {3, 12, 0xFFF},     {4, 16, 0xFFFF},
                                       {5, 20, 0xFFFFF},   {6, 24, 0xFFFFFF},    {7, 32, 0xFFFFFFFF}};
        int best = -1, bestCost = INT_MAX;
        for (const opt& o : opts) {
            if (x > o.limit) continue;
            // The narrowest operand is not always cheapest. If mode 2 favours code 2, that costs 1
            // + 8 = 9 bits, against 6 + 4 = 10 for code 1.
            int cost = codeBits(lc, o.code) + o.bits;
            if (cost < bestCost) best = o.code, bestCost = cost;
        }
        writeCode(lc, best);
        switch (best) {
        case 1: writeBits(x, 4); break;
        case 2: writeLE(x, 1); break;
        // Odd nibbles go to the bit stream and the rest to whole bytes: 0xABC becomes bits 0xC and
        // byte 0xAB.
        case 3: writeBits(x & 0xF, 4); writeLE(x >> 4, 1); break;
        case 4: writeLE(x, 2); break;
        case 5: writeBits(x & 0xF, 4); writeLE(x >> 4, 2); break;
        case 6: writeLE(x, 3); break;
        default: writeLE(x, 4); break;
        }
        // The previous signal now predicts this ID as its successor, so a repeating order of
        // signals soon needs no ID codes.
        lc.nextID = id;
    }

    // lc is used again below and may refer to an element of points_, so the container must keep
    // references valid across insertions.
    auto [it, fresh] = points_.try_emplace(id);
    coding& pc = it->second;
    // Until a successor has been seen, the guess is the next higher ID. The unsigned sum avoids
    // overflow at the largest ID.
    if (fresh) pc.nextID = static_cast<int32_t>(static_cast<uint32_t>(id) + 1u);

    // Time: nothing when unchanged, else the cheapest code that reproduces it.
    if (timestamp != ts1_) {
        // Code 17 can express any time and is the fallback. Codes 8 to 11 add a remembered delta,
        // 12 to 15 subtract one, and 16 repeats the time before last.
        int best = 17;
        const uint64_t x = static_cast<uint64_t>(timestamp) ^ static_cast<uint64_t>(ts1_);
        int bestCost = codeBits(lc, 17) + 8 * bytes7Bit64(x);
        for (int k = 0; k < 4; k++) {
            const int64_t d = deltas_[static_cast<std::size_t>(k)];
            if (wrapAdd(ts1_, d) == timestamp && codeBits(lc, 8 + k) < bestCost) best = 8 + k, bestCost = codeBits(lc, 8 + k);
            if (wrapSub(ts1_, d) == timestamp && codeBits(lc, 12 + k) < bestCost)
                best = 12 + k, bestCost = codeBits(lc, 12 + k);
        }
        if (ts2_ == timestamp && codeBits(lc, 16) < bestCost) best = 16;
        writeCode(lc, best);
        if (best == 17) write7Bit64(x);
        // Must follow the choice above, since the delta codes refer to the table as it stood
        // before this time.
        rememberDelta(timestamp);
    }

    // State flags: nothing when unchanged, else the earlier flags or a 7-bit integer.
    if (stateFlags != pc.flags1) {
        int cost19 = codeBits(lc, 19) + 8 * bytes7Bit32(stateFlags);
        // Code 18 costs at most 8 bits and code 19 at least 9, so flags that match the earlier
        // ones always use 18.
        if (stateFlags == pc.flags2 && codeBits(lc, 18) <= cost19) {
            writeCode(lc, 18);
        } else {
            writeCode(lc, 19);
            write7Bit32(stateFlags);
        }
        pc.flags2 = pc.flags1;
        pc.flags1 = stateFlags;
    }

    // Value: a remembered value, zero, or the narrowest XOR with the last value.
    const uint32_t v1 = pc.value1, v2 = pc.value2, v3 = pc.value3;
    // Close values share sign, exponent and upper mantissa bits, so the XOR is small: 0x3F800000
    // to 0x3F800123 leaves 0x123, which fits code 26 with one nibble and one byte.
    const uint32_t x = valueBits ^ v1;
    struct opt { int code, nib, bytes; uint32_t limit; };
    static constexpr opt xors[] = {{24, 1, 0, 0xF},      {25, 0, 1, 0xFF},      {26, 1, 1, 0xFFF},     {27, 0, 2, 0xFFFF},
                                   {28, 1, 2, 0xFFFFF},  {29, 0, 3, 0xFFFFFF},  {30, 1, 3, 0xFFFFFFF}, {31, 0, 4, 0xFFFFFFFF}};
    int best = -1, bestCost = INT_MAX;
    // Only a strictly lower cost replaces the choice, so ties go to the candidate offered first.
    // Code 31 accepts any XOR, so a choice always exists.
    auto consider = [&](int code, int extra) {
        int cost = codeBits(lc, code) + extra;
        if (cost < bestCost) best = code, bestCost = cost;
    };
    if (valueBits == v1) consider(20, 0);
    if (valueBits == v2) consider(21, 0);
    if (valueBits == v3) consider(22, 0);
    if (valueBits == 0) consider(23, 0);
    for (const opt& o : xors)
        if (x <= o.limit) consider(o.code, 4 * o.nib + 8 * o.bytes);
    writeCode(lc, best);
    // The table is indexed by code, so its rows must stay in order from 24 without gaps.
    const opt* o = best >= 24 ? &xors[best - 24] : nullptr;
    if (o) {
        if (o->nib) {
            writeBits(x & 0xF, 4);
            writeLE(x >> 4, o->bytes);
        } else {
            writeLE(x, o->bytes);
        }
    }
    // History follows the code written, not the value. From A, B, C, code 22 gives C, A, B and a
    // new D gives D, A, B. A zero sent as code 23 is pushed as new even if it was already
    // remembered.
    switch (best) {
    case 20: break;
    case 21: pc.value1 = v2; pc.value2 = v1; break;
    case 22: pc.value1 = v3; pc.value2 = v1; pc.value3 = v2; break;
    default: pc.value1 = valueBits; pc.value2 = v1; pc.value3 = v2; break;
    }
    last_ = &pc;
}

std::vector<uint8_t> TsscEncoder::finishPacket() {
    // Unused bits would be read as another code; EndOfStream tells the decoder to
    // drop them. With no bits left the end of the bytes is the end of the stream.
    if (bitsFree_ > 0) writeCode(*last_, 0);
    std::vector<uint8_t> packet = std::move(out_);
    beginPacket();
    return packet;
}

}  // namespace kestrova
