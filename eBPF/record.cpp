#include "eBPF/record.hpp"

#include <cstring>

#include "core/timefmt.hpp"
#include "diag/debug.hpp"
#include "eBPF/capture_event.h"
#include "net/packet.hpp"

namespace kestrova {

namespace {

template <class MapStamp>
bool process(std::span<const uint8_t> record, RecordSink& sink, CaptureTime at, MapStamp map) {
    if (record.size() < TCP_EVENT_HEADER_SIZE) return false;
    uint32_t pktLen;
    std::memcpy(&pktLen, record.data() + TCP_EVENT_PKT_LEN_OFFSET, 4);
    // Compared as sizes, never as header + pkt_len, which could wrap on a 32-bit size_t.
    if (pktLen > record.size() - TCP_EVENT_HEADER_SIZE) return false;

    net::Packet pkt;
    net::decodePacket(record.subspan(TCP_EVENT_HEADER_SIZE, pktLen), pkt);
    if (!pkt.hasNet || !pkt.hasTransport || !pkt.isTCP) return false;

    uint64_t stamp;
    std::memcpy(&stamp, record.data(), 8);
    at.wireNs = stamp != 0 ? map(stamp) : 0;

    dbgAdd(dbgRingPackets);
    if (!pkt.tcp.Payload.empty()) {
        dbgAdd(dbgWithPayload);
        dbgAdd(dbgPayloadBytes, static_cast<int64_t>(pkt.tcp.Payload.size()));
    }
    sink.onTCP(pkt, at);
    return true;
}

}  // namespace

bool processRecord(std::span<const uint8_t> record, RecordSink& sink, CaptureTime at, const WireClock& wire) {
    return process(record, sink, at, [&wire](uint64_t s) { return wire.toUnix(s); });
}

bool processRecord(std::span<const uint8_t> record, RecordSink& sink, CaptureTime at) {
    return process(record, sink, at, [](uint64_t s) { return static_cast<int64_t>(s); });
}

bool processRecord(std::span<const uint8_t> record, RecordSink& sink) { return processRecord(record, sink, captureNow()); }

}  // namespace kestrova
