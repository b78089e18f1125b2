#include "eBPF/record.hpp"

#include <cstring>

#include "core/timefmt.hpp"
#include "diag/debug.hpp"
#include "net/packet.hpp"

namespace kestrova {

bool processRecord(std::span<const uint8_t> record, RecordSink& sink, CaptureTime at) {
    if (record.size() < 4) return false;
    uint32_t pktLen;
    std::memcpy(&pktLen, record.data(), 4);
    // Compared as sizes, never as 4 + pkt_len, which could wrap on a 32-bit size_t.
    if (pktLen > record.size() - 4) return false;

    net::Packet pkt;
    net::decodePacket(record.subspan(4, pktLen), pkt);
    if (!pkt.hasNet || !pkt.hasTransport || !pkt.isTCP) return false;

    dbgAdd(dbgRingPackets);
    if (!pkt.tcp.Payload.empty()) {
        dbgAdd(dbgWithPayload);
        dbgAdd(dbgPayloadBytes, static_cast<int64_t>(pkt.tcp.Payload.size()));
    }
    sink.onTCP(pkt, at);
    return true;
}

bool processRecord(std::span<const uint8_t> record, RecordSink& sink) { return processRecord(record, sink, captureNow()); }

}  // namespace kestrova
