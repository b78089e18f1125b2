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
#include "conn/snapshot.hpp"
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

    // ---- UDP data channels ----
    // Their series appear once a UDP datagram or fragment was captured.
    bool udpSeen = false;
    int64_t udpDatagrams = 0, udpFragments = 0, udpReassembled = 0, udpIncomplete = 0, udpInconsistent = 0,
            udpDuplicates = 0, udpBytesHeld = 0, udpOverruns = 0, udpDropped = 0, udpUnattachedPackets = 0;
};

// Signals per direction that get series of their own.
inline constexpr std::size_t worstSignalsShown = 10;
// The signals of a direction that get them: its worst, worst first, at most
// worstSignalsShown. A signal whose newest time was implausible has no latency to
// show and is never among them, nor is a runtime ID a cache switch left behind.
std::vector<conn::SignalFigures> worstSignals(const conn::DirectionSnapshot& d);

// Why the newest data packet of a connection gave no latency, as a bounded label
// value ("none" when it gave one).
std::string_view latencyReason(bool valid, LatencyReason why);

// Escapes a label value: backslash, double quote and line feed.
std::string escapeLabelValue(std::string_view v);

// Names a session gives its signals and devices (point tags, device names, signal
// types) come from the publisher's metadata, outside input: as label values they are
// cut to this many bytes, so no publisher makes a series arbitrarily long.
inline constexpr std::size_t maxNameLabelBytes = 128;
// `v` as a label value from outside input: valid UTF-8 (each byte that begins no valid
// character becomes U+FFFD, as a scrape with invalid UTF-8 is refused whole), at most
// `maxBytes` bytes, cut before the first character that would pass them.
std::string boundedLabelValue(std::string_view v, std::size_t maxBytes = maxNameLabelBytes);

// Devices that get series of their own per scrape, worst first (conn::deviceFigures):
// the rest are counted in one series, so a publisher's metadata cannot grow the label
// set without bound.
inline constexpr std::size_t devicesShown = 1024;

// The whole exposition text. Connections are rendered in the given order; a label
// pair that occurs twice (a direction reopened on the same endpoints while the ended
// one is still kept) is rendered once, from the later entry.
std::string renderExposition(const ProcessFigures& process, const std::vector<conn::DirectionSnapshot>& connections,
                             std::string_view version);

ProcessFigures readProcessFigures(const conn::Registry& registry);
// The directions that have shown they are real streams (Registry::snapshot).
std::vector<conn::DirectionSnapshot> readConnections(conn::Registry& registry, int64_t monoNowNs);

// The version the build was made from, for kestrova_build_info.
std::string_view buildVersion();

// One scrape of the running process: the counters, the given connection table, now.
std::string renderCurrent(conn::Registry& connections);

}  // namespace kestrova::metrics
