#include "conn/connection.hpp"

#include <algorithm>
#include <unordered_map>

namespace kestrova::conn {

std::string endpointText(const net::NetLayer& net, bool source, uint16_t port) {
    std::string addr = source ? net.srcText() : net.dstText();
    if (net.addrLen == 16) addr = "[" + addr + "]";
    return addr + ":" + std::to_string(port);
}

ConnRef newConnection(const net::NetLayer& net, const net::TCPLayer& tcp) {
    static std::atomic<uint64_t> lastId{0};
    auto c = std::make_shared<Connection>();
    c->id = lastId.fetch_add(1, std::memory_order_relaxed) + 1;
    c->publisher = endpointText(net, true, tcp.SrcPort);
    c->subscriber = endpointText(net, false, tcp.DstPort);
    c->fromHandshake = tcp.SYN;
    c->vlan = net.vlanText();
    return c;
}

void Registry::pruneLocked(int64_t monoNow) {
    const auto gone = [&](const Figures& f) {
        return f.state.load(std::memory_order_acquire) != DirState::Open &&
               monoNow - f.endedMonoNs.load(std::memory_order_relaxed) >= endedRetention;
    };
    std::erase_if(entries_, [&](const Entry& e) { return gone(*e.figures); });
    std::erase_if(owned_, [&](const std::shared_ptr<Figures>& f) { return gone(*f); });
}

void Registry::add(const Connection& c) {
    std::lock_guard lk(mu_);
    const bool joined = !c.fromHandshake;
    const std::size_t joinedShare = capacity_ / 2;
    std::size_t joinedKept = 0;
    if (joined)
        for (const Entry& e : entries_) joinedKept += e.fromHandshake ? 0 : 1;
    const bool full = entries_.size() >= capacity_;
    const bool shareFull = joined && joinedKept >= joinedShare;
    if (full || shareFull) {
        // Room comes first from the direction that ended first, then from an open one
        // that has not shown it is a real stream (a joined one before one seen from its
        // handshake, the oldest first). A joined newcomer may take only a joined one's
        // place, so joined directions never crowd out the others.
        auto victim = entries_.end();
        int victimClass = 3;
        int64_t victimEnded = 0;
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (joined && it->fromHandshake) continue;
            const Figures& f = *it->figures;
            int cls = 3;
            int64_t ended = 0;
            if (f.state.load(std::memory_order_acquire) != DirState::Open) {
                cls = 0;
                ended = f.endedMonoNs.load(std::memory_order_relaxed);
            } else if (!f.realStream()) {
                cls = it->fromHandshake ? 2 : 1;
            }
            if (cls == 3) continue;
            if (cls < victimClass || (cls == 0 && victimClass == 0 && ended < victimEnded)) {
                victim = it;
                victimClass = cls;
                victimEnded = ended;
            }
        }
        if (victim == entries_.end()) {
            refused_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        owned_.erase(owned_.begin() + (victim - entries_.begin()));
        entries_.erase(victim);
    }
    entries_.push_back(Entry{c.id, c.publisher, c.subscriber, c.figures, c.fromHandshake, c.vlan});
    owned_.push_back(c.figures);
}

std::vector<Registry::Entry> Registry::snapshot(int64_t monoNow) {
    std::lock_guard lk(mu_);
    pruneLocked(monoNow);
    std::vector<Entry> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_)
        if (e.figures->realStream()) out.push_back(e);
    return out;
}

std::vector<Registry::Entry> Registry::snapshotAll(int64_t monoNow) {
    std::lock_guard lk(mu_);
    pruneLocked(monoNow);
    return entries_;
}

void Registry::shutdown(int64_t monoNow) {
    std::lock_guard lk(mu_);
    for (const std::shared_ptr<Figures>& f : owned_) f->endIfOpen(DirState::Shutdown, monoNow);
}

namespace {
// The same endpoints on two VLANs are two connections; either direction of one finds
// the same key.
std::string tlsPairKey(const Connection& c) {
    const bool ordered = c.publisher < c.subscriber;
    const std::string& a = ordered ? c.publisher : c.subscriber;
    const std::string& b = ordered ? c.subscriber : c.publisher;
    return a + " " + b + " " + c.vlan;
}
}  // namespace

void Registry::joinTls(const Connection& c) {
    Figures& f = *c.figures;
    if (f.tls.load(std::memory_order_relaxed)) return;
    {
        std::lock_guard lk(tlsMu_);
        auto& slot = tlsOpen_[tlsPairKey(c)];
        if (!slot) slot = std::make_shared<TlsSession>();
        ++slot->openDirections_;
        f.tlsSession = slot;
        f.tlsSharing = true;
    }
    f.tls.store(true, std::memory_order_release);
}

void Registry::leaveTls(const Connection& c) {
    Figures& f = *c.figures;
    if (!f.tls.load(std::memory_order_relaxed) || !f.tlsSession) return;
    std::lock_guard lk(tlsMu_);
    // A direction leaves once: a second call must not end its reverse's share.
    if (!f.tlsSharing) return;
    f.tlsSharing = false;
    if (--f.tlsSession->openDirections_ > 0) return;
    auto it = tlsOpen_.find(tlsPairKey(c));
    if (it != tlsOpen_.end() && it->second == f.tlsSession) tlsOpen_.erase(it);
}

}  // namespace kestrova::conn
