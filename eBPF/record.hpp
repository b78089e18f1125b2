// The per-record work of the capture read loop, separate from the kernel so that it
// runs (and is fuzzed) without root.
#pragma once

#include <cstdint>
#include <span>

#include "eBPF/pipeline.hpp"

namespace kestrova {

// One ring record: 4 bytes of pkt_len (host byte order) and the frame bytes. Decodes
// the frame from its Ethernet header; a record too short for its pkt_len, or a frame
// that is not IPv4/IPv6 + TCP, is skipped silently. For a TCP segment it counts
// dbgRingPackets (and dbgWithPayload / dbgPayloadBytes for a non-empty payload) and
// hands the decoded packet to the sink. Returns whether the sink was called.
// `at` is when the capture loop read the record.
bool processRecord(std::span<const uint8_t> record, RecordSink& sink, CaptureTime at);
bool processRecord(std::span<const uint8_t> record, RecordSink& sink);

}  // namespace kestrova
