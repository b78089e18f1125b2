// The per-record work of the capture read loop, separate from the kernel so that it
// runs (and is fuzzed) without root.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/wire_clock.hpp"
#include "eBPF/pipeline.hpp"

namespace kestrova {

// Recognises a frame the host captured twice. A frame that arrives on a bridge port
// goes up through the bridge device as well, and with the capture attached to both
// it lands in the ring twice, byte for byte, one record after the other. A record is
// a copy when a record among the last `window` ones, read at most `maxAgeNs` earlier,
// came from another interface with the same frame (its length and a keyed hash of
// its first bytes, which hold every header and the TCP checksum over the payload).
// Identical frames on one interface are never copies: on one link they are the
// peers' own retransmissions, which the reassembler handles.
class DuplicateFilter {
public:
    static constexpr std::size_t window = 32;
    static constexpr int64_t maxAgeNs = 50000000;  // 50 ms
    static constexpr std::size_t hashedBytes = 128;

    // Whether this frame is a copy of a recent one; remembers it either way.
    bool copy(std::span<const uint8_t> frame, uint32_t ifindex, int64_t monoNs);

private:
    struct Seen {
        uint64_t hash = 0;
        uint32_t len = 0;
        uint32_t ifindex = 0;
        int64_t monoNs = 0;
        bool used = false;
    };
    std::array<Seen, window> seen_{};
    std::size_t next_ = 0;
};

// One ring record (capture_event.h): the header (pkt_len, ifindex and the wire time
// as CLOCK_TAI, host byte order) and the frame bytes. Decodes the frame from its Ethernet header; a record too short for its
// pkt_len, or a frame that is not IPv4/IPv6 + TCP, is skipped silently. With a
// duplicate filter, a frame the host captured a second time (see DuplicateFilter) is
// counted in dbgDuplicateRecords and skipped. For a TCP segment it counts
// dbgRingPackets (and dbgWithPayload / dbgPayloadBytes for a non-empty payload) and
// hands the decoded packet to the sink. Returns whether the sink was called.
// `at` is when the capture loop read the record; its wireNs is set here from the
// record's stamp, through `wire` (nullptr: the stamp is Unix time already, as in
// replay and tests); a stamp of 0 leaves it 0, and the read time stands in.
bool processRecord(std::span<const uint8_t> record, RecordSink& sink, CaptureTime at, DuplicateFilter* dups,
                   const WireClock* wire = nullptr);
bool processRecord(std::span<const uint8_t> record, RecordSink& sink, CaptureTime at, const WireClock& wire);
bool processRecord(std::span<const uint8_t> record, RecordSink& sink, CaptureTime at);
bool processRecord(std::span<const uint8_t> record, RecordSink& sink);

// A ring record as the kernel program writes it, for a frame seen on `ifindex` at
// wire time `wire` (its stamp; 0: none).
std::vector<uint8_t> makeRecord(std::span<const uint8_t> frame, uint32_t ifindex = 0, uint64_t wire = 0);

}  // namespace kestrova
