/*
 * Turns one raw ring record into a decoded TCP packet for the sink. The short overloads funnel
 * into the one taking a filter and a clock, which checks bounds, decodes, drops duplicates,
 * converts the wire stamp, counts and delivers, in that order. The duplicate filter carries its
 * memory from call to call, so a capture run needs a single instance fed in reading order.
 */
#include "eBPF/record.hpp"

#include <algorithm>
#include <cstring>

#include "core/keyed_hash.hpp"
#include "core/timefmt.hpp"
#include "diag/debug.hpp"
#include "eBPF/capture_event.h"
#include "net/packet.hpp"

namespace kestrova {

bool DuplicateFilter::copy(std::span<const uint8_t> frame, uint32_t ifindex, int64_t monoNs) {
    // A 1514-byte frame is hashed over its first 128 bytes only, so the length is compared
    // separately; shorter frames are hashed whole.
    const uint64_t hash = keyedHash(frame.first(std::min(frame.size(), hashedBytes)));
    const auto len = static_cast<uint32_t>(frame.size());
    bool dup = false;
    for (const Seen& s : seen_) {
        // The age limit is inclusive: a gap of exactly 50000000 ns still matches. The used flag
        // keeps never-filled slots out of the comparison.
        if (s.used && s.hash == hash && s.len == len && s.ifindex != ifindex && monoNs - s.monoNs <= maxAgeNs) {
            dup = true;
            break;
        }
    }
    // A copy is remembered too: a frame that crosses two bridges is captured three
    // times, and each later copy matches one of the earlier ones.
    seen_[next_] = Seen{hash, len, ifindex, monoNs, true};
    // Slot 31 is followed by slot 0, overwriting the oldest entry.
    next_ = (next_ + 1) % window;
    return dup;
}

bool processRecord(std::span<const uint8_t> record, RecordSink& sink, CaptureTime at, DuplicateFilter* dups,
                   const WireClock* wire) {
    // Keeps the size subtraction below from wrapping: a 60-byte record then allows a pktLen of at
    // most 48.
    if (record.size() < TCP_EVENT_HEADER_SIZE) return false;
    uint32_t pktLen, ifindex;
    std::memcpy(&pktLen, record.data() + TCP_EVENT_PKT_LEN_OFFSET, 4);
    std::memcpy(&ifindex, record.data() + 4, 4);
    // Compared as sizes, never as header + pkt_len, which could wrap on a 32-bit size_t.
    if (pktLen > record.size() - TCP_EVENT_HEADER_SIZE) return false;
    const auto frame = record.subspan(TCP_EVENT_HEADER_SIZE, pktLen);

    net::Packet pkt;
    net::decodePacket(frame, pkt);
    if (!pkt.hasNet || !pkt.hasTransport || !pkt.isTCP) return false;
    // Runs after the TCP check, so other traffic takes no slots in the window, and before the
    // packet counters, so a copy adds nothing to them.
    if (dups && dups->copy(frame, ifindex, at.monoNs)) {
        dbgAdd(dbgDuplicateRecords);
        return false;
    }

    uint64_t stamp;
    std::memcpy(&stamp, record.data() + TCP_EVENT_WIRE_OFFSET, 8);
    at.wireNs = stamp == 0 ? 0 : wire ? wire->toUnix(stamp) : static_cast<int64_t>(stamp);

    dbgAdd(dbgRingPackets);
    if (!pkt.tcp.Payload.empty()) {
        dbgAdd(dbgWithPayload);
        dbgAdd(dbgPayloadBytes, static_cast<int64_t>(pkt.tcp.Payload.size()));
    }
    sink.onTCP(pkt, at);
    return true;
}

bool processRecord(std::span<const uint8_t> record, RecordSink& sink, CaptureTime at, const WireClock& wire) {
    return processRecord(record, sink, at, nullptr, &wire);
}

bool processRecord(std::span<const uint8_t> record, RecordSink& sink, CaptureTime at) {
    return processRecord(record, sink, at, nullptr);
}

bool processRecord(std::span<const uint8_t> record, RecordSink& sink) { return processRecord(record, sink, captureNow()); }

std::vector<uint8_t> makeRecord(std::span<const uint8_t> frame, uint32_t ifindex, uint64_t wire) {
    std::vector<uint8_t> r(TCP_EVENT_HEADER_SIZE + frame.size());
    const auto len = static_cast<uint32_t>(frame.size());
    std::memcpy(r.data() + TCP_EVENT_PKT_LEN_OFFSET, &len, 4);
    std::memcpy(r.data() + 4, &ifindex, 4);
    std::memcpy(r.data() + TCP_EVENT_WIRE_OFFSET, &wire, 8);
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!frame.empty()) std::memcpy(r.data() + TCP_EVENT_HEADER_SIZE, frame.data(), frame.size());
    return r;
}

}  // namespace kestrova
