/*
 * Turns the bytes of a packet into measurements, one per TryGetMeasurement call. A call runs
 * through the stages point ID, timestamp, state flags and value; the first three may be left out,
 * in which case the decoder's history supplies the field. Codes are read with the statistics of
 * the previously decoded point, while flag and value histories belong to the point being decoded.
 * SetBuffer must come before the first call for each packet, and packets must be decoded in order,
 * because each field is coded against what came before it.
 */
#include "tssc/Decoder.hpp"

#include <cstdio>
#include <algorithm>
#include <cstring>

namespace kestrova::tssc {

namespace {

// fmt must consume an int and then two long long values, in that order.
std::string formatCodeError(const char* fmt, int32_t code, int64_t position, int64_t lastPosition) {
    char buf[128];
    std::snprintf(buf, sizeof buf, fmt, static_cast<int>(code), static_cast<long long>(position),
                  static_cast<long long>(lastPosition));
    return buf;
}

std::string outOfRangeText(int64_t position, int64_t length) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "TSSC read past end of stream at position %lld (length %lld)",
                  static_cast<long long>(position), static_cast<long long>(length));
    return buf;
}

// Two's-complement arithmetic without signed overflow.
inline int64_t wrapAdd(int64_t a, int64_t b) {
    // Unsigned addition wraps, which matters because a stream may select a delta still at its
    // initial INT64_MAX: 1 + INT64_MAX gives INT64_MIN here instead of undefined behaviour.
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t wrapSub(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
// The most negative value has no positive counterpart and comes back unchanged.
inline int64_t abs64(int64_t v) { return v < 0 ? wrapSub(0, v) : v; }

}  // namespace

std::string Error::text() const {
    switch (kind_) {
    case Kind::None:
        return {};
    case Kind::ExpectingCode:
        return formatCodeError("expecting code >= %d at position %lld with last position %lld", code_, position_,
                               lastPosition_);
    case Kind::InvalidCode:
        return formatCodeError("invalid code received %d at position %lld with last position %lld", code_, position_,
                               lastPosition_);
    case Kind::UnsupportedMode:
        return "unsupported compression mode";
    case Kind::SubscriberCoding:
        return "subscriber coding error";
    case Kind::PublisherCoding:
        return "publisher coding error";
    case Kind::TooManyPoints:
        return "too many points in TSSC stream (limit 1048576)";
    }
    return {};
}

OutOfRange::OutOfRange(int64_t position, int64_t length)
    : std::out_of_range(outOfRangeText(position, length)), position_(position) {}

// Stores the record in the next chunk slot, then enters its address in exactly one index, flat or
// hashed. The size limit is tested before the budget, so a full table takes nothing from it.
pointMetadata* pointTable::insert(int32_t id, pointMetadata&& m) {
    if (count_ >= maxPoints) return nullptr;
    if (budget_ && !budget_->take()) return nullptr;
    if ((count_ >> chunkShift) >= chunks_.size()) chunks_.push_back(std::make_unique<pointMetadata[]>(chunkSize));
    // The high bits of the count select the chunk and the low ten the slot: record 1500 is slot
    // 476 of chunk 1.
    pointMetadata* p = &chunks_[count_ >> chunkShift][count_ & (chunkSize - 1)];
    *p = std::move(m);
    count_++;

    uint32_t u = static_cast<uint32_t>(id);
    // The flat vector may grow to a few times the number of points (at least 4096
    // slots), never further.
    const std::size_t denseReach = std::min<std::size_t>(denseLimit, std::max<std::size_t>(4096, 4 * count_));
    // The reach rises with the count, so an ID hashed earlier may later lie inside the flat
    // vector. Its flat entry then stays null, and find goes on to the hash table.
    if (u < dense_.size() || u < denseReach) {
        if (u >= dense_.size()) {
            // Grow geometrically so a run of rising IDs stays amortised O(1).
            std::size_t want = std::max<std::size_t>(u + 1, dense_.size() * 2);
            // u is below denseReach on this path, so clamping to it still leaves a slot for u.
            dense_.resize(std::min(want, denseReach), nullptr);
        }
        dense_[u] = p;
        return p;
    }
    // Keeps the table at most half full, so probing always meets a free slot and ends. 64 slots
    // take 32 keys; the 33rd doubles the table first.
    if ((hashUsed_ + 1) * 2 > hash_.size()) growHash();
    std::size_t mask = hash_.size() - 1;
    // Masking stands in for a modulo because the size is a power of two, starting at 64 and
    // doubling.
    std::size_t h = (u * 0x9E3779B1u) & mask;
    while (hash_[h].point != nullptr) h = (h + 1) & mask;
    hash_[h] = {u, p};
    hashUsed_++;
    return p;
}

// Needs a non-empty table, which find ensures by testing hashUsed_. Entries are never removed, so
// the first free slot proves that the key is absent.
pointMetadata* pointTable::findHashed(uint32_t key) const {
    std::size_t mask = hash_.size() - 1;
    std::size_t h = (key * 0x9E3779B1u) & mask;
    while (hash_[h].point != nullptr) {
        if (hash_[h].key == key) return hash_[h].point;
        h = (h + 1) & mask;
    }
    return nullptr;
}

// A key's home slot depends on the table size, so each entry is probed in afresh. Only keys and
// pointers move; the records stay where they are.
void pointTable::growHash() {
    std::vector<hashSlot> old = std::move(hash_);
    hash_.assign(old.empty() ? 64 : old.size() * 2, hashSlot{0, nullptr});
    std::size_t mask = hash_.size() - 1;
    for (const hashSlot& s : old) {
        if (s.point == nullptr) continue;
        std::size_t h = (s.key * 0x9E3779B1u) & mask;
        while (hash_[h].point != nullptr) h = (h + 1) & mask;
        hash_[h] = s;
    }
}

// lastPoint refers to a member of this same object, and records hold a pointer back to it, so a
// decoder must stay at one address.
Decoder::Decoder(PointBudget* budget) : points(budget), initialPoint(tssc::newPointMetadata({}, this)) {
    lastPoint = &initialPoint;
}

std::unique_ptr<Decoder> NewDecoder(PointBudget* budget) { return std::make_unique<Decoder>(budget); }

void Decoder::throwOutOfRange() const { throw OutOfRange(position, lastPosition); }

// Seven bits per byte, lowest group first; a byte below 128 ends the value. AC 02 gives 44 | (2 <<
// 7) = 300.
uint32_t Decoder::decode7BitUInt32() {
    uint32_t b = readByte();
    if (b < 128) return b;
    uint32_t v = b & 127u;
    b = readByte();
    v |= (b & 127u) << 7;
    if (b < 128) return v;
    b = readByte();
    v |= (b & 127u) << 14;
    if (b < 128) return v;
    b = readByte();
    v |= (b & 127u) << 21;
    if (b < 128) return v;
    // The fifth byte is taken whole; its top four bits fall outside 32 bits.
    b = readByte();
    return v | (b << 28);
}

uint64_t Decoder::decode7BitUInt64() {
    uint64_t v = 0;
    // Eight groups of seven bits fill bits 0 to 55, so a value never takes more than nine bytes.
    for (int k = 0; k < 8; k++) {
        uint64_t b = readByte();
        v |= (b & 127u) << (7 * k);
        if (b < 128) return v;
    }
    // The ninth byte is taken whole at bit 56.
    return v | (static_cast<uint64_t>(readByte()) << 56);
}

// Lowest byte first: 34 12 gives 0x1234. Bits still cached from an earlier bit byte are left
// untouched.
uint32_t Decoder::readLE(int nbytes) {
    uint32_t v = 0;
    for (int i = 0; i < nbytes; i++) v |= static_cast<uint32_t>(readByte()) << (8 * i);
    return v;
}

// Corrects the successor predicted by the previous point: prediction 5 with operand 3 becomes 6.
// The result is stored back in that point, so the same succession needs no ID code next time.
Error Decoder::decodePointID(int32_t code, pointMetadata& last) {
    uint32_t operand;
    switch (code) {
    case codeWords::PointIDXor4:
        operand = static_cast<uint32_t>(readBits4());
        break;
    case codeWords::PointIDXor8:
        operand = readLE(1);
        break;
    case codeWords::PointIDXor12:
        // The nibble must be read before the byte, since it may fetch a new bit byte from the same
        // position. Nibble A and byte 5C give 0x5CA.
        operand = static_cast<uint32_t>(readBits4());
        operand |= readLE(1) << 4;
        break;
    case codeWords::PointIDXor16:
        operand = readLE(2);
        break;
    case codeWords::PointIDXor20:
        operand = static_cast<uint32_t>(readBits4());
        operand |= readLE(2) << 4;
        break;
    case codeWords::PointIDXor24:
        operand = readLE(3);
        break;
    case codeWords::PointIDXor32:
        operand = readLE(4);
        break;
    default:
        return Error::invalidCode(code, position, lastPosition);
    }
    last.PrevNextPointID1 = static_cast<int32_t>(static_cast<uint32_t>(last.PrevNextPointID1) ^ operand);
    return {};
}

// The caller passes only codes from TimeDelta1Forward to TimeXor7Bit, so the default branch is the
// XOR form.
int64_t Decoder::decodeTimestamp(int32_t code) {
    const int64_t p1 = prevTimestamp1;
    int64_t timestamp;
    switch (code) {
    case codeWords::TimeDelta1Forward: timestamp = wrapAdd(p1, prevTimeDelta1); break;
    case codeWords::TimeDelta2Forward: timestamp = wrapAdd(p1, prevTimeDelta2); break;
    case codeWords::TimeDelta3Forward: timestamp = wrapAdd(p1, prevTimeDelta3); break;
    case codeWords::TimeDelta4Forward: timestamp = wrapAdd(p1, prevTimeDelta4); break;
    case codeWords::TimeDelta1Reverse: timestamp = wrapSub(p1, prevTimeDelta1); break;
    case codeWords::TimeDelta2Reverse: timestamp = wrapSub(p1, prevTimeDelta2); break;
    case codeWords::TimeDelta3Reverse: timestamp = wrapSub(p1, prevTimeDelta3); break;
    case codeWords::TimeDelta4Reverse: timestamp = wrapSub(p1, prevTimeDelta4); break;
    case codeWords::Timestamp2: timestamp = prevTimestamp2; break;
    default: timestamp = static_cast<int64_t>(decode7BitUInt64() ^ static_cast<uint64_t>(p1)); break;
    }

    const int64_t minDelta = abs64(wrapSub(p1, timestamp));
    // Keeps the smallest step sizes seen, in ascending order and without entering one twice. With
    // 10, 20, 40 and INT64_MAX, a step of 30 gives 10, 20, 30, 40. The encoder must make the same
    // update, or later delta codes would mean different times.
    if (minDelta < prevTimeDelta4 && minDelta != prevTimeDelta1 && minDelta != prevTimeDelta2 &&
        minDelta != prevTimeDelta3) {
        if (minDelta < prevTimeDelta1) {
            prevTimeDelta4 = prevTimeDelta3;
            prevTimeDelta3 = prevTimeDelta2;
            prevTimeDelta2 = prevTimeDelta1;
            prevTimeDelta1 = minDelta;
        } else if (minDelta < prevTimeDelta2) {
            prevTimeDelta4 = prevTimeDelta3;
            prevTimeDelta3 = prevTimeDelta2;
            prevTimeDelta2 = minDelta;
        } else if (minDelta < prevTimeDelta3) {
            prevTimeDelta4 = prevTimeDelta3;
            prevTimeDelta3 = minDelta;
        } else {
            prevTimeDelta4 = minDelta;
        }
    }
    // After Timestamp2 this swaps the two remembered times, so a stream alternating between them
    // can keep using that code.
    prevTimestamp2 = p1;
    prevTimestamp1 = timestamp;
    return timestamp;
}

// StateFlags2 swaps the point's two remembered flag words; an explicit word pushes out the older
// one.
uint32_t Decoder::decodeStateFlags(int32_t code, pointMetadata& point) {
    const uint32_t flags = code == codeWords::StateFlags2 ? point.PrevStateFlags2 : decode7BitUInt32();
    point.PrevStateFlags2 = point.PrevStateFlags1;
    point.PrevStateFlags1 = flags;
    return flags;
}

// Repeats reorder the history with the value used in front: from A, B, C, Value2 gives B, A, C and
// Value3 gives C, A, B. New values and ValueZero push C out.
__attribute__((always_inline)) inline Error Decoder::decodeValue(int32_t code, pointMetadata& point, uint32_t& bits) {
    const uint32_t v1 = point.PrevValue1, v2 = point.PrevValue2, v3 = point.PrevValue3;
    uint32_t operand;
    switch (code) {
    case codeWords::Value1:
        bits = v1;
        return {};
    case codeWords::Value2:
        bits = v2;
        point.PrevValue1 = v2;
        point.PrevValue2 = v1;
        return {};
    case codeWords::Value3:
        bits = v3;
        point.PrevValue1 = v3;
        point.PrevValue2 = v1;
        point.PrevValue3 = v2;
        return {};
    case codeWords::ValueZero:
        bits = 0;
        point.PrevValue1 = 0;
        point.PrevValue2 = v1;
        point.PrevValue3 = v2;
        return {};
    case codeWords::ValueXor4: operand = static_cast<uint32_t>(readBits4()); break;
    case codeWords::ValueXor8: operand = readLE(1); break;
    case codeWords::ValueXor12:
        operand = static_cast<uint32_t>(readBits4());
        operand |= readLE(1) << 4;
        break;
    case codeWords::ValueXor16: operand = readLE(2); break;
    case codeWords::ValueXor20:
        operand = static_cast<uint32_t>(readBits4());
        operand |= readLE(2) << 4;
        break;
    case codeWords::ValueXor24: operand = readLE(3); break;
    case codeWords::ValueXor28:
        operand = static_cast<uint32_t>(readBits4());
        operand |= readLE(3) << 4;
        break;
    case codeWords::ValueXor32: operand = readLE(4); break;
    default:
        return Error::invalidCode(code, position, lastPosition);
    }
    // The XOR works on raw float bits: from 1.0f (3F800000) to 1.5f (3FC00000) the operand is
    // 00400000, which fits ValueXor24.
    bits = operand ^ v1;
    point.PrevValue1 = bits;
    point.PrevValue2 = v1;
    point.PrevValue3 = v2;
    return {};
}

// One code is carried from stage to stage, and a code above a stage's range means that its field
// was omitted. With a correct ID prediction and unchanged time, flags and value, a fresh point's
// measurement is a single 1 bit. On an error lastPoint stays put, but statistics and histories
// already updated are not rolled back.
TryResult Decoder::TryGetMeasurement(int32_t& id, int64_t& timestamp, uint32_t& stateFlags, float& value) {
    auto endOfStream = [&]() {
        clearBitStream();
        id = 0;
        timestamp = 0;
        stateFlags = 0;
        value = 0.0f;
        return TryResult{};
    };

    // Both tests are needed: after the last byte has been fetched, its cached bits may still hold
    // codes.
    if (position == lastPosition && bitStreamIsEmpty()) return endOfStream();

    // Every code of this measurement is read with the previous point's metadata.
    pointMetadata& last = *lastPoint;
    codeResult c = readCode(last);
    if (c.err) return {false, c.err};
    if (c.code == codeWords::EndOfStream) return endOfStream();

    if (c.code <= codeWords::PointIDXor32) {
        if (Error e = decodePointID(c.code, last)) return {false, e};
        c = readCode(last);
        if (c.err) return {false, c.err};
        if (c.code < codeWords::TimeDelta1Forward)
            return {false, Error::expectingCode(codeWords::TimeDelta1Forward, position, lastPosition)};
    }

    // Holds the prediction, corrected if an ID code was read.
    id = last.PrevNextPointID1;
    pointMetadata* next = points.find(id);
    if (next == nullptr) [[unlikely]] {
        // The new record's address is stable and existing ones do not move, so the reference last
        // survives the insertion.
        next = points.insert(id, newPointMetadata());
        if (next == nullptr) return {false, Error::of(Error::Kind::TooManyPoints)};
        next->PrevNextPointID1 = static_cast<int32_t>(static_cast<uint32_t>(id) + 1u);
    }

    if (c.code <= codeWords::TimeXor7Bit) {
        timestamp = decodeTimestamp(c.code);
        c = readCode(last);
        if (c.err) return {false, c.err};
        if (c.code < codeWords::StateFlags2)
            return {false, Error::expectingCode(codeWords::StateFlags2, position, lastPosition)};
    } else {
        timestamp = prevTimestamp1;
    }

    if (c.code <= codeWords::StateFlags7Bit32) {
        stateFlags = decodeStateFlags(c.code, *next);
        c = readCode(last);
        if (c.err) return {false, c.err};
        if (c.code < codeWords::Value1)
            return {false, Error::expectingCode(codeWords::Value1, position, lastPosition)};
    } else {
        stateFlags = next->PrevStateFlags1;
    }

    uint32_t bits = 0;
    if (Error e = decodeValue(c.code, *next, bits)) return {false, e};
    // Copies the bit pattern; a cast would convert the integer numerically.
    std::memcpy(&value, &bits, sizeof value);
    // From here on, codes are read in this point's mode, and its prediction names the next ID.
    lastPoint = next;
    return {true, {}};
}

}  // namespace kestrova::tssc
