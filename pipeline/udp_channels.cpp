#include "pipeline/udp_channels.hpp"

#include <atomic>
#include <cstring>

#include "conn/connection.hpp"
#include "core/keyed_hash.hpp"

namespace kestrova {

std::size_t UdpChannels::KeyHash::operator()(const Key& k) const {
    std::array<uint8_t, 40> b{};
    b[0] = k.addrLen;
    b[1] = k.vlanCount;
    std::memcpy(b.data() + 2, &k.dstPort, 2);
    std::memcpy(b.data() + 4, k.vlanIds.data(), 4);
    for (std::size_t i = 0; i < 16; ++i) b[8 + i] = k.src[i];
    for (std::size_t i = 0; i < 16; ++i) b[24 + i] = k.dst[i];
    return static_cast<std::size_t>(keyedHash(std::span<const uint8_t>(b.data(), b.size())));
}

UdpChannels::UdpChannels(Channel<FrameBody>& out, std::size_t capacity, net::FragmentLimits limits)
    : out_(out), capacity_(capacity == 0 ? 1 : capacity), reassembler_(limits) {}

UdpChannels::~UdpChannels() = default;

UdpChannels::Flow& UdpChannels::flowOf(const net::UdpDatagram& d, int64_t monoNs) {
    Key k;
    k.addrLen = d.net.addrLen;
    k.vlanCount = d.net.vlanCount;
    k.vlanIds = d.net.vlanIds;
    k.dstPort = d.dstPort;
    k.src = d.net.src;
    k.dst = d.net.dst;
    if (auto it = index_.find(k); it != index_.end()) {
        if (it->second != lru_.begin()) lru_.splice(lru_.begin(), lru_, it->second);
        return *it->second;
    }
    if (lru_.size() >= capacity_) {
        // The channel heard of least recently makes room.
        Flow& old = lru_.back();
        endFlow(old, monoNs);
        ++counts_.channelsEnded;
        index_.erase(old.key);
        lru_.pop_back();
    }
    static std::atomic<uint64_t> lastId{0};
    auto c = std::make_shared<conn::Connection>();
    // Ids of TCP directions come from a counter of their own: these count down from
    // the top, so the two never meet.
    c->id = ~uint64_t{0} - lastId.fetch_add(1, std::memory_order_relaxed);
    c->publisher = conn::endpointText(d.net, true, d.srcPort);
    c->subscriber = conn::endpointText(d.net, false, d.dstPort);
    c->vlan = d.net.vlanText();
    c->udp = true;
    Flow f;
    f.key = k;
    f.conn = std::move(c);
    lru_.push_front(std::move(f));
    index_.emplace(k, lru_.begin());
    return lru_.front();
}

void UdpChannels::bufferBlock(Flow& f, const UdpResponse& r) {
    BufferBlock b;
    if (!parseBufferBlock(r.payload, b)) return;
    bool repeat = false;
    if (!f.anyBlock) {
        f.anyBlock = true;
        f.highestBlock = b.sequence;
        f.blocksSeen = 1;
    } else {
        // Serial arithmetic, so a sequence that wraps still counts forward.
        const int32_t ahead = static_cast<int32_t>(b.sequence - f.highestBlock);
        if (ahead > 0) {
            f.blocksSeen = ahead >= 64 ? 1 : (f.blocksSeen << ahead) | 1;
            f.highestBlock = b.sequence;
        } else if (-ahead < 64) {
            const uint64_t bit = uint64_t{1} << -ahead;
            repeat = (f.blocksSeen & bit) != 0;
            f.blocksSeen |= bit;
        }
        // Further back than the window remembers: taken as new.
    }
    conn::Measures& m = f.conn->figures->measure();
    (repeat ? m.bufferBlockRepeats : m.bufferBlocks).fetch_add(1, std::memory_order_relaxed);
}

void UdpChannels::publish() {
    constexpr auto r = std::memory_order_relaxed;
    const net::FragmentCounters& c = reassembler_.counters();
    figures_.datagrams.store(static_cast<int64_t>(c.datagrams), r);
    figures_.fragments.store(static_cast<int64_t>(c.fragments), r);
    figures_.reassembled.store(static_cast<int64_t>(c.reassembled), r);
    figures_.incomplete.store(static_cast<int64_t>(c.incomplete), r);
    figures_.inconsistent.store(static_cast<int64_t>(c.inconsistent), r);
    figures_.duplicates.store(static_cast<int64_t>(c.duplicates), r);
    figures_.bytesHeld.store(static_cast<int64_t>(c.bytesHeld), r);
    figures_.overruns.store(static_cast<int64_t>(walk_.overruns), r);
    figures_.dropped.store(static_cast<int64_t>(counts_.bodiesDropped), r);
}

void UdpChannels::take(const net::Packet& pkt, CaptureTime at) {
    if (!pending_.empty()) flushMarkers();
    net::UdpDatagram d;
    const bool whole = reassembler_.take(pkt, at.monoNs, d);
    struct Publish {
        UdpChannels* self;
        ~Publish() { self->publish(); }
    } published{this};
    if (!whole) return;
    // The datagram's wire time: that of the frame that made it whole.
    const int64_t arrival = at.wireOrWall();
    Flow* flow = nullptr;
    UdpResponseWalk walk(d.payload, &walk_);
    UdpResponse r;
    while (walk.next(r)) {
        if (r.kind == UdpResponseKind::Other) continue;
        if (!flow) flow = &flowOf(d, at.monoNs);
        if (r.kind == UdpResponseKind::BufferBlock) {
            bufferBlock(*flow, r);
            continue;
        }
        FrameBody body(std::vector<uint8_t>(r.bytes.begin(), r.bytes.end()), 0);
        body.conn = flow->conn;
        body.arrivalNs = arrival;
        if (!out_.trySend(std::move(body))) {
            ++counts_.bodiesDropped;
        }
    }
}

void UdpChannels::endFlow(Flow& f, int64_t monoNs) {
    f.conn->figures->endIfOpen(conn::DirState::Closed, monoNs);
    FrameBody marker;
    marker.conn = f.conn;
    marker.end = true;
    if (pending_.empty() && out_.trySend(marker)) return;
    if (pending_.size() >= maxPendingMarkers) pending_.erase(pending_.begin());
    pending_.push_back(std::move(marker));
    counts_.markersPending = pending_.size();
}

void UdpChannels::flushMarkers() {
    std::size_t sent = 0;
    while (sent < pending_.size() && out_.trySend(pending_[sent])) ++sent;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(sent));
    counts_.markersPending = pending_.size();
}

void UdpChannels::expire(CaptureTime now) {
    reassembler_.expire(now.monoNs);
    publish();
    if (!pending_.empty()) flushMarkers();
}

void UdpChannels::endAll(int64_t monoNs) {
    for (Flow& f : lru_) endFlow(f, monoNs);
    lru_.clear();
    index_.clear();
}

}  // namespace kestrova
