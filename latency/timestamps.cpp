#include "latency/timestamps.hpp"

#include <cstdio>
#include <cstring>

#include "diag/events.hpp"
#include "conn/signals.hpp"
#include "sttp/constants.hpp"

namespace kestrova {

namespace {

uint64_t readBE(std::span<const uint8_t> b, std::size_t off, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v = (v << 8) | b[off + static_cast<std::size_t>(i)];
    return v;
}

// Fixed-size big-endian reads for the loop over every compact record.
uint32_t be32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_bswap32(v);
}
uint64_t be64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_bswap64(v);
}

Extraction fail(std::string note) { return Extraction{{}, std::move(note), false}; }

constexpr uint8_t flagCompact = static_cast<uint8_t>(DataPacketFlags::Compact);
constexpr uint8_t flagCompressed = static_cast<uint8_t>(DataPacketFlags::Compressed);
constexpr uint8_t flagCacheIndex = static_cast<uint8_t>(DataPacketFlags::CacheIndex);

}  // namespace

Extraction decodeTimestamps(std::span<const uint8_t> payload, DecoderPair& decoders, const BaseTimes& base,
                            int maxSamples, MeasurementSink* sink) {
    if (payload.size() < 5) return fail("data packet too short");
    const uint8_t flags = payload[0];
    if (flags & flagCompressed) return decodeTSSC(payload, decoders, maxSamples, sink);
    if (flags & flagCompact) return decodeCompact(payload, base, maxSamples, sink);
    return fail("non-compact payload");
}

Extraction decodeCompact(std::span<const uint8_t> payload, const BaseTimes& base, int maxSamples,
                         MeasurementSink* sink) {
    if (payload.size() < 5) return fail("data packet too short");
    const uint64_t count = readBE(payload, 1, 4);
    const uint64_t bytes = payload.size() - 5;
    if (count == 0 || bytes == 0 || bytes % count != 0) return fail("unexpected measurement layout");
    const uint64_t s = bytes / count;
    if (s != 11 && s != 13 && s != 17) return fail("no timestamps in measurements");

    const int64_t base0 = base[0];
    const int64_t base1 = base[1];

    Extraction out;
    const uint64_t n = maxSamples <= 0 ? 0 : std::min<uint64_t>(count, static_cast<uint64_t>(maxSamples));
    out.raw.reserve(n);
    for (uint64_t i = 0; i < n; i++) {
        const std::size_t rec = 5 + static_cast<std::size_t>(i * s);
        if (s == 17) {
            out.raw.push_back(readBE(payload, rec + 9, 8));
            continue;
        }
        const int64_t base = (payload[rec] & 0x80) ? base1 : base0;
        if (base <= 0) continue;  // that base time is not known yet
        const uint64_t offset = s == 11 ? readBE(payload, rec + 9, 2) * static_cast<uint64_t>(ticksPerMillisecond)
                                        : readBE(payload, rec + 9, 4);
        out.raw.push_back(static_cast<uint64_t>(base) + offset);
    }
    if (out.raw.empty()) return fail("waiting for base times");
    if (sink) {
        SignalTracker::Cursor signals = sink->cursor();
        // Every record, for the per-signal figures: its runtime ID, its time and the
        // compact state flags apart from the base time index.
        const uint8_t* rec = payload.data() + 5;
        for (uint64_t i = 0; i < count; i++, rec += s) {
            const uint8_t stateFlags = rec[0];
            uint64_t ticks;
            if (s == 17) {
                ticks = be64(rec + 9);
            } else {
                const int64_t b = (stateFlags & 0x80) ? base1 : base0;
                if (b <= 0) continue;
                ticks = static_cast<uint64_t>(b) +
                        (s == 11 ? uint64_t{static_cast<uint16_t>(rec[9] << 8 | rec[10])} * static_cast<uint64_t>(ticksPerMillisecond)
                                 : be32(rec + 9));
            }
            // Compact records carry only the low seven bits of the compact state
            // flags (bit 7 picks the base time).
            signals.measurement(be32(rec + 1), ticks, stateFlags & 0x7Fu);
        }
    }
    out.ok = true;
    out.measurements = count;
    return out;
}

Extraction decodeTSSC(std::span<const uint8_t> payload, DecoderPair& decoders, int maxSamples,
                      MeasurementSink* sink) {
    if (payload.size() < 8) {
        dbgDecodeFailure(DecodeFailure::ShortBuffer);
        return fail("short TSSC buffer");
    }
    const uint8_t version = payload[5];
    if (version != tsscVersion) {
        char note[64];
        std::snprintf(note, sizeof note, "unsupported TSSC version %d", version);
        dbgDecodeFailure(DecodeFailure::UnsupportedVersion);
        return fail(note);
    }
    const std::size_t index = (payload[0] & flagCacheIndex) ? 1 : 0;
    const uint16_t seq = static_cast<uint16_t>(readBE(payload, 6, 2));
    auto& slot = decoders.slots[index];

    // Sequence number 0 starts a new TSSC sequence.
    if (seq == 0) slot.reset();
    if (!slot) slot = tssc::NewDecoder(decoders.budget);
    if (seq != slot->SequenceNumber) {
        char note[128];
        std::snprintf(note, sizeof note, "TSSC out of sequence (want %d, got %d) \u2014 capture from connection start",
                      static_cast<int>(slot->SequenceNumber), static_cast<int>(seq));
        dbgDecodeFailure(DecodeFailure::OutOfSequence);
        return fail(note);
    }

    Extraction out;
    const std::size_t keep = maxSamples <= 0 ? 0 : static_cast<std::size_t>(maxSamples);
    SignalTracker::Cursor signals = sink ? sink->cursor() : SignalTracker::Cursor();
    try {
        slot->SetBuffer(payload.subspan(8));
        int32_t id;
        int64_t ts;
        uint32_t stateFlags;
        float value;
        for (;;) {
            tssc::TryResult r = slot->TryGetMeasurement(id, ts, stateFlags, value);
            if (r.err) {
                slot.reset();
                dbgDecodeFailure(DecodeFailure::DecodeError);
                return fail("TSSC decode error \u2014 desynced, re-anchoring at next reset");
            }
            if (!r.more) break;
            ++out.measurements;
            // Every measurement is decoded, kept or not, so the decoder's state
            // stays in step with the publisher's.
            if (out.raw.size() < keep) out.raw.push_back(static_cast<uint64_t>(ts));
            signals.measurement(static_cast<uint32_t>(id), static_cast<uint64_t>(ts), stateFlags);
        }
    } catch (...) {
        // A stream cut short (or anything else unwinding out of the decoder) leaves
        // its state unusable until the next reset.
        slot.reset();
        dbgDecodeFailure(DecodeFailure::DecodePanic);
        return fail("TSSC decode panic \u2014 desynced, re-anchoring at next reset");
    }
    // After 65535 comes 1: 0 only ever marks a new sequence.
    slot->SequenceNumber = seq == 65535 ? 1 : static_cast<uint16_t>(seq + 1);
    out.ok = true;
    return out;
}

}  // namespace kestrova
