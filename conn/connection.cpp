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
    c->opener = tcp.SYN && !tcp.ACK;
    c->vlan = net.vlanText();
    return c;
}

void Registry::pruneLocked(int64_t monoNow) {
    const auto gone = [&](const Figures& f) {
        return f.state.load(std::memory_order_acquire) != DirState::Open &&
               monoNow - f.endedMonoNs.load(std::memory_order_relaxed) >= endedRetention;
    };
    std::erase_if(kept_, [&](const Connection& c) { return gone(*c.figures); });
}

namespace {
// How strongly a direction's start speaks for it, weakest first: a TLS direction
// (a ClientHello is a few forged segments from anywhere, and a TLS connection is no
// stream the monitor measures) or one of the legacy framing (the same holds), one joined without a handshake, one seen from its
// handshake.
enum class Kind : int { Tls = 0, Joined = 1, Handshake = 2 };
Kind kindOf(bool fromHandshake, const Figures& f) {
    if (f.isTls() || f.isLegacy()) return Kind::Tls;
    return fromHandshake ? Kind::Handshake : Kind::Joined;
}
}  // namespace

void Registry::add(const Connection& c) {
    std::lock_guard lk(mu_);
    const Kind kind = kindOf(c.fromHandshake, *c.figures);
    const bool weak = kind != Kind::Handshake;
    std::size_t weakKept = 0;
    if (weak)
        for (const Connection& e : kept_) weakKept += kindOf(e.fromHandshake, *e.figures) != Kind::Handshake ? 1 : 0;
    const bool full = kept_.size() >= capacity_;
    const bool shareFull = weak && weakKept >= capacity_ / 2;
    if (full || shareFull) {
        // Room comes first from the direction that ended first, then from an open one
        // that has not shown it is a real stream: the weakest kind first, the oldest
        // first within it. A newcomer takes the place only of its own kind or a weaker
        // one, so a flood of TLS or joined directions never crowds out a stream seen
        // from its handshake, and a TLS flood never one joined mid-stream.
        auto victim = kept_.end();
        int victimClass = 0;
        int64_t victimEnded = 0;
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            const Figures& f = *it->figures;
            const Kind k = kindOf(it->fromHandshake, f);
            if (static_cast<int>(k) > static_cast<int>(kind)) continue;
            int cls;  // 0: ended; 1 + kind: open, not yet real; real ones never go
            int64_t ended = 0;
            if (f.state.load(std::memory_order_acquire) != DirState::Open) {
                cls = 0;
                ended = f.endedMonoNs.load(std::memory_order_relaxed);
            } else if (!f.realStream()) {
                cls = 1 + static_cast<int>(k);
            } else {
                continue;
            }
            if (victim == kept_.end() || cls < victimClass ||
                (cls == 0 && victimClass == 0 && ended < victimEnded)) {
                victim = it;
                victimClass = cls;
                victimEnded = ended;
            }
        }
        if (victim == kept_.end()) {
            refused_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        kept_.erase(victim);
    }
    kept_.push_back(c);
}

namespace {
Registry::Entry entryOf(const Connection& c) {
    return Registry::Entry{c.id, c.publisher, c.subscriber, c.figures, c.fromHandshake, c.vlan, c.udp};
}
}  // namespace

std::vector<Registry::Entry> Registry::snapshot(int64_t monoNow) {
    std::lock_guard lk(mu_);
    pruneLocked(monoNow);
    std::vector<Entry> out;
    out.reserve(kept_.size());
    for (const Connection& c : kept_)
        if (c.figures->realStream()) out.push_back(entryOf(c));
    return out;
}

std::vector<Registry::Entry> Registry::snapshotAll(int64_t monoNow) {
    std::lock_guard lk(mu_);
    pruneLocked(monoNow);
    std::vector<Entry> out;
    out.reserve(kept_.size());
    for (const Connection& c : kept_) out.push_back(entryOf(c));
    return out;
}

void Registry::attach(const ProcessSources& sources) {
    std::lock_guard lk(mu_);
    process_ = sources;
}

ProcessSources Registry::process() const {
    std::lock_guard lk(mu_);
    return process_;
}

void Registry::shutdown(int64_t monoNow) {
    std::lock_guard lk(mu_);
    for (const Connection& c : kept_) c.figures->endIfOpen(DirState::Shutdown, monoNow);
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
// The two directions of a connection on opposite sides, whichever comes first.
uint8_t tlsSideOf(const Connection& c) { return c.publisher < c.subscriber ? 0 : 1; }
}  // namespace

void Registry::joinTls(const Connection& c) {
    Measures& f = c.figures->measure();
    if (f.tls.load(std::memory_order_relaxed)) return;
    {
        std::lock_guard lk(tlsMu_);
        auto& slot = tlsOpen_[tlsPairKey(c)];
        if (!slot) slot = std::make_shared<TlsSession>();
        ++slot->openDirections_;
        f.tlsSession = slot;
        f.tlsSharing = true;
        f.tlsSide = tlsSideOf(c);
    }
    f.tls.store(true, std::memory_order_release);
}

void Registry::leaveTls(const Connection& c) {
    if (!c.figures->isTls()) return;
    Measures& f = c.figures->measure();
    if (!f.tlsSession) return;
    std::lock_guard lk(tlsMu_);
    // A direction leaves once: a second call must not end its reverse's share.
    if (!f.tlsSharing) return;
    f.tlsSharing = false;
    if (--f.tlsSession->openDirections_ > 0) return;
    auto it = tlsOpen_.find(tlsPairKey(c));
    if (it != tlsOpen_.end() && it->second == f.tlsSession) tlsOpen_.erase(it);
}

}  // namespace kestrova::conn
