#include "analysis/conn_tracker.hpp"

#include <cstring>

#include "core/bytes.hpp"
#include "core/task.hpp"

#include "core/timefmt.hpp"
#include "conn/connection.hpp"

namespace kestrova {

FlowSentMap lastTCPFlowSentMap;

net::DirKey connKeyOf(const net::TCPData& d) {
    return d.keyHash != 0 ? net::dirKeyOf(d.netLayer, d.tcpLayer.SrcPort, d.tcpLayer.DstPort, d.keyHash)
                          : net::dirKeyOf(d.netLayer, d.tcpLayer.SrcPort, d.tcpLayer.DstPort);
}

int64_t FlowSentMap::load(const net::DirKey& k) const {
    std::lock_guard lk(mu_);
    auto it = m_.find(k);
    return it == m_.end() ? 0 : it->second;
}
void FlowSentMap::store(const net::DirKey& k, int64_t ns) {
    std::lock_guard lk(mu_);
    m_[k] = ns;
}
void FlowSentMap::erase(const net::DirKey& k) {
    std::lock_guard lk(mu_);
    m_.erase(k);
}
std::size_t FlowSentMap::size() const {
    std::lock_guard lk(mu_);
    return m_.size();
}
void FlowSentMap::clear() {
    std::lock_guard lk(mu_);
    m_.clear();
}

uint32_t ipToUint32(std::span<const uint8_t> addr) {
    if (addr.size() == 4) return readBE32(addr.data());
    if (addr.size() == 16) {
        for (int i = 0; i < 10; ++i)
            if (addr[i] != 0) return 0;
        if (addr[10] == 0xFF && addr[11] == 0xFF) return readBE32(addr.data() + 12);
    }
    return 0;
}

std::string tcpFlagsText(const net::TCPLayer& tcp) {
    std::string s;
    const std::pair<bool, const char*> flags[] = {
        {tcp.SYN, "SYN|"}, {tcp.ACK, "ACK|"}, {tcp.FIN, "FIN|"}, {tcp.RST, "RST|"}, {tcp.PSH, "PSH|"},
        {tcp.URG, "URG|"}, {tcp.ECE, "ECE|"}, {tcp.CWR, "CWR|"}, {tcp.NS, "NS|"},
    };
    for (const auto& [set, text] : flags)
        if (set) s += text;
    if (!s.empty()) s.pop_back();
    return s;
}

std::string_view tcpState(const net::TCPLayer& tcp, connTrack& tr) {
    if (tcp.RST) {
        tr.closed = true;
        return stateReset;
    }
    if (tcp.SYN && tcp.ACK) {
        tr.closed = false;
        return stateSynAck;
    }
    if (tcp.SYN) {
        tr.closed = false;
        return statePending;
    }
    if (tcp.FIN) {
        tr.closed = true;
        return stateClosedFin;
    }
    if (tr.closed) return tr.state;
    if (tcp.ACK) return stateEstablished;
    return stateOther;
}

ConnTracker::ConnTracker(NanoClock clock, std::size_t maxDirections, FlowSentMap& sent)
    : clock_(clock ? std::move(clock) : NanoClock(nowMonoNanos)), cap_(maxDirections ? maxDirections : 1), sent_(sent) {}

ConnTracker::Outcome ConnTracker::step(const net::TCPData& d, TCPFlow* flow) {
    Outcome out;
    const bool ip = (d.netLayer.kind == net::NetKind::IPv4 && d.netLayer.addrLen == 4) ||
                    (d.netLayer.kind == net::NetKind::IPv6 && d.netLayer.addrLen == 16);
    if (!ip) return out;
    if (!d.hasTCP) return out;
    const net::TCPLayer& tcp = d.tcpLayer;
    const net::DirKey key = connKeyOf(d);
    out.tracked = true;

    auto it = index_.find(key);
    if (it == index_.end()) {
        lru_.push_front(entry{key, connTrack{}});
        index_.emplace(key, lru_.begin());
        if (index_.size() > cap_) {
            // Forget the direction seen least recently, in both tables, so that if it
            // ever comes back it starts afresh as a new direction.
            const net::DirKey old = lru_.back().key;
            index_.erase(old);
            sent_.erase(old);
            lru_.pop_back();
        }
    } else if (it->second != lru_.begin()) {
        lru_.splice(lru_.begin(), lru_, it->second);
    }
    connTrack& tr = lru_.front().track;

    const bool lifecycle = tcp.SYN || tcp.FIN || tcp.RST;
    // Only its owner ends a stream: a RST, FIN or SYN the reassembler refused for a
    // direction it follows (a sequence number the receiving host would refuse too)
    // changes no state. It is still a segment of the flow, and listed as one.
    out.refused = lifecycle && d.verdict == net::SegmentVerdict::Refused;
    const std::string_view newState = out.refused ? tr.state : tcpState(tcp, tr);
    const bool changed = newState != tr.state;
    tr.state = newState;
    out.state = newState;

    const int64_t now = clock_();
    const int64_t last = sent_.load(key);
    // Signed difference with wrap-around rather than overflow. The clock is monotonic
    // (a wall-clock step back of an hour would otherwise hold every flow record for
    // that hour); an injected one stepped far back simply reads as "not yet".
    const int64_t since = static_cast<int64_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(last));
    if (!lifecycle && !changed && since < flowForwardInterval) return out;

    sent_.store(key, now);
    out.forward = true;
    if (flow) {
        flow->SrcIP = d.netLayer.srcText();
        flow->SrcPort = tcp.SrcPort;
        flow->DstIP = d.netLayer.dstText();
        flow->DstPort = tcp.DstPort;
        flow->Flags = tcpFlagsText(tcp);
        flow->Vlan = d.netLayer.vlanText();
    }
    return out;
}

namespace {

std::string directionKey(const std::string& from, const std::string& to, const std::string& vlan) {
    std::string k;
    k.reserve(from.size() + to.size() + vlan.size() + 2);
    k += from;
    k += ' ';
    k += to;
    k += ' ';
    k += vlan;
    return k;
}

}  // namespace

StateGate::StateGate(conn::Registry* registry, NanoClock clock)
    : registry_(registry), clock_(clock ? std::move(clock) : NanoClock(nowMonoNanos)) {}

void StateGate::refresh(int64_t now) {
    real_.clear();
    active_ = false;
    for (const conn::Registry::Entry& e : registry_->snapshot(now)) {
        real_.insert(directionKey(e.publisher, e.subscriber, e.vlan));
        real_.insert(directionKey(e.subscriber, e.publisher, e.vlan));
        const conn::Figures& f = *e.figures;
        if (f.state.load(std::memory_order_acquire) == conn::DirState::Open &&
            now - f.lastDataMonoNs.load(std::memory_order_relaxed) < activeWindow)
            active_ = true;
    }
    read_ = true;
    readAt_ = now;
}

bool StateGate::shows(const net::TCPData& d) {
    if (!registry_) return true;
    const int64_t now = clock_();
    if (!read_ || static_cast<uint64_t>(now) - static_cast<uint64_t>(readAt_) >= static_cast<uint64_t>(refreshInterval))
        refresh(now);
    if (!active_) return true;
    return real_.count(directionKey(conn::endpointText(d.netLayer, true, d.tcpLayer.SrcPort),
                                    conn::endpointText(d.netLayer, false, d.tcpLayer.DstPort),
                                    d.netLayer.vlanText())) != 0;
}

void handleTCPPackets(std::stop_token ctx, WaitGroup& wg, Channel<net::TCPData>& netChan, Channel<TCPFlow>& tcpChan,
                      Channel<std::string>& statusChan, NanoClock clock, conn::Registry* registry) {
    WaitGroupDone done(wg);
    StateGate gate(registry, clock);
    ConnTracker tracker(std::move(clock));
    for (;;) {
        auto item = netChan.receiveBatched(ctx, trackerBatchLinger);
        if (!item) return;
        // Out of memory for one segment's record: that segment is skipped.
        dropOnAllocFailure([&] {
            TCPFlow flow;
            const auto out = tracker.step(*item, &flow);
            if (!out.forward) return;
            // Neither send waits, so the tracker never stalls; a dropped flow record
            // does not keep the state text from going out.
            if (ctx.stop_requested()) return;
            tcpChan.trySend(std::move(flow));
            if (ctx.stop_requested() || out.refused || !gate.shows(*item)) return;
            statusChan.trySend(std::string(out.state));
        });
    }
}

}  // namespace kestrova
