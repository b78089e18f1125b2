#include "latency/data_monitor.hpp"

#include <optional>

#include <openssl/evp.h>

#include "conn/connection.hpp"
#include "conn/session.hpp"
#include "core/bytes.hpp"
#include "conn/signals.hpp"
#include "core/task.hpp"
#include "core/timefmt.hpp"
#include "diag/debug.hpp"
#include "sttp/constants.hpp"

namespace kestrova {

LatencySample buildLatencySample(const Extraction& ex, int64_t wireUnixNs) {
    LatencySample s;
    if (!ex.ok) {
        s.Note = ex.note;
        s.Reason = ex.reason;
        return s;
    }
    if (ex.raw.empty()) {
        s.Note = "no timestamps decoded";
        s.Reason = LatencyReason::NoTimestamps;
        return s;
    }
    // Exact in 128 bits: no difference or sum can wrap.
    __int128 sum = 0;
    int n = 0;
    for (uint64_t r : ex.raw) {
        if (!plausibleTime(r, wireUnixNs)) {
            ++s.Implausible;
            continue;
        }
        const __int128 d = exactLatency(r, wireUnixNs);
        if (n == 0) s.MeasTime = static_cast<int64_t>(static_cast<__int128>(wireUnixNs) - d);
        sum += d;
        ++n;
    }
    if (n == 0) {
        s.Note = implausibleNote;
        s.Reason = LatencyReason::Implausible;
        return s;
    }
    s.Valid = true;
    s.Latency = static_cast<int64_t>(sum / n);  // truncates toward zero; |mean| <= 1 day
    s.Count = n;
    return s;
}

namespace {
// Differences in two's complement: a clock far from the last send must not trap.
int64_t since(int64_t now, int64_t last) {
    return static_cast<int64_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(last));
}
}  // namespace

namespace {

void publishSignals(const SignalTracker& tracker, const SignalTracker::Direction& d, conn::Measures& f,
                    std::shared_ptr<conn::SignalTable>* published = nullptr,
                    std::shared_ptr<conn::SignalTable>* spare = nullptr) {
    constexpr auto r = std::memory_order_relaxed;
    const SignalTracker::Totals t = tracker.totals(d);
    // A table far larger than the signals the direction has now (it lost most of them
    // to the tracker's cap) is not kept for reuse: its memory goes with it.
    const std::size_t need = static_cast<std::size_t>(t.signals);
    const auto fits = [need](const std::shared_ptr<conn::SignalTable>& p) {
        return p->signals.capacity() <= 2 * need + 64;
    };
    std::shared_ptr<conn::SignalTable> table;
    if (spare && *spare && spare->use_count() == 1 && fits(*spare)) table = std::move(*spare);
    if (spare) spare->reset();
    if (!table) table = std::make_shared<conn::SignalTable>();
    tracker.table(d, *table);
    if (published && spare) {
        *spare = std::move(*published);
        *published = table;
        if (*spare && !fits(*spare)) spare->reset();
    }
    int64_t stale = 0;
    for (const conn::SignalFigures& s : table->signals) stale += s.stale ? 1 : 0;
    f.signals.store(t.signals, r);
    f.signalsStale.store(stale, r);
    f.measurementsMissing.store(t.missing, r);
    f.measurementsBackwards.store(t.backwards, r);
    f.measurementsFlagged.store(t.flagged, r);
    for (std::size_t b = 0; b < t.flaggedByBit.size(); ++b) f.flaggedByBit[b].store(t.flaggedByBit[b], r);
    f.publishSignals(std::move(table));
}

}  // namespace

DataPacketMonitor::DataPacketMonitor(Channel<ArrivalTick>& ppsChan, Channel<LatencySample>& latencyChan, Clocks clocks,
                                     conn::Registry* table)
    : ppsChan_(ppsChan),
      latencyChan_(latencyChan),
      clocks_(std::move(clocks)),
      table_(table),
      budget_(std::make_unique<tssc::PointBudget>(tsscPointsBudget)),
      signals_(std::make_unique<SignalTracker>()),
      joinedBudget_(std::make_unique<tssc::PointBudget>(tsscJoinedPointsShare, *budget_)) {
    if (!clocks_.wall) clocks_.wall = nowUnixNanos;
    if (!clocks_.mono) clocks_.mono = nowMonoNanos;
    if (!clocks_.host) {
        static const HostClock neverRead;
        clocks_.host = &neverRead;
    }
    // The first body always yields a tick and a sample, whatever the clock reads.
    const int64_t start = clocks_.mono();
    lastPps_ = start - ppsTickInterval;
    lastLatency_ = start - latencySampleInterval;
}

// Decoders and signals go back before the budget and the tracker they return to.
DataPacketMonitor::~DataPacketMonitor() {
    last_ = nullptr;
    live_.clear();
    unowned_.reset();
}

DataPacketMonitor::Decoding& DataPacketMonitor::stateFor(const FrameBody& body) {
    if (!body.conn) {
        if (!unowned_) {
            auto d = std::make_unique<Decoding>();
            d->decoders.budget = budget_.get();
            d->signals = signals_->open();
            d->signals.get()->tag = 0;
            unowned_ = std::move(d);
        }
        return *unowned_;
    }
    const uint64_t id = body.conn->id;
    if (last_ && last_->conn->id == id) return last_->state;
    if (auto it = live_.find(id); it != live_.end()) {
        last_ = &it->second;
        return last_->state;
    }
    // Made whole before it is listed, so running out of memory half-way leaves
    // neither a listed direction without state nor state nobody releases.
    Decoding d;
    d.sampleSource = body.conn->publisher;
    // The same publisher on two VLANs: the sample says which one it came from.
    if (!body.conn->vlan.empty()) d.sampleSource += " VLAN " + body.conn->vlan;
    d.decoders.budget = body.conn->fromHandshake ? budget_.get() : joinedBudget_.get();
    d.signals = signals_->open();
    d.signals.get()->tag = id;
    d.udp = body.conn->udp;
    last_ = &live_.emplace(id, Live{body.conn, std::move(d)}).first->second;
    return last_->state;
}

void DataPacketMonitor::finish(const ConnRef& c) {
    auto it = live_.find(c->id);
    if (it == live_.end()) return;
    Decoding& d = it->second.state;
    // Its signals go with it. The reporters keep its worst few as they were at the
    // end, for as long as the connection table keeps its figures, so an ended
    // direction still shows how it finished, within a small bound.
    // Without memory for that copy the table stays as it was; the state goes anyway.
    if (d.signalsPublished) try {
        conn::Measures& f = c->figures->measure();
        publishSignals(*signals_, *d.signals.get(), f);
        auto last = std::make_shared<conn::SignalTable>(*f.signalTable());
        conn::sortWorstFirst(last->signals);
        if (last->signals.size() > endedSignalsKept) last->signals.resize(endedSignalsKept);
        f.signals.store(0, std::memory_order_relaxed);
        f.signalsStale.store(0, std::memory_order_relaxed);
        f.publishSignals(std::move(last));
    } catch (const std::bad_alloc&) {
    }
    if (d.countedUnattached) udpUnattachedChannels_.fetch_sub(1, std::memory_order_relaxed);
    if (last_ == &it->second) last_ = nullptr;
    live_.erase(it);
    if (c->figures->realStream()) {
        // A real stream ended: the panes follow the real streams still carrying data,
        // or, with none left, whatever comes next.
        realSeen_ = false;
        for (const auto& [id, other] : live_) {
            const Decoding& od = other.state;
            if (!od.carriedData || !other.conn->figures->realStream()) continue;
            if (!realSeen_ || since(od.lastDataMono, lastRealMono_) > 0) lastRealMono_ = od.lastDataMono;
            realSeen_ = true;
        }
    }
    dbgTsscPointsHeld.store(static_cast<int64_t>(tsscPointsBudget - budget_->left()), std::memory_order_relaxed);
}

bool DataPacketMonitor::severalActive(int64_t nowMono) const {
    int active = 0;
    for (const auto& [id, l] : live_) {
        const Decoding& d = l.state;
        if (d.carriedData && since(nowMono, d.lastDataMono) < activeConnectionWindow && ++active > 1) return true;
    }
    // Bodies without a connection count as one more.
    if (unowned_ && unowned_->carriedData && since(nowMono, unowned_->lastDataMono) < activeConnectionWindow) ++active;
    return active > 1;
}

void DataPacketMonitor::handle(const FrameBody& body) {
    if (body.end) {
        if (body.conn) finish(body.conn);
        return;
    }
    const int64_t nowMono = clocks_.mono();

    std::span<const uint8_t> bytes = body.bytes();
    if (!bytes.empty() && bytes[0] == ServerResponse::UpdateBaseTimes) {
        // Applies to this connection's data packets that follow it in its stream.
        if (auto base = captureBaseTimes(bytes)) stateFor(body).base = *base;
        return;
    }
    if (bytes.size() <= 6) return;
    dbgAdd(dbgDataPackets);

    Decoding& st = stateFor(body);
    if (!st.carriedData && body.conn && table_) table_->add(*body.conn);
    st.carriedData = true;
    st.lastDataMono = nowMono;

    // Measured against the packet's wire time (when the kernel program saw its last
    // segment), not when it is handled here, so the ring, the queues, batching and a
    // monitor held off the CPU never add to the latency.
    const int64_t arrival = body.arrivalNs != 0 ? body.arrivalNs : clocks_.wall();
    // Every packet is decoded so the TSSC decoders follow the whole sequence; every
    // measurement it yields goes to its signal's figures.
    signals_->begin(*st.signals.get(), arrival);
    const BaseTimes& base = st.udp ? udpBase(st, body.conn, nowMono) : st.base;
    std::span<const uint8_t> payload = bytes.subspan(6);
    Extraction ex;
    const Cipher cipher = st.udp && body.conn ? udpCipher(st, body.conn, payload, ex) : Cipher::Plain;
    if (cipher == Cipher::Decrypted) payload = clear_;
    if (cipher != Cipher::Unread) ex = decodeTimestamps(payload, st.decoders, base, latencySampleSize, signals_.get());
    if (cipher == Cipher::Plain && ex.ok) st.sawPlain = true;
    if (ex.failure) decodeFailures_.count(*ex.failure);
    dbgTsscPointsHeld.store(static_cast<int64_t>(tsscPointsBudget - budget_->left()), std::memory_order_relaxed);
    LatencySample s = buildLatencySample(ex, arrival);
    if (!st.signalsPublished || since(nowMono, st.lastSignalsPublish) >= signalPublishInterval) {
        if (body.conn) publishSignals(*signals_, *st.signals.get(), body.conn->figures->measure(), &st.published, &st.spare);
        st.signalsPublished = true;
        st.lastSignalsPublish = nowMono;
    }
    // Directions whose signals the cap pushed out publish again now, so no published
    // table holds on to signals the tracker no longer has.
    for (SignalTracker::Direction* d : signals_->takeLost()) {
        auto it = live_.find(d->tag);
        if (it == live_.end()) continue;
        Decoding& lost = it->second.state;
        if (lost.signalsPublished)
            publishSignals(*signals_, *d, it->second.conn->figures->measure(), &lost.published, &lost.spare);
    }

    if (body.conn) {
        conn::Measures& f = body.conn->figures->measure();
        f.dataPackets.fetch_add(1, std::memory_order_relaxed);
        if (cipher == Cipher::Unread) f.encryptedDataPackets.fetch_add(1, std::memory_order_relaxed);
        f.measurements.fetch_add(static_cast<int64_t>(ex.measurements), std::memory_order_relaxed);
        f.lastDataUnixNs.store(arrival, std::memory_order_relaxed);
        // The signal index cache the packet's runtime IDs belong to (its CacheIndex
        // flag), so a reader names its signals from the right one.
        f.dataCacheSlot.store(static_cast<int8_t>((bytes[6] & static_cast<uint8_t>(DataPacketFlags::CacheIndex)) ? 1 : 0),
                              std::memory_order_relaxed);
        body.conn->figures->noteDataPacket(nowMono, ex.ok);
        if (s.Valid) {
            f.latencyNs.store(s.Latency, std::memory_order_relaxed);
            f.observeLatency(s.Latency, nowMono);
        }
        f.latencyValid.store(s.Valid, std::memory_order_relaxed);
        f.setNote(s.Note);
        f.setReason(s.Reason);
        // Whether the latency can be trusted: skew goes apart from the histogram (in
        // observeLatency), implausible times are counted, and a latency taken while
        // the host clock is not synchronised is marked.
        if (s.Implausible > 0) f.implausibleTimestamps.fetch_add(s.Implausible, std::memory_order_relaxed);
        if (s.Valid) {
            f.latencyUnsynced.store(clocks_.host->untrusted(), std::memory_order_relaxed);
            f.latencyMeasured.store(true, std::memory_order_relaxed);
        }
    }

    // The panes follow real streams only: a packet of a direction that has not shown
    // it is one (a single spoofed segment from any host with the watched port) sets
    // the tick and the sample only while no real stream is active. It is decided
    // before either throttle, so such packets never take a real stream's turn, and
    // the first seconds of a genuine connection, before anything real is active,
    // still show.
    const bool real = !body.conn || body.conn->figures->realStream();
    if (real && body.conn) {
        realSeen_ = true;
        lastRealMono_ = nowMono;
    }
    if (!real && realActive(nowMono)) return;

    if (since(nowMono, lastPps_) >= ppsTickInterval) {
        // A full channel drops the tick; the next body tries again.
        if (ppsChan_.trySend(ArrivalTick{})) lastPps_ = nowMono;
    }
    if (since(nowMono, lastLatency_) >= latencySampleInterval) {
        if (severalActive(nowMono)) s.Publisher = st.sampleSource;
        latencyChan_.trySend(std::move(s));
        lastLatency_ = nowMono;
    }
}

const BaseTimes& DataPacketMonitor::udpBase(Decoding& st, const ConnRef& c, int64_t nowMono) {
    static const BaseTimes none{};
    // The publisher direction held: its base times, as they stand now (stream order
    // between the two transports is not kept; a base time change reaches the
    // channel's packets once the TCP one has been handled).
    if (st.tcpId != 0) {
        if (auto it = live_.find(st.tcpId); it != live_.end()) return it->second.state.base;
        st.tcpId = 0;  // it ended: look for the session's next one
        st.attached = false;
    }
    if (!st.attached && udpLookup_ && (!st.looked || since(nowMono, st.lastLookupMono) >= udpLookupInterval)) {
        st.looked = true;
        st.lastLookupMono = nowMono;
        UdpSessionMatch m = udpLookup_(*c);
        if (m.session) {
            c->figures->measure().setSession(m.session);
            st.attached = true;
            for (const auto& [id, l] : live_) {
                if (!l.conn->udp && l.conn->publisher == m.publisher && l.conn->subscriber == m.subscriber &&
                    l.conn->vlan == c->vlan) {
                    st.tcpId = id;
                    break;
                }
            }
            // A publisher direction not held yet (no base times came): looked for again
            // with the next lookup.
            if (st.tcpId == 0) st.attached = false;
        }
    }
    // Attached to a session but no publisher direction holds base times yet: counted
    // as attached all the same.
    const bool hasSession = c->figures->measures() && c->figures->measures()->session();
    if (!hasSession) {
        udpUnattachedPackets_.fetch_add(1, std::memory_order_relaxed);
        if (!st.countedUnattached) {
            st.countedUnattached = true;
            udpUnattachedChannels_.fetch_add(1, std::memory_order_relaxed);
        }
    } else if (st.countedUnattached) {
        st.countedUnattached = false;
        udpUnattachedChannels_.fetch_sub(1, std::memory_order_relaxed);
    }
    if (st.tcpId != 0)
        if (auto it = live_.find(st.tcpId); it != live_.end()) return it->second.state.base;
    return none;
}

namespace {
// The payload (flags byte first) reads as compact records: a count, then that many
// records of one of the sizes compact records come in.
bool compactLayout(std::span<const uint8_t> p) {
    if (p.size() < 5) return false;
    const uint64_t count = readBE32(p.data() + 1);
    const uint64_t bytes = p.size() - 5;
    if (count == 0 || bytes == 0 || bytes % count != 0) return false;
    const uint64_t s = bytes / count;
    return s == 11 || s == 13 || s == 17;
}
}  // namespace

void DataPacketMonitor::CipherCtxFree::operator()(void* p) const {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(p));
}

bool DataPacketMonitor::decrypt(const conn::CipherKeys& keys, std::span<const uint8_t> payload) {
    if (!cipherCtx_) cipherCtx_.reset(EVP_CIPHER_CTX_new());
    if (!cipherCtx_) return false;
    auto* ctx = static_cast<EVP_CIPHER_CTX*>(cipherCtx_.get());
    const conn::CipherKeys::Set& set =
        keys.sets[(payload[0] & static_cast<uint8_t>(DataPacketFlags::CipherIndex)) ? 1 : 0];
    const std::span<const uint8_t> sealed = payload.subspan(1);
    // The flags byte travels in the clear; the rest is one AES-256-CBC message from the
    // set's IV, PKCS#7 padded (a datagram's size keeps it far below INT_MAX).
    clear_.resize(1 + sealed.size() + EVP_MAX_BLOCK_LENGTH);
    clear_[0] = payload[0];
    int body = 0, tail = 0;
    const bool ok =
        EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, set.key.data(), set.iv.data()) == 1 &&
        EVP_DecryptUpdate(ctx, clear_.data() + 1, &body, sealed.data(), static_cast<int>(sealed.size())) == 1 &&
        EVP_DecryptFinal_ex(ctx, clear_.data() + 1 + body, &tail) == 1;
    // The context's key schedule is wiped at once: no copy of a key outlives the
    // packet, so the keys go with their session.
    EVP_CIPHER_CTX_reset(ctx);
    if (!ok) {
        clear_.clear();
        return false;
    }
    clear_.resize(1 + static_cast<std::size_t>(body) + static_cast<std::size_t>(tail));
    return true;
}

DataPacketMonitor::Cipher DataPacketMonitor::udpCipher(Decoding& st, const ConnRef& c, std::span<const uint8_t> payload,
                                                       Extraction& ex) {
    if (payload.empty()) return Cipher::Plain;
    const uint8_t flags = payload[0];
    // TSSC is turned off on UDP; a packet that says it is TSSC, or not compact, is
    // left to the decoder, whose note tells what it is.
    if ((flags & static_cast<uint8_t>(DataPacketFlags::Compressed)) ||
        !(flags & static_cast<uint8_t>(DataPacketFlags::Compact)))
        return Cipher::Plain;
    // What follows the flags byte of an encrypted packet is whole AES blocks.
    const std::size_t sealed = payload.size() - 1;
    if (sealed < 16 || sealed % 16 != 0) return Cipher::Plain;
    const conn::Measures* m = c->figures->measures();
    const std::shared_ptr<const conn::Session> session = m ? m->session() : nullptr;
    const std::shared_ptr<const conn::CipherKeys> keys =
        session ? session->cipherKeys(conn::CipherKeyAccess{}) : nullptr;
    if (keys) {
        if (decrypt(*keys, payload) && compactLayout(clear_)) return Cipher::Decrypted;
        // Keys and a plain packet: the publisher need not encrypt them all.
        if (compactLayout(payload)) return Cipher::Plain;
        undecryptable_.fetch_add(1, std::memory_order_relaxed);
        ex = Extraction{};
        ex.note = undecryptableNote;
        ex.reason = LatencyReason::Encrypted;
        return Cipher::Unread;
    }
    // No keys: a packet that reads as compact records is plain. One that does not is
    // taken for encrypted only where that is the likelier reading: its session saw
    // UpdateCipherKeys (they could not be read), or no packet of the channel was ever
    // plain (the monitor joined after the keys, or the session is under TLS).
    // Otherwise it is a plain packet of an odd layout, and says so.
    if (compactLayout(payload)) return Cipher::Plain;
    if (st.sawPlain && !(session && session->cipherKeysSeen())) return Cipher::Plain;
    ex = Extraction{};
    ex.note = encryptedNote;
    ex.reason = LatencyReason::Encrypted;
    return Cipher::Unread;
}

bool DataPacketMonitor::realActive(int64_t nowMono) const {
    return realSeen_ && since(nowMono, lastRealMono_) < activeConnectionWindow;
}

void handleDataPackets(std::stop_token ctx, WaitGroup& wg, Channel<FrameBody>& dataPacketChan,
                       Channel<ArrivalTick>& ppsChan, Channel<LatencySample>& latencyChan, NanoClock wall,
                       NanoClock mono, conn::Registry* table) {
    if (wall && !mono) mono = wall;
    std::optional<DataPacketMonitor> monitor;
    try {
        monitor.emplace(ppsChan, latencyChan, DataPacketMonitor::Clocks{std::move(wall), std::move(mono), nullptr},
                        table);
    } catch (...) {
        wg.done();  // a monitor that cannot be made still signals wg
        throw;
    }
    handleDataPackets(std::move(ctx), wg, dataPacketChan, *monitor);
}

void handleDataPackets(std::stop_token ctx, WaitGroup& wg, Channel<FrameBody>& dataPacketChan,
                       DataPacketMonitor& monitor) {
    WaitGroupDone done(wg);
    for (;;) {
        std::optional<FrameBody> body = dataPacketChan.receive(ctx);
        if (!body) return;  // cancelled, or closed at shutdown
        // Out of memory for one packet: that packet is dropped, the task goes on.
        dropOnAllocFailure([&] { monitor.handle(*body); });
    }
}

}  // namespace kestrova
