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
//    stream and is ignored; it never creates a direction. A FIN or RST without payload
//    for an unknown direction is ignored too, so the last ACKs and resets of a closed
//    connection do not open streams that would never end.
//  - Reaching the page limit skips to the earliest held segment, and again while the
//    hold is still at the limit, so a direction holds fewer than maxPages pages
//    between calls. A limit of 0 means no limit.
//  - A held segment costs at least one page (ceil(n/1900), minimum 1), so a flood of
//    empty FIN/RST segments cannot grow the hold without bound.
//  - RST completes only the direction it was sent in; the reverse direction ends on
//    its own FIN/RST or at flushAll().
//  - A SYN starts a direction at ISN + 1; a SYN's payload begins there. A SYN whose
//    ISN differs from the one that started the direction (or any SYN on a direction
//    joined without one) is a new connection on the same endpoints: the old stream
//    ends and a new one starts. A repeated SYN with the same ISN changes nothing.
//  - A direction joined without its SYN starts at the first segment seen; a segment
//    that arrives later but lies before it is treated as already delivered.
#include "net/reassembly.hpp"

#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <unordered_map>
#include <vector>

#include "core/keyed_hash.hpp"
#include "core/timefmt.hpp"

namespace kestrova::net {
namespace {

constexpr std::size_t maxChunk = 4096;

// Wrap-safe: positive when a is after b on the 32-bit sequence circle.
inline int32_t seqDiff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

struct DirKey {
    std::array<uint8_t, 16> src{};
    std::array<uint8_t, 16> dst{};
    uint16_t srcPort = 0;
    uint16_t dstPort = 0;
    uint8_t addrLen = 0;
    uint8_t vlanCount = 0;
    std::array<uint16_t, 2> vlanIds{};
    bool operator==(const DirKey&) const = default;
};

struct DirKeyHash {
    std::size_t operator()(const DirKey& k) const noexcept {
        // Keyed: whoever can send packets to the host chooses these keys.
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
};

struct HeldSegment {
    uint32_t seq = 0;  // sequence number of data[0]
    std::vector<uint8_t> data;
    bool fin = false;
    bool rst = false;
    std::size_t pages = 0;
    CaptureTime at;
};

std::size_t pagesFor(std::size_t n) { return std::max<std::size_t>(1, (n + reassemblyPageSize - 1) / reassemblyPageSize); }

// Where the losses of a direction whose sink keeps none are counted (and never read).
StreamLosses uncounted;

}  // namespace

struct Assembler::Impl {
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
        // Budget bookkeeping: what the sink holds, whether the direction has carried
        // real messages, when it was last active and its place in the recency list.
        std::size_t sinkHeld = 0;
        bool carried = false;
        int64_t lastActive = 0;
        std::list<DirKey>::iterator recency;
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
    // Most recently active first: directions that never carried a message, and those
    // that did. Eviction takes the oldest of the first list, then of the second.
    std::list<DirKey> unproven;
    std::list<DirKey> proven;

    Impl(StreamFactory& f, std::size_t m, int64_t w, Budget b) : factory(f), maxPages(m), gapWait(w), budget(b) {}

    std::size_t streamBytes() const { return totalBytes + totalSinkHeld; }

    // After the sink has been handed bytes: its holdings and whether it now carries
    // real messages.
    void noteSink(Direction& d) {
        const std::size_t held = d.sink->held();
        totalSinkHeld = totalSinkHeld - d.sinkHeld + held;
        d.sinkHeld = held;
        if (!d.carried && d.sink->carriedMessages()) {
            d.carried = true;
            proven.splice(proven.begin(), unproven, d.recency);
        }
    }

    void touch(Direction& d, int64_t monoNs) {
        d.lastActive = monoNs;
        std::list<DirKey>& l = d.carried ? proven : unproven;
        l.splice(l.begin(), l, d.recency);
    }

    // Evicts directions, least deserving first, until the caps hold again.
    void enforceBudget() {
        while (!dirs.empty() &&
               ((budget.maxDirections > 0 && dirs.size() > budget.maxDirections) ||
                (budget.maxStreamBytes > 0 && streamBytes() > budget.maxStreamBytes))) {
            std::list<DirKey>& from = unproven.empty() ? proven : unproven;
            auto it = dirs.find(from.back());
            complete(it, EndReason::Evicted);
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

    void hold(Direction& d, uint32_t seq, std::span<const uint8_t> bytes, bool fin, bool rst, CaptureTime at) {
        if (d.held.empty()) {
            d.anchor = seq - 0x80000000u;
            d.waitingSince = at.monoNs;
        }
        HeldSegment h;
        h.seq = seq;
        h.data.assign(bytes.begin(), bytes.end());
        h.fin = fin;
        h.rst = rst;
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

    // Delivers held segments that the stream has reached. Returns true when a FIN or
    // RST was reached (the direction is complete).
    bool drainHeld(Direction& d) {
        while (!d.held.empty()) {
            auto it = d.held.begin();
            HeldSegment& h = it->second;
            if (seqDiff(h.seq, d.next) > 0) return false;  // still a gap
            deliverFrom(d, h.seq, h.data, h.at.wireOrWall());
            const bool end = h.fin || h.rst;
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
        (d.carried ? proven : unproven).erase(d.recency);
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
        if (!hasPayload && !tcp.SYN && !tcp.FIN && !tcp.RST) return;

        DirKey key;
        key.addrLen = net.addrLen;
        std::memcpy(key.src.data(), net.src.data(), net.addrLen);
        std::memcpy(key.dst.data(), net.dst.data(), net.addrLen);
        key.srcPort = tcp.SrcPort;
        key.dstPort = tcp.DstPort;
        key.vlanCount = net.vlanCount;
        key.vlanIds = net.vlanIds;

        auto it = dirs.find(key);
        if (it != dirs.end() && tcp.SYN && !(it->second.synSeen && it->second.isn == tcp.Seq)) {
            // The peer reconnected from the same endpoints: the old stream is over.
            complete(it);
            it = dirs.end();
        }
        if (it == dirs.end()) {
            if (!hasPayload && !tcp.SYN) return;  // a FIN/RST of a stream we never saw
            auto sink = factory.New(net, tcp);
            if (!sink) return;
            it = dirs.emplace(key, Direction{}).first;
            directionsLive.store(static_cast<int64_t>(dirs.size()), std::memory_order_relaxed);
            Direction& nd = it->second;
            nd.sink = std::move(sink);
            nd.losses = nd.sink->losses();
            if (!nd.losses) nd.losses = &uncounted;
            unproven.push_front(key);
            nd.recency = unproven.begin();
            if (tcp.SYN) {
                nd.synSeen = true;
                nd.isn = tcp.Seq;
                nd.haveNext = true;
                nd.next = tcp.Seq + 1;
            } else {
                // Joined after the start: deliver from here on, and say so.
                nd.haveNext = true;
                nd.next = tcp.Seq;
                nd.sink->onGap();
            }
        }
        Direction& d = it->second;
        touch(d, at.monoNs);

        uint32_t seq = tcp.Seq;
        if (tcp.SYN) ++seq;  // the SYN itself takes one sequence number
        const bool ends = tcp.FIN || tcp.RST;

        if (seqDiff(seq, d.next) <= 0) {
            deliverFrom(d, seq, tcp.Payload, at.wireOrWall());
            const bool done = ends || drainHeld(d) || enforceBounds(d, at.monoNs);
            noteSink(d);
            if (done) complete(it);
            return;
        }

        if (!hasPayload && !ends) return;  // a bare SYN beyond the start: nothing to keep
        hold(d, seq, tcp.Payload, tcp.FIN, tcp.RST, at);
        // One skip may free less than the segment just added (a large segment behind
        // a small earliest one), so keep skipping until the hold is below its limit:
        // a direction never keeps more than maxPages pages.
        const bool done = enforceBounds(d, at.monoNs);
        noteSink(d);
        if (done) complete(it);
    }

    void expire(CaptureTime now) {
        for (auto it = dirs.begin(); it != dirs.end();) {
            auto cur = it++;
            // complete() erases only `cur`, so `it` stays valid.
            Direction& d = cur->second;
            if (!waitedOut(d, now.monoNs)) continue;
            const bool done = enforceBounds(d, now.monoNs);
            noteSink(d);
            if (done) complete(cur);
        }
        // Directions that never carried a message and have gone quiet: scans, floods,
        // the far side of aborted connections. The list is in order of activity, so
        // the walk stops at the first one still young.
        while (budget.idleUnproven > 0 && !unproven.empty()) {
            auto it = dirs.find(unproven.back());
            if (now.monoNs - it->second.lastActive < budget.idleUnproven) break;
            complete(it, EndReason::Evicted);
        }
        enforceBudget();
    }

    void flushAll() {
        // complete() erases the direction, so always take the first one left.
        while (!dirs.empty()) {
            auto it = dirs.begin();
            Direction& d = it->second;
            // Everything held is all this direction will ever get: deliver it in
            // sequence order, jumping each gap, until a FIN/RST or the end.
            bool ended = false;
            while (!ended && !d.held.empty()) ended = skipToEarliest(d);
            noteSink(d);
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
