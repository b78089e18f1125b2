#include "latency/data_monitor.hpp"

#include "conn/connection.hpp"
#include "core/task.hpp"
#include "core/timefmt.hpp"
#include "diag/debug.hpp"
#include "sttp/constants.hpp"

namespace kestrova {

LatencySample buildLatencySample(const Extraction& ex, int64_t wireUnixNs) {
    LatencySample s;
    if (!ex.ok) {
        s.Note = ex.note;
        return s;
    }
    if (ex.raw.empty()) {
        s.Note = "no timestamps decoded";
        return s;
    }
    // Exact in 128 bits: a measurement time is taken from its ticks without the
    // wrap of ticksToTime, so a timestamp thousands of years off never lands near the
    // wire time, and no difference or sum can wrap.
    __int128 sum = 0;
    int n = 0;
    for (uint64_t r : ex.raw) {
        const uint64_t ticks = r & ticksValueMask;
        const __int128 t = (static_cast<__int128>(ticks) - ticksUnixBaseOffset) * 100;
        const __int128 d = static_cast<__int128>(wireUnixNs) - t;
        if (ticks == 0 || t == 0 || d > implausibleLatency || d < -implausibleLatency) {
            ++s.Implausible;
            continue;
        }
        if (n == 0) s.MeasTime = static_cast<int64_t>(t);
        sum += d;
        ++n;
    }
    if (n == 0) {
        s.Note = implausibleNote;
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

struct DataPacketMonitor::connState {
    std::weak_ptr<const conn::Connection> conn;  // empty for bodies without one
    std::string publisher;
    DecoderPair decoders;
    BaseTimes base{};
    bool carriedData = false;
    int64_t lastDataMono = 0;
};

DataPacketMonitor::DataPacketMonitor(Channel<ArrivalTick>& ppsChan, Channel<LatencySample>& latencyChan, Clocks clocks)
    : ppsChan_(ppsChan),
      latencyChan_(latencyChan),
      clocks_(std::move(clocks)),
      budget_(std::make_unique<tssc::PointBudget>(tsscPointsBudget)) {
    if (!clocks_.wall) clocks_.wall = nowUnixNanos;
    if (!clocks_.mono) clocks_.mono = nowMonoNanos;
    if (!clocks_.host) clocks_.host = &hostClock();
    // The first body always yields a tick and a sample, whatever the clock reads.
    const int64_t start = clocks_.mono();
    lastPps_ = start - ppsTickInterval;
    lastLatency_ = start - latencySampleInterval;
    lastSweep_ = start;
}

// Decoders go before the budget they give their points back to.
DataPacketMonitor::~DataPacketMonitor() { conns_.clear(); }

DataPacketMonitor::connState& DataPacketMonitor::stateFor(const FrameBody& body) {
    const uint64_t id = body.conn ? body.conn->id : 0;
    auto it = conns_.find(id);
    if (it == conns_.end()) {
        auto st = std::make_unique<connState>();
        st->conn = body.conn;
        if (body.conn) st->publisher = body.conn->publisher;
        // The same publisher on two VLANs: the sample says which one it came from.
        if (body.conn && !body.conn->vlan.empty()) st->publisher += " VLAN " + body.conn->vlan;
        st->decoders.budget = budget_.get();
        it = conns_.emplace(id, std::move(st)).first;
    }
    return *it->second;
}

void DataPacketMonitor::sweep(int64_t nowMono) {
    lastSweep_ = nowMono;
    // A connection whose framer has ended and whose bodies have all been handled
    // holds no reference any more: its decoders and base times go.
    for (auto it = conns_.begin(); it != conns_.end();) {
        if (it->first != 0 && it->second->conn.expired())
            it = conns_.erase(it);
        else
            ++it;
    }
}

bool DataPacketMonitor::severalActive(int64_t nowMono) const {
    int active = 0;
    for (const auto& [id, st] : conns_) {
        if (st->carriedData && since(nowMono, st->lastDataMono) < activeConnectionWindow && ++active > 1) return true;
    }
    return false;
}

void DataPacketMonitor::handle(const FrameBody& body) {
    const int64_t nowMono = clocks_.mono();
    if (since(nowMono, lastSweep_) >= connectionSweepInterval) sweep(nowMono);

    std::span<const uint8_t> bytes = body.bytes();
    if (!bytes.empty() && bytes[0] == ServerResponse::UpdateBaseTimes) {
        // Applies to this connection's data packets that follow it in its stream.
        if (auto base = captureBaseTimes(bytes)) stateFor(body).base = *base;
        return;
    }
    if (bytes.size() <= 6) return;
    dbgAdd(dbgDataPackets);

    if (since(nowMono, lastPps_) >= ppsTickInterval) {
        // A full channel drops the tick; the next body tries again.
        if (ppsChan_.trySend(ArrivalTick{})) lastPps_ = nowMono;
    }

    connState& st = stateFor(body);
    if (!st.carriedData && body.conn) conn::registry().add(*body.conn);
    st.carriedData = true;
    st.lastDataMono = nowMono;

    // Every packet is decoded so the TSSC decoders follow the whole sequence.
    Extraction ex = decodeTimestamps(bytes.subspan(6), st.decoders, st.base, latencySampleSize);
    // Measured against the packet's wire time (when the kernel program saw its last
    // segment), not when it is handled here, so the ring, the queues, batching and a
    // monitor held off the CPU never add to the latency.
    const int64_t arrival = body.arrivalNs != 0 ? body.arrivalNs : clocks_.wall();
    LatencySample s = buildLatencySample(ex, arrival);

    if (body.conn) {
        conn::Figures& f = *body.conn->figures;
        f.dataPackets.fetch_add(1, std::memory_order_relaxed);
        f.measurements.fetch_add(static_cast<int64_t>(ex.measurements), std::memory_order_relaxed);
        f.lastDataUnixNs.store(arrival, std::memory_order_relaxed);
        if (s.Valid) {
            f.latencyNs.store(s.Latency, std::memory_order_relaxed);
            f.observeLatency(s.Latency, nowMono);
        }
        f.latencyValid.store(s.Valid, std::memory_order_relaxed);
        f.setNote(s.Note);
        // Whether the latency can be trusted: skew goes apart from the histogram (in
        // observeLatency), implausible times are counted, and a latency taken while
        // the host clock is not synchronised is marked.
        if (s.Implausible > 0) f.implausibleTimestamps.fetch_add(s.Implausible, std::memory_order_relaxed);
        if (s.Valid) {
            f.latencyUnsynced.store(clocks_.host->untrusted(), std::memory_order_relaxed);
            f.latencyMeasured.store(true, std::memory_order_relaxed);
        }
    }

    if (since(nowMono, lastLatency_) >= latencySampleInterval) {
        if (severalActive(nowMono)) s.Publisher = st.publisher;
        latencyChan_.trySend(std::move(s));
        lastLatency_ = nowMono;
    }
}

void handleDataPackets(std::stop_token ctx, WaitGroup& wg, Channel<FrameBody>& dataPacketChan,
                       Channel<ArrivalTick>& ppsChan, Channel<LatencySample>& latencyChan, NanoClock wall,
                       NanoClock mono) {
    WaitGroupDone done(wg);
    if (wall && !mono) mono = wall;
    DataPacketMonitor monitor(ppsChan, latencyChan, {std::move(wall), std::move(mono)});
    for (;;) {
        std::optional<FrameBody> body = dataPacketChan.receive(ctx);
        if (!body) return;  // cancelled, or the channel was closed at shutdown
        // Out of memory for one packet: that packet is dropped, the task goes on.
        dropOnAllocFailure([&] { monitor.handle(*body); });
    }
}

}  // namespace kestrova
