// Byte-level building blocks of the simulator: STTP frames in both directions,
// UpdateBaseTimes and DataPacket payloads, the publisher's base-time rotation,
// TSSC sequence bookkeeping and a small frame cutter for the subscriber side.
// Everything here is pure (no sockets, no clocks) so it can be checked byte by byte.
#pragma once

#include <array>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrova::sim {

using Bytes = std::vector<uint8_t>;

namespace code {
inline constexpr uint8_t Succeeded = 0x80;
inline constexpr uint8_t Failed = 0x81;
inline constexpr uint8_t DataPacket = 0x82;
inline constexpr uint8_t UpdateSignalIndexCache = 0x83;
inline constexpr uint8_t UpdateBaseTimes = 0x84;
inline constexpr uint8_t UpdateCipherKeys = 0x85;
inline constexpr uint8_t DataStartTime = 0x86;
inline constexpr uint8_t BufferBlock = 0x88;
inline constexpr uint8_t Notify = 0x89;
inline constexpr uint8_t ConfigurationChanged = 0x8A;
inline constexpr uint8_t NoOP = 0xFF;

inline constexpr uint8_t MetadataRefresh = 0x01;
inline constexpr uint8_t Subscribe = 0x02;

inline constexpr uint8_t FlagCompact = 0x02;
inline constexpr uint8_t FlagCompressed = 0x08;
inline constexpr uint8_t FlagCacheIndex = 0x10;
}  // namespace code

inline constexpr uint64_t ticksUnixBaseOffset = 621355968000000000ULL;
inline constexpr uint64_t ticksPerMillisecond = 10000;
inline constexpr uint8_t tsscVersion = 85;
// Largest frame the receiving side accepts (length prefix value).
inline constexpr uint32_t maxFrameLength = 64u * 1024u * 1024u;

// Unix nanoseconds -> STTP ticks (100 ns since 0001-01-01 UTC).
uint64_t unixNanosToTicks(int64_t unixNanos);

void putU16(Bytes& out, uint16_t v);
void putU32(Bytes& out, uint32_t v);
void putU64(Bytes& out, uint64_t v);

// Publisher -> subscriber: length L = 6 + P, response, command, P, payload.
Bytes buildResponseFrame(uint8_t response, uint8_t command, std::span<const uint8_t> payload = {});
// Subscriber -> publisher: length L = 1 + payload size, command, payload.
Bytes buildCommandFrame(uint8_t command, std::span<const uint8_t> payload = {});
// 4 bytes active index, then the two base times as signed 64-bit.
Bytes buildUpdateBaseTimesPayload(uint32_t activeIndex, int64_t base0, int64_t base1);

// One measurement as the publisher sees it before encoding.
struct Point {
    uint32_t id = 0;
    uint32_t valueBits = 0;  // IEEE-754 single precision bits
    uint8_t stateFlags = 0;  // bit 7 is overwritten by the compact encoder
    uint64_t ticks = 0;
};

// The publisher's pair of base times. Compact 11/13-byte records carry an offset
// from one of them; when an offset would no longer fit, the slot not in use gets
// a new base time and becomes the active one, so records already in flight that
// refer to the old slot stay decodable.
class BaseTimes {
public:
    BaseTimes() = default;
    BaseTimes(int64_t base0, int64_t base1, uint32_t active) : base_{base0, base1}, active_(active & 1) {}

    int64_t base(uint32_t index) const { return base_[index & 1]; }
    uint32_t active() const { return active_; }
    // Installs a new base time in the unused slot and makes it active.
    void rotate(int64_t newBase);
    Bytes payload() const { return buildUpdateBaseTimesPayload(active_, base_[0], base_[1]); }

private:
    int64_t base_[2] = {0, 0};
    uint32_t active_ = 0;
};

// Whether `ticks` can be written as an offset from `base` in a record of `recordSize`.
bool offsetFits(int recordSize, int64_t base, uint64_t ticks);

// Compact payload builder. The encoder owns the base times; `prepare` must be
// called for a packet before `encode`, and returns true when the base times
// changed and an UpdateBaseTimes response has to go out before the packet.
class CompactEncoder {
public:
    // baseLeadTicks: how far before the first measurement the first base time lies
    // (so two publishers can be given clearly different base times).
    explicit CompactEncoder(int recordSize, uint64_t baseLeadTicks = 0)
        : recordSize_(recordSize), baseLeadTicks_(baseLeadTicks) {}

    int recordSize() const { return recordSize_; }
    BaseTimes& baseTimes() { return bases_; }
    const BaseTimes& baseTimes() const { return bases_; }

    bool prepare(std::span<const Point> points);
    // Flags byte 0x02 (| CacheIndex 0x10 for cache slot 1), count, then one record
    // per point. Points that fit neither base time (prepare not called) are written
    // with offset 0.
    Bytes encode(std::span<const Point> points, uint32_t cacheSlot = 0) const;

private:
    int recordSize_;
    uint64_t baseLeadTicks_ = 0;
    BaseTimes bases_;
    bool initialised_ = false;
};

// Base time chosen for a fresh rotation: the earliest time of the packet, rounded
// down to a whole second, so offsets start small and grow.
int64_t baseFor(uint64_t ticks);

// Zero, One, Alternate: the TSSC cache index is forced (a test of the receiver's two
// decoder states). Active: the slot of the signal index cache in use, for both forms.
enum class CacheIndexMode { Zero, One, Alternate, Active };

// Which cache index and sequence number the next TSSC packet uses, and whether
// its encoder must start afresh. Sequence numbers start at 0 and go 65535 -> 1,
// since 0 tells the receiver to start a new decoder; `resetEvery` K > 0 restarts
// a slot at 0 every K packets of that slot.
struct TsscPacketPlan {
    uint32_t cacheIndex = 0;
    uint16_t sequence = 0;
    bool freshEncoder = false;
};

class TsscSequencer {
public:
    TsscSequencer(CacheIndexMode mode, uint32_t resetEvery) : mode_(mode), resetEvery_(resetEvery) {}
    // `activeSlot`: the cache slot in use, taken in mode Active.
    TsscPacketPlan next(uint32_t activeSlot = 0);

private:
    struct Slot {
        uint16_t nextSeq = 0;
        uint64_t sent = 0;
    };
    CacheIndexMode mode_;
    uint32_t resetEvery_;
    Slot slots_[2];
    uint32_t turn_ = 0;
};

// Flags (0x08 | 0x10 for cache index 1), count, version, sequence, stream.
Bytes buildTsscPayload(uint32_t cacheIndex, uint32_t count, uint16_t sequence, std::span<const uint8_t> stream);

// A publisher's cipher keys: two sets of an AES-256 key and an IV (even, odd) and the
// one in use.
struct CipherKeySets {
    std::array<std::array<uint8_t, 32>, 2> key{};
    std::array<std::array<uint8_t, 16>, 2> iv{};
    uint8_t active = 0;
};
// Fresh random keys (RAND_bytes); false when the generator fails.
bool randomCipherKeys(CipherKeySets& keys);
// The UpdateCipherKeys payload: active index, then even key, even IV, odd key, odd IV,
// each with a 4-byte length.
Bytes cipherKeysPayload(const CipherKeySets& keys);
// A data packet payload (flags byte first) sealed with the active set: the flags byte
// stays in the clear, with CipherIndex set for the odd set; the rest AES-256-CBC from
// the set's IV, PKCS#7 padded. Empty when encryption fails.
Bytes sealDataPacket(std::span<const uint8_t> payload, const CipherKeySets& keys);

// What one side saw or sent.
struct Summary {
    std::map<uint8_t, uint64_t> frames;  // per response code
    uint64_t dataPackets = 0;
    uint64_t measurements = 0;
    uint64_t bytes = 0;
    uint64_t connections = 0;
    uint64_t udpDatagrams = 0;  // sent or received on UDP data channels

    void countFrame(std::span<const uint8_t> frame);  // a whole frame with its prefix
    void merge(const Summary& other);
    std::string toJson() const;
};

// Cuts publisher -> subscriber frames out of a byte stream. Bytes that cannot
// start a frame are skipped one at a time and counted, so a corrupt stream
// cannot stall or crash the subscriber.
class FrameCutter {
public:
    void feed(std::span<const uint8_t> bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }
    // The next whole frame (prefix included), or nullopt when more bytes are needed.
    std::optional<Bytes> next();
    uint64_t skipped() const { return skipped_; }
    size_t pending() const { return buf_.size() - pos_; }

private:
    Bytes buf_;
    size_t pos_ = 0;
    uint64_t skipped_ = 0;
};

// Cuts subscriber -> publisher command frames (length, command code, payload).
// Returns the command code and payload of the next whole command.
class CommandCutter {
public:
    void feed(std::span<const uint8_t> bytes) {
        // Once the framing is lost nothing more is kept, so a peer that sends
        // garbage cannot make us hold an unbounded buffer.
        if (!broken_) buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    }
    std::optional<std::pair<uint8_t, Bytes>> next();
    // A length outside 1..maxFrameLength: the peer does not speak the framing.
    bool broken() const { return broken_; }

private:
    Bytes buf_;
    bool broken_ = false;
};

}  // namespace kestrova::sim
