#include "conn/snapshot.hpp"

namespace kestrova::conn {

DirectionSnapshot readDirection(const Registry::Entry& e, int64_t monoNow) {
    constexpr auto r = std::memory_order_relaxed;
    DirectionSnapshot d;
    d.id = e.id;
    d.publisher = e.publisher;
    d.subscriber = e.subscriber;
    d.vlan = e.vlan;
    d.fromHandshake = e.fromHandshake;
    d.udp = e.udp;
    const Figures& f = *e.figures;
    d.state = f.state.load(std::memory_order_acquire);
    d.gapBytes = f.losses.gapBytes.load(r);
    d.duplicateBytes = f.losses.duplicateBytes.load(r);
    d.outOfOrderSegments = f.losses.outOfOrderSegments.load(r);
    d.outOfWindowSegments = f.losses.outOfWindowSegments.load(r);
    d.legacy = f.isLegacy();
    const Measures* m = f.measures();
    if (!m) return d;  // it never carried anything to measure
    d.dataPackets = m->dataPackets.load(r);
    d.measurements = m->measurements.load(r);
    d.bufferBlocks = m->bufferBlocks.load(r);
    d.bufferBlockRepeats = m->bufferBlockRepeats.load(r);
    d.encryptedDataPackets = m->encryptedDataPackets.load(r);
    d.lastDataUnixNs = m->lastDataUnixNs.load(r);
    d.latencyValid = m->latencyValid.load(r);
    d.latencyMeasured = m->latencyMeasured.load(r);
    d.latencyNs = m->latencyNs.load(r);
    d.latencyUnsynced = m->latencyUnsynced.load(r);
    for (std::size_t b = 0; b < d.latencyBuckets.size(); ++b) d.latencyBuckets[b] = m->latencyBuckets[b].load(r);
    d.latencySumNs = m->latencySumNs.load(r);
    d.note = m->note();
    d.reason = m->reason();
    d.signals = m->signals.load(r);
    d.signalsStale = m->signalsStale.load(r);
    d.measurementsMissing = m->measurementsMissing.load(r);
    d.measurementsBackwards = m->measurementsBackwards.load(r);
    d.measurementsFlagged = m->measurementsFlagged.load(r);
    for (std::size_t b = 0; b < d.flaggedByBit.size(); ++b) d.flaggedByBit[b] = m->flaggedByBit[b].load(r);
    d.signalTable = m->signalTable();
    d.negativeLatencies = m->negativeLatencies.load(r);
    d.mostNegativeNs = m->mostNegativeRecent(monoNow);
    d.implausibleTimestamps = m->implausibleTimestamps.load(r);
    d.session = m->session();
    d.dataCacheSlot = m->dataCacheSlot.load(r);
    // tlsSession is set before `tls` is stored (release).
    if (m->tls.load(std::memory_order_acquire)) {
        d.tls = true;
        d.tlsServer = m->tlsServer.load(r);
        if (m->tlsSession) d.tlsFacts = m->tlsSession->facts();
    }
    return d;
}

std::vector<DirectionSnapshot> readDirections(const std::vector<Registry::Entry>& entries, int64_t monoNow) {
    std::vector<DirectionSnapshot> out;
    out.reserve(entries.size());
    for (const Registry::Entry& e : entries) out.push_back(readDirection(e, monoNow));
    return out;
}

}  // namespace kestrova::conn
