// Decoder of TSSC (time-series special compression) measurement streams.
//
// A decoder is created once per TSSC sequence and handed the stream of every packet
// of that sequence in turn: its timestamp history and per-point coding state carry
// over from packet to packet. Only the bit cache and the buffer view are per packet.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tssc/Errors.hpp"
#include "tssc/PointMetadata.hpp"

namespace kestrova::tssc {

// A stream may introduce a new point with every bit, and a frame may be tens of
// megabytes; the table is bounded so hostile input cannot exhaust memory.
inline constexpr std::size_t maxPoints = 1048576;

// Points that every decoder sharing it may hold together. A monitor keeps one
// decoder pair per connection, so a cap per decoder alone would let many connections
// multiply it; each decoder takes from the shared budget as it meets new points and
// gives them all back when it is destroyed.
class PointBudget {
public:
    explicit PointBudget(std::size_t points) : left_(static_cast<int64_t>(points)) {}
    // A share of `parent`: a point taken here is taken there too, so the decoders of
    // the share never hold more than `points` of it, and never more than it has left.
    PointBudget(std::size_t points, PointBudget& parent) : left_(static_cast<int64_t>(points)), parent_(&parent) {}
    bool take() {
        if (left_.fetch_sub(1, std::memory_order_relaxed) > 0) {
            if (!parent_ || parent_->take()) return true;
        }
        left_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    void give(std::size_t n) {
        left_.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
        if (parent_) parent_->give(n);
    }
    std::size_t left() const {
        const int64_t v = left_.load(std::memory_order_relaxed);
        return v > 0 ? static_cast<std::size_t>(v) : 0;
    }

private:
    std::atomic<int64_t> left_;
    PointBudget* parent_ = nullptr;
};

// Point ID -> metadata. IDs are small and dense in practice, so IDs that fit a flat
// vector of pointers are looked up there; the vector only grows as far as the table
// is dense (a hostile ID cannot make it huge), and every other ID goes to an
// open-addressing hash table. Records live in fixed-size chunks so their addresses
// never change (lastPoint and the tables point at them) and indexing needs no division.
class pointTable {
public:
    static constexpr uint32_t denseLimit = 1u << 22;

    explicit pointTable(PointBudget* budget = nullptr) : budget_(budget) {}
    ~pointTable() {
        if (budget_) budget_->give(count_);
    }
    pointTable(const pointTable&) = delete;
    pointTable& operator=(const pointTable&) = delete;

    pointMetadata* find(int32_t id) const {
        uint32_t u = static_cast<uint32_t>(id);
        if (u < dense_.size()) {
            if (pointMetadata* p = dense_[u]) return p;
        }
        if (hashUsed_ == 0) return nullptr;
        return findHashed(u);
    }
    // Enters a new record under id (which must be absent); nullptr when full or when
    // the shared budget is spent.
    pointMetadata* insert(int32_t id, pointMetadata&& m);
    std::size_t size() const { return count_; }
    bool contains(int32_t id) const { return find(id) != nullptr; }

private:
    static constexpr std::size_t chunkShift = 10;
    static constexpr std::size_t chunkSize = std::size_t{1} << chunkShift;

    pointMetadata* findHashed(uint32_t key) const;
    void growHash();

    PointBudget* budget_ = nullptr;
    std::vector<std::unique_ptr<pointMetadata[]>> chunks_;
    std::size_t count_ = 0;
    std::vector<pointMetadata*> dense_;  // by ID; nullptr when absent
    struct hashSlot {
        uint32_t key;
        pointMetadata* point;  // nullptr when the slot is free
    };
    std::vector<hashSlot> hash_;
    std::size_t hashUsed_ = 0;
};

// Outcome of TryGetMeasurement: more is set when a measurement was decoded.
struct TryResult {
    bool more = false;
    Error err;
};

struct Decoder {
    std::span<const uint8_t> data;
    int64_t position = 0;
    int64_t lastPosition = 0;
    int64_t prevTimestamp1 = 0;
    int64_t prevTimestamp2 = 0;
    int64_t prevTimeDelta1 = INT64_MAX;
    int64_t prevTimeDelta2 = INT64_MAX;
    int64_t prevTimeDelta3 = INT64_MAX;
    int64_t prevTimeDelta4 = INT64_MAX;
    pointMetadata* lastPoint = nullptr;
    pointTable points;
    int32_t bitStreamCount = 0;
    int32_t bitStreamCache = 0;
    uint16_t SequenceNumber = 0;

    // Referenced by lastPoint until the first measurement; never entered in points.
    pointMetadata initialPoint;

    explicit Decoder(PointBudget* budget = nullptr);
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    void SetBuffer(std::span<const uint8_t> buffer) {
        clearBitStream();
        data = buffer;
        position = 0;
        lastPosition = static_cast<int64_t>(buffer.size());
    }

    // Decodes the next measurement. At the end of the stream: more = false, no error,
    // all outputs 0. On inconsistent input: more = false with an error, outputs not
    // cleared. A read past the end of the stream throws OutOfRange.
    TryResult TryGetMeasurement(int32_t& id, int64_t& timestamp, uint32_t& stateFlags, float& value);

    bool bitStreamIsEmpty() const { return bitStreamCount == 0; }
    void clearBitStream() {
        bitStreamCount = 0;
        bitStreamCache = 0;
    }

    uint8_t readByte() {
        if (position >= lastPosition) [[unlikely]]
            throwOutOfRange();
        return data[static_cast<std::size_t>(position++)];
    }

    int32_t readBit() {
        if (bitStreamCount == 0) {
            bitStreamCache = readByte();
            bitStreamCount = 8;
        }
        bitStreamCount--;
        return (bitStreamCache >> bitStreamCount) & 1;
    }

    // n (at most 8) bits, first bit read most significant. When the cache runs out
    // in the middle, the rest comes from one refill, just as single reads would take it.
    int32_t readBitsN(int32_t n) {
        if (bitStreamCount >= n) {
            bitStreamCount -= n;
            return (bitStreamCache >> bitStreamCount) & ((1 << n) - 1);
        }
        const int32_t need = n - bitStreamCount;
        const int32_t high = bitStreamCache & ((1 << bitStreamCount) - 1);
        bitStreamCache = readByte();
        bitStreamCount = 8 - need;
        return (high << need) | ((bitStreamCache >> bitStreamCount) & ((1 << need) - 1));
    }
    int32_t readBits4() { return readBitsN(4); }
    int32_t readBits5() { return readBitsN(5); }

    uint32_t decode7BitUInt32();
    uint64_t decode7BitUInt64();

    Error decodePointID(int32_t code, pointMetadata& last);
    int64_t decodeTimestamp(int32_t code);
    uint32_t decodeStateFlags(int32_t code, pointMetadata& point);

    // A metadata record reading bits from this decoder, without a bit writer.
    pointMetadata newPointMetadata() { return tssc::newPointMetadata({}, this); }

    // Reads one code in the coding mode of p and counts it there.
    codeResult readCode(pointMetadata& p);

private:
    [[noreturn]] void throwOutOfRange() const;
    uint32_t readLE(int nbytes);
    Error decodeValue(int32_t code, pointMetadata& point, uint32_t& bits);
};

std::unique_ptr<Decoder> NewDecoder(PointBudget* budget = nullptr);

inline int32_t pointMetadata::readBit() { return bits->readBit(); }
inline int32_t pointMetadata::readBits5() { return bits->readBits5(); }

inline codeResult pointMetadata::ReadCode() { return bits->readCode(*this); }

// The code reader proper. Every metadata in a decoder reads bits from that decoder,
// so the decoder can read a metadata's codes itself without going through the
// metadata's back-reference.
__attribute__((always_inline)) inline codeResult Decoder::readCode(pointMetadata& p) {
    int32_t code;
    switch (p.mode) {
    case 1:
        code = readBits5();
        break;
    case 2:
        code = readBit() == 1 ? p.mode21 : readBits5();
        break;
    case 3:
        if (readBit() == 1)
            code = p.mode31;
        else if (readBit() == 1)
            code = p.mode301;
        else
            code = readBits5();
        break;
    case 4:
        // Fast path: a prefix that ends inside the cached byte is decoded in one
        // step from the leading zeros of the unread bits.
        if (bitStreamCount > 0) {
            const uint32_t unread = static_cast<uint32_t>(bitStreamCache) << (32 - bitStreamCount);
            const int zeros = unread == 0 ? 32 : __builtin_clz(unread);
            if (zeros < 3 && zeros < bitStreamCount) {
                bitStreamCount -= zeros + 1;
                code = zeros == 0 ? p.mode41 : zeros == 1 ? p.mode401 : p.mode4001;
                break;
            }
        }
        if (readBit() == 1)
            code = p.mode41;
        else if (readBit() == 1)
            code = p.mode401;
        else if (readBit() == 1)
            code = p.mode4001;
        else
            code = readBits5();
        break;
    default:
        return {0, Error::of(Error::Kind::UnsupportedMode)};
    }
    return {code, p.updatedCodeStatistics(code)};
}

}  // namespace kestrova::tssc
