// Records that travel between the analysis tasks and the dashboard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kestrova {

// One forwarded TCP segment, as shown in the TCP Flow pane.
struct TCPFlow {
    std::string SrcIP;
    uint16_t SrcPort = 0;
    std::string DstIP;
    uint16_t DstPort = 0;
    std::string Flags;
};

// Mean of (wall clock - measurement time) over up to eight timestamps of one packet.
struct LatencySample {
    bool Valid = false;
    std::string Note;
    int64_t Latency = 0;   // nanoseconds
    int64_t MeasTime = 0;  // Unix nanoseconds (UTC) of the first timestamp used; 0 when unset
    int Count = 0;
};

// A data packet arrival; carries nothing.
struct ArrivalTick {};

// One STTP frame body (the frame less its 4-byte length prefix). It owns the frame's
// buffer and views part of it, so the router forwards a body without copying.
struct FrameBody {
    std::vector<uint8_t> buf;
    std::size_t off = 0;

    FrameBody() = default;
    FrameBody(std::vector<uint8_t> b, std::size_t offset) : buf(std::move(b)), off(offset) {}
    // A body made straight from its bytes (tests, replay).
    static FrameBody fromBytes(std::vector<uint8_t> bodyBytes) { return FrameBody(std::move(bodyBytes), 0); }

    std::span<const uint8_t> bytes() const {
        return off <= buf.size() ? std::span<const uint8_t>(buf.data() + off, buf.size() - off)
                                 : std::span<const uint8_t>();
    }
    std::size_t size() const { return bytes().size(); }
};

}  // namespace kestrova
