// The terminal dashboard: a banner and five panes fed by the analysis channels.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "conn/connection.hpp"
#include "conn/devices.hpp"
#include "conn/snapshot.hpp"
#include "core/channel.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/host_clock.hpp"
#include "core/types.hpp"
#include "dashboard/pane_board.hpp"
#include "tui/views.hpp"
#include "diag/debug.hpp"  // latencyDebugLine, the debug-log line of each sample the pane shows

namespace kestrova {


inline constexpr std::size_t maxFlows = 50;
inline constexpr std::size_t maxSTTPMsgs = 50;
// A pane under a steady stream of values redraws at most this often (see paneTask).
inline constexpr std::chrono::milliseconds paneBatchLinger{20};

// Builds and runs the dashboard on the calling thread; returns once the application
// has stopped and every pane task has ended (on `ctx` cancellation or when its
// channel is closed). If the terminal cannot be taken over, returns at once with the
// error, whose text is the whole line for the operator; nothing has been drawn.
// `board` (PaneCount slots) is where the panes leave their texts and count what the
// terminal never took: its owner reads that count for as long as the board exists.
Error runPacketParseTUI(std::stop_token ctx, CancelFunc mainCancel, Channel<TCPFlow>& tcpChan,
                       Channel<std::string>& statusChan, Channel<std::string>& msgChan,
                       Channel<ArrivalTick>& ppsChan, Channel<LatencySample>& latencyChan,
                       conn::Registry& connections, PaneBoard& board);

// ---- The pane tasks ----

// The five channels the panes read.
struct PaneChannels {
    Channel<TCPFlow>& tcp;
    Channel<std::string>& status;
    Channel<std::string>& msg;
    Channel<ArrivalTick>& pps;
    Channel<LatencySample>& latency;
};
// The panes' slots on the board.
enum PaneIndex : std::size_t { FlowPane, PpsPane, LatencyPane, StatusPane, MsgPane, PaneCount };

// Starts the five pane tasks into `tasks`: each takes its channel's values as they
// come and leaves its pane's newest text on `board` (PaneCount slots), never waiting
// for the screen. They end on `ctx` or when their channel is closed; `board` must
// outlive them. `latencyWidth` is the latency pane's width (DashboardViews).
void startPaneTasks(std::vector<std::jthread>& tasks, std::stop_token ctx, PaneChannels channels, PaneBoard& board,
                    std::shared_ptr<std::atomic<int>> latencyWidth);

// The latency pane's text for one sample, with colour tags.
std::string formatLatency(const LatencySample& s);
// The colour a latency of `ns` is shown in ("green", "yellow", "red", "magenta").
const char* latencyColourName(int64_t ns);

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

// The six views and their grid, set up as the dashboard shows them, and the
// full-screen connections view that the connections key swaps in. Exposed so the
// layout can be rendered into memory in tests.
class TableScreen;
struct DashboardViews {
    std::shared_ptr<tui::TextView> header, statusBox, ppsBox, latencyBox, flowBox, msgBox;
    std::shared_ptr<tui::Grid> grid;
    std::shared_ptr<tui::TextView> connectionsBox;

    // ---- Small terminals and the signals view ----
    // The same panes under a one-line banner, for terminals too short for the full one.
    std::shared_ptr<tui::TextView> compactHeader;
    std::shared_ptr<tui::Grid> compactGrid;
    // What the dashboard shows as its root: `grid` from compactBelowRows rows on,
    // `compactGrid` below.
    std::shared_ptr<tui::View> root;
    std::shared_ptr<tui::TextView> signalsBox;
    // The full-screen views as shown: the connections table with the detail box of
    // the session in sight, the signals table, the devices table.
    std::shared_ptr<tui::TextView> detailBox, devicesBox;
    std::shared_ptr<TableScreen> connectionsScreen, signalsScreen, devicesScreen;
    // The latency pane's width inside its border at the last layout (0 before the
    // first), for the pane task that builds its text.
    std::shared_ptr<std::atomic<int>> latencyWidth;
};

// ---- The connections view ----

// The key that swaps between the dashboard and the connections view.
inline constexpr int connectionsKey = 'c';
// How often the connections view is refreshed while shown.
inline constexpr std::chrono::milliseconds connectionsRefresh{1000};

// One connection direction as the view shows it: its figures as read, and its packet
// rate since the view's previous refresh.
struct ConnectionRow : conn::DirectionSnapshot {
    double packetsPerSecond = 0;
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

// The NOTE of a direction in the legacy framing.
inline constexpr const char* legacyNote = "legacy framing (AA BB CC DD), not STTP: nothing of it is read";

// The view's text: a header line, then one line per row, newest activity first.
// `width`: the view's inner width (0: unknown); on a narrower view the columns give
// way (the monitor's own counts first, then LAST DATA, PKT/S, VLAN, SUBSCRIBER; the
// note is cut first) so that no row wraps.
std::string connectionsTableText(std::vector<ConnectionRow> rows, int width = 0);

// The detail lines of one session under the connections table: what the subscriber
// asked for and the publisher answered, how the session is encoded and compressed, its
// metadata and caches; facts not seen are left out. Lines of at most `width` columns
// (0: one line).
std::string sessionDetailText(const conn::SessionFacts& f, int width);

// Rows from the connection table, with packets per second taken
// over the time since the previous call (kept in `previous`, by connection id).
struct RateMemory {
    struct seen {
        int64_t packets = 0;
        int64_t monoNs = 0;
    };
    std::unordered_map<uint64_t, seen> byId;
};
std::vector<ConnectionRow> connectionRows(conn::Registry& registry, RateMemory& previous, int64_t monoNow);
DashboardViews buildDashboardViews();

// ---- Small terminals ----

// Below this many rows the banner shrinks to one line of text in its border, and the
// panes below get the rows it gave up.
inline constexpr int compactBelowRows = 30;
inline constexpr const char* compactBannerText = "Kestrova  Packet Parse";

// The latency pane's text for a pane `width` columns wide (0: unknown). A sample that
// names its publisher and would not fit puts the publisher right after the latency,
// so the line that shows says whose it is; everything else is formatLatency's text.
std::string formatLatencyFitting(const LatencySample& s, int width);

// ---- The signals view ----

// The key that swaps in the table of signals: of the direction at the top of the
// connections view when pressed there, of every direction when pressed on the
// dashboard. Pressed again it brings back the screen it was pressed on.
inline constexpr int signalsKey = 's';
// Rows the signals view lists at most (the worst); a last line tells how many more.
inline constexpr std::size_t signalsViewMaxRows = 2000;

struct SignalRow {
    std::string publisher;
    std::string subscriber;
    conn::SignalFigures signal;
    // The names of its direction's session, taken once per refresh and shared by all
    // of that direction's rows (looked up only for the rows shown); null when no
    // session was read for the direction.
    std::shared_ptr<const conn::SignalNames> names;
};

// Signals of the kept connection directions, of the one with `onlyId` (0: all).
std::vector<SignalRow> signalRows(conn::Registry& connections, int64_t monoNow, uint64_t onlyId = 0);
// The view's text: a header line, then one line per signal, worst first (stale ones,
// then the highest latency, then runtime IDs a cache switch retired). `showConnection`
// adds the publisher in front. Once some row's direction has a session, the NAME,
// TYPE and DEVICE columns follow the signal's ID; a signal without a name says why.
// `width` as for connectionsTableText.
std::string signalsTableText(std::vector<SignalRow> rows, bool showConnection, int width = 0);
// What the NAME column shows for a signal: its label, with the reason in parentheses
// when the metadata did not name it; only the reason when not even its key is known.
std::string signalNameText(const conn::SignalName& n);

// ---- The devices view ----

// The key that swaps in the table of devices, as the signals key does.
inline constexpr int devicesKey = 'd';
inline constexpr std::size_t devicesViewMaxRows = 2000;

struct DeviceRow {
    conn::DeviceFigures figures;
    // For the signals no device names (figures.device empty): why, as nameWhyText
    // says it ("no metadata requested", ...).
    std::string why;
};
// Devices of the kept connection directions (of the one with `onlyId`, 0: all),
// worst first.
std::vector<DeviceRow> deviceRows(conn::Registry& connections, int64_t monoNow, uint64_t onlyId = 0);
// The view's text: a header line, then one line per device in the order given.
std::string devicesTableText(const std::vector<DeviceRow>& rows, bool showConnection, int width = 0);

// ---- The full-screen tables ----

// A full-screen table that builds its text for the width it is given, again whenever
// that width changes, so its rows never wrap; with a detail box under it (shown while
// `detail` gives a text) for the table row in sight.
class TableScreen final : public tui::View {
public:
    TableScreen(std::shared_ptr<tui::TextView> table, std::shared_ptr<tui::TextView> detail);
    struct Detail {
        std::string title, text;  // no text: no box
    };
    // The table's text for an inner width (0: not laid out yet).
    std::function<std::string(int width)> text;
    // The detail for the table row on the first line in sight (0: the first row).
    std::function<Detail(std::size_t row, int width)> detail;
    // Builds the text again (new figures) at the width of the last layout.
    void refresh();

    void setRect(const tui::Rect& r) override;
    void draw(tui::Canvas& c) override;
    tui::View* viewAt(int x, int y) override;
    void focusables(std::vector<tui::View*>& out) override;

private:
    std::shared_ptr<tui::TextView> table_, detail_;
    int width_ = -1;
    Detail shown_;
};

// The detail box of the connections view: the session of the direction on table row
// `row` of `listed` (in table order), titled by its endpoints; none without a session.
TableScreen::Detail connectionDetail(const std::vector<ConnectionRow>& listed, std::size_t row, int width);

// The connection directions in the order the connections view lists them.
std::vector<ConnectionRow> inTableOrder(std::vector<ConnectionRow> rows);
// ---- The host clock ----

// The banner's title (the screen's top row) for a reading of the host clock: its
// state in yellow when it is not synchronised or its maximum error is 10 ms or more,
// else empty. The six panes' texts never change for it.
std::string clockTitle(const HostClock& clock);

}  // namespace kestrova
