// The connections view: its rows from a table of connection directions (the order,
// newest data first; the packet rates between two refreshes; the colour each latency
// is drawn in) and its text from given rows (the VLAN column, the monitor's losses and
// the clock skew, the unsynchronised mark, and what the NOTE column says of TLS
// directions).
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "conn/connection.hpp"
#include "core/timefmt.hpp"
#include "dashboard/dashboard.hpp"
#include "dashboard/table.hpp"
#include "support/directions.hpp"
#include "tui/application.hpp"
#include "tui/canvas.hpp"
#include "tui/views.hpp"

using namespace kestrova;

namespace {

constexpr int64_t ms = 1000000;
constexpr int64_t sec = 1000 * ms;
constexpr int64_t t2026 = 1767225600 * sec;  // 2026-01-01 00:00:00 UTC

TEST(ConnectionsView, OrderRatesAndColours) {
    struct Case {
        const char* publisher;
        conn::DirState state;
        int64_t packetsBefore, packetsAfter;  // at the two refreshes, 2 s apart
        int64_t lastDataUnixNs;               // 0: none yet
        int latencies;                        // observed so far
        bool latencyValid;
        int64_t latencyNs;
        const char* note;
        // What the row shows.
        int rank;  // 1: the first row under the header
        const char* state_;
        const char* rate;
        const char* latency;  // with its colour tag, or "-"
    };
    const Case cases[] = {
        {"10.0.0.1:7165", conn::DirState::Open, 0, 20, t2026 + 30 * sec, 5, true, 200 * ms, "", 1, "open", "10.0",
         "[green]0.200 s[-]"},
        {"10.0.0.2:7165", conn::DirState::Open, 5, 8, t2026 + 20 * sec, 3, true, 3 * sec, "", 2, "open", "1.5",
         "[red]3.000 s[-]"},
        {"10.0.0.3:7165", conn::DirState::Open, 0, 1, t2026 + 15 * sec, 1, true, 700 * ms, "", 3, "open", "0.5",
         "[yellow]0.700 s[-]"},
        {"10.0.0.4:7165", conn::DirState::Open, 2, 2, t2026 + 12 * sec, 1, true, -5 * ms, "", 4, "open", "0.0",
         "[magenta]-0.005 s[-]"},
        // Measured once, then a packet that gave none: the old figure in yellow, the
        // reason beside it.
        {"10.0.0.5:7165", conn::DirState::Closed, 7, 7, t2026 + 10 * sec, 2, false, 100 * ms,
         "waiting for base times", 5, "closed", "0.0", "[yellow]0.100 s[-]"},
        {"10.0.0.6:7165", conn::DirState::Evicted, 0, 0, 0, 0, false, 0, "", 6, "evicted", "0.0", "-"},
    };
    conn::Registry reg(16);
    std::vector<conn::Connection> conns;
    // Added in an order unlike the one shown.
    for (int i : {4, 1, 5, 0, 3, 2}) {
        const Case& c = cases[i];
        conn::Connection k = test::liveDirection(static_cast<uint64_t>(i + 1), c.publisher, "10.0.1.1:40000");
        k.figures->measure().dataPackets.store(c.packetsBefore);
        reg.add(k);
        conns.push_back(std::move(k));
    }
    RateMemory mem;
    const int64_t t0 = 100 * sec;
    (void)connectionRows(reg, mem, t0);
    for (std::size_t j = 0; j < conns.size(); ++j) {
        const Case& c = cases[conns[j].id - 1];
        conn::Measures& f = conns[j].figures->measure();
        f.dataPackets.store(c.packetsAfter);
        f.lastDataUnixNs.store(c.lastDataUnixNs);
        for (int n = 0; n < c.latencies; ++n) f.observeLatency(c.latencyNs, t0);
        f.latencyMeasured.store(c.latencies > 0);
        f.latencyNs.store(c.latencyNs);
        f.latencyValid.store(c.latencyValid);
        f.setNote(c.note);
        if (c.state != conn::DirState::Open) conns[j].figures->end(c.state, t0);
    }
    const std::string text = connectionsTableText(connectionRows(reg, mem, t0 + 2 * sec));
    const auto ls = test::lines(text);
    ASSERT_EQ(ls.size(), 1 + std::size(cases)) << text;
    EXPECT_EQ(ls[0].rfind("PUBLISHER", 0), 0u) << text;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.publisher);
        const std::string& row = ls[static_cast<std::size_t>(c.rank)];
        EXPECT_EQ(row.rfind(c.publisher, 0), 0u) << "row " << c.rank << ": " << row;
        EXPECT_NE(row.find("  " + std::string(c.state_) + " "), std::string::npos) << row;
        EXPECT_NE(row.find(" " + std::string(c.rate) + "  "), std::string::npos) << row;
        EXPECT_NE(row.find("  " + std::string(c.latency)), std::string::npos) << row;
        const std::string last = c.lastDataUnixNs ? localClockMillis(c.lastDataUnixNs) : "-";
        EXPECT_NE(row.find("  " + last), std::string::npos) << row;
        if (*c.note) {
            EXPECT_NE(row.find("[yellow]" + std::string(c.note) + "[-]"), std::string::npos) << row;
        }
    }
}

// Before any refresh has a previous one to compare with, every rate reads 0; a
// connection seen for the first time at a later refresh also starts at 0.
TEST(ConnectionsView, RatesNeedTwoRefreshes) {
    conn::Registry reg(4);
    conn::Connection a = test::liveDirection(1, "10.0.0.1:7165", "10.0.1.1:40000");
    a.figures->measure().dataPackets.store(50);
    reg.add(a);
    RateMemory mem;
    auto rows = connectionRows(reg, mem, 10 * sec);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].packetsPerSecond, 0.0);
    conn::Connection b = test::liveDirection(2, "10.0.0.2:7165", a.subscriber);
    b.figures->measure().dataPackets.store(80);
    reg.add(b);
    a.figures->measure().dataPackets.store(90);
    rows = connectionRows(reg, mem, 14 * sec);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_DOUBLE_EQ(rows[0].packetsPerSecond, 10.0);
    EXPECT_EQ(rows[1].packetsPerSecond, 0.0);
}

// The VLAN column appears only once a tagged direction is listed; untagged rows then
// read "-". IPv6 endpoints keep their brackets.
TEST(ConnectionsTable, VlanColumnOnlyWithTaggedDirections) {
    auto row = [](std::string pub, std::string vlan, int64_t last) {
        ConnectionRow r{test::direction(std::move(pub), "10.0.0.9:40000")};
        r.vlan = std::move(vlan);
        r.lastDataUnixNs = last;
        return r;
    };
    const std::string untagged = connectionsTableText({row("10.0.0.1:7165", "", 2)});
    EXPECT_EQ(untagged.find("VLAN"), std::string::npos) << untagged;
    EXPECT_EQ(untagged.rfind("PUBLISHER      SUBSCRIBER      STATE", 0), 0u) << untagged;

    const std::string mixed = connectionsTableText(
        {row("10.0.0.1:7165", "", 3), row("10.0.0.1:7165", "10.100", 2), row("[fd00::1]:7165", "7", 1)});
    const std::vector<std::string> lines = test::lines(mixed);
    ASSERT_EQ(lines.size(), 4u) << mixed;
    EXPECT_EQ(lines[0].rfind("PUBLISHER       SUBSCRIBER      VLAN    STATE", 0), 0u) << mixed;
    EXPECT_EQ(lines[1].rfind("10.0.0.1:7165   10.0.0.9:40000  -       open", 0), 0u) << mixed;
    EXPECT_EQ(lines[2].rfind("10.0.0.1:7165   10.0.0.9:40000  10.100  open", 0), 0u) << mixed;
    EXPECT_EQ(lines[3].rfind("[fd00::1]:7165  10.0.0.9:40000  7       open", 0), 0u) << mixed;
}


// A VIA column once a UDP data channel is listed; a channel has no stream losses, and
// one of no session seen says so.
TEST(ConnectionsTable, UdpChannelsAreMarked) {
    ConnectionRow tcp{test::direction("10.0.0.1:7165", "10.0.0.9:40000")};
    tcp.lastDataUnixNs = 3;
    EXPECT_EQ(connectionsTableText({tcp}).find("VIA"), std::string::npos);
    ConnectionRow udp{test::direction("10.0.0.1:51234", "10.0.0.9:9500")};
    udp.udp = true;
    udp.lastDataUnixNs = 2;
    const std::string t = connectionsTableText({tcp, udp});
    const std::vector<std::string> lines = test::lines(t);
    ASSERT_EQ(lines.size(), 3u) << t;
    EXPECT_EQ(lines[0].rfind("PUBLISHER       SUBSCRIBER      VIA  STATE", 0), 0u) << t;
    EXPECT_EQ(lines[1].rfind("10.0.0.1:7165   10.0.0.9:40000  tcp  open", 0), 0u) << t;
    EXPECT_EQ(lines[2].rfind("10.0.0.1:51234  10.0.0.9:9500   udp  open", 0), 0u) << t;
    EXPECT_NE(lines[2].find("UDP data channel of no session seen"), std::string::npos) << t;
    EXPECT_EQ(lines[1].find("UDP data channel"), std::string::npos) << t;
}

// The connections view: the monitor's own losses per direction, the clock skew
// (negative latencies, the most negative recent one), implausible timestamps, and the
// latencies taken while the host clock was not synchronised marked and explained.
TEST(ConnectionsView, LossesSkewAndUnsynchronisedMark) {
    ConnectionRow a{test::direction("10.0.0.1:7165", "10.0.0.9:40000")};
    a.packetsPerSecond = 30;
    a.latencyValid = a.latencyMeasured = true;
    a.latencyNs = 201000000;
    a.latencyUnsynced = true;
    a.lastDataUnixNs = 2;
    a.gapBytes = 1448;
    a.duplicateBytes = 20;
    a.outOfOrderSegments = 3;
    ConnectionRow b = a;
    b.publisher = "10.0.0.2:7165";
    b.latencyNs = -120000000;
    b.latencyUnsynced = false;
    b.lastDataUnixNs = 1;
    b.gapBytes = b.duplicateBytes = b.outOfOrderSegments = 0;
    b.negativeLatencies = 12;
    b.mostNegativeNs = -350000000;
    b.implausibleTimestamps = 8;

    const std::string t = connectionsTableText({b, a});
    const auto lines = test::lines(t);
    ASSERT_GE(lines.size(), 5u) << t;
    EXPECT_TRUE(std::regex_search(lines[0], std::regex("^PUBLISHER +SUBSCRIBER +STATE +PKT/S +LATENCY +LAST DATA +"
                                                       "GAP B +DUP B +OOO +NEG +MOST NEG +BAD TS +NOTE$")))
        << lines[0];
    // Newest activity first; the counts right-aligned under their headers.
    EXPECT_TRUE(std::regex_search(lines[1], std::regex(R"(^10\.0\.0\.1:7165 .*\[green\]0\.201 s\*\[-\] .* 1448 +20 +3 +0 +- +0$)")))
        << lines[1];
    EXPECT_TRUE(std::regex_search(lines[2], std::regex(R"(^10\.0\.0\.2:7165 .*\[magenta\]-0\.120 s\[-\] .* 0 +0 +0 +12 +-0\.350 s +8$)")))
        << lines[2];
    const std::string shown = std::regex_replace(lines[1], std::regex(R"(\[[a-z-]*\])"), "");
    EXPECT_EQ(shown.find("1448"), lines[0].find("GAP B") + 1) << "right-aligned under its header\n" << t;
    EXPECT_EQ(shown.find(" -  "), lines[0].find("MOST NEG") + 6) << t;
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], unsyncedLegend);

    // Nothing marked: no legend.
    a.latencyUnsynced = false;
    EXPECT_EQ(connectionsTableText({a}).find(unsyncedLegend), std::string::npos);
    EXPECT_EQ(connectionsTableText({a}).find("0.201 s*"), std::string::npos);
}

// The loss and skew columns belong to directions that carry STTP: a TLS direction
// leaves them blank beside an STTP one, and a table of TLS directions only has none,
// so its long notes keep their room.
TEST(ConnectionsView, TrustColumnsOnlyForSttpDirections) {
    ConnectionRow tls{test::direction("10.0.0.2:7165", "10.0.0.9:40000")};
    tls.tls = true;
    tls.note = "ignored";
    const std::string only = connectionsTableText({tls});
    EXPECT_EQ(only.find("GAP B"), std::string::npos) << only;
    EXPECT_TRUE(std::regex_search(only, std::regex("LAST DATA  NOTE\n"))) << only;

    ConnectionRow sttp = tls;
    sttp.tls = false;
    sttp.publisher = "10.0.0.1:7165";
    sttp.note = "";
    sttp.gapBytes = 7;
    const std::string both = connectionsTableText({sttp, tls});
    const auto lines = test::lines(both);
    EXPECT_NE(lines[0].find("GAP B"), std::string::npos) << both;
    const std::string sttpLine = lines[1].find("10.0.0.1") == 0 ? lines[1] : lines[2];
    const std::string tlsLine = lines[1].find("10.0.0.2") == 0 ? lines[1] : lines[2];
    EXPECT_TRUE(std::regex_search(sttpLine, std::regex(R"( 7 +0 +0 +0 +- +0$)"))) << both;
    EXPECT_TRUE(std::regex_search(tlsLine, std::regex(R"(- +  TLS)"))) << both;
    EXPECT_EQ(tlsLine.find(" 0 "), std::string::npos) << "no counts for the TLS direction\n" << both;
}

// ---- TLS directions: what the NOTE column says of them, and its colour as the
// certificate's expiry comes near ----

constexpr int64_t day = 86400;  // seconds
constexpr int64_t tlsNow = 1795000000;  // 2026-11-18 UTC

ConnectionRow tlsRow(bool server, const std::string& version, const std::string& name, int64_t notAfter) {
    return ConnectionRow{test::tlsDirection("10.0.0.1:7165", "10.0.0.2:40000", server, version, name, notAfter)};
}

TEST(TlsNote, TextAndColour) {
    struct Case {
        const char* what;
        ConnectionRow row;
        std::string text, colour;
    };
    const Case cases[] = {
        {"nothing learned yet", tlsRow(true, "", "", 0), "TLS", ""},
        {"the client's direction: no certificate shown", tlsRow(false, "TLS 1.2", "pdc.example", tlsNow + 400 * day),
         "TLS 1.2, server name pdc.example", ""},
        {"far from expiry", tlsRow(true, "TLS 1.2", "pdc.example", 1798761600),
         "TLS 1.2, server name pdc.example, certificate CN=pdc.example expires 2027-01-01", ""},
        {"within 30 days", tlsRow(true, "TLS 1.2", "", tlsNow + 29 * day),
         "TLS 1.2, certificate CN=pdc.example expires 2026-12-17", "yellow"},
        {"expired", tlsRow(true, "TLS 1.1", "", tlsNow - day), "TLS 1.1, certificate CN=pdc.example expired 2026-11-17",
         "red"},
        {"a name that looks like a colour tag", tlsRow(false, "TLS 1.3", "[red]x", 0),
         "TLS 1.3, server name (red]x", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TlsNote n = tlsNoteText(c.row, tlsNow);
        EXPECT_EQ(n.text, c.text);
        EXPECT_EQ(n.colour, c.colour);
    }
}

TEST(TlsNote, RowsInTheTable) {
    ConnectionRow sttp{test::direction("10.0.0.5:7165", "10.0.0.2:40001")};
    sttp.note = "waiting for base times";
    const std::string t = connectionsTableText({tlsRow(true, "TLS 1.3", "pdc.example", 0), sttp});
    // The TLS note keeps its own (here no) colour; an STTP note stays yellow.
    EXPECT_NE(t.find("  TLS 1.3, server name pdc.example\n"), std::string::npos) << t;
    EXPECT_NE(t.find("[yellow]waiting for base times[-]"), std::string::npos) << t;
    EXPECT_EQ(t.find("no connection has carried data packets yet"), std::string::npos);
}

// ---- At 80 columns and narrower: no row wider than the view ----

std::string untaggedText(const std::string& t) { return std::regex_replace(t, std::regex(R"(\[[a-z-]*\])"), ""); }

std::vector<ConnectionRow> mixedRows() {
    ConnectionRow a{test::direction("[fd00:1234:5678::1]:7165", "[fd00:1234:5678::9]:40000")};
    a.vlan = "10.100";
    a.packetsPerSecond = 30;
    a.latencyMeasured = a.latencyValid = true;
    a.latencyNs = 201 * ms;
    a.lastDataUnixNs = t2026 + 3 * sec;
    a.gapBytes = 1448;
    ConnectionRow b{test::direction("10.0.0.2:7165", "10.0.0.9:40001")};
    b.note = "TSSC out of sequence (want 0, got 17): capture from connection start";
    b.lastDataUnixNs = t2026 + 2 * sec;
    ConnectionRow c = tlsRow(true, "TLS 1.3", "pdc.example", tlsNow + 400 * day);
    c.lastDataUnixNs = t2026 + sec;
    return {a, b, c};
}

TEST(ConnectionsTable, FitsTheWidthByPriority) {
    struct Case {
        int width;
        std::vector<std::string> present, absent;  // header words
    };
    const Case cases[] = {
        {0, {"PUBLISHER", "SUBSCRIBER", "VLAN", "PKT/S", "LAST DATA", "GAP B", "OOO", "BAD TS", "NOTE"}, {}},
        {78, {"PUBLISHER", "STATE", "LATENCY", "NOTE"}, {"GAP B", "OOO", "NEG", "BAD TS"}},
        {40, {"PUBLISHER", "STATE", "LATENCY"}, {"SUBSCRIBER", "LAST DATA", "GAP B"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        const std::string t = connectionsTableText(mixedRows(), c.width);
        const auto ls = test::lines(t);
        ASSERT_EQ(ls.size(), 4u) << t;
        for (const std::string& h : c.present) EXPECT_NE(ls[0].find(h), std::string::npos) << h << "\n" << t;
        for (const std::string& h : c.absent) EXPECT_EQ(ls[0].find(h), std::string::npos) << h << "\n" << t;
        if (c.width > 0)
            for (const std::string& l : ls) EXPECT_LE(table::displayWidth(untaggedText(l)), c.width) << l;
        // The latency keeps its colour, the note is cut with an ellipsis, never dropped.
        EXPECT_NE(ls[1].find("[green]0.201 s[-]"), std::string::npos) << t;
        EXPECT_NE(ls[2].find("[yellow]TSSC out o"), std::string::npos) << t;
        EXPECT_EQ(ls[2].find("start[-]") != std::string::npos, c.width == 0) << t;
    }
    // Only the header has a note to make room for: NOTE goes before anything else.
    ConnectionRow plain{test::direction("10.243.0.2:7165", "10.243.0.1:44300")};
    plain.lastDataUnixNs = t2026;
    const std::string t = connectionsTableText({plain}, 78);
    EXPECT_EQ(t.find("NOTE"), std::string::npos) << t;
    EXPECT_NE(t.find("BAD TS"), std::string::npos) << t;
}

class ConnectionsScreen : public ::testing::Test {
protected:
    void render(int w, int h) {
        app.setRoot(views.connectionsScreen, true);
        canvas = std::make_unique<tui::MemoryCanvas>(w, h);
        app.render(*canvas);
    }
    DashboardViews views = buildDashboardViews();
    tui::Application app;
    std::unique_ptr<tui::MemoryCanvas> canvas;
    std::vector<ConnectionRow> listed;
};

// At 80x24 every direction takes one screen row (the table is built for the width it
// is drawn at, and again when that changes); the detail box under it shows the session
// of the direction on the first row in sight, and goes once that one has none.
TEST_F(ConnectionsScreen, OneRowPerDirectionAndTheSessionInSight) {
    listed = inTableOrder(mixedRows());
    auto session = std::make_shared<conn::Session>();
    session->update([](conn::SessionFacts& f) {
        f.version = 2;
        f.encoding = TextEncoding::Utf8;
        Subscription s;
        s.filterExpression = "FILTER ActiveMeasurements WHERE SignalType='FREQ'";
        s.includeTime = true;
        f.subscription = s;
        f.subscribeAccepted = true;
    });
    listed[0].session = session;
    for (int i = 0; i < 30; ++i) {
        ConnectionRow r{test::direction("10.1.0." + std::to_string(i) + ":7165", "10.0.0.9:41000")};
        listed.push_back(r);
    }
    views.connectionsScreen->text = [this](int width) { return connectionsTableText(listed, width); };
    views.connectionsScreen->detail = [this](std::size_t row, int width) { return connectionDetail(listed, row, width); };
    render(80, 24);
    const std::string screen = canvas->dump();
    EXPECT_NE(canvas->row(1).find("PUBLISHER"), std::string::npos) << screen;
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(canvas->row(static_cast<int>(2 + i)).rfind("│" + listed[i].publisher.substr(0, 10), 0), 0u)
            << i << "\n" << screen;
    EXPECT_EQ(canvas->row(5).rfind("│10.1.0.0:7165", 0), 0u) << "no row went on to a second line\n" << screen;
    // The detail box at the bottom, titled by the direction.
    int top = -1;
    for (int y = 0; y < 24; ++y)
        if (canvas->row(y).find("Session [fd00:1234:5678::1]:7165") != std::string::npos) top = y;
    ASSERT_GT(top, 5) << screen;
    EXPECT_NE(canvas->row(top + 1).find("protocol version 2  encoding utf-8"), std::string::npos) << screen;
    EXPECT_NE(screen.find("filter FILTER ActiveMeasurements WHERE SignalType='FREQ'"), std::string::npos) << screen;
    EXPECT_NE(screen.find("subscribe accepted"), std::string::npos) << screen;
    EXPECT_EQ(canvas->row(23).rfind("└", 0), 0u) << screen;

    // Scrolled on by the header and one row: that direction has no session, so no box.
    views.connectionsBox->scrollBy(2);
    render(80, 24);
    EXPECT_EQ(canvas->dump().find("Session "), std::string::npos) << canvas->dump();
    EXPECT_EQ(canvas->dump().find("protocol version"), std::string::npos) << canvas->dump();

    // A wider screen: the whole table, built again for its width.
    views.connectionsBox->scrollBy(-2);
    render(200, 24);
    EXPECT_NE(canvas->row(1).find("GAP B"), std::string::npos) << canvas->dump();
}

// What the detail lines say of a session: the facts seen, each left out when not.
TEST(SessionDetail, TheFactsSeenAndNoOthers) {
    struct Case {
        const char* what;
        std::function<void(conn::SessionFacts&)> set;
        std::vector<std::string> want;  // pieces of the text; empty: no text at all
    };
    Subscription full;
    full.compressed = true;
    full.filterExpression = "FILTER ActiveMeasurements WHERE SignalType='FREQ'";
    full.includeTime = false;
    full.useMillisecondResolution = true;
    full.throttled = false;
    full.processingInterval = 100;
    full.udpPort = 9500;
    full.startTimeConstraint = "*-5m";
    full.stopTimeConstraint = "*";
    full.software = "Subscriber 2.4";
    const Case cases[] = {
        {"nothing seen", [](conn::SessionFacts&) {}, {}},
        {"legacy framing", [](conn::SessionFacts& f) { f.legacy = true; }, {"legacy framing"}},
        {"modes",
         [](conn::SessionFacts& f) {
             f.modesSeen = true;
             f.modes.gzip = f.modes.tssc = f.modes.compressMetadata = f.modes.compressPayload = true;
             f.version = 2;
             f.encoding = TextEncoding::Utf16LE;
         },
         {"protocol version 2", "encoding utf-16le", "compression GZip, TSSC"}},
        {"a subscription and its answer",
         [&full](conn::SessionFacts& f) {
             f.subscription = full;
             f.subscribeAccepted = false;
             f.subscribeAnswer = "not authorised";
         },
         {"transport udp", "UDP port 9500", "filter FILTER ActiveMeasurements WHERE SignalType='FREQ'",
          "include time no", "millisecond resolution yes", "throttled no", "processing interval 100 ms",
          "replay from *-5m to *", "subscriber software Subscriber 2.4", "subscribe failed: not authorised"}},
        {"metadata and caches",
         [](conn::SessionFacts& f) {
             f.metadataSource = conn::MetadataSource::StateDirectory;
             f.metadataMeasurements = 120;
             f.metadataDevices = 4;
             f.cachePresent = {true, true};
             f.cacheEntries = {120, 118};
             f.activeSlot = 1;
         },
         {"metadata from state directory: 120 measurements, 4 devices", "cache slot 0: 120 entries",
          "cache slot 1 (active): 118 entries"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        conn::SessionFacts f;
        c.set(f);
        const std::string wide = sessionDetailText(f, 0);
        if (c.want.empty()) EXPECT_EQ(wide, "");
        for (const std::string& w : c.want) EXPECT_NE(wide.find(w), std::string::npos) << w << "\n" << wide;
        // Nothing not seen: no placeholder for a missing fact.
        EXPECT_EQ(wide.find("unknown"), std::string::npos) << wide;
        for (const std::string& l : test::lines(sessionDetailText(f, 40))) EXPECT_LE(table::displayWidth(l), 40) << l;
    }
}

}  // namespace
