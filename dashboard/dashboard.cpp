#include "dashboard/dashboard.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <fmt/printf.h>

#include "conn/connection.hpp"
#include "core/task.hpp"
#include "core/timefmt.hpp"
#include "dashboard/pane_board.hpp"
#include "dashboard/table.hpp"
#include "diag/debug.hpp"
#include "tui/application.hpp"
#include "tui/views.hpp"

namespace kestrova {

namespace {

double latencySeconds(int64_t ns) { return nanosToSeconds(ns); }

const char* latencyColor(double secs) {
    if (secs < 0) return "magenta";
    if (secs >= 2) return "red";
    if (secs >= 0.5) return "yellow";
    return "green";
}

}  // namespace

const std::string& bannerText() {
    // Every art line is padded to the same width so that centring keeps the letters
    // aligned; the blank line below them has that width too.
    static const std::string text = [] {
        const char* art[] = {
            R"( _  __            _                              )",
            R"(| |/ /  ___  ___ | |_  _ __   ___  __   __  __ _ )",
            R"(| ' /  / _ \/ __|| __|| '__| / _ \ \ \ / / / _` |)",
            R"(| . \ |  __/\__ \| |_ | |   | (_) | \ V / | (_| |)",
            R"(|_|\_\ \___||___/ \__||_|    \___/   \_/   \__,_|)",
            R"( _______________________________________________ )",
        };
        std::string t = "\n";
        for (const char* line : art) {
            t += line;
            t += '\n';
        }
        t += std::string(std::char_traits<char>::length(art[0]), ' ');
        t += "\n\n\nPacket Parse";
        return t;
    }();
    return text;
}

std::string formatLatency(const LatencySample& s) {
    // With several publishers on the port, each sample names the one it came from.
    const std::string from = s.Publisher.empty() ? std::string() : "  " + s.Publisher;
    if (!s.Valid) return "[yellow]" + s.Note + "[-]" + from;
    double secs = latencySeconds(s.Latency);
    return fmt::sprintf("[%s]%.3f s[-]  (n=%d, meas %s)", latencyColor(secs), secs, s.Count,
                        utcClockMillis(s.MeasTime)) + from;
}

const char* latencyColourName(int64_t ns) { return latencyColor(latencySeconds(ns)); }

std::string formatLatencyFitting(const LatencySample& s, int width) {
    std::string full = formatLatency(s);
    if (s.Publisher.empty() || width <= 0) return full;
    // How wide the text is on screen: the colour tags take no columns.
    const double secs = latencySeconds(s.Latency);
    const std::string plain = s.Valid ? fmt::sprintf("%.3f s  (n=%d, meas %s)", secs, s.Count, utcClockMillis(s.MeasTime))
                                      : s.Note;
    if (plain.size() + 2 + s.Publisher.size() <= static_cast<std::size_t>(width)) return full;
    if (!s.Valid) return s.Publisher + "  [yellow]" + s.Note + "[-]";
    return fmt::sprintf("[%s]%.3f s[-]  %s  (n=%d, meas %s)", latencyColor(secs), secs, s.Publisher, s.Count,
                        utcClockMillis(s.MeasTime));
}

std::string flowLine(const TCPFlow& f) {
    // IPv6 addresses in brackets, so the port stays readable after the last colon.
    auto endpoint = [](const std::string& ip, int port) {
        return ip.find(':') == std::string::npos ? fmt::sprintf("%s:%d", ip, port) : fmt::sprintf("[%s]:%d", ip, port);
    };
    std::string src = endpoint(f.SrcIP, f.SrcPort);
    std::string dst = endpoint(f.DstIP, f.DstPort);
    const std::string vlan = f.Vlan.empty() ? std::string() : "  VLAN: " + f.Vlan;
    return fmt::sprintf("TCP\t%-20s\t -> \t%-20s\t  Flags: %s%s\n", src, dst, f.Flags, vlan);
}

std::string flowPaneText(const std::deque<TCPFlow>& flowWindow) {
    std::string t;
    for (auto it = flowWindow.rbegin(); it != flowWindow.rend(); ++it) t += flowLine(*it);
    return t;
}

std::string msgPaneText(const std::deque<std::string>& sttpMsgWindow) {
    std::string t;
    for (auto it = sttpMsgWindow.rbegin(); it != sttpMsgWindow.rend(); ++it) {
        t += *it;
        t += '\n';
    }
    return t;
}

std::string statusPaneText(const std::string& state) { return "State: " + state; }

std::string ppsPaneText(int64_t unixNanos) { return localDateTimeMillisZone(unixNanos); }

namespace {

// The dashboard's root: the full grid on a terminal of compactBelowRows rows or more,
// the one with the one-line banner below that. Both hold the same pane views, so
// their texts, scroll positions and focus carry over when the terminal is resized.
class DashboardLayout final : public tui::View {
public:
    DashboardLayout(std::shared_ptr<tui::Grid> full, std::shared_ptr<tui::Grid> compact,
                    std::shared_ptr<tui::TextView> latencyBox, std::shared_ptr<std::atomic<int>> latencyWidth)
        : full_(std::move(full)),
          compact_(std::move(compact)),
          latencyBox_(std::move(latencyBox)),
          latencyWidth_(std::move(latencyWidth)) {}

    void setRect(const tui::Rect& r) override {
        rect_ = r;
        active_ = r.h >= compactBelowRows ? full_.get() : compact_.get();
        active_->setRect(r);
        latencyWidth_->store(std::max(0, latencyBox_->inner().w), std::memory_order_relaxed);
    }
    void draw(tui::Canvas& c) override {
        if (active_) active_->draw(c);
    }
    tui::View* viewAt(int x, int y) override { return active_ ? active_->viewAt(x, y) : nullptr; }
    void focusables(std::vector<tui::View*>& out) override {
        if (active_) active_->focusables(out);
    }

private:
    std::shared_ptr<tui::Grid> full_, compact_;
    std::shared_ptr<tui::TextView> latencyBox_;
    std::shared_ptr<std::atomic<int>> latencyWidth_;
    tui::Grid* active_ = nullptr;
};

}  // namespace

DashboardViews buildDashboardViews() {
    using tui::Align;
    using tui::TextView;
    DashboardViews v;
    auto make = [](const char* title) {
        auto t = std::make_shared<TextView>();
        t->setDynamicColors(true);
        t->setBorder(true);
        if (title) t->setTitle(title);
        return t;
    };
    v.header = make(nullptr);
    v.header->setText(bannerText());
    v.header->setTextAlign(Align::Center);
    v.statusBox = make("Status");
    v.statusBox->setText("State: NO CONNECTION");
    v.ppsBox = make("Time Of Last Data Packet");
    v.latencyBox = make("Measurement Timestamp To Wall Clock Latency");
    v.latencyBox->setText("waiting for data packets...");
    v.flowBox = make("TCP Flow");
    v.msgBox = make("STTP Messages");

    // The same five panes under a banner of `headerRows` rows: the full banner, or the
    // one-line one of a small terminal.
    const auto layout = [&v](const std::shared_ptr<tui::TextView>& header, int headerRows) {
        auto g = std::make_shared<tui::Grid>();
        g->setRows({headerRows, 3, 3, 0});
        g->setColumns({0, 0});
        g->addItem(header, 0, 0, 1, 2, 0, 0, false);
        g->addItem(v.statusBox, 1, 0, 2, 1, 0, 0, false);
        g->addItem(v.ppsBox, 1, 1, 1, 1, 0, 0, false);
        g->addItem(v.latencyBox, 2, 1, 1, 1, 0, 0, false);
        g->addItem(v.flowBox, 3, 0, 1, 1, 0, 0, false);
        g->addItem(v.msgBox, 3, 1, 1, 1, 0, 0, false);
        return g;
    };
    v.grid = layout(v.header, 10);
    v.connectionsBox = make("Connections");
    v.connectionsBox->setText(connectionsTableText({}));

    v.compactHeader = make(nullptr);
    v.compactHeader->setText(compactBannerText);
    v.compactHeader->setTextAlign(Align::Center);
    v.compactGrid = layout(v.compactHeader, 3);
    v.latencyWidth = std::make_shared<std::atomic<int>>(0);
    v.root = std::make_shared<DashboardLayout>(v.grid, v.compactGrid, v.latencyBox, v.latencyWidth);
    v.signalsBox = make("Signals");
    v.signalsBox->setText(signalsTableText({}, true));
    v.devicesBox = make("Devices");
    v.devicesBox->setText(devicesTableText({}, true));
    v.detailBox = make(nullptr);
    // Until the dashboard gives them their rows, the screens show their empty tables.
    v.connectionsScreen = std::make_shared<TableScreen>(v.connectionsBox, v.detailBox);
    v.connectionsScreen->text = [](int width) { return connectionsTableText({}, width); };
    v.signalsScreen = std::make_shared<TableScreen>(v.signalsBox, nullptr);
    v.signalsScreen->text = [](int width) { return signalsTableText({}, true, width); };
    v.devicesScreen = std::make_shared<TableScreen>(v.devicesBox, nullptr);
    v.devicesScreen->text = [](int width) { return devicesTableText({}, true, width); };
    return v;
}

TlsNote tlsNoteText(const ConnectionRow& r, int64_t nowUnixSec) {
    // The name and the subject come from the peers: a bracket in them must not read as
    // a colour tag of the view.
    auto plain = [](std::string s) {
        std::replace(s.begin(), s.end(), '[', '(');
        return s;
    };
    TlsNote n;
    const conn::TlsFacts& f = r.tlsFacts;
    n.text = f.version.empty() ? "TLS" : f.version;
    if (!f.serverName.empty()) n.text += ", server name " + plain(f.serverName);
    if (r.tlsServer && f.certificate) {
        const time_t t = static_cast<time_t>(f.certificateNotAfterUnix);
        std::tm tm{};
        char day[32] = "?";
        if (gmtime_r(&t, &tm)) std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
        const bool expired = f.certificateNotAfterUnix <= nowUnixSec;
        n.text += ", certificate " + plain(f.certificateSubject) + (expired ? " expired " : " expires ") + day;
        if (expired)
            n.colour = "red";
        else if (f.certificateNotAfterUnix - nowUnixSec < 30 * 86400)
            n.colour = "yellow";
    }
    return n;
}

std::vector<ConnectionRow> inTableOrder(std::vector<ConnectionRow> rows) {
    std::stable_sort(rows.begin(), rows.end(),
                     [](const ConnectionRow& a, const ConnectionRow& b) { return a.lastDataUnixNs > b.lastDataUnixNs; });
    return rows;
}

namespace {
// The NOTE of a UDP data channel that belongs to no session seen.
constexpr const char* udpNoSessionNote = "UDP data channel of no session seen: names and base times unknown";
}  // namespace

std::string connectionsTableText(std::vector<ConnectionRow> rows, int width) {
    rows = inTableOrder(std::move(rows));
    // Each column as wide as its longest entry, so the common case (short IPv4
    // endpoints) stays narrow. The counts are right-aligned.
    enum Col : std::size_t { Pub, Sub, State, Rate, Latency, Last, Gap, Dup, Ooo, Neg, MostNeg, Bad, Vlan, Via, Note, Columns };
    // What gives way on a narrow view, in this order: the monitor's own counts (OOO,
    // DUP B, MOST NEG, GAP B, NEG, BAD TS) go, the note is cut, LAST DATA, PKT/S, VLAN
    // and SUBSCRIBER go, the publisher is cut. With no note to show, NOTE goes first.
    const bool anyNote = std::any_of(rows.begin(), rows.end(), [](const ConnectionRow& r) { return r.tls || !r.note.empty(); });
    const table::Column all[Columns] = {
        {"PUBLISHER", false, 0, 15, 20}, {"SUBSCRIBER", false, 30}, {"STATE", false},      {"PKT/S", true, 50},
        {"LATENCY", false},              {"LAST DATA", false, 60},  {"GAP B", true, 90},   {"DUP B", true, 110},
        {"OOO", true, 120},              {"NEG", true, 80},         {"MOST NEG", true, 100}, {"BAD TS", true, 70},
        {"VLAN", false, 40},             {"VIA", false, 45},        {"NOTE", false, anyNote ? 0 : 200, 24, 65},
    };
    // A VLAN column only when some direction was tagged: untagged traffic keeps the
    // table it always had. The columns of the monitor's own losses and of the clock
    // skew (GAP B to BAD TS) belong to directions that carry STTP: a TLS direction
    // leaves them blank, and a table of TLS directions only has none.
    const bool tagged = std::any_of(rows.begin(), rows.end(), [](const ConnectionRow& r) { return !r.vlan.empty(); });
    const bool trust = std::any_of(rows.begin(), rows.end(), [](const ConnectionRow& r) { return !r.tls; });
    // A VIA column (tcp or udp) only when some row is a UDP data channel, likewise.
    const bool anyUdp = std::any_of(rows.begin(), rows.end(), [](const ConnectionRow& r) { return r.udp; });
    std::vector<std::size_t> order = {Pub, Sub};
    if (tagged) order.push_back(Vlan);
    if (anyUdp) order.push_back(Via);
    for (std::size_t i : {State, Rate, Latency, Last}) order.push_back(i);
    if (trust)
        for (std::size_t i : {Gap, Dup, Ooo, Neg, MostNeg, Bad}) order.push_back(i);
    order.push_back(Note);

    std::vector<table::Row> table;
    bool marked = false;
    for (const ConnectionRow& r : rows) {
        std::array<table::Cell, Columns> c;
        c[Pub].text = r.publisher;
        c[Sub].text = r.subscriber;
        c[Vlan].text = r.vlan.empty() ? "-" : r.vlan;
        c[Via].text = r.udp ? "udp" : "tcp";
        c[State].text = conn::stateName(r.state);
        c[Rate].text = fmt::sprintf("%.1f", r.packetsPerSecond);
        c[Latency].text = "-";
        if (r.latencyMeasured) {
            const double secs = latencySeconds(r.latencyNs);
            c[Latency].text = fmt::sprintf("%.3f s", secs);
            if (r.latencyUnsynced) {
                c[Latency].text += unsyncedMark;
                marked = true;
            }
            c[Latency].tag = r.latencyValid ? latencyColor(secs) : "yellow";
        }
        c[Last].text = r.lastDataUnixNs ? localClockMillis(r.lastDataUnixNs) : "-";
        if (!r.tls) {
            // A UDP data channel has no stream to lose bytes of.
            c[Gap].text = r.udp ? "-" : std::to_string(r.gapBytes);
            c[Dup].text = r.udp ? "-" : std::to_string(r.duplicateBytes);
            c[Ooo].text = r.udp ? "-" : std::to_string(r.outOfOrderSegments);
            c[Neg].text = std::to_string(r.negativeLatencies);
            c[MostNeg].text = r.mostNegativeNs ? fmt::sprintf("%.3f s", latencySeconds(*r.mostNegativeNs)) : "-";
            c[Bad].text = std::to_string(r.implausibleTimestamps);
        }
        c[Note] = {r.note, "yellow"};
        if (r.udp && !r.session && r.note.empty()) c[Note] = {udpNoSessionNote, "yellow"};
        if (r.tls) {
            TlsNote n = tlsNoteText(r, nowUnixNanos() / 1000000000);
            c[Note] = {n.text, n.colour};
        }
        if (r.legacy) c[Note] = {legacyNote, "yellow"};
        table::Row row;
        for (std::size_t i : order) row.push_back(std::move(c[i]));
        table.push_back(std::move(row));
    }
    std::vector<table::Column> cols;
    for (std::size_t i : order) cols.push_back(all[i]);
    std::string t = table::render(cols, table, {width, 0});
    if (rows.empty()) t += "no connection has carried data packets yet\n";
    if (marked) t += std::string("\n") + unsyncedLegend + "\n";
    return t;
}

std::string sessionDetailText(const conn::SessionFacts& f, int width) {
    std::vector<std::string> items;
    auto yesNo = [](bool b) { return b ? "yes" : "no"; };
    auto add = [&items](std::string s) { items.push_back(table::plain(s)); };
    if (f.legacy) add("legacy framing");
    if (f.handshakeSeen && f.reverse) add("reverse connection (the publisher opened it)");
    if (f.version > 0) add(fmt::format("protocol version {}", f.version));
    if (f.encoding != TextEncoding::Unknown) add(fmt::format("encoding {}", encodingName(f.encoding)));
    if (const std::string c = f.compression(); c != "unknown") add("compression " + c);
    if (f.subscription) {
        const Subscription& s = *f.subscription;
        add(fmt::format("transport {}", f.transport()));
        if (s.udpPort) add(fmt::format("UDP port {}", *s.udpPort));
        if (!s.filterExpression.empty()) add("filter " + s.filterExpression);
        if (s.includeTime) add(fmt::format("include time {}", yesNo(*s.includeTime)));
        if (s.useMillisecondResolution) add(fmt::format("millisecond resolution {}", yesNo(*s.useMillisecondResolution)));
        if (s.throttled) add(fmt::format("throttled {}", yesNo(*s.throttled)));
        if (s.processingInterval) add(fmt::format("processing interval {} ms", *s.processingInterval));
        if (s.historical())
            add("replay from " + s.startTimeConstraint + (s.stopTimeConstraint.empty() ? "" : " to " + s.stopTimeConstraint));
        if (!s.software.empty()) add("subscriber software " + s.software);
    }
    if (f.subscribeAccepted)
        add(std::string(*f.subscribeAccepted ? "subscribe accepted" : "subscribe failed") +
            (f.subscribeAnswer.empty() ? "" : ": " + f.subscribeAnswer));
    if (f.unsubscribed) add("unsubscribed");
    if (f.metadataSource != conn::MetadataSource::None)
        add(fmt::format("metadata from {}: {} measurements, {} devices", conn::metadataSourceText(f.metadataSource),
                        f.metadataMeasurements, f.metadataDevices));
    else if (f.metadataRequested)
        add("metadata requested");
    if (!f.metadataNote.empty()) add("metadata: " + f.metadataNote);
    for (int slot = 0; slot < 2; ++slot)
        if (f.cachePresent[static_cast<std::size_t>(slot)])
            add(fmt::format("cache slot {}{}: {} entries", slot, slot == f.activeSlot ? " (active)" : "",
                            f.cacheEntries[static_cast<std::size_t>(slot)]));
    if (!f.cacheNote.empty()) add("cache: " + f.cacheNote);
    if (f.mixedEndianGuids) add("signal IDs matched in the other byte order");
    // Items side by side, two blanks apart, as many to a line as fit; an item wider
    // than the line is cut.
    std::string t, line;
    for (const std::string& item : items) {
        const std::string fitted = width > 0 ? table::fitText(item, width) : item;
        if (!line.empty() && width > 0 && table::displayWidth(line) + 2 + table::displayWidth(fitted) > width) {
            t += line + '\n';
            line.clear();
        }
        line += (line.empty() ? "" : "  ") + fitted;
    }
    if (!line.empty()) t += line + '\n';
    return t;
}

TableScreen::Detail connectionDetail(const std::vector<ConnectionRow>& listed, std::size_t row, int width) {
    TableScreen::Detail d;
    if (listed.empty()) return d;
    const ConnectionRow& c = listed[std::min(row, listed.size() - 1)];
    if (!c.session) return d;
    d.text = sessionDetailText(c.session->facts(), width);
    d.title = "Session " + c.publisher + " -> " + c.subscriber;
    return d;
}

TableScreen::TableScreen(std::shared_ptr<tui::TextView> table, std::shared_ptr<tui::TextView> detail)
    : table_(std::move(table)), detail_(std::move(detail)) {}

void TableScreen::refresh() {
    if (text) table_->setText(text(std::max(0, width_)));
}

void TableScreen::setRect(const tui::Rect& r) {
    rect_ = r;
    const int w = std::max(0, r.w - 2);  // inside the border
    if (w != width_) {
        width_ = w;
        refresh();
    }
    // The table's first line is its header: the row in sight is the one on the line
    // after the scroll offset.
    Detail d;
    if (detail && detail_) d = detail(static_cast<std::size_t>(std::max(0, table_->scrollOffset() - 1)), w);
    if (d.text != shown_.text) detail_->setText(d.text);
    if (d.title != shown_.title) detail_->setTitle(d.title);
    shown_ = std::move(d);
    int h = 0;
    if (!shown_.text.empty()) {
        const int lines = static_cast<int>(std::count(shown_.text.begin(), shown_.text.end(), '\n'));
        h = std::min(lines + 2, r.h / 2);
    }
    table_->setRect(tui::Rect{r.x, r.y, r.w, r.h - h});
    if (detail_) detail_->setRect(tui::Rect{r.x, r.y + r.h - h, r.w, h});
}

void TableScreen::draw(tui::Canvas& c) {
    table_->draw(c);
    if (detail_ && !shown_.text.empty()) detail_->draw(c);
}

tui::View* TableScreen::viewAt(int x, int y) {
    if (detail_ && !shown_.text.empty())
        if (tui::View* v = detail_->viewAt(x, y)) return v;
    return table_->viewAt(x, y);
}

void TableScreen::focusables(std::vector<tui::View*>& out) {
    table_->focusables(out);
    if (detail_ && !shown_.text.empty()) detail_->focusables(out);
}

std::vector<ConnectionRow> connectionRows(conn::Registry& registry, RateMemory& previous, int64_t monoNow) {
    std::vector<ConnectionRow> rows;
    std::unordered_map<uint64_t, RateMemory::seen> next;
    for (conn::DirectionSnapshot& d : conn::readDirections(registry.snapshotAll(monoNow), monoNow)) {
        ConnectionRow r{std::move(d)};
        if (auto it = previous.byId.find(r.id); it != previous.byId.end() && monoNow > it->second.monoNs)
            r.packetsPerSecond = static_cast<double>(r.dataPackets - it->second.packets) * 1e9 /
                                 static_cast<double>(monoNow - it->second.monoNs);
        next[r.id] = {r.dataPackets, monoNow};
        rows.push_back(std::move(r));
    }
    previous.byId = std::move(next);
    return rows;
}

std::string clockTitle(const HostClock& clock) {
    if (!clock.read()) return "";
    const std::string text = clockStateText(clock.reading());
    return text.empty() ? text : "[yellow]" + text + "[-]";
}

namespace {

struct KeyBinding {
    tui::Key key;
    std::function<void()> action;
};

// One pane task: take a value, build the pane's whole text here and leave it on the
// board for the painter. Ends on cancellation or a closed channel.
//
// `absorb` takes each value in order with its sequence number and what the screen
// has taken of this pane so far (window updates, debug lines); `render` builds the
// text. Values that queued up meanwhile are absorbed together and rendered once:
// their intermediate texts would be replaced before anyone could read them, and one
// full redraw per TCP segment would make the display's cost grow with the number of
// connections. Under a steady stream a pane takes its values at most every
// paneBatchLinger; a quiet pane renders each value as it comes. The task never waits
// for the screen (see dashboard/pane_board.hpp), so nothing behind its channel ever
// waits for the terminal.
template <class T, class Absorb, class Render>
void paneTask(std::stop_token ctx, Channel<T>& ch, PaneBoard& board, std::size_t pane, PaneLedger& ledger,
              Absorb absorb, Render render) {
    runTask("dashboard pane", [&] {
        int64_t lostHanded = 0;  // of the ledger's losses, what the board has
        for (;;) {
            std::optional<T> v = ch.receiveBatched(ctx, paneBatchLinger);
            if (!v) return;
            const uint64_t taken = board.taken(pane);
            absorb(std::move(*v), taken);
            for (std::size_t n = 1; n < ch.capacity(); ++n) {
                std::optional<T> more = ch.tryReceive();
                if (!more) break;
                absorb(std::move(*more), taken);
            }
            if (const int64_t lost = ledger.lostTotal(); lost != lostHanded) {
                board.noteDropped(lost - lostHanded);
                lostHanded = lost;
            }
            std::string text = render();
            board.put(pane, std::move(text), ledger.made());
        }
    });
}

// A pane that shows its newest value only: the one it replaces is lost when the
// screen never took a text showing it.
struct LatestValue {
    PaneLedger ledger;
    uint64_t current = 0;
    void replace(uint64_t taken) {
        if (current != 0) ledger.lost(current, taken);
        current = ledger.next();
    }
};

}  // namespace

void startPaneTasks(std::vector<std::jthread>& tasks, std::stop_token ctx, PaneChannels ch, PaneBoard& board,
                    std::shared_ptr<std::atomic<int>> latencyWidth) {
    tasks.emplace_back([=, &board] {
        struct Flow {
            TCPFlow flow;
            uint64_t seq;
        };
        std::deque<Flow> window;
        PaneLedger ledger;
        paneTask(
            ctx, ch.tcp, board, FlowPane, ledger,
            [&](TCPFlow f, uint64_t taken) {
                if (window.size() >= maxFlows) {
                    ledger.lost(window.front().seq, taken);
                    window.pop_front();
                }
                window.push_back({std::move(f), ledger.next()});
            },
            [&] {
                std::string t;
                for (auto it = window.rbegin(); it != window.rend(); ++it) t += flowLine(it->flow);
                return t;
            });
    });
    tasks.emplace_back([=, &board] {
        LatestValue tick;
        paneTask(
            ctx, ch.pps, board, PpsPane, tick.ledger, [&](ArrivalTick, uint64_t taken) { tick.replace(taken); },
            [] { return ppsPaneText(nowUnixNanos()); });
    });
    tasks.emplace_back([=, &board] {
        LatestValue latest;
        LatencySample last;
        paneTask(
            ctx, ch.latency, board, LatencyPane, latest.ledger,
            [&](LatencySample s, uint64_t taken) {
                // The debug log follows every sample, whether the terminal is read or not.
                dbgLog("%s", latencyDebugLine(s).c_str());
                latest.replace(taken);
                last = std::move(s);
            },
            [&] { return formatLatencyFitting(last, latencyWidth->load(std::memory_order_relaxed)); });
    });
    tasks.emplace_back([=, &board] {
        LatestValue latest;
        std::string state;
        paneTask(
            ctx, ch.status, board, StatusPane, latest.ledger,
            [&](std::string s, uint64_t taken) {
                latest.replace(taken);
                state = std::move(s);
            },
            [&] { return statusPaneText(state); });
    });
    tasks.emplace_back([=, &board] {
        MessageWindow window(maxSTTPMsgs);
        paneTask(
            ctx, ch.msg, board, MsgPane, window.ledger(),
            [&](std::string line, uint64_t taken) { window.add(std::move(line), taken, nowUnixNanos()); },
            [&] { return window.text(); });
    });
}

Error runPacketParseTUI(std::stop_token dashboardCtx, CancelFunc mainCancel, Channel<TCPFlow>& tcpChan,
                        Channel<std::string>& statusChan, Channel<std::string>& msgChan,
                        Channel<ArrivalTick>& ppsChan, Channel<LatencySample>& latencyChan,
                        conn::Registry& connections, PaneBoard& board) {
    // The tasks below end with the dashboard context, or here when the terminal cannot
    // be taken over: a dashboard that never ran must not wait for the context.
    std::stop_source tasksStop;
    std::stop_callback followContext(dashboardCtx, [&tasksStop] { tasksStop.request_stop(); });
    const std::stop_token ctx = tasksStop.get_token();
    tui::Application app;
    // The keys the dashboard acts on itself; every other key goes on to the toolkit
    // (Tab and Shift-Tab move the focus, the scrolling keys scroll the focused pane),
    // so q and Esc do nothing. A further full-screen view is added by binding its key
    // here to an action that swaps the application's root between v.grid and the new
    // view (app.setRoot; the loop redraws after every key).
    DashboardViews v = buildDashboardViews();
    std::vector<KeyBinding> bindings;
    bindings.push_back({tui::Key{tui::keyCtrlC, false}, [&app, mainCancel] {
                            if (mainCancel) mainCancel();
                            app.stop();
                        }});
    // The connections key swaps the whole screen between the dashboard and the table
    // of connection directions; the dashboard's views keep their texts meanwhile, so
    // swapping back shows them exactly as they are.
    std::atomic<bool> showingConnections{false};
    RateMemory rates;
    // The connections in the order the view lists them, for the signals and devices
    // keys and the detail box.
    std::vector<ConnectionRow> listedConnections;
    v.connectionsScreen->text = [&listedConnections](int width) { return connectionsTableText(listedConnections, width); };
    v.connectionsScreen->detail = [&listedConnections](std::size_t row, int width) {
        return connectionDetail(listedConnections, row, width);
    };
    auto refreshConnections = [&v, &rates, &listedConnections, &connections] {
        listedConnections = inTableOrder(connectionRows(connections, rates, nowMonoNanos()));
        v.connectionsScreen->refresh();
    };
    // The signals and devices keys swap in their table the same way, over whichever
    // of the two screens they were pressed on, and bring that screen back.
    enum class Overlay { None, Signals, Devices };
    std::atomic<Overlay> overlay{Overlay::None};
    bool overlayOverConnections = false;
    uint64_t overlayOf = 0;  // the direction shown, 0 for all
    std::vector<SignalRow> listedSignals;
    std::vector<DeviceRow> listedDevices;
    v.signalsScreen->text = [&listedSignals, &overlayOf](int width) {
        return signalsTableText(listedSignals, overlayOf == 0, width);
    };
    v.devicesScreen->text = [&listedDevices, &overlayOf](int width) {
        return devicesTableText(listedDevices, overlayOf == 0, width);
    };
    auto refreshSignals = [&v, &overlayOf, &connections, &listedSignals] {
        listedSignals = signalRows(connections, nowMonoNanos(), overlayOf);
        v.signalsScreen->refresh();
    };
    auto refreshDevices = [&v, &overlayOf, &connections, &listedDevices] {
        listedDevices = deviceRows(connections, nowMonoNanos(), overlayOf);
        v.devicesScreen->refresh();
    };
    // The host clock's state in the banner's title row, checked with the connections
    // view's refresh (the state itself is read every 10 s).
    // The clock is the one handed over with the connection table; without one, the
    // title row has nothing to say about it.
    static const HostClock neverRead;
    const conn::ProcessSources sources = connections.process();
    const HostClock& hostClock = sources.clock ? *sources.clock : neverRead;
    uint64_t clockShown = hostClock.generation();
    const auto showClock = [&v, &hostClock] {
        const std::string title = clockTitle(hostClock);
        v.header->setTitle(title);
        v.compactHeader->setTitle(title);
    };
    showClock();
    for (int key : {connectionsKey, connectionsKey - 'a' + 'A'}) {
        bindings.push_back({tui::Key{key, false}, [&] {
                                const bool show = !showingConnections.load();
                                showingConnections = show;
                                overlay = Overlay::None;
                                if (show) refreshConnections();
                                app.setRoot(show ? std::shared_ptr<tui::View>(v.connectionsScreen)
                                                 : std::shared_ptr<tui::View>(v.root),
                                            true);
                            }});
    }
    // Pressed on its own table, a key brings back the screen it was pressed on; else
    // its table comes up over the dashboard or the connections view (then of the
    // direction on the first table row in sight).
    const auto showOverlay = [&](Overlay which, const char* name, const std::shared_ptr<tui::TextView>& box,
                                 const std::shared_ptr<TableScreen>& screen, const std::function<void()>& refresh) {
        if (overlay.load() == which) {
            overlay = Overlay::None;
            app.setRoot(overlayOverConnections ? std::shared_ptr<tui::View>(v.connectionsScreen)
                                               : std::shared_ptr<tui::View>(v.root),
                        true);
            return;
        }
        if (overlay.load() == Overlay::None) overlayOverConnections = showingConnections.load();
        overlayOf = 0;
        std::string title = name;
        if (overlayOverConnections && !listedConnections.empty()) {
            const std::size_t row = static_cast<std::size_t>(std::max(0, v.connectionsBox->scrollOffset() - 1));
            const ConnectionRow& c = listedConnections[std::min(row, listedConnections.size() - 1)];
            overlayOf = c.id;
            title += " of " + c.publisher + " -> " + c.subscriber;
        }
        box->setTitle(title);
        overlay = which;
        refresh();
        app.setRoot(screen, true);
    };
    for (int key : {signalsKey, signalsKey - 'a' + 'A'})
        bindings.push_back({tui::Key{key, false}, [&] {
                                showOverlay(Overlay::Signals, "Signals", v.signalsBox, v.signalsScreen, refreshSignals);
                            }});
    for (int key : {devicesKey, devicesKey - 'a' + 'A'})
        bindings.push_back({tui::Key{key, false}, [&] {
                                showOverlay(Overlay::Devices, "Devices", v.devicesBox, v.devicesScreen, refreshDevices);
                            }});
    app.setInputCapture([&bindings](const tui::Key& k) -> std::optional<tui::Key> {
        for (const auto& b : bindings) {
            if (b.key.code == k.code && b.key.special == k.special) {
                b.action();
                return std::nullopt;
            }
        }
        return k;
    });

    std::vector<std::jthread> tasks;
    startPaneTasks(tasks, ctx, {tcpChan, statusChan, msgChan, ppsChan, latencyChan}, board, v.latencyWidth);
    // The painter: the one task that waits for the screen. It takes every new pane
    // text off the board and has them drawn together; while the terminal is not read
    // it waits here alone, and its next round after that draws the newest texts.
    tasks.emplace_back([&] {
        runTask("dashboard painter", [&] {
            const std::array<std::shared_ptr<tui::TextView>, PaneCount> views = {v.flowBox, v.ppsBox, v.latencyBox,
                                                                                v.statusBox, v.msgBox};
            for (;;) {
                std::vector<PaneBoard::Text> texts = board.take(ctx);
                if (texts.empty()) return;
                app.queueUpdateDraw([&views, &texts] {
                    for (PaneBoard::Text& t : texts) views[t.pane]->setText(std::move(t.text));
                });
            }
        });
    });
    // Connections view: refreshed about once a second while it is shown; the host
    // clock's title follows its state at the same pace.
    tasks.emplace_back([&] {
        runTask("connections view", [&] {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lk(m);
            while (!cv.wait_for(lk, ctx, connectionsRefresh, [] { return false; })) {
                if (ctx.stop_requested()) return;
                if (overlay.load() == Overlay::Signals)
                    app.queueUpdateDraw(refreshSignals);
                else if (overlay.load() == Overlay::Devices)
                    app.queueUpdateDraw(refreshDevices);
                else if (showingConnections.load())
                    app.queueUpdateDraw(refreshConnections);
                if (const uint64_t g = hostClock.generation(); g != clockShown) {
                    clockShown = g;
                    app.queueUpdateDraw(showClock);
                }
            }
        });
    });
    // Stop task: the dashboard context ends the application from the loop thread.
    tasks.emplace_back([&] {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lk(m);
        cv.wait(lk, ctx, [] { return false; });
        app.queueUpdate([&app] { app.stop(); });
    });

    app.setRoot(v.root, true);
    app.enableMouse(true);
    Error failed = app.run();
    if (failed) {
        // Releases any pane task waiting for a draw, then ends them all.
        app.stop();
        tasksStop.request_stop();
    }
    // The pane tasks keep draining their channels until the dashboard context ends
    // (the message interpreters' sends wait on msgChan); they hold references to the
    // application and the views, so they are joined before those go away.
    for (auto& t : tasks) t.join();
    return failed;
}

}  // namespace kestrova
