#include "tools/sttp-sim/wire.hpp"

#include <algorithm>
#include <cstdio>

#include "core/bytes.hpp"
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace kestrova::sim {

uint64_t unixNanosToTicks(int64_t unixNanos) {
    // Floor division so instants before 1970 still map onto the right tick.
    int64_t q = unixNanos / 100;
    // Division truncates toward zero, so -1 ns gives q = 0 and has to step down to -1, the tick
    // just before 1970.
    if (unixNanos % 100 < 0) --q;
    // A negative q becomes a huge unsigned number, but the addition wraps modulo 2^64 and so
    // subtracts as intended.
    return ticksUnixBaseOffset + static_cast<uint64_t>(q);
}

void putU16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
void putU32(Bytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
void putU64(Bytes& out, uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// The outer length leaves out its own 4 bytes and counts response, command and inner length (6)
// plus the payload. A 3-byte payload gives outer 9, inner 3 and 13 bytes in all. FrameCutter
// relies on this fixed difference of 6.
Bytes buildResponseFrame(uint8_t response, uint8_t command, std::span<const uint8_t> payload) {
    Bytes out;
    out.reserve(10 + payload.size());
    putU32(out, static_cast<uint32_t>(6 + payload.size()));
    out.push_back(response);
    out.push_back(command);
    putU32(out, static_cast<uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

bool randomCipherKeys(CipherKeySets& keys) {
    for (int i = 0; i < 2; ++i)
        if (RAND_bytes(keys.key[i].data(), static_cast<int>(keys.key[i].size())) != 1 ||
            RAND_bytes(keys.iv[i].data(), static_cast<int>(keys.iv[i].size())) != 1)
            return false;
    return true;
}

Bytes cipherKeysPayload(const CipherKeySets& keys) {
    Bytes out;
    out.push_back(keys.active);
    for (int i = 0; i < 2; ++i) {
        putU32(out, static_cast<uint32_t>(keys.key[i].size()));
        out.insert(out.end(), keys.key[i].begin(), keys.key[i].end());
        putU32(out, static_cast<uint32_t>(keys.iv[i].size()));
        out.insert(out.end(), keys.iv[i].begin(), keys.iv[i].end());
    }
    return out;
}

Bytes sealDataPacket(std::span<const uint8_t> payload, const CipherKeySets& keys) {
    if (payload.empty()) return {};
    const int set = keys.active & 1;
    Bytes out(1 + payload.size() - 1 + 16);
    out[0] = static_cast<uint8_t>(set ? (payload[0] | 0x04) : (payload[0] & ~0x04));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return {};
    int body = 0, tail = 0;
    const bool ok =
        EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, keys.key[set].data(), keys.iv[set].data()) == 1 &&
        EVP_EncryptUpdate(ctx, out.data() + 1, &body, payload.data() + 1, static_cast<int>(payload.size() - 1)) == 1 &&
        EVP_EncryptFinal_ex(ctx, out.data() + 1 + body, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return {};
    out.resize(1 + static_cast<std::size_t>(body) + static_cast<std::size_t>(tail));
    return out;
}

Bytes buildCommandFrame(uint8_t command, std::span<const uint8_t> payload) {
    Bytes out;
    out.reserve(5 + payload.size());
    putU32(out, static_cast<uint32_t>(1 + payload.size()));
    out.push_back(command);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes buildUpdateBaseTimesPayload(uint32_t activeIndex, int64_t base0, int64_t base1) {
    Bytes out;
    out.reserve(20);
    putU32(out, activeIndex);
    putU64(out, static_cast<uint64_t>(base0));
    putU64(out, static_cast<uint64_t>(base1));
    return out;
}

// Flipping the index first makes the write land in the idle slot, so the previously active base
// stays readable through base(active() ^ 1).
void BaseTimes::rotate(int64_t newBase) {
    active_ ^= 1;
    base_[active_] = newBase;
}

int64_t baseFor(uint64_t ticks) {
    constexpr uint64_t ticksPerSecond = 10'000'000;
    return static_cast<int64_t>(ticks - ticks % ticksPerSecond);
}

// An 11-byte record holds 16 bits of milliseconds, about 65.5 s after the base; a 13-byte one
// holds 32 bits of ticks, about 429 s. Times before the base never fit, since offsets are
// unsigned.
bool offsetFits(int recordSize, int64_t base, uint64_t ticks) {
    if (recordSize == 17) return true;
    // A base of 0 or less reads as "unknown" on the receiving side.
    if (base <= 0 || ticks < static_cast<uint64_t>(base)) return false;
    uint64_t delta = ticks - static_cast<uint64_t>(base);
    if (recordSize == 11) return delta / ticksPerMillisecond <= 0xFFFF;
    if (recordSize == 13) return delta <= 0xFFFFFFFFULL;
    return false;
}

// A point counts as a miss only when neither slot can express it. Empty input changes nothing, so
// the first announcement waits for the first real point.
bool CompactEncoder::prepare(std::span<const Point> points) {
    if (points.empty()) return false;
    uint64_t earliestMiss = UINT64_MAX;
    uint64_t earliest = UINT64_MAX;
    for (const Point& p : points) {
        earliest = std::min(earliest, p.ticks);
        if (!offsetFits(recordSize_, bases_.base(0), p.ticks) && !offsetFits(recordSize_, bases_.base(1), p.ticks))
            earliestMiss = std::min(earliestMiss, p.ticks);
    }
    // A lead that reaches back to tick 0 or beyond is ignored, because the unsigned subtraction
    // would wrap.
    if (!initialised_) {
        // The first announcement fills both slots so that neither reads as unknown.
        int64_t b = baseFor(earliest > baseLeadTicks_ ? earliest - baseLeadTicks_ : earliest);
        bases_ = BaseTimes(b, b, 0);
        initialised_ = true;
        return true;
    }
    // 17-byte records carry the full time, so after the first announcement their bases never
    // change.
    if (recordSize_ == 17 || earliestMiss == UINT64_MAX) return false;
    // Basing the new slot on the earliest miss keeps the offsets of the other misses from being
    // negative.
    bases_.rotate(baseFor(earliestMiss));
    return true;
}

Bytes CompactEncoder::encode(std::span<const Point> points, uint32_t cacheSlot) const {
    Bytes out;
    out.reserve(5 + points.size() * static_cast<size_t>(recordSize_));
    out.push_back(static_cast<uint8_t>(code::FlagCompact | ((cacheSlot & 1) ? code::FlagCacheIndex : 0)));
    putU32(out, static_cast<uint32_t>(points.size()));
    for (const Point& p : points) {
        uint32_t index = bases_.active();
        if (!offsetFits(recordSize_, bases_.base(index), p.ticks) &&
            offsetFits(recordSize_, bases_.base(index ^ 1), p.ticks))
            index ^= 1;
        uint8_t flags = static_cast<uint8_t>((p.stateFlags & 0x7F) | (index ? 0x80 : 0x00));
        out.push_back(flags);
        putU32(out, p.id);
        putU32(out, p.valueBits);
        bool fits = offsetFits(recordSize_, bases_.base(index), p.ticks);
        uint64_t delta = fits && recordSize_ != 17 ? p.ticks - static_cast<uint64_t>(bases_.base(index)) : 0;
        switch (recordSize_) {
        case 11: putU16(out, static_cast<uint16_t>(delta / ticksPerMillisecond)); break;
        case 13: putU32(out, static_cast<uint32_t>(delta)); break;
        default: putU64(out, p.ticks); break;
        }
    }
    return out;
}

TsscPacketPlan TsscSequencer::next(uint32_t activeSlot) {
    uint32_t index = 0;
    switch (mode_) {
    case CacheIndexMode::Active: index = activeSlot & 1; break;
    case CacheIndexMode::Zero: index = 0; break;
    case CacheIndexMode::One: index = 1; break;
    case CacheIndexMode::Alternate:
        index = turn_;
        turn_ ^= 1;
        break;
    }
    Slot& s = slots_[index];
    TsscPacketPlan plan;
    plan.cacheIndex = index;
    plan.freshEncoder = s.sent == 0;
    if (resetEvery_ > 0 && s.sent > 0 && s.sent % resetEvery_ == 0) {
        s.nextSeq = 0;
        plan.freshEncoder = true;
    }
    plan.sequence = s.nextSeq;
    // 0 means "start over" to the receiver, so the wrap skips it.
    s.nextSeq = s.nextSeq == 0xFFFF ? 1 : static_cast<uint16_t>(s.nextSeq + 1);
    ++s.sent;
    return plan;
}

Bytes buildTsscPayload(uint32_t cacheIndex, uint32_t count, uint16_t sequence, std::span<const uint8_t> stream) {
    Bytes out;
    out.reserve(8 + stream.size());
    // The flags byte is 0x08 for cache index 0 and 0x18 for any other.
    out.push_back(static_cast<uint8_t>(code::FlagCompressed | (cacheIndex ? code::FlagCacheIndex : 0)));
    putU32(out, count);
    out.push_back(tsscVersion);
    putU16(out, sequence);
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

// Ten bytes are the prefix, two codes and inner length. The count then sits at frame offset 11,
// after the payload's flags byte, which is why 15 bytes are needed to read it. `bytes` and
// `connections` are left to the caller.
void Summary::countFrame(std::span<const uint8_t> frame) {
    if (frame.size() < 10) return;
    uint8_t response = frame[4];
    ++frames[response];
    if (response == code::DataPacket) {
        ++dataPackets;
        // Both payload forms carry the measurement count at payload offset 1.
        if (frame.size() >= 15) measurements += readBE32(frame.data() + 11);
    }
}

void Summary::merge(const Summary& other) {
    for (auto [c, n] : other.frames) frames[c] += n;
    dataPackets += other.dataPackets;
    measurements += other.measurements;
    bytes += other.bytes;
    connections += other.connections;
    udpDatagrams += other.udpDatagrams;
}

std::string Summary::toJson() const {
    std::string out = "{\"frames\": {";
    bool first = true;
    char buf[64];
    for (auto [c, n] : frames) {
        std::snprintf(buf, sizeof buf, "%s\"0x%02X\": %llu", first ? "" : ", ", c, static_cast<unsigned long long>(n));
        out += buf;
        first = false;
    }
    std::snprintf(buf, sizeof buf, "}, \"dataPackets\": %llu", static_cast<unsigned long long>(dataPackets));
    out += buf;
    std::snprintf(buf, sizeof buf, ", \"measurements\": %llu", static_cast<unsigned long long>(measurements));
    out += buf;
    std::snprintf(buf, sizeof buf, ", \"bytes\": %llu", static_cast<unsigned long long>(bytes));
    out += buf;
    std::snprintf(buf, sizeof buf, ", \"connections\": %llu", static_cast<unsigned long long>(connections));
    out += buf;
    // Only where a UDP data channel carried something: other runs print what they did.
    if (udpDatagrams > 0) {
        std::snprintf(buf, sizeof buf, ", \"udpDatagrams\": %llu", static_cast<unsigned long long>(udpDatagrams));
        out += buf;
    }
    std::snprintf(buf, sizeof buf, "}");
    out += buf;
    return out;
}

// Returning a frame only advances pos_; consumed bytes are released when the function runs dry.
// Callers should therefore keep calling until nullopt, or the buffer keeps growing.
std::optional<Bytes> FrameCutter::next() {
    for (;;) {
        size_t avail = buf_.size() - pos_;
        if (avail < 4) break;
        const uint8_t* p = buf_.data() + pos_;
        uint32_t len = readBE32(p);
        // Only one byte is skipped, since a real frame may begin inside the bytes just rejected.
        if (len < 6 || len > maxFrameLength) {
            ++pos_;
            ++skipped_;
            continue;
        }
        if (avail < 10) break;
        // The inner length must equal the outer one minus 6. This second check rejects most stray
        // bytes that happen to look like a plausible prefix.
        if (static_cast<uint32_t>(readBE32(p + 6) + 6) != len) {
            ++pos_;
            ++skipped_;
            continue;
        }
        if (avail < size_t{len} + 4) break;
        Bytes frame(p, p + len + 4);
        pos_ += len + 4;
        return frame;
    }
    // Release consumed bytes once they dominate the buffer, keeping appends cheap.
    if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
        // Erasing only when at least half is consumed means that no more bytes are moved than were
        // consumed.
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ = 0;
    }
    return std::nullopt;
}

// Commands carry a single length, so there is nothing to resynchronise on and one bad length ends
// the stream for good.
std::optional<std::pair<uint8_t, Bytes>> CommandCutter::next() {
    if (broken_ || buf_.size() < 4) return std::nullopt;
    uint32_t len = readBE32(buf_.data());
    if (len < 1 || len > maxFrameLength) {
        broken_ = true;
        buf_.clear();
        return std::nullopt;
    }
    if (buf_.size() < size_t{len} + 4) return std::nullopt;
    // The length includes the command byte, so the payload has len - 1 bytes; a length of 1 gives
    // an empty payload.
    std::pair<uint8_t, Bytes> out{buf_[4], Bytes(buf_.begin() + 5, buf_.begin() + 4 + len)};
    buf_.erase(buf_.begin(), buf_.begin() + 4 + len);
    return out;
}

}  // namespace kestrova::sim
