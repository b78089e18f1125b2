#include "latency/timestamps.hpp"

#include <cstdio>

#include "core/bytes.hpp"
#include "diag/events.hpp"
#include "conn/signals.hpp"
#include "sttp/constants.hpp"

namespace kestrova {

namespace {

// Failures are the rare path: kept out of line, so the decoding loops around them
// keep their registers.
[[gnu::cold, gnu::noinline]] Extraction fail(LatencyReason why, std::string note) {
    Extraction out{{}, std::move(note), false};
    out.reason = why;
    return out;
}

// A TSSC packet that could not be decoded says how, for the monitor to count.
[[gnu::cold, gnu::noinline]] Extraction failDecoding(DecodeFailure kind, std::string note) {
    Extraction out = fail(decodeFailureReason(kind), std::move(note));
    out.failure = kind;
    return out;
}

constexpr uint8_t flagCompact = static_cast<uint8_t>(DataPacketFlags::Compact);
constexpr uint8_t flagCompressed = static_cast<uint8_t>(DataPacketFlags::Compressed);
constexpr uint8_t flagCacheIndex = static_cast<uint8_t>(DataPacketFlags::CacheIndex);

}  // namespace

Extraction decodeTimestamps(std::span<const uint8_t> payload, DecoderPair& decoders, const BaseTimes& base,
                            int maxSamples, MeasurementSink* sink) {
    if (payload.size() < 5) return fail(LatencyReason::TooShort, "data packet too short");
    const uint8_t flags = payload[0];
    if (flags & flagCompressed) return decodeTSSC(payload, decoders, maxSamples, sink);
    if (flags & flagCompact) return decodeCompact(payload, base, maxSamples, sink);
    return fail(LatencyReason::NotCompact, "non-compact payload");
}

Extraction decodeCompact(std::span<const uint8_t> payload, const BaseTimes& base, int maxSamples,
                         MeasurementSink* sink) {
    if (payload.size() < 5) return fail(LatencyReason::TooShort, "data packet too short");
    const uint64_t count = readBE32(payload.data() + 1);
    const uint64_t bytes = payload.size() - 5;
    if (count == 0 || bytes == 0 || bytes % count != 0)
        return fail(LatencyReason::UnexpectedLayout, "unexpected measurement layout");
    const uint64_t s = bytes / count;
    if (s != 11 && s != 13 && s != 17) return fail(LatencyReason::NoTimestamps, "no timestamps in measurements");

    const int64_t base0 = base[0];
    const int64_t base1 = base[1];

    Extraction out;
    const uint64_t n = maxSamples <= 0 ? 0 : std::min<uint64_t>(count, static_cast<uint64_t>(maxSamples));
    out.raw.reserve(n);
    for (uint64_t i = 0; i < n; i++) {
        const std::size_t rec = 5 + static_cast<std::size_t>(i * s);
        if (s == 17) {
            out.raw.push_back(readBE64(payload.data() + rec + 9));
            continue;
        }
        const int64_t base = (payload[rec] & 0x80) ? base1 : base0;
        if (base <= 0) continue;  // that base time is not known yet
        const uint64_t offset = s == 11 ? readBE16(payload.data() + rec + 9) * static_cast<uint64_t>(ticksPerMillisecond)
                                        : readBE32(payload.data() + rec + 9);
        out.raw.push_back(static_cast<uint64_t>(base) + offset);
    }
    if (out.raw.empty()) return fail(LatencyReason::WaitingForBaseTimes, "waiting for base times");
    if (sink) {
        SignalTracker::Cursor signals = sink->cursor();
        // Every record, for the per-signal figures: its runtime ID, its time and the
        // compact state flags apart from the base time index.
        const uint8_t* rec = payload.data() + 5;
        for (uint64_t i = 0; i < count; i++, rec += s) {
            const uint8_t stateFlags = rec[0];
            uint64_t ticks;
            if (s == 17) {
                ticks = readBE64(rec + 9);
            } else {
                const int64_t b = (stateFlags & 0x80) ? base1 : base0;
                if (b <= 0) continue;
                ticks = static_cast<uint64_t>(b) +
                        (s == 11 ? uint64_t{readBE16(rec + 9)} * static_cast<uint64_t>(ticksPerMillisecond)
                                 : readBE32(rec + 9));
            }
            // Compact records carry only the low seven bits of the compact state
            // flags (bit 7 picks the base time).
            signals.measurement(readBE32(rec + 1), ticks, stateFlags & 0x7Fu);
        }
    }
    out.ok = true;
    out.measurements = count;
    return out;
}

Extraction decodeTSSC(std::span<const uint8_t> payload, DecoderPair& decoders, int maxSamples,
                      MeasurementSink* sink) {
    if (payload.size() < 8) {
        return failDecoding(DecodeFailure::ShortBuffer, "short TSSC buffer");
    }
    const uint8_t version = payload[5];
    if (version != tsscVersion) {
        char note[64];
        std::snprintf(note, sizeof note, "unsupported TSSC version %d", version);
        return failDecoding(DecodeFailure::UnsupportedVersion, note);
    }
    const std::size_t index = (payload[0] & flagCacheIndex) ? 1 : 0;
    const uint16_t seq = readBE16(payload.data() + 6);
    auto& slot = decoders.slots[index];

    // Sequence number 0 starts a new TSSC sequence.
    if (seq == 0) {
        slot.reset();
        decoders.started[index] = true;
    } else if (!decoders.started[index]) {
        // Joined between two sequence starts: nothing was lost, there is nothing to
        // decode against until the publisher starts its next sequence. Counted as out
        // of sequence all the same, the one failure it is.
        Extraction out = fail(LatencyReason::JoinedMidSequence, joinedMidSequenceNote);
        out.failure = DecodeFailure::OutOfSequence;
        return out;
    }
    if (!slot) slot = tssc::NewDecoder(decoders.budget);
    if (seq != slot->SequenceNumber) {
        char note[128];
        std::snprintf(note, sizeof note, "TSSC out of sequence (want %d, got %d) \u2014 capture from connection start",
                      static_cast<int>(slot->SequenceNumber), static_cast<int>(seq));
        return failDecoding(DecodeFailure::OutOfSequence, note);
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
                return failDecoding(DecodeFailure::DecodeError,
                                    "TSSC decode error \u2014 desynced, re-anchoring at next reset");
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
        return failDecoding(DecodeFailure::DecodePanic, "TSSC decode panic \u2014 desynced, re-anchoring at next reset");
    }
    // After 65535 comes 1: 0 only ever marks a new sequence.
    slot->SequenceNumber = seq == 65535 ? 1 : static_cast<uint16_t>(seq + 1);
    out.ok = true;
    return out;
}

}  // namespace kestrova
