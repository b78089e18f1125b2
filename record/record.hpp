// The ring record and the per-record work of the capture read loop: a record in, a
// decoded packet out to a sink. Kept apart from the kernel and from libbpf, so that
// it runs (and is fuzzed) without root, and the replay tool drives the same work from
// a capture file.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/types.hpp"
#include "core/wire_clock.hpp"
#include "net/packet.hpp"
#include "record/capture_event.h"

namespace kestrova {

// Where the read loop hands each decoded TCP segment.
class RecordSink {
public:
    virtual ~RecordSink() = default;
    // One decoded frame with a network layer and a TCP layer, read at `at`.
    virtual void onTCP(const net::Packet& pkt, CaptureTime at) = 0;
    // A whole UDP datagram (Packet::isUDP) or an IP fragment (Packet::isFragment) the
    // capture program copied for a watched UDP port; a sink that measures no UDP data
    // channel ignores them.
    virtual void onUDP(const net::Packet&, CaptureTime) {}
    // Called by the capture loop at least every idleCheckInterval, records or not, so
    // that waits bounded in time end on a quiet ring too.
    virtual void onIdle(CaptureTime) {}
};

// How often the capture loop calls onIdle.
inline constexpr int64_t idleCheckInterval = 100000000;  // 100 ms

// What a record's header says of its frame besides the length, by name, so that the
// interface and the wire time cannot trade places at a call.
struct RecordStamp {
    uint32_t ifindex = 0;  // interface the frame arrived on
    // The wire time: the kernel's CLOCK_TAI stamp, or Unix time already where no
    // kernel stamped it (replay, tests); 0: none.
    uint64_t wireNs = 0;
};

// The header at the start of `record` (record/capture_event.h); false when the record
// is shorter than a header. pkt_len is as the record says, not checked against it.
bool readRecordHeader(std::span<const uint8_t> record, tcp_event_hdr& hdr);
// Writes the header of a record that carries pktLen frame bytes; `record` holds at
// least TCP_EVENT_HEADER_SIZE bytes.
void writeRecordHeader(std::span<uint8_t> record, uint32_t pktLen, RecordStamp stamp);
// A ring record as the kernel program writes it, for `frame`.
std::vector<uint8_t> makeRecord(std::span<const uint8_t> frame, RecordStamp stamp = {});

// Recognises a frame the host captured twice. A frame that arrives on a bridge port
// goes up through the bridge device as well, and with the capture attached to both
// it lands in the ring twice, byte for byte, one record after the other. A frame that
// arrives tagged on a VLAN's parent goes up through the VLAN interface without its
// tag: the same frame, 4 bytes shorter. So what is compared is the frame as if it
// carried no tags: its MAC addresses, and its length and a keyed hash of its bytes
// from the EtherType that follows the tags (which hold every header and the TCP
// checksum over the payload), the addresses folded into that hash. A record is a copy when a record among the last
// `window` ones, read at most `maxAgeNs` earlier, came from another interface with
// the same frame. Identical frames on one interface are never copies: on one link
// they are the peers' own retransmissions, which the reassembler handles.
//
// A frame keeps its VLAN whichever copy is read first: the interfaces that are VLAN
// interfaces of an attached parent are told to the filter, and processRecord gives
// the untagged frames read on them the tags the kernel took off, so both copies
// belong to one connection on that VLAN. (The parent's hook runs first for a frame
// received, so the tagged copy normally leads; this holds for the other order too.)
class DuplicateFilter {
public:
    static constexpr std::size_t window = 32;
    static constexpr int64_t maxAgeNs = 50000000;  // 50 ms
    // Bytes hashed from the EtherType on (a frame's first 128 less the MAC addresses).
    static constexpr std::size_t hashedBytes = 116;
    static constexpr std::size_t macBytes = 12;

    // Whether this frame, with `tagBytes` of VLAN tags after its MAC addresses, is a
    // copy of a recent one; remembers it either way. tagBytes <= frame.size() - 12.
    bool copy(std::span<const uint8_t> frame, std::size_t tagBytes, uint32_t ifindex, int64_t monoNs);
    bool copy(std::span<const uint8_t> frame, uint32_t ifindex, int64_t monoNs) { return copy(frame, 0, ifindex, monoNs); }

    // Frames read on `ifindex` had these VLAN tags (outermost first, at most two) taken
    // off on the way from an attached parent.
    void vlanInterface(uint32_t ifindex, std::span<const uint16_t> ids);
    // The tags taken off the frames of `ifindex`; empty for any other interface.
    std::span<const uint16_t> vlansOf(uint32_t ifindex) const {
        for (const VlanInterface& v : vlanInterfaces_)
            if (v.ifindex == ifindex) return {v.ids.data(), v.count};
        return {};
    }
    bool anyVlanInterface() const { return !vlanInterfaces_.empty(); }

private:
    struct Seen {
        uint64_t hash = 0;
        uint32_t len = 0;
        uint32_t ifindex = 0;
        int64_t monoNs = 0;
        bool used = false;
    };
    struct VlanInterface {
        uint32_t ifindex = 0;
        std::array<uint16_t, 2> ids{};
        uint8_t count = 0;
    };
    std::array<Seen, window> seen_{};
    std::size_t next_ = 0;
    std::vector<VlanInterface> vlanInterfaces_;
};

// What the host says of one interface: when it is a VLAN interface, its VLAN id and
// the interface it sits on.
struct VlanLink {
    uint16_t id = 0;
    std::string parent;
};
using VlanLookup = std::function<std::optional<VlanLink>(const std::string& name)>;

// Tells the filter every attached interface (index, name) that sits on another
// attached one through one or two VLAN interfaces, with the tags taken off between
// them, outermost first. An interface whose parent is not attached is left as it is:
// its frames reach the ring once, as they always did.
void learnVlanInterfaces(DuplicateFilter& dups, const std::vector<std::pair<uint32_t, std::string>>& attached,
                         const VlanLookup& lookup);

// One ring record: the header (pkt_len, ifindex and the wire time as CLOCK_TAI) and
// the frame bytes. Decodes the frame from its Ethernet header; a record too short for its
// pkt_len, or a frame that is not IPv4/IPv6 + TCP, UDP or an IP fragment, is skipped
// silently; UDP datagrams and fragments go to the sink's onUDP. With a
// duplicate filter, a frame the host captured a second time (see DuplicateFilter) is
// counted in dbgDuplicateRecords and skipped. For a TCP segment it counts
// dbgRingPackets (and dbgWithPayload / dbgPayloadBytes for a non-empty payload) and
// hands the decoded packet to the sink's onTCP. Returns whether the sink was called.
// `at` is when the capture loop read the record; its wireNs is set here from the
// record's stamp, through `wire` (WireClock::map, which reads the offset again for a
// stamp newer than its last reading; nullptr: the stamp is Unix time already, as in
// replay and tests); a stamp of 0 leaves it 0, and the read time stands in.
bool processRecord(std::span<const uint8_t> record, RecordSink& sink, CaptureTime at, DuplicateFilter* dups,
                   WireClock* wire = nullptr);
bool processRecord(std::span<const uint8_t> record, RecordSink& sink, CaptureTime at, WireClock& wire);
bool processRecord(std::span<const uint8_t> record, RecordSink& sink, CaptureTime at);
bool processRecord(std::span<const uint8_t> record, RecordSink& sink);

// The read loop's turn, apart from the ring and the kernel: what it does with each
// record and when it reads the TAI-UTC offset again. Each record's wire time is mapped
// to UTC through the offset in force when it was stamped (core/wire_clock.hpp): read
// at start, with every idle check, for each record stamped after the last reading
// (WireClock::map), and the moment the clock is set or the offset changes.
class RecordLoop {
public:
    // Starts with a reading of the offset; the first idle check is due
    // idleCheckInterval after `startMonoNs`.
    RecordLoop(RecordSink& sink, WireClock& wire, DuplicateFilter* dups, int64_t startMonoNs);

    // One record the ring gave, read at `at`. Out of memory for it (a frame copy, a
    // held segment): that record is dropped and the loop goes on.
    void onRecord(std::span<const uint8_t> record, CaptureTime at);
    // A read that came back without a record because the clock was set.
    void onClockSet() { wire_.refresh(); }
    // After every read, with or without a record: the idle check once it is due (a new
    // reading of the offset, then the sink's onIdle).
    void afterRead(CaptureTime at);

private:
    RecordSink& sink_;
    WireClock& wire_;
    DuplicateFilter* dups_;
    int64_t lastIdle_;
};

}  // namespace kestrova
