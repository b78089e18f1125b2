// TCP stream reassembly: per connection direction, in-order delivery of payload bytes
// to that direction's stream sink.
//
// Contract:
//  - wrap-safe 32-bit sequence arithmetic; retransmitted and overlapping bytes are
//    delivered once;
//  - a direction whose SYN was not seen starts at the first segment seen, at once; its
//    sink is told with onGap() that the bytes may begin inside a message;
//  - a direction with a gap holds the segments behind it until the missing bytes
//    arrive, until the bytes behind the gap have waited gapWait (monotonic clock), or
//    until maxPagesPerDirection pages are held (a page holds up to 1900 payload bytes
//    of one segment: a segment of n bytes takes ceil(n/1900) pages), whichever comes
//    first; it then skips to the earliest held segment, tells the sink with onGap(),
//    and delivers all that is contiguous from there. The wait is checked as segments
//    arrive and by expire(), which the capture loop calls on a quiet ring too;
//  - a segment changes a direction only inside its window, as the receiving host
//    judges it: where the reverse direction's ACKs are seen, up to the right edge they
//    advertise (scaled as the two SYNs agreed; when the handshake was not seen, as if
//    by the largest shift, but never past ownWindowMax); and in any case up to the
//    window the direction's own recent progress allows (ownWindowMin plus twice what
//    it moved over the last one to two progressPeriods, at most ownWindowMax); the
//    same distance behind its place is a retransmission. Segments outside are counted
//    (outOfWindowSegments) and otherwise ignored: they neither deliver, nor hold, nor
//    end, nor keep the direction alive;
//  - a FIN completes the direction only at exactly its place: when the stream has
//    delivered every byte up to it (the sink sees onEnd(Finished), and a later segment
//    of the same endpoints starts a new stream). A FIN behind or ahead of that place
//    is no end; one ahead is held, but the gap wait never skips to a segment that
//    carries only a FIN. A RST completes the direction only when it carries exactly
//    the next sequence number (as the host itself checks resets), so a reset forged
//    from a guessed window cannot end a live stream;
//  - while the stream keeps moving in order, the bytes it holds ahead are not behind a
//    loss: the gap wait starts again whenever it moves;
//  - a SYN with a new initial sequence number on a live direction is only noted: the
//    old stream goes on, and is replaced only when the reverse direction answers the
//    SYN (acknowledges the new ISN + 1) while the old stream has not moved since, or
//    when the old stream has been silent for reconnectSilenceNs (at the SYN, or at a
//    segment of the new stream);
//  - a direction that carries nothing for the idle limit ends as if evicted, whether
//    it ever carried a message or not: peers that died, a WAN outage, or a FIN lost
//    before the monitor saw it leave nothing held for ever;
//  - delivery is a direct call: assemble() returns only after the sink has consumed
//    the bytes, so a sink that blocks holds up the caller (the capture loop).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/types.hpp"
#include "net/dir_key.hpp"
#include "net/packet.hpp"

namespace kestrova::net {

enum class EndReason { Finished, Evicted };

// The most bytes a direction's reader is handed at once: one read of its stream. The
// reassembler delivers in pieces of at most this; the framer reads whatever it is
// handed in pieces of at most this too, so its cuts never depend on who called it.
// (Frames come out the same for any piece size: the framer accumulates.)
inline constexpr std::size_t streamReadSize = 4096;

// Where delivered bytes came from.
struct Delivery {
    // Wire time (Unix ns) of the segment holding these bytes: when the kernel program
    // saw it (CaptureTime::wireOrWall). Bytes held behind a gap keep their own.
    int64_t arrivalNs = 0;
    // The bytes begin at the first payload byte of their segment. Senders usually
    // write one message per send, so after a gap a sink can look for its footing at
    // segment starts.
    bool segmentStart = false;
};

// What one direction's stream lost or carried twice, as the reassembler saw it:
//  - gapBytes: bytes skipped at gaps given up on (never seen by the monitor: lost
//    before the hook, dropped by a full kernel ring, or resent after the wait);
//  - duplicateBytes: bytes that arrived again after they had been delivered
//    (retransmissions, overlaps), delivered once; for a direction joined without its
//    SYN, bytes from before the join point count here too;
//  - outOfOrderSegments: segments that arrived ahead of bytes still missing and were
//    held behind a gap;
//  - outOfWindowSegments: segments of the direction's endpoints that lay outside its
//    window (forged, or of another connection on the same ports) and were ignored.
// Written by the reassembler's thread only, read by reporters at any time.
struct StreamLosses {
    std::atomic<int64_t> gapBytes{0};
    std::atomic<int64_t> duplicateBytes{0};
    std::atomic<int64_t> outOfOrderSegments{0};
    std::atomic<int64_t> outOfWindowSegments{0};
};

class StreamSink {
public:
    virtual ~StreamSink() = default;
    // In-order bytes of the direction, with where they came from. The span is valid
    // only during the call.
    virtual void onData(std::span<const uint8_t> bytes, const Delivery& how) = 0;
    // Bytes before what follows are missing: the direction was joined after its start,
    // or a gap was given up on. What follows may begin inside a message.
    virtual void onGap() {}
    // The direction is complete, and why: finished (FIN, RST, a new SYN, flushAll) or
    // evicted to keep within the memory budget. No further call follows.
    virtual void onEnd(EndReason why) = 0;
    // Bytes of memory the sink holds for its direction (counted in the budget).
    virtual std::size_t held() const { return 0; }
    // Whether the direction has carried at least one real message: such directions
    // are evicted after those that have not.
    virtual bool carriedMessages() const { return false; }
    // Whether the direction has carried data packets that decoded: the strongest
    // evidence of a live stream, evicted last.
    virtual bool carriedData() const { return false; }
    // Where the reassembler counts this direction's losses (asked once, when the
    // direction starts; it must live as long as the sink); nullptr: not counted.
    virtual StreamLosses* losses() { return nullptr; }
};

class StreamFactory {
public:
    virtual ~StreamFactory() = default;
    // Called once for each new direction (network + transport endpoints).
    virtual std::unique_ptr<StreamSink> New(const NetLayer& net, const TCPLayer& tcp) = 0;
};

inline constexpr std::size_t reassemblyPageSize = 1900;
inline constexpr std::size_t defaultMaxPagesPerDirection = 4096;
// How long bytes behind a gap wait for the missing ones. A lost segment is normally
// resent within a few hundred milliseconds (fast retransmit within a round trip on a
// LAN or WAN, the first timeout retransmission after 200 ms on Linux and a second
// after a further 400 ms); beyond about a second the bytes are most likely gone for
// this monitor for good (dropped before user space saw them: the peers never resend
// what they exchanged successfully), and waiting longer only blinds the monitor.
inline constexpr int64_t defaultGapWaitNs = 1000000000;
// A direction's window as its own progress sets it, for when the reverse direction's
// ACKs are not seen (a one-way tap) or lag behind. The floor covers what a sender may
// have in flight before the monitor has seen it move (an initial window, a burst after
// a quiet spell, a whole receive window of a default Linux host); the ceiling is four
// times the largest window a default Linux receiver advertises, so a stream's window
// can never reach a byte forged far ahead: a blind guess must land within 16 MiB of
// the stream's place, one chance in 256, and every miss is counted.
inline constexpr uint32_t ownWindowMin = uint32_t{256} << 10;
inline constexpr uint32_t ownWindowMax = uint32_t{16} << 20;
// Over how long a direction's progress is measured for its own window.
inline constexpr int64_t progressPeriodNs = 1000000000;
// How long a live stream must have been silent before a SYN with a new ISN that the
// reverse direction does not answer may replace it: longer than the retransmission
// timeouts of a stream with bytes in flight (200 ms up to the first SYN resend after
// 1 s), so a stream that is merely between two segments is never taken over.
inline constexpr int64_t reconnectSilenceNs = 3000000000;
// How long a direction that carries nothing lives on: 2 minutes.
inline constexpr int64_t defaultIdleTimeoutNs = 120000000000;

// One memory budget for all directions together, so that a flood of spoofed
// segments (every one a new direction) or of gaps cannot grow the monitor without
// bound. Beyond either cap, directions are evicted (their sinks see onEnd(Evicted)),
// ranked by evidence, weakest first:
//   0 joined without a handshake, no message yet;
//   1 seen from its SYN, no message yet;
//   2 joined, carrying messages;
//   3 seen from its SYN, carrying messages;
//   4 carrying data packets that decoded, and active within evidenceFresh.
// Over the direction cap, the least recently active of the weakest rank goes; over
// the byte cap, the one of the weakest rank that holds the most bytes. So a new
// direction with little evidence never pushes out one that is carrying data. A
// direction that never carried a message and has been quiet for idleUnproven, and
// any direction quiet for idleTimeout, is evicted by expire(). 0 turns a limit off.
struct Budget {
    std::size_t maxDirections = 16384;
    // Held segments plus what the sinks hold: room for one frame of the largest
    // size (64 MiB and its prefix) and 4 MiB for everything else.
    std::size_t maxStreamBytes = (std::size_t{64} << 20) + (std::size_t{4} << 20);
    int64_t idleUnproven = 30000000000;  // 30 s
    // Longer than any quiet spell of a healthy STTP connection (a publisher sends
    // data packets many times a second, and its subscriber acknowledges them: a bare
    // ACK keeps a known direction alive), short enough that a dead peer's direction
    // gives back its decoders and its row within minutes.
    int64_t idleTimeout = defaultIdleTimeoutNs;
    // How long data packets count as current evidence after the direction was last
    // active: a direction that carried data long ago ranks with the message carriers.
    int64_t evidenceFresh = 10000000000;  // 10 s
};

// An assembler's live directions and the directions it evicted so far: written by
// its thread, read by reporters at any time.
struct DirectionCounts {
    std::atomic<int64_t> live{0};
    std::atomic<int64_t> evicted{0};
};

class Assembler {
public:
    explicit Assembler(StreamFactory& factory, std::size_t maxPagesPerDirection = defaultMaxPagesPerDirection,
                       int64_t gapWaitNs = defaultGapWaitNs, Budget budget = {});
    ~Assembler();
    Assembler(const Assembler&) = delete;
    Assembler& operator=(const Assembler&) = delete;

    // One captured segment of the direction `key` (dirKeyOf the segment's layers, made
    // once by the read loop) and the time the capture loop read it; returns what was
    // made of the segment's claim to open or end its direction.
    SegmentVerdict assemble(const DirKey& key, const NetLayer& net, const TCPLayer& tcp, CaptureTime at);
    // The same, with the key made here (replay of single segments, tests).
    SegmentVerdict assemble(const NetLayer& net, const TCPLayer& tcp, CaptureTime at);
    // The same, captured now.
    SegmentVerdict assemble(const NetLayer& net, const TCPLayer& tcp);

    // Gives up on every gap whose bytes behind it have waited gapWait by `now`, so a
    // gap at the end of a burst is not left waiting for the next burst.
    void expire(CaptureTime now);

    // Completes every open direction (sinks see onEnd); used at shutdown and by replay.
    void flushAll();

    std::size_t directions() const;   // live directions
    // The same and the evictions, for reporters on other threads.
    const DirectionCounts& counts() const;
    std::size_t heldPages() const;    // pages held across all directions
    std::size_t heldBytes() const;
    std::size_t streamBytes() const;  // held bytes plus what the sinks hold

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::net
