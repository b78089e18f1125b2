// Records that travel between the analysis tasks and the dashboard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/reasons.hpp"

namespace kestrova {

namespace conn {
struct Connection;
}
// The connection direction a frame was cut from. Frames hold it so that later stages
// keep per-connection state without looking the endpoints up again; it is released
// once the direction has ended and its last frame has been handled.
using ConnRef = std::shared_ptr<const conn::Connection>;

// When a record's frame was seen: its wire time (the wall clock when the kernel
// program saw the frame, Unix nanoseconds) for latency; and when the capture loop
// read the record, on the wall clock and on the monotonic clock, the latter for
// every bound on waiting, so a step of the wall clock never shortens or stretches a
// wait. A wire time of 0 means unknown: the read time stands in for it.
struct CaptureTime {
    int64_t wallNs = 0;
    int64_t monoNs = 0;
    int64_t wireNs = 0;
    int64_t wireOrWall() const { return wireNs != 0 ? wireNs : wallNs; }
};

// One forwarded TCP segment, as shown in the TCP Flow pane.
struct TCPFlow {
    std::string SrcIP;
    uint16_t SrcPort = 0;
    std::string DstIP;
    uint16_t DstPort = 0;
    std::string Flags;
    // VLAN ids ("100", or "10.100" outer.inner); empty for an untagged frame.
    std::string Vlan;
};

// Mean of (wire time - measurement time) over the plausible ones of up to eight
// timestamps of one packet. A measurement time that is zero or more than a day from
// the wire time is implausible: it is counted and left out.
struct LatencySample {
    bool Valid = false;
    std::string Note;
    LatencyReason Reason = LatencyReason::None;  // why not Valid, beside the Note it goes with
    int64_t Latency = 0;   // nanoseconds
    int64_t MeasTime = 0;  // Unix nanoseconds (UTC) of the first timestamp used; 0 when unset
    int Count = 0;         // timestamps the mean was taken over
    int Implausible = 0;   // timestamps left out as implausible
    // "ip:port" of the publisher whose packet gave the sample, set only while more
    // than one connection carries data packets; empty otherwise.
    std::string Publisher;
};

// A data packet arrival; carries nothing.
struct ArrivalTick {};

// One whole STTP frame (length prefix included) as cut from a stream direction, with
// the direction it came from and `arrivalNs`: the wire time of the segment that
// carried the frame's last byte, that is the wall clock (Unix ns) when the kernel
// program saw that segment (the pcap timestamp in kestrova-replay); 0 when unknown,
// and the handler then uses its own clock. Time spent in the ring, the reassembler's
// hold or the channels never adds to it.
struct Frame {
    std::vector<uint8_t> bytes;
    ConnRef conn;
    int64_t arrivalNs = 0;
    // No frame but the end of its direction's stream, sent after its last frame: it
    // tells the data packet monitor, in stream order, that the direction's state can go.
    bool end = false;
    // A subscriber's command frame (length, command code, payload: no response header),
    // cut from a direction that carries commands.
    bool command = false;
};

// One STTP frame body (the frame less its 4-byte length prefix). It owns the frame's
// buffer and views part of it, so the router forwards a body without copying.
struct FrameBody {
    std::vector<uint8_t> buf;
    std::size_t off = 0;
    ConnRef conn;
    int64_t arrivalNs = 0;  // the frame's wire time, as in Frame
    bool end = false;       // the end of the direction, as in Frame; no bytes
    bool command = false;   // a command (code, then payload), as in Frame

    FrameBody() = default;
    FrameBody(std::vector<uint8_t> b, std::size_t offset) : buf(std::move(b)), off(offset) {}
    FrameBody(Frame&& f, std::size_t offset)
        : buf(std::move(f.bytes)),
          off(offset),
          conn(std::move(f.conn)),
          arrivalNs(f.arrivalNs),
          end(f.end),
          command(f.command) {}
    // A body made straight from its bytes (tests, replay).
    static FrameBody fromBytes(std::vector<uint8_t> bodyBytes) { return FrameBody(std::move(bodyBytes), 0); }

    std::span<const uint8_t> bytes() const {
        return off <= buf.size() ? std::span<const uint8_t>(buf.data() + off, buf.size() - off)
                                 : std::span<const uint8_t>();
    }
    std::size_t size() const { return bytes().size(); }
};

// What a frame or body weighs in a channel bounded in bytes: the buffer it keeps.
inline std::size_t channelBytes(const Frame& f) { return f.bytes.capacity(); }
inline std::size_t channelBytes(const FrameBody& b) { return b.buf.capacity(); }

}  // namespace kestrova
