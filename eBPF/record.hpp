// The per-record work of the capture read loop, separate from the kernel so that it
// runs (and is fuzzed) without root.
#pragma once

#include <cstdint>
#include <span>

#include "core/wire_clock.hpp"
#include "eBPF/pipeline.hpp"

namespace kestrova {

// One ring record (capture_event.h): 8 bytes of wire time (CLOCK_TAI, host byte
// order), 4 bytes of pkt_len (host byte order) and the frame bytes. Decodes the frame
// from its Ethernet header; a record too short for its pkt_len, or a frame that is
// not IPv4/IPv6 + TCP, is skipped silently. For a TCP segment it counts
// dbgRingPackets (and dbgWithPayload / dbgPayloadBytes for a non-empty payload) and
// hands the decoded packet to the sink. Returns whether the sink was called.
// `at` is when the capture loop read the record; its wireNs is set here from the
// record's stamp through `wire` (a stamp of 0 leaves it 0: the read time stands in).
bool processRecord(std::span<const uint8_t> record, RecordSink& sink, CaptureTime at, const WireClock& wire);
// Read now, the stamp taken as Unix time already (replay, tests, benchmarks).
bool processRecord(std::span<const uint8_t> record, RecordSink& sink, CaptureTime at);
bool processRecord(std::span<const uint8_t> record, RecordSink& sink);

}  // namespace kestrova
