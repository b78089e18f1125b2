#include "conn/figures.hpp"

#include <algorithm>

#include "core/timefmt.hpp"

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

void Measures::observeLatency(int64_t ns, int64_t monoNs) {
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
    const double secs = nanosToSeconds(ns);
    while (b < latencyBucketBounds.size() && secs > latencyBucketBounds[b]) ++b;
    latencyBuckets[b].fetch_add(1, r);
    latencyCount.fetch_add(1, r);
    // One writer: a load and a store, never a lost update.
    latencySumNs.store(latencySumNs.load(r) + static_cast<double>(ns), r);
}

std::optional<int64_t> Measures::mostNegativeRecent(int64_t monoNow) const {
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
    // tlsSession is set before `tls` is stored (release).
    if (const Measures* m = measures(); m && m->tls.load(std::memory_order_acquire))
        return m->tlsSession && m->tlsSession->proven();
    const int64_t first = firstDataMonoNs.load(std::memory_order_relaxed);
    return first != 0 && lastDataMonoNs.load(std::memory_order_relaxed) - first >= realStreamSpan;
}

Figures::~Figures() { delete measures_.load(std::memory_order_acquire); }

Measures& Figures::makeMeasures() {
    auto made = std::make_unique<Measures>();
    Measures* seen = nullptr;
    if (measures_.compare_exchange_strong(seen, made.get(), std::memory_order_acq_rel, std::memory_order_acquire))
        return *made.release();
    return *seen;  // another writer made it first
}

bool Figures::isTls() const {
    const Measures* m = measures();
    return m && m->tls.load(std::memory_order_acquire);
}

void Figures::end(DirState how, int64_t monoNs) {
    endedMonoNs.store(monoNs, std::memory_order_relaxed);
    state.store(how, std::memory_order_release);
}

bool Figures::endIfOpen(DirState how, int64_t monoNs) {
    if (state.load(std::memory_order_acquire) != DirState::Open) return false;
    endedMonoNs.store(monoNs, std::memory_order_relaxed);
    DirState open = DirState::Open;
    return state.compare_exchange_strong(open, how, std::memory_order_release, std::memory_order_acquire);
}

void Measures::setNote(const std::string& note) {
    std::lock_guard lk(noteMu_);
    if (note_ != note) note_ = note;
}

std::string Measures::note() const {
    std::lock_guard lk(noteMu_);
    return note_;
}

void Measures::publishSignals(std::shared_ptr<const SignalTable> table) {
    std::lock_guard lk(signalsMu_);
    signalTable_ = std::move(table);
}

void sortWorstFirst(std::vector<SignalFigures>& signals) {
    std::sort(signals.begin(), signals.end(), [](const SignalFigures& a, const SignalFigures& b) {
        if (a.timeImplausible != b.timeImplausible) return b.timeImplausible;
        if (a.timeImplausible) return a.id < b.id;
        if (a.stale != b.stale) return a.stale;
        if (a.latencyNs != b.latencyNs) return a.latencyNs > b.latencyNs;
        return a.id < b.id;
    });
}

void Measures::setSession(std::shared_ptr<const Session> s) {
    std::lock_guard lk(sessionMu_);
    session_ = std::move(s);
}

std::shared_ptr<const Session> Measures::session() const {
    std::lock_guard lk(sessionMu_);
    return session_;
}

std::shared_ptr<const SignalTable> Measures::signalTable() const {
    std::lock_guard lk(signalsMu_);
    return signalTable_;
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

void TlsSession::note(uint8_t side, Shown what) {
    const uint8_t bit = static_cast<uint8_t>((side & 1u) + 1u) << (2 * static_cast<unsigned>(what));
    if (!(shown_.load(std::memory_order_relaxed) & bit)) shown_.fetch_or(bit, std::memory_order_relaxed);
}

bool TlsSession::proven() const {
    const unsigned s = shown_.load(std::memory_order_relaxed);
    const unsigned records = s & 3u, client = (s >> 2) & 3u, server = (s >> 4) & 3u;
    // A hello in each direction, of opposite kinds.
    if ((client & 1u && server & 2u) || (client & 2u && server & 1u)) return true;
    // Joined after the handshake: records both ways, and no hello anywhere (a hello
    // seen in one direction means the handshake was watched, and its other half must
    // come as a hello too).
    return records == 3u && client == 0 && server == 0;
}

TlsFacts TlsSession::facts() const {
    std::lock_guard lk(mu_);
    return facts_;
}

}  // namespace kestrova::conn
