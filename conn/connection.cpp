#include "conn/connection.hpp"

#include <algorithm>
#include <unordered_map>

namespace kestrova::conn {

const char* stateName(DirState s) {
    switch (s) {
        case DirState::Open:
            return "open";
        case DirState::Closed:
            return "closed";
        case DirState::Evicted:
            return "evicted";
        case DirState::Shutdown:
            return "shutdown";
    }
    return "open";
}

namespace {
// Whole windows of the monotonic clock, rounded down also below 0.
int64_t windowOf(int64_t monoNs) {
    int64_t w = monoNs / negativeLatencyWindow;
    if (monoNs % negativeLatencyWindow < 0) --w;
    return w;
}
}  // namespace

void Figures::observeLatency(int64_t ns, int64_t monoNs) {
    constexpr auto r = std::memory_order_relaxed;
    if (ns < 0) {
        negativeLatencies.fetch_add(1, r);
        std::lock_guard lk(negMu_);
        const int64_t w = windowOf(monoNs);
        if (!haveNegCur_ || w > negWindow_) {
            // A new window: the current one becomes the previous, if it was the one
            // just before.
            haveNegPrev_ = haveNegCur_ && w == negWindow_ + 1;
            negPrev_ = negCur_;
            negWindow_ = w;
            haveNegCur_ = true;
            negCur_ = ns;
        } else if (ns < negCur_) {
            negCur_ = ns;  // a clock that went back keeps writing to the newest window
        }
        return;
    }
    std::size_t b = 0;
    const double secs = static_cast<double>(ns) / 1e9;
    while (b < latencyBucketBounds.size() && secs > latencyBucketBounds[b]) ++b;
    latencyBuckets[b].fetch_add(1, r);
    latencyCount.fetch_add(1, r);
    // One writer: a load and a store, never a lost update.
    latencySumNs.store(latencySumNs.load(r) + static_cast<double>(ns), r);
}

std::optional<int64_t> Figures::mostNegativeRecent(int64_t monoNow) const {
    std::lock_guard lk(negMu_);
    if (!haveNegCur_) return std::nullopt;
    const int64_t w = windowOf(monoNow);
    std::optional<int64_t> out;
    if (negWindow_ >= w - 1) out = negCur_;
    if (haveNegPrev_ && negWindow_ - 1 >= w - 1) out = out ? std::min(*out, negPrev_) : negPrev_;
    return out;
}

void Figures::noteDataPacket(int64_t monoNs, bool decoded) {
    // 0 means "none yet", so a clock reading of exactly 0 is taken as 1 ns.
    if (monoNs == 0) monoNs = 1;
    if (firstDataMonoNs.load(std::memory_order_relaxed) == 0) firstDataMonoNs.store(monoNs, std::memory_order_relaxed);
    lastDataMonoNs.store(monoNs, std::memory_order_relaxed);
    if (decoded) decodedDataPackets.fetch_add(1, std::memory_order_relaxed);
}

bool Figures::realStream() const {
    if (streamShown.load(std::memory_order_relaxed)) return true;
    const int64_t first = firstDataMonoNs.load(std::memory_order_relaxed);
    return first != 0 && lastDataMonoNs.load(std::memory_order_relaxed) - first >= realStreamSpan;
}

void Figures::end(DirState how, int64_t monoNs) {
    endedMonoNs.store(monoNs, std::memory_order_relaxed);
    state.store(how, std::memory_order_release);
}

void Figures::setNote(const std::string& note) {
    std::lock_guard lk(noteMu_);
    if (note_ != note) note_ = note;
}

std::string Figures::note() const {
    std::lock_guard lk(noteMu_);
    return note_;
}

void Figures::publishSignals(std::shared_ptr<const SignalTable> table) {
    std::lock_guard lk(signalsMu_);
    signalTable_ = std::move(table);
}

void sortWorstFirst(std::vector<SignalFigures>& signals) {
    std::sort(signals.begin(), signals.end(), [](const SignalFigures& a, const SignalFigures& b) {
        if (a.stale != b.stale) return a.stale;
        if (a.latencyNs != b.latencyNs) return a.latencyNs > b.latencyNs;
        return a.id < b.id;
    });
}

std::shared_ptr<const SignalTable> Figures::signalTable() const {
    std::lock_guard lk(signalsMu_);
    return signalTable_;
}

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
    std::erase_if(entries_, [&](const Entry& e) {
        return e.figures->state.load(std::memory_order_acquire) != DirState::Open &&
               monoNow - e.figures->endedMonoNs.load(std::memory_order_relaxed) >= endedRetention;
    });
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
        entries_.erase(victim);
    }
    entries_.push_back(Entry{c.id, c.publisher, c.subscriber, c.figures, c.fromHandshake, c.vlan});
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

void TlsSession::merge(const TlsFacts& learned) {
    std::lock_guard lk(mu_);
    if (!learned.version.empty()) facts_.version = learned.version;
    if (!learned.serverName.empty()) facts_.serverName = learned.serverName;
    if (learned.certificate) {
        facts_.certificate = true;
        facts_.certificateSubject = learned.certificateSubject;
        facts_.certificateNotAfterUnix = learned.certificateNotAfterUnix;
    }
}

TlsFacts TlsSession::facts() const {
    std::lock_guard lk(mu_);
    return facts_;
}

// The sessions of TLS connections with at least one open direction, by their pair of
// endpoints in either order and their VLAN ids. An entry goes when its last direction ends, so a later
// connection between the same endpoints starts afresh.
struct TlsPairs {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<TlsSession>> open;

    static std::string key(const Connection& c) {
        const bool ordered = c.publisher < c.subscriber;
        const std::string& a = ordered ? c.publisher : c.subscriber;
        const std::string& b = ordered ? c.subscriber : c.publisher;
        // The same endpoints on two VLANs are two connections.
        return a + " " + b + " " + c.vlan;
    }

    static TlsPairs& instance() {
        // Never destroyed: a direction may end while the process exits.
        static auto* p = new TlsPairs();
        return *p;
    }
};

void joinTlsSession(const Connection& c) {
    Figures& f = *c.figures;
    if (f.tls.load(std::memory_order_relaxed)) return;
    TlsPairs& pairs = TlsPairs::instance();
    {
        std::lock_guard lk(pairs.mu);
        auto& slot = pairs.open[TlsPairs::key(c)];
        if (!slot) slot = std::make_shared<TlsSession>();
        ++slot->openDirections_;
        f.tlsSession = slot;
        f.tlsSharing = true;
    }
    f.tls.store(true, std::memory_order_release);
}

void leaveTlsSession(const Connection& c) {
    Figures& f = *c.figures;
    if (!f.tls.load(std::memory_order_relaxed) || !f.tlsSession) return;
    TlsPairs& pairs = TlsPairs::instance();
    std::lock_guard lk(pairs.mu);
    // A direction leaves once: a second call must not end its reverse's share.
    if (!f.tlsSharing) return;
    f.tlsSharing = false;
    if (--f.tlsSession->openDirections_ > 0) return;
    auto it = pairs.open.find(TlsPairs::key(c));
    if (it != pairs.open.end() && it->second == f.tlsSession) pairs.open.erase(it);
}

Registry& registry() {
    // Never destroyed: a reporter thread may still read it while the process exits.
    static auto* r = new Registry();
    return *r;
}

}  // namespace kestrova::conn
