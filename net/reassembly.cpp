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
//    new one starts only when data at exactly that ISN + 1 arrives while the old
//    stream has not advanced since. A repeated SYN with the same ISN changes nothing.
//  - A direction joined without its SYN starts at the first segment seen; a segment
//    that arrives later but lies before it is treated as already delivered.
#include "net/reassembly.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <list>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "core/keyed_hash.hpp"
#include "core/timefmt.hpp"

namespace kestrova::net {
namespace {

constexpr std::size_t maxChunk = 4096;

// Wrap-safe: positive when a is after b on the 32-bit sequence circle.
inline int32_t seqDiff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

// The key's hash is computed once, when the key is made from a segment, and kept with
// it: the table never hashes a key again (walking a bucket, inserting, erasing), and
// keys of different hashes differ at their first field.
struct DirKey {
    std::size_t hash = 0;
    std::array<uint8_t, 16> src{};
    std::array<uint8_t, 16> dst{};
    uint16_t srcPort = 0;
    uint16_t dstPort = 0;
    uint8_t addrLen = 0;
    uint8_t vlanCount = 0;
    std::array<uint16_t, 2> vlanIds{};
    bool operator==(const DirKey&) const = default;
};

// Keyed: whoever can send packets to the host chooses these keys.
std::size_t hashOf(const DirKey& k) {
    uint8_t b[41];
    std::memcpy(b, k.src.data(), k.addrLen);
    std::memcpy(b + k.addrLen, k.dst.data(), k.addrLen);
    std::memcpy(b + 2 * k.addrLen, &k.srcPort, 2);
    std::memcpy(b + 2 * k.addrLen + 2, &k.dstPort, 2);
    std::size_t n = 2 * std::size_t{k.addrLen} + 4;
    // Untagged keys hash exactly as they always did; tags add their ids.
    if (k.vlanCount) {
        b[n++] = k.vlanCount;
        std::memcpy(b + n, k.vlanIds.data(), 4);
        n += 4;
    }
    return static_cast<std::size_t>(keyedHash(std::span<const uint8_t>(b, n)));
}

struct DirKeyHash {
    std::size_t operator()(const DirKey& k) const noexcept { return k.hash; }
};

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
        // A SYN with a new ISN seen while the direction was live, and where the old
        // stream stood then: the new stream replaces the old one only if its first data
        // comes while the old one has not moved.
        bool pendingSyn = false;
        uint32_t pendingIsn = 0;
        uint32_t pendingAt = 0;
        StreamLosses* losses = nullptr;  // never null once the direction is set up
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
            const std::size_t n = std::min(bytes.size(), maxChunk);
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

    // Delivers held segments that the stream has reached. Returns true when a FIN was
    // reached (the direction is complete).
    bool drainHeld(Direction& d) {
        while (!d.held.empty()) {
            auto it = d.held.begin();
            HeldSegment& h = it->second;
            if (seqDiff(h.seq, d.next) > 0) return false;  // still a gap
            deliverFrom(d, h.seq, h.data, h.at.wireOrWall());
            const bool end = h.fin;
            release(d, h);
            d.held.erase(it);
            if (end) return true;
        }
        return false;
    }

    // Gives up on the missing bytes before the earliest held segment. What is still
    // held afterwards waits from when its oldest segment arrived.
    bool skipToEarliest(Direction& d) {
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
        totalSinkHeld -= d.sinkHeld;
        active.erase(d.recency);
        byRank[static_cast<std::size_t>(d.rank)].erase(d.ranked);
        if (d.inBytes) byBytes.erase(d.byteRank);
        if (why == EndReason::Evicted) directionsEvicted.fetch_add(1, std::memory_order_relaxed);
        // Forget the direction before telling the sink, so a sink that feeds the
        // assembler again (it should not) cannot see a half-removed entry.
        std::unique_ptr<StreamSink> sink = std::move(d.sink);
        dirs.erase(it);
        directionsLive.store(static_cast<int64_t>(dirs.size()), std::memory_order_relaxed);
        sink->onEnd(why);
    }

    void assemble(const NetLayer& net, const TCPLayer& tcp, CaptureTime at) {
        assembleOne(net, tcp, at);
        enforceBudget();
    }

    void assembleOne(const NetLayer& net, const TCPLayer& tcp, CaptureTime at) {
        const bool hasPayload = !tcp.Payload.empty();
        const bool bare = !hasPayload && !tcp.SYN && !tcp.FIN && !tcp.RST;

        DirKey key;
        key.addrLen = net.addrLen;
        std::memcpy(key.src.data(), net.src.data(), net.addrLen);
        std::memcpy(key.dst.data(), net.dst.data(), net.addrLen);
        key.srcPort = tcp.SrcPort;
        key.dstPort = tcp.DstPort;
        key.vlanCount = net.vlanCount;
        key.vlanIds = net.vlanIds;
        key.hash = hashOf(key);

        auto it = dirs.find(key);
        if (bare) {
            // A bare ACK carries nothing for the stream, but it shows the sender is
            // alive: it keeps a known direction from going idle, and opens none.
            if (it != dirs.end()) touch(it->second, &it->first, at.monoNs);
            return;
        }

        bool startedBySyn = tcp.SYN;
        uint32_t startIsn = tcp.Seq;
        if (it != dirs.end()) {
            Direction& d = it->second;
            if (tcp.RST && !(d.haveNext && tcp.Seq == d.next)) return;  // not at the exact next byte: ignored
            if (tcp.SYN && !(d.synSeen && d.isn == tcp.Seq)) {
                // A new ISN on a live direction: a reconnect from the same port, or a
                // forgery. Noted, and the old stream goes on until data decides.
                if (!(d.pendingSyn && d.pendingIsn == tcp.Seq)) {
                    d.pendingSyn = true;
                    d.pendingIsn = tcp.Seq;
                    d.pendingAt = d.next;
                }
                return;
            }
            if (d.pendingSyn && hasPayload) {
                if (d.next != d.pendingAt) {
                    d.pendingSyn = false;  // the old stream moved on: the SYN was not its end
                } else if (tcp.Seq == d.pendingIsn + 1) {
                    // The first data of the new connection while the old stream stayed
                    // put: the peer reconnected, the old stream is over.
                    startIsn = d.pendingIsn;
                    complete(it);
                    it = dirs.end();
                    startedBySyn = true;
                }
            }
        }
        if (it == dirs.end()) {
            if (!hasPayload && !tcp.SYN) return;  // a FIN/RST of a stream we never saw
            TCPLayer opening = tcp;
            opening.SYN = startedBySyn;
            if (startedBySyn) opening.Seq = startIsn;
            auto sink = factory.New(net, opening);
            if (!sink) return;
            it = dirs.emplace(key, Direction{}).first;
            directionsLive.store(static_cast<int64_t>(dirs.size()), std::memory_order_relaxed);
            Direction& nd = it->second;
            nd.sink = std::move(sink);
            nd.losses = nd.sink->losses();
            if (!nd.losses) nd.losses = &uncounted;
            active.push_front(&it->first);
            nd.recency = active.begin();
            if (startedBySyn) {
                nd.synSeen = true;
                nd.isn = startIsn;
                nd.haveNext = true;
                nd.next = startIsn + 1;
            } else {
                // Joined after the start: deliver from here on, and say so.
                nd.haveNext = true;
                nd.next = tcp.Seq;
                nd.sink->onGap();
            }
            nd.rank = rankOf(nd);
            auto& l = byRank[static_cast<std::size_t>(nd.rank)];
            l.push_front(&it->first);
            nd.ranked = l.begin();
        }
        Direction& d = it->second;
        const DirKey* k = &it->first;
        touch(d, k, at.monoNs);

        uint32_t seq = tcp.Seq;
        if (tcp.SYN) ++seq;  // the SYN itself takes one sequence number
        const bool ends = tcp.FIN || tcp.RST;

        if (seqDiff(seq, d.next) <= 0) {
            deliverFrom(d, seq, tcp.Payload, at.wireOrWall());
            const bool done = ends || drainHeld(d) || enforceBounds(d, at.monoNs);
            noteSink(d, k);
            if (done) complete(it);
            return;
        }

        // Beyond a gap. A RST never gets here (only one at the exact next byte is
        // taken), so what is held is data and FINs.
        if (!hasPayload && !tcp.FIN) return;  // a bare SYN beyond the start: nothing to keep
        hold(d, seq, tcp.Payload, tcp.FIN, at);
        // One skip may free less than the segment just added (a large segment behind
        // a small earliest one), so keep skipping until the hold is below its limit:
        // a direction never keeps more than maxPages pages.
        const bool done = enforceBounds(d, at.monoNs);
        noteSink(d, k);
        if (done) complete(it);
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

std::atomic<int64_t> directionsLive{0};
std::atomic<int64_t> directionsEvicted{0};

Assembler::Assembler(StreamFactory& factory, std::size_t maxPagesPerDirection, int64_t gapWaitNs, Budget budget)
    : impl_(std::make_unique<Impl>(factory, maxPagesPerDirection, gapWaitNs, budget)) {}

Assembler::~Assembler() = default;

void Assembler::assemble(const NetLayer& net, const TCPLayer& tcp, CaptureTime at) { impl_->assemble(net, tcp, at); }
void Assembler::assemble(const NetLayer& net, const TCPLayer& tcp) { impl_->assemble(net, tcp, captureNow()); }
void Assembler::expire(CaptureTime now) { impl_->expire(now); }
void Assembler::flushAll() { impl_->flushAll(); }
std::size_t Assembler::directions() const { return impl_->dirs.size(); }
std::size_t Assembler::heldPages() const { return impl_->totalPages; }
std::size_t Assembler::heldBytes() const { return impl_->totalBytes; }
std::size_t Assembler::streamBytes() const { return impl_->streamBytes(); }

}  // namespace kestrova::net
