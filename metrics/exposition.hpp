// The monitor's figures in the Prometheus text exposition format.
//
// Reading and rendering are apart: the readers take one relaxed load of each atomic
// (and one registry snapshot) into plain values, and the renderer is a pure function
// of those, so what a scrape shows can be checked exactly without a running monitor.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conn/connection.hpp"
#include "diag/events.hpp"
#include "sttp/control.hpp"

namespace kestrova::metrics {

struct ProcessFigures {
    int64_t ringRecords = 0;
    int64_t ringRecordsWithPayload = 0;
    int64_t ringDrops = 0;
    int64_t payloadBytes = 0;
    int64_t streamBytes = 0;
    int64_t frames = 0;
    int64_t resyncDroppedBytes = 0;
    int64_t dataPackets = 0;
    std::array<int64_t, controlResponseNames.size()> controlByResponse{};
    std::array<int64_t, decodeFailureNames.size()> decodeFailures{};
    int64_t directionsLive = 0;
    int64_t directionsEvicted = 0;
    int64_t connectionsUntracked = 0;  // refused by the full connection registry
    // The host clock's state (HostClock): no clock series until it was read, no error
    // series while it could not be read.
    bool clockRead = false;
    bool clockOk = false;
    bool clockSynchronised = false;
    int64_t clockMaxErrorNs = 0;
    int64_t clockEstErrorNs = 0;

    // ---- Per-signal figures ----
    int64_t signalsEvicted = 0;  // signals forgotten because the signal table was full
    // What the decoders hold now.
    int64_t tsscPointsHeld = 0;

    // Capture on several interfaces: records skipped as a second capture of a frame
    // (a bridge port and the bridge above it).
    int64_t duplicateRecords = 0;

    // Values the dashboard's panes took but never showed while its terminal was not read.
    int64_t dashboardUpdatesDropped = 0;
};

struct ConnectionFigures {
    std::string publisher;
    std::string subscriber;
    std::string vlan;  // empty when untagged: the series then carry no vlan label
    conn::DirState state = conn::DirState::Open;
    int64_t dataPackets = 0;
    int64_t measurements = 0;
    int64_t lastDataUnixNs = 0;  // 0: none yet
    bool latencyValid = false;
    int64_t latencyNs = 0;
    std::array<int64_t, conn::latencyBucketBounds.size() + 1> latencyBuckets{};  // per bucket, not cumulative
    double latencySumNs = 0;
    std::string note;
    LatencyReason reason = LatencyReason::None;  // the note's reason

    // ---- Per-signal figures ----
    int64_t signals = 0;
    int64_t signalsStale = 0;
    int64_t measurementsMissing = 0;
    int64_t measurementsBackwards = 0;
    int64_t measurementsFlagged = 0;
    std::array<int64_t, 32> flaggedByBit{};
    // The worst signals of the direction, worst first, at most worstSignalsShown.
    std::vector<conn::SignalFigures> worstSignals;

    // Whether the latency can be trusted, and what the monitor itself lost.
    bool latencyMeasured = false;  // the last-latency gauge exists
    int64_t negativeLatencies = 0;
    std::optional<int64_t> mostNegativeNs;  // the most negative recent latency
    int64_t implausibleTimestamps = 0;
    int64_t gapBytes = 0;
    int64_t duplicateBytes = 0;
    int64_t outOfOrderSegments = 0;
    int64_t outOfWindowSegments = 0;
    // ---- TLS ----
    // The direction began with a TLS handshake: it carries no STTP, and only its state
    // and the TLS families are rendered for it.
    bool tls = false;
    bool tlsServer = false;  // it carried the ServerHello (and so the certificate)
    conn::TlsFacts tlsFacts;
};

// Signals per direction that get series of their own.
inline constexpr std::size_t worstSignalsShown = 10;

// Why the newest data packet of a connection gave no latency, as a bounded label
// value ("none" when it gave one).
std::string_view latencyReason(bool valid, LatencyReason why);

// Escapes a label value: backslash, double quote and line feed.
std::string escapeLabelValue(std::string_view v);

// The whole exposition text. Connections are rendered in the given order; a label
// pair that occurs twice (a direction reopened on the same endpoints while the ended
// one is still kept) is rendered once, from the later entry.
std::string renderExposition(const ProcessFigures& process, const std::vector<ConnectionFigures>& connections,
                             std::string_view version);

ProcessFigures readProcessFigures(const conn::Registry& registry);
std::vector<ConnectionFigures> readConnections(conn::Registry& registry, int64_t monoNowNs);

// The version the build was made from, for kestrova_build_info.
std::string_view buildVersion();

// One scrape of the running process: the counters, the given connection table, now.
std::string renderCurrent(conn::Registry& connections);

}  // namespace kestrova::metrics
