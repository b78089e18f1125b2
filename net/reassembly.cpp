// TCP stream reassembly.
//
// One `Direction` per (VLAN ids, source address, source port, destination address,
// destination port). The hot path is a known direction receiving the next expected bytes with
// nothing held: those bytes go to the sink straight from the segment's span, with no
// copy and no allocation. A segment beyond a gap is copied into the direction's hold,
// ordered by sequence number, until the missing bytes arrive, the bytes behind the
// gap have waited long enough, or the direction's page limit is reached; then
// delivery skips to the earliest held segment.
//
// Rules chosen where TCP leaves room:
//  - A segment with no payload and none of SYN, FIN, RST carries nothing for the
//    stream; it never creates a direction, but it keeps a known one from going
//    idle (its sender is alive). A FIN or RST without payload
//    for an unknown direction is ignored too, so the last ACKs and resets of a closed
//    connection do not open streams that would never end.
//  - Reaching the page limit skips to the earliest held segment, and again while the
//    hold is still at the limit, so a direction holds fewer than maxPages pages
//    between calls. A limit of 0 means no limit.
//  - A held segment costs at least one page (ceil(n/1900), minimum 1), so a flood of
//    empty FIN segments cannot grow the hold without bound.
//  - RST completes only the direction it was sent in, and only at exactly its next
//    sequence number; anywhere else (or on an unknown direction) it is ignored. The
//    reverse direction ends on its own FIN/RST, when idle, or at flushAll().
//  - A SYN starts a direction at ISN + 1; a SYN's payload begins there. A SYN whose
//    ISN differs from the one that started the direction (or any SYN on a direction
//    joined without one) is noted and otherwise ignored; the old stream ends and a
//    new one starts only when the reverse direction acknowledges that ISN + 1 while
//    the old stream has not moved, or when the old stream has been silent for the
//    reconnect limit. A repeated SYN with the same ISN changes nothing.
//  - Each direction follows its reverse's acknowledgements: the ACK number and window
//    of every segment of the reverse direction, bare or not, move the right edge of
//    the direction's window. An ACK is believed only for bytes the monitor has seen
//    delivered (at or before the direction's place, within its window behind), as the
//    sending host believes only ACKs for bytes it has sent; so a forged ACK cannot
//    open the window further than a forged segment could reach anyway. The two
//    directions of a connection point at each other, so a data segment's ACK costs
//    no table lookup; a bare ACK of a direction that carries nothing costs one, on
//    the hash its own lookup computed (a key and its reverse hash alike but for the
//    lowest bit).
//  - A direction joined without its SYN starts at the first segment seen; a segment
//    that arrives later but lies before it is treated as already delivered.
#include "net/reassembly.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <list>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "core/timefmt.hpp"

namespace kestrova::net {
namespace {

// Wrap-safe: positive when a is after b on the 32-bit sequence circle.
inline int32_t seqDiff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

// What a direction's SYN said: unseen (joined without one), no window scale option,
// or the shift it announced.
constexpr int8_t synUnseen = -2;
constexpr int8_t noScaleOption = -1;
// The largest shift TCP allows: a window advertised under an unknown shift is read
// as if under this one (and capped).
constexpr int largestShift = 14;

struct HeldSegment {
    uint32_t seq = 0;  // sequence number of data[0]
    std::vector<uint8_t> data;
    bool fin = false;
    std::size_t pages = 0;
    CaptureTime at;
};

std::size_t pagesFor(std::size_t n) { return std::max<std::size_t>(1, (n + reassemblyPageSize - 1) / reassemblyPageSize); }

// Where the losses of a direction whose sink keeps none are counted (and never read).
StreamLosses uncounted;

}  // namespace

struct Assembler::Impl {
    static constexpr int ranks = 5;
    static constexpr int freshDataRank = 4;

    struct Direction;
    // Directions that hold bytes, weakest rank first and, within a rank, the most bytes
    // first; `order` breaks ties by when the entry was made (older first).
    struct ByteRank {
        int rank;
        std::size_t bytes;
        uint64_t order;
        const DirKey* key;
        bool operator<(const ByteRank& o) const {
            if (rank != o.rank) return rank < o.rank;
            if (bytes != o.bytes) return bytes > o.bytes;
            return order < o.order;
        }
    };

    struct Direction {
        std::unique_ptr<StreamSink> sink;
        bool haveNext = false;
        uint32_t next = 0;  // sequence number of the next byte to deliver
        bool synSeen = false;
        uint32_t isn = 0;  // of the SYN that started the direction
        // Held segments keyed by (seq - anchor): a rotation of the sequence circle,
        // which is a total order whatever the sequence numbers, so the map stays
        // well-formed even for hostile input. The anchor sits half a circle before
        // the first held segment, so reordered segments around it sort naturally.
        uint32_t anchor = 0;
        std::multimap<uint32_t, HeldSegment> held;
        std::size_t pages = 0;
        std::size_t bytes = 0;
        // Monotonic time since which the oldest held bytes have waited.
        int64_t waitingSince = 0;
        // Budget bookkeeping: what the sink holds, the evidence that the direction is a
        // real stream, when it was last active, and its places in the recency lists
        // (all directions; its rank) and in the byte ranking.
        std::size_t sinkHeld = 0;
        bool carried = false;
        bool data = false;
        bool dataStale = false;
        int rank = 0;
        int64_t lastActive = 0;
        std::list<const DirKey*>::iterator recency;
        std::list<const DirKey*>::iterator ranked;
        bool inBytes = false;
        ByteRank byteRank{};
        // A SYN with a new ISN seen while the direction was live, what it said, and
        // where the old stream stood then.
        bool pendingSyn = false;
        uint32_t pendingIsn = 0;
        uint32_t pendingAt = 0;
        int8_t pendingWs = noScaleOption;
        bool pendingHasAck = false;
        uint32_t pendingAck = 0;
        StreamLosses* losses = nullptr;  // never null once the direction is set up
        const DirKey* self = nullptr;    // its key in the table

        // The window. What the SYN that started the direction said (its window scale
        // option, and its ACK when it answered the reverse's SYN); the shift the
        // reverse's windows are scaled by (synUnseen: not known); the right edge of
        // the reverse's latest believed ACK plus its window.
        int8_t synWs = synUnseen;
        bool synHasAck = false;
        uint32_t synAck = 0;
        int8_t peerShift = synUnseen;
        bool edgeKnown = false;
        uint32_t edge = 0;
        // Progress: where the stream stood at the start of the current period, when
        // that began, and how far it moved in the period before.
        uint32_t markSeq = 0;
        int64_t markAt = 0;
        uint32_t prevProgress = 0;
        // The reverse direction of the same connection while it is live.
        Direction* peer = nullptr;
    };
    using DirMap = std::unordered_map<DirKey, Direction, DirKeyHash>;

    StreamFactory& factory;
    std::size_t maxPages;
    int64_t gapWait;
    Budget budget;
    DirMap dirs;
    std::size_t totalPages = 0;
    std::size_t totalBytes = 0;
    std::size_t totalSinkHeld = 0;
    // Most recently active first: every direction, and the directions of each rank
    // (pointers to the keys in `dirs`, which stay put while their entries live).
    std::list<const DirKey*> active;
    std::array<std::list<const DirKey*>, ranks> byRank;
    std::set<ByteRank> byBytes;
    uint64_t byteOrder = 0;
    DirectionCounts counts;

    Impl(StreamFactory& f, std::size_t m, int64_t w, Budget b) : factory(f), maxPages(m), gapWait(w), budget(b) {}

    std::size_t streamBytes() const { return totalBytes + totalSinkHeld; }

    static int rankOf(const Direction& d) {
        if (d.data && !d.dataStale) return freshDataRank;
        if (d.carried) return d.synSeen ? 3 : 2;
        return d.synSeen ? 1 : 0;
    }

    // Keeps the byte ranking in step with the direction's rank and holdings; costs
    // nothing when neither changed.
    void rerankBytes(Direction& d, const DirKey* key) {
        const std::size_t held = d.bytes + d.sinkHeld;
        if (d.inBytes && d.byteRank.rank == d.rank && d.byteRank.bytes == held) return;
        if (d.inBytes) {
            byBytes.erase(d.byteRank);
            d.inBytes = false;
        }
        if (held == 0) return;
        d.byteRank = ByteRank{d.rank, held, byteOrder++, key};
        byBytes.insert(d.byteRank);
        d.inBytes = true;
    }

    // Moves the direction to the list of its (new) rank: at the front when it rose
    // with fresh activity, at the back when it sank for want of it.
    void rerank(Direction& d, const DirKey* key) {
        const int r = rankOf(d);
        if (r != d.rank) {
            std::list<const DirKey*>& to = byRank[static_cast<std::size_t>(r)];
            to.splice(r > d.rank ? to.begin() : to.end(), byRank[static_cast<std::size_t>(d.rank)], d.ranked);
            d.rank = r;
        }
        rerankBytes(d, key);
    }

    // After the sink has been handed bytes: its holdings and the evidence it now has.
    void noteSink(Direction& d, const DirKey* key) {
        const std::size_t held = d.sink->held();
        totalSinkHeld = totalSinkHeld - d.sinkHeld + held;
        d.sinkHeld = held;
        if (!d.carried && d.sink->carriedMessages()) d.carried = true;
        if (!d.data && d.sink->carriedData()) d.data = true;
        rerank(d, key);
    }

    void touch(Direction& d, const DirKey* key, int64_t monoNs) {
        d.lastActive = monoNs;
        if (monoNs - d.markAt >= progressPeriodNs) {
            // What moved since the mark moved within the period after it (a segment
            // after that would have moved the mark): recent only if that was the last.
            d.prevProgress = monoNs - d.markAt < 2 * progressPeriodNs ? d.next - d.markSeq : 0;
            d.markSeq = d.next;
            d.markAt = monoNs;
            // An edge the stream has passed says nothing any more (and, left alone,
            // would look ahead again once the sequence numbers wrap).
            if (d.edgeKnown && seqDiff(d.edge, d.next) < 0) d.edgeKnown = false;
        }
        active.splice(active.begin(), active, d.recency);
        std::list<const DirKey*>& l = byRank[static_cast<std::size_t>(d.rank)];
        l.splice(l.begin(), l, d.ranked);
        if (d.dataStale) {
            d.dataStale = false;
            rerank(d, key);
        }
    }

    // Evicts directions, least deserving first, until the caps hold again.
    void enforceBudget() {
        // Nearly every call finds both caps kept: settle that with two comparisons.
        const std::size_t dirCap = budget.maxDirections > 0 ? budget.maxDirections : SIZE_MAX;
        const std::size_t byteCap = budget.maxStreamBytes > 0 ? budget.maxStreamBytes : SIZE_MAX;
        if (dirs.size() <= dirCap && streamBytes() <= byteCap) return;
        while (!dirs.empty()) {
            if (budget.maxDirections > 0 && dirs.size() > budget.maxDirections) {
                for (auto& l : byRank) {
                    if (l.empty()) continue;
                    complete(dirs.find(*l.back()), EndReason::Evicted);
                    break;
                }
            } else if (budget.maxStreamBytes > 0 && streamBytes() > budget.maxStreamBytes && !byBytes.empty()) {
                complete(dirs.find(*byBytes.begin()->key), EndReason::Evicted);
            } else {
                return;
            }
        }
    }

    static void deliver(Direction& d, std::span<const uint8_t> bytes, Delivery how) {
        while (!bytes.empty()) {
            const std::size_t n = std::min(bytes.size(), streamReadSize);
            d.sink->onData(bytes.first(n), how);
            how.segmentStart = false;
            bytes = bytes.subspan(n);
        }
    }

    static void count(std::atomic<int64_t>& c, int64_t n) { c.fetch_add(n, std::memory_order_relaxed); }

    // Delivers the part of [seq, seq + bytes) that lies at or after d.next; what lies
    // before it was delivered already and counts as duplicate. The caller guarantees
    // seq is at or before d.next.
    static void deliverFrom(Direction& d, uint32_t seq, std::span<const uint8_t> bytes, int64_t arrivalNs) {
        const uint32_t skip = d.next - seq;
        if (skip > 0 && !bytes.empty()) count(d.losses->duplicateBytes, std::min<int64_t>(skip, bytes.size()));
        if (skip >= bytes.size()) return;  // all of it was delivered before
        deliver(d, bytes.subspan(skip), Delivery{arrivalNs, skip == 0});
        d.next = seq + static_cast<uint32_t>(bytes.size());
    }

    void hold(Direction& d, uint32_t seq, std::span<const uint8_t> bytes, bool fin, CaptureTime at) {
        if (d.held.empty()) {
            d.anchor = seq - 0x80000000u;
            d.waitingSince = at.monoNs;
        }
        HeldSegment h;
        h.seq = seq;
        h.data.assign(bytes.begin(), bytes.end());
        h.fin = fin;
        h.pages = pagesFor(bytes.size());
        h.at = at;
        count(d.losses->outOfOrderSegments, 1);
        d.pages += h.pages;
        d.bytes += bytes.size();
        totalPages += h.pages;
        totalBytes += bytes.size();
        d.held.emplace(seq - d.anchor, std::move(h));
    }

    void release(Direction& d, const HeldSegment& h) {
        d.pages -= h.pages;
        d.bytes -= h.data.size();
        totalPages -= h.pages;
        totalBytes -= h.data.size();
    }

    // How far ahead of its place, and as far behind, the direction takes segments:
    // the larger of what its own recent progress allows and what the reverse
    // direction's ACKs allow.
    static uint32_t windowOf(const Direction& d, int64_t nowMono) {
        // What the stream moved over the last one to two periods: the marks are moved
        // by the direction's own segments, so after a quiet spell what they hold is
        // older than it looks.
        const int64_t sinceMark = nowMono - d.markAt;
        uint64_t recent = 0;
        if (sinceMark < progressPeriodNs) {
            recent = uint64_t{d.next - d.markSeq} + d.prevProgress;
        } else if (sinceMark < 2 * progressPeriodNs) {
            recent = d.next - d.markSeq;
        }
        uint64_t w = std::min<uint64_t>(ownWindowMax, ownWindowMin + 2 * recent);
        if (d.edgeKnown) {
            const int32_t toEdge = seqDiff(d.edge, d.next);
            if (toEdge > 0 && static_cast<uint64_t>(toEdge) > w) w = static_cast<uint64_t>(toEdge);
        }
        return static_cast<uint32_t>(w);
    }

    // Whether a segment of `len` bytes at `seq` lies inside the direction's window:
    // ahead of its place by less than the window, or reaching back from it no further.
    static bool inWindow(const Direction& d, uint32_t seq, std::size_t len, int64_t nowMono) {
        const int64_t rel = seqDiff(seq, d.next);
        if (rel == 0) return true;
        if (rel > 0) return rel < windowOf(d, nowMono);
        if (rel + static_cast<int64_t>(len) >= 0) return true;  // reaches the place
        return -rel <= windowOf(d, nowMono);
    }

    static bool silent(const Direction& d, int64_t nowMono) { return nowMono - d.lastActive >= reconnectSilenceNs; }

    // A segment of d's reverse direction: its ACK and window move d's right edge.
    // Returns true when it answers d's pending SYN (acknowledges the new ISN + 1)
    // while the old stream has not moved since that SYN.
    static bool noteAck(Direction& d, const TCPLayer& t, int64_t nowMono) {
        if (!t.ACK) return false;
        if (d.pendingSyn) {
            if (d.next != d.pendingAt) {
                d.pendingSyn = false;  // the old stream moved on: the SYN was not its end
            } else if (t.Ack == d.pendingIsn + 1) {
                return true;
            }
        }
        uint64_t wnd = t.Window;
        if (!t.SYN) {  // a SYN's own window is never scaled
            if (d.peerShift >= 0) {
                wnd <<= d.peerShift;
            } else {
                wnd = std::min<uint64_t>(wnd << largestShift, ownWindowMax);
            }
        }
        const uint32_t edge = t.Ack + static_cast<uint32_t>(wnd);
        // An edge no further than the known one changes nothing, believed or not (the
        // common case: every segment of a direction repeats its ACK).
        if (d.edgeKnown && seqDiff(edge, d.edge) <= 0) return false;
        // Believed only for bytes the monitor has seen delivered: the sender itself
        // ignores an ACK for bytes it never sent.
        const int64_t rel = seqDiff(t.Ack, d.next);
        if (rel > 0 || (-rel > ownWindowMin && -rel > windowOf(d, nowMono))) return false;
        d.edge = edge;
        d.edgeKnown = true;
        return false;
    }

    // Points a new direction and its reverse (if live) at each other, and settles the
    // shift each one's windows are read with: the one its SYN announced, when both
    // SYNs announced one and one of them answered the other (acknowledged its ISN + 1,
    // so neither is a stray); none when either SYN lacked the option; not known when
    // the handshake was not seen whole.
    void link(Direction& nd, const DirKey& key) {
        auto r = dirs.find(reverseOf(key));
        if (r == dirs.end() || &r->second == &nd) return;
        Direction& rd = r->second;
        nd.peer = &rd;
        rd.peer = &nd;
        const bool handshake = nd.synWs != synUnseen && rd.synWs != synUnseen &&
                               ((nd.synHasAck && nd.synAck == rd.isn + 1) || (rd.synHasAck && rd.synAck == nd.isn + 1));
        if (!handshake) {
            nd.peerShift = rd.peerShift = synUnseen;
            return;
        }
        const bool scaled = nd.synWs >= 0 && rd.synWs >= 0;
        nd.peerShift = scaled ? rd.synWs : 0;
        rd.peerShift = scaled ? nd.synWs : 0;
    }

    // Delivers held segments that the stream has reached. Returns true when a FIN was
    // reached at exactly its place with nothing held beyond it (the direction is
    // complete): a real stream carries nothing after its FIN, so bytes beyond one
    // show it was not the end.
    bool drainHeld(Direction& d) {
        bool fin = false;
        uint32_t finPlace = 0;
        while (!d.held.empty()) {
            auto it = d.held.begin();
            HeldSegment& h = it->second;
            if (seqDiff(h.seq, d.next) > 0) break;  // still a gap
            deliverFrom(d, h.seq, h.data, h.at.wireOrWall());
            // A FIN the stream has already passed is no end.
            if (h.fin && h.seq + static_cast<uint32_t>(h.data.size()) == d.next) {
                fin = true;
                finPlace = d.next;
            }
            release(d, h);
            d.held.erase(it);
        }
        return fin && d.next == finPlace && d.held.empty();
    }

    // Gives up on the missing bytes before the earliest held segment. What is still
    // held afterwards waits from when its oldest segment arrived.
    bool skipToEarliest(Direction& d) {
        // A segment that carries only a FIN is no place to skip to: ending a stream on
        // a FIN whose bytes before it never came would let one forged FIN end it.
        // Such FINs before the first held bytes are forgotten.
        while (!d.held.empty() && d.held.begin()->second.data.empty()) {
            release(d, d.held.begin()->second);
            d.held.erase(d.held.begin());
        }
        if (d.held.empty()) return false;
        // drainHeld has delivered everything the stream had reached, so the earliest
        // held segment lies beyond d.next: the bytes between are given up on.
        const uint32_t to = d.held.begin()->second.seq;
        if (d.haveNext && seqDiff(to, d.next) > 0) count(d.losses->gapBytes, seqDiff(to, d.next));
        d.next = to;
        d.haveNext = true;
        d.sink->onGap();
        const bool ended = drainHeld(d);
        if (!ended && !d.held.empty()) {
            int64_t oldest = d.held.begin()->second.at.monoNs;
            for (const auto& [k, h] : d.held) oldest = std::min(oldest, h.at.monoNs);
            d.waitingSince = oldest;
        }
        return ended;
    }

    bool waitedOut(const Direction& d, int64_t nowMono) const {
        return gapWait >= 0 && !d.held.empty() && nowMono - d.waitingSince >= gapWait;
    }

    // Skips gaps while the hold is at its page limit or has waited out its time.
    // Returns true when the direction completed.
    bool enforceBounds(Direction& d, int64_t nowMono) {
        while ((maxPages > 0 && d.pages >= maxPages) || waitedOut(d, nowMono)) {
            if (skipToEarliest(d)) return true;
        }
        return false;
    }

    void complete(DirMap::iterator it, EndReason why = EndReason::Finished) {
        Direction& d = it->second;
        for (auto& [k, h] : d.held) release(d, h);
        if (d.peer) d.peer->peer = nullptr;
        totalSinkHeld -= d.sinkHeld;
        active.erase(d.recency);
        byRank[static_cast<std::size_t>(d.rank)].erase(d.ranked);
        if (d.inBytes) byBytes.erase(d.byteRank);
        if (why == EndReason::Evicted) counts.evicted.fetch_add(1, std::memory_order_relaxed);
        // Forget the direction before telling the sink, so a sink that feeds the
        // assembler again (it should not) cannot see a half-removed entry.
        std::unique_ptr<StreamSink> sink = std::move(d.sink);
        dirs.erase(it);
        counts.live.store(static_cast<int64_t>(dirs.size()), std::memory_order_relaxed);
        sink->onEnd(why);
    }

    SegmentVerdict assemble(const DirKey& key, const NetLayer& net, const TCPLayer& tcp, CaptureTime at) {
        const SegmentVerdict v = assembleOne(key, net, tcp, at);
        enforceBudget();
        return v;
    }

    // Makes a direction for `key`, started by `opening` (a SYN: at its ISN + 1;
    // anything else: joined at its sequence number). end() when the factory refuses.
    // `reverseAbsent`: the caller has just found no reverse direction in the table,
    // so there is none to link to (a flood of new directions pays one lookup of it,
    // not two).
    DirMap::iterator open(const DirKey& key, const NetLayer& net, const TCPLayer& opening, CaptureTime at,
                          bool reverseAbsent = false) {
        auto sink = factory.New(net, opening);
        if (!sink) return dirs.end();
        auto it = dirs.emplace(key, Direction{}).first;
        counts.live.store(static_cast<int64_t>(dirs.size()), std::memory_order_relaxed);
        Direction& nd = it->second;
        nd.sink = std::move(sink);
        nd.losses = nd.sink->losses();
        if (!nd.losses) nd.losses = &uncounted;
        nd.self = &it->first;
        active.push_front(&it->first);
        nd.recency = active.begin();
        nd.haveNext = true;
        if (opening.SYN) {
            nd.synSeen = true;
            nd.isn = opening.Seq;
            nd.next = opening.Seq + 1;
            nd.synWs = opening.WindowScale >= 0 ? opening.WindowScale : noScaleOption;
            nd.synHasAck = opening.ACK;
            nd.synAck = opening.Ack;
        } else {
            // Joined after the start: deliver from here on, and say so.
            nd.next = opening.Seq;
            nd.sink->onGap();
        }
        nd.markSeq = nd.next;
        nd.markAt = at.monoNs;
        nd.lastActive = at.monoNs;
        nd.rank = rankOf(nd);
        auto& l = byRank[static_cast<std::size_t>(nd.rank)];
        l.push_front(&it->first);
        nd.ranked = l.begin();
        if (!reverseAbsent) link(nd, key);
        return it;
    }

    // The SYN a direction noted while live, as the segment that starts its successor.
    static TCPLayer pendingSynOf(const Direction& d, uint16_t srcPort, uint16_t dstPort) {
        TCPLayer syn;
        syn.SrcPort = srcPort;
        syn.DstPort = dstPort;
        syn.SYN = true;
        syn.Seq = d.pendingIsn;
        syn.WindowScale = d.pendingWs;
        syn.ACK = d.pendingHasAck;
        syn.Ack = d.pendingAck;
        return syn;
    }

    // Ends d and starts its successor from the SYN it noted, which `answer` (a segment
    // of the reverse direction, whose network layer is `revNet`) acknowledged.
    void replaceAnswered(Direction& d, const NetLayer& revNet, const TCPLayer& answer, CaptureTime at) {
        NetLayer n = revNet;
        std::swap(n.src, n.dst);
        const TCPLayer syn = pendingSynOf(d, answer.DstPort, answer.SrcPort);
        const DirKey key = *d.self;
        complete(dirs.find(key));
        auto it = open(key, n, syn, at);
        if (it != dirs.end()) noteAck(it->second, answer, at.monoNs);
    }

    SegmentVerdict assembleOne(const DirKey& key, const NetLayer& net, const TCPLayer& tcp, CaptureTime at) {
        const bool hasPayload = !tcp.Payload.empty();
        const bool bare = !hasPayload && !tcp.SYN && !tcp.FIN && !tcp.RST;

        auto it = dirs.find(key);
        bool reverseAbsent = false;  // looked up below, and not found
        const SegmentVerdict judged = it == dirs.end() ? SegmentVerdict::Unknown : SegmentVerdict::Taken;
        if (tcp.ACK) {
            // The ACK speaks for the reverse direction: its window, or the answer to
            // its pending SYN. Two live directions of a connection point at each
            // other, so a known direction without a peer has no live reverse.
            Direction* rev = nullptr;
            if (it != dirs.end()) {
                rev = it->second.peer;
            } else if (auto r = dirs.find(reverseOf(key)); r != dirs.end()) {
                rev = &r->second;
            } else {
                reverseAbsent = true;
            }
            if (rev && noteAck(*rev, tcp, at.monoNs)) {
                replaceAnswered(*rev, net, tcp, at);
                if (it != dirs.end()) it = dirs.find(key);  // the table may have grown
            }
        }
        if (bare) {
            // A bare ACK carries nothing for the stream, but one inside the window shows
            // the sender is alive: it keeps a known direction from going idle, and
            // opens none.
            if (it != dirs.end()) {
                Direction& d = it->second;
                if (inWindow(d, tcp.Seq, 0, at.monoNs)) {
                    touch(d, &it->first, at.monoNs);
                } else {
                    count(d.losses->outOfWindowSegments, 1);
                    return SegmentVerdict::Refused;
                }
            }
            return judged;
        }

        if (it != dirs.end()) {
            Direction& d = it->second;
            if (tcp.RST && tcp.Seq != d.next) {
                // Not at the exact next byte: ignored (and counted where it lies
                // outside the window too).
                if (!inWindow(d, tcp.Seq, tcp.Payload.size(), at.monoNs)) count(d.losses->outOfWindowSegments, 1);
                return SegmentVerdict::Refused;
            }
            if (tcp.SYN && !(d.synSeen && d.isn == tcp.Seq)) {
                // A new ISN on a live direction: a reconnect from the same port, or a
                // forgery. Noted; the old stream goes on unless it has been silent
                // too long to be alive, or until the reverse direction answers.
                if (!(d.pendingSyn && d.pendingIsn == tcp.Seq)) {
                    d.pendingSyn = true;
                    d.pendingIsn = tcp.Seq;
                    d.pendingAt = d.next;
                    d.pendingWs = tcp.WindowScale;
                    d.pendingHasAck = tcp.ACK;
                    d.pendingAck = tcp.Ack;
                }
                if (!silent(d, at.monoNs)) return SegmentVerdict::Refused;
                complete(it);
                it = dirs.end();  // started anew from this SYN below
            } else if (d.pendingSyn) {
                if (d.next != d.pendingAt) {
                    d.pendingSyn = false;  // the old stream moved on: the SYN was not its end
                } else if (silent(d, at.monoNs) && seqDiff(tcp.Seq, d.pendingIsn + 1) >= 0 &&
                           seqDiff(tcp.Seq, d.pendingIsn + 1) < static_cast<int64_t>(ownWindowMax) &&
                           !inWindow(d, tcp.Seq, tcp.Payload.size(), at.monoNs)) {
                    // A segment of the new connection after the old stream fell silent:
                    // the peer reconnected, unseen by the reverse direction.
                    const TCPLayer syn = pendingSynOf(d, tcp.SrcPort, tcp.DstPort);
                    complete(it);
                    it = open(key, net, syn, at);
                    if (it == dirs.end()) return judged;
                }
            }
        }
        if (it == dirs.end()) {
            if (!hasPayload && !tcp.SYN) return judged;  // a FIN/RST of a stream we never saw
            // reverseAbsent is set only where `it` was end() at the lookup, and on
            // that path nothing has changed the table since.
            it = open(key, net, tcp, at, reverseAbsent);
            if (it == dirs.end()) return judged;
        }
        Direction& d = it->second;
        const DirKey* k = &it->first;

        uint32_t seq = tcp.Seq;
        if (tcp.SYN) ++seq;  // the SYN itself takes one sequence number
        const std::size_t len = tcp.Payload.size();
        const int32_t rel = seqDiff(seq, d.next);
        if (rel != 0 && !inWindow(d, seq, len, at.monoNs)) {
            count(d.losses->outOfWindowSegments, 1);
            return SegmentVerdict::Refused;
        }
        touch(d, k, at.monoNs);

        if (rel <= 0) {
            const uint32_t before = d.next;
            deliverFrom(d, seq, tcp.Payload, at.wireOrWall());
            // A RST gets here only at exactly the next byte; a FIN ends only at its place,
            // with nothing held beyond it (everything held lies beyond the place).
            const bool end = tcp.RST || (tcp.FIN && seq + static_cast<uint32_t>(len) == d.next && d.held.empty());
            bool done = end;
            // With nothing held (the usual case) there is nothing to drain and no bound
            // to keep: the hold's pages and its wait are those of its segments.
            if (!d.held.empty()) {
                // While the stream moves in order, what it holds ahead is not behind a
                // loss: the wait for the bytes before it starts again.
                if (d.next != before) d.waitingSince = at.monoNs;
                done = end || drainHeld(d) || enforceBounds(d, at.monoNs);
            }
            noteSink(d, k);
            if (done) complete(it);
            // A FIN that did not end the direction (bytes before it still missing) is
            // not yet what it claims.
            return tcp.FIN && !end ? SegmentVerdict::Refused : judged;
        }

        // Beyond a gap, inside the window. A RST never gets here (only one at the
        // exact next byte is taken), so what is held is data and FINs.
        if (!hasPayload && !tcp.FIN) return tcp.SYN ? SegmentVerdict::Refused : judged;  // a bare SYN beyond the start: nothing to keep
        hold(d, seq, tcp.Payload, tcp.FIN, at);
        // One skip may free less than the segment just added (a large segment behind
        // a small earliest one), so keep skipping until the hold is below its limit:
        // a direction never keeps more than maxPages pages.
        const bool done = enforceBounds(d, at.monoNs);
        noteSink(d, k);
        if (done) complete(it);
        // Held ahead of a gap: a FIN here ends nothing until the bytes before it come.
        return tcp.FIN ? SegmentVerdict::Refused : judged;
    }

    void expire(CaptureTime now) {
        for (auto it = dirs.begin(); it != dirs.end();) {
            auto cur = it++;
            // complete() erases only `cur`, so `it` stays valid.
            Direction& d = cur->second;
            if (!waitedOut(d, now.monoNs)) continue;
            const bool done = enforceBounds(d, now.monoNs);
            noteSink(d, &cur->first);
            if (done) complete(cur);
        }
        // Directions that never carried a message and have gone quiet: scans, floods,
        // the far side of aborted connections. Each list is in order of activity, so
        // the walk stops at the first one still young.
        for (int r : {0, 1}) {
            auto& l = byRank[static_cast<std::size_t>(r)];
            while (budget.idleUnproven > 0 && !l.empty()) {
                auto it = dirs.find(*l.back());
                if (now.monoNs - it->second.lastActive < budget.idleUnproven) break;
                complete(it, EndReason::Evicted);
            }
        }
        // Any direction quiet for the idle limit: its peer is gone, or its end was
        // never seen.
        while (budget.idleTimeout > 0 && !active.empty()) {
            auto it = dirs.find(*active.back());
            if (now.monoNs - it->second.lastActive < budget.idleTimeout) break;
            complete(it, EndReason::Evicted);
        }
        // Data carried long ago is no longer evidence of a live stream.
        auto& fresh = byRank[freshDataRank];
        while (budget.evidenceFresh > 0 && !fresh.empty()) {
            auto it = dirs.find(*fresh.back());
            Direction& d = it->second;
            if (now.monoNs - d.lastActive < budget.evidenceFresh) break;
            d.dataStale = true;
            rerank(d, &it->first);
        }
        enforceBudget();
    }

    void flushAll() {
        // complete() erases the direction, so always take the first one left.
        while (!dirs.empty()) {
            auto it = dirs.begin();
            Direction& d = it->second;
            // Everything held is all this direction will ever get: deliver it in
            // sequence order, jumping each gap, until a FIN or the end.
            bool ended = false;
            while (!ended && !d.held.empty()) ended = skipToEarliest(d);
            noteSink(d, &it->first);
            complete(it);
        }
    }
};

Assembler::Assembler(StreamFactory& factory, std::size_t maxPagesPerDirection, int64_t gapWaitNs, Budget budget)
    : impl_(std::make_unique<Impl>(factory, maxPagesPerDirection, gapWaitNs, budget)) {}

Assembler::~Assembler() = default;

SegmentVerdict Assembler::assemble(const DirKey& key, const NetLayer& net, const TCPLayer& tcp, CaptureTime at) {
    return impl_->assemble(key, net, tcp, at);
}
SegmentVerdict Assembler::assemble(const NetLayer& net, const TCPLayer& tcp, CaptureTime at) {
    return impl_->assemble(dirKeyOf(net, tcp.SrcPort, tcp.DstPort), net, tcp, at);
}
SegmentVerdict Assembler::assemble(const NetLayer& net, const TCPLayer& tcp) {
    return assemble(net, tcp, captureNow());
}
void Assembler::expire(CaptureTime now) { impl_->expire(now); }
void Assembler::flushAll() { impl_->flushAll(); }
std::size_t Assembler::directions() const { return impl_->dirs.size(); }
const DirectionCounts& Assembler::counts() const { return impl_->counts; }
std::size_t Assembler::heldPages() const { return impl_->totalPages; }
std::size_t Assembler::heldBytes() const { return impl_->totalBytes; }
std::size_t Assembler::streamBytes() const { return impl_->streamBytes(); }

}  // namespace kestrova::net
