// One connection direction's figures as every reader takes them: each atomic loaded
// once into a plain value, at one moment, by one function. The connections view, the
// signals view and /metrics all start from this, so what they show of a direction
// cannot drift apart, and what they render is a pure function of it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "conn/connection.hpp"
#include "conn/figures.hpp"
#include "conn/session.hpp"
#include "core/reasons.hpp"

namespace kestrova::conn {

struct DirectionSnapshot {
    // ---- Identity, from the connection table ----
    uint64_t id = 0;
    std::string publisher;
    std::string subscriber;
    std::string vlan;  // VLAN ids, empty when untagged
    bool fromHandshake = false;
    bool udp = false;  // a UDP data channel, not a TCP direction

    DirState state = DirState::Open;

    // ---- Data packets and latency ----
    int64_t dataPackets = 0;
    int64_t measurements = 0;
    int64_t bufferBlocks = 0;        // BufferBlocks (UDP data channel), repeats left out
    int64_t bufferBlockRepeats = 0;
    int64_t encryptedDataPackets = 0;  // UDP data channel: encrypted, not read  // BufferBlocks whose sequence number came before
    int64_t lastDataUnixNs = 0;  // 0: none yet
    bool latencyValid = false;     // the newest data packet gave a latency
    bool latencyMeasured = false;  // a latency was measured at some point
    int64_t latencyNs = 0;         // the newest one
    bool latencyUnsynced = false;  // taken while the host clock was not synchronised
    std::array<int64_t, latencyBucketBounds.size() + 1> latencyBuckets{};  // per bucket, not cumulative
    double latencySumNs = 0;
    std::string note;                            // why the newest packet gave no latency
    LatencyReason reason = LatencyReason::None;  // the same as a value

    // ---- Per-signal figures ----
    int64_t signals = 0;
    int64_t signalsStale = 0;
    int64_t measurementsMissing = 0;
    int64_t measurementsBackwards = 0;
    int64_t measurementsFlagged = 0;
    std::array<int64_t, 32> flaggedByBit{};
    // The newest table of its signals, shared with the figures (never changed once
    // published); null before the first.
    std::shared_ptr<const SignalTable> signalTable;

    // ---- The STTP session ----
    // The session the direction belongs to (null: none read yet), and the cache slot
    // its newest data packet named (-1: none).
    std::shared_ptr<const Session> session;
    int dataCacheSlot = -1;

    // ---- Whether the latency can be trusted, and what the monitor itself lost ----
    int64_t negativeLatencies = 0;
    std::optional<int64_t> mostNegativeNs;  // the most negative recent latency
    int64_t implausibleTimestamps = 0;
    int64_t gapBytes = 0;
    int64_t duplicateBytes = 0;
    int64_t outOfOrderSegments = 0;
    int64_t outOfWindowSegments = 0;

    // The direction is in the legacy framing (marker AA BB CC DD): not STTP, nothing of
    // it is read.
    bool legacy = false;

    // ---- TLS ----
    // The direction began with a TLS handshake: it carries no STTP.
    bool tls = false;
    bool tlsServer = false;  // it carried the ServerHello, and so the certificate
    TlsFacts tlsFacts;
};

// The figures of each entry (as Registry::snapshot or snapshotAll give them) at
// monotonic time monoNow, in the same order. A direction without a measurement part
// reads as zeros there.
std::vector<DirectionSnapshot> readDirections(const std::vector<Registry::Entry>& entries, int64_t monoNow);
DirectionSnapshot readDirection(const Registry::Entry& entry, int64_t monoNow);

}  // namespace kestrova::conn
