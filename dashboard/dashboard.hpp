// The terminal dashboard: a banner and five panes fed by the analysis channels.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/channel.hpp"
#include "core/context.hpp"
#include "core/host_clock.hpp"
#include "conn/connection.hpp"
#include "core/types.hpp"

namespace kestrova {

namespace tui {
class Application;
class TextView;
class Grid;
}  // namespace tui

inline constexpr std::size_t maxFlows = 50;
inline constexpr std::size_t maxSTTPMsgs = 50;
// A pane under a steady stream of values redraws at most this often (see paneTask).
inline constexpr std::chrono::milliseconds paneBatchLinger{20};

// Builds and runs the dashboard on the calling thread; returns once the application
// has stopped and every pane task has ended (on `ctx` cancellation or when its
// channel is closed). If the terminal cannot be taken over, the error goes to
// standard error and the process ends at once with status 1.
void runPacketParseTUI(std::stop_token ctx, CancelFunc mainCancel, Channel<TCPFlow>& tcpChan,
                       Channel<std::string>& statusChan, Channel<std::string>& msgChan,
                       Channel<ArrivalTick>& ppsChan, Channel<LatencySample>& latencyChan);

// The latency pane's text for one sample, with colour tags.
std::string formatLatency(const LatencySample& s);

// ---- Pane texts, built on the pane task's own thread (pure, for tests) ----

// The 11-line banner: empty line, six lines of art, a blank line as wide as the art,
// two empty lines, "Packet Parse".
const std::string& bannerText();

// Appends `v`, first dropping the oldest entry when `window` already holds `max`.
template <class T>
void pushWindow(std::deque<T>& window, T v, std::size_t max) {
    if (max == 0) return;
    while (window.size() >= max) window.pop_front();
    window.push_back(std::move(v));
}

std::string flowLine(const TCPFlow& f);
std::string flowPaneText(const std::deque<TCPFlow>& flowWindow);         // newest first
std::string msgPaneText(const std::deque<std::string>& sttpMsgWindow);   // newest first
std::string statusPaneText(const std::string& state);
std::string ppsPaneText(int64_t unixNanos);
// The debug-log line written for each latency sample.
std::string latencyDebugLine(const LatencySample& s);

// The six views and their grid, set up as the dashboard shows them, and the
// full-screen connections view that the connections key swaps in. Exposed so the
// layout can be rendered into memory in tests.
struct DashboardViews {
    std::shared_ptr<tui::TextView> header, statusBox, ppsBox, latencyBox, flowBox, msgBox;
    std::shared_ptr<tui::Grid> grid;
    std::shared_ptr<tui::TextView> connectionsBox;
};

// ---- The connections view ----

// The key that swaps between the dashboard and the connections view.
inline constexpr int connectionsKey = 'c';
// How often the connections view is refreshed while shown.
inline constexpr std::chrono::milliseconds connectionsRefresh{1000};

// One connection direction as the view shows it.
struct ConnectionRow {
    std::string publisher;
    std::string subscriber;
    std::string state;
    double packetsPerSecond = 0;
    bool latencyValid = false;
    bool everMeasured = false;  // a latency was measured at some point
    int64_t latencyNs = 0;      // the newest one
    bool latencyUnsynced = false;  // taken while the host clock was not synchronised: marked
    int64_t lastDataUnixNs = 0;
    // The monitor's own view of the stream: bytes it never saw (skipped at gaps),
    // bytes that came twice, segments that came ahead of missing bytes.
    int64_t gapBytes = 0;
    int64_t duplicateBytes = 0;
    int64_t outOfOrderSegments = 0;
    // Clock skew and bad timestamps: latencies below 0, the most negative recent one,
    // measurement times left out as implausible.
    int64_t negativeLatencies = 0;
    std::optional<int64_t> mostNegativeNs;
    int64_t implausibleTimestamps = 0;
    std::string note;
    std::string vlan;  // VLAN ids, empty when untagged

    // ---- TLS ----
    // The direction began with a TLS handshake: the NOTE column tells what it showed.
    bool tls = false;
    bool tlsServer = false;  // it carried the ServerHello, and so the certificate
    conn::TlsFacts tlsFacts;
};

// The mark after a latency taken while the host clock was not synchronised, and the
// line under the table that explains it.
inline constexpr const char* unsyncedMark = "*";
inline constexpr const char* unsyncedLegend = "* taken while the host clock was not synchronised: off by up to its maximum error";
// The NOTE text of a TLS direction at `nowUnixSec`, and its colour tag ("" when plain:
// yellow once the certificate expires within 30 days, red once it has expired).
struct TlsNote {
    std::string text, colour;
};
TlsNote tlsNoteText(const ConnectionRow& r, int64_t nowUnixSec);

// The view's text: a header line, then one line per row, newest activity first.
std::string connectionsTableText(std::vector<ConnectionRow> rows);

// Rows from the registry of connection directions, with packets per second taken
// over the time since the previous call (kept in `previous`, by connection id).
struct RateMemory {
    struct seen {
        int64_t packets = 0;
        int64_t monoNs = 0;
    };
    std::unordered_map<uint64_t, seen> byId;
};
std::vector<ConnectionRow> connectionRows(RateMemory& previous, int64_t monoNow);
DashboardViews buildDashboardViews();

// ---- The host clock ----

// The banner's title (the screen's top row) for a reading of the host clock: its
// state in yellow when it is not synchronised or its maximum error is 10 ms or more,
// else empty. The six panes' texts never change for it.
std::string clockTitle(const HostClock& clock);

}  // namespace kestrova
