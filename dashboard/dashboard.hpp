// The terminal dashboard: a banner and five panes fed by the analysis channels.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <stop_token>
#include <string>

#include "core/channel.hpp"
#include "core/context.hpp"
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

// The six views and their grid, set up as the dashboard shows them. Exposed so the
// layout can be rendered into memory in tests.
struct DashboardViews {
    std::shared_ptr<tui::TextView> header, statusBox, ppsBox, latencyBox, flowBox, msgBox;
    std::shared_ptr<tui::Grid> grid;
};
DashboardViews buildDashboardViews();

}  // namespace kestrova
