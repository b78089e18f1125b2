// Small terminals and the signals view: the banner that shrinks below 30 rows, the
// latency pane that names its publisher within its width, and the signals table.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "dashboard/dashboard.hpp"
#include "dashboard/table.hpp"
#include "named_session.hpp"
#include "support/directions.hpp"
#include "tui/application.hpp"
#include "tui/canvas.hpp"
#include "tui/views.hpp"

namespace kestrova {
namespace {

// Checks dashboard output without a real terminal: the layout is drawn into an in-memory canvas,
// while the latency line and the signals table are compared as plain strings. The layout test
// reads pane positions from the views after a draw, so a render has to come before those checks.
// The table tests build rows by hand to pin ranking, colours and column widths, then take rows
// from a registry to pin which directions are listed. They share one fixed measurement time, which
// is why exact clock text can be expected.
constexpr int64_t meas = (1704186303LL) * 1000000000LL + 7000000LL;  // 09:05:03.007 UTC

// A final newline adds no empty last element, so the line counts below are exact; empty text gives
// an empty vector.
std::vector<std::string> lines(const std::string& t) {
    std::vector<std::string> out;
    std::istringstream in(t);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Colour tags take no room on screen, so widths and columns are checked without them:
// "[green]0.301 s[-]" becomes "0.301 s".
std::string untagged(const std::string& t) { return std::regex_replace(t, std::regex(R"(\[[a-z-]*\])"), ""); }

class SmallTerminal : public ::testing::Test {
protected:
    // Sets the root anew and draws on a fresh canvas, so nothing remains from the previous size.
    // The canvas is kept after the return because the tests read single rows from it.
    std::string render(const std::shared_ptr<tui::View>& root, int w, int h) {
        app.setRoot(root, true);
        canvas = std::make_unique<tui::MemoryCanvas>(w, h);
        app.render(*canvas);
        return canvas->dump();
    }
    DashboardViews views = buildDashboardViews();
    tui::Application app;
    std::unique_ptr<tui::MemoryCanvas> canvas;
};

TEST_F(SmallTerminal, BannerShrinksBelowThirtyRowsAndThePanesGetItsRows) {
    struct Case {
        int w, h;
        // The flow pane reaches the bottom row, so flowY + flowH equals h: 9 + 20 = 29, then 16 +
        // 14 = 30. The full banner pushes the panes down by 7 rows.
        int statusY, flowY, flowH;
        bool compact;
    };
    const Case cases[] = {
        {80, 24, 3, 9, 15, true},
        {80, 29, 3, 9, 20, true},
        {80, 30, 10, 16, 14, false},
        {200, 50, 10, 16, 34, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const std::string screen = render(views.root, c.w, c.h);
        EXPECT_EQ(views.statusBox->rect().y, c.statusY);
        EXPECT_EQ(views.flowBox->rect().y, c.flowY);
        EXPECT_EQ(views.flowBox->rect().h, c.flowH);
        EXPECT_EQ(canvas->row(1).find(compactBannerText) != std::string::npos, c.compact) << screen;
        // Half the screen less the two border columns: 38 at 80 columns, 98 at 200.
        EXPECT_EQ(views.latencyWidth->load(), c.w / 2 - 2);
    }
    // From 30 rows on the root draws exactly what the full grid draws.
    const std::string viaRoot = render(views.root, 120, 40);
    EXPECT_EQ(viaRoot, render(views.grid, 120, 40));
}

TEST(LatencyFitting, NamesThePublisherWithinTheWidth) {
    LatencySample v;
    v.Valid = true;
    v.Latency = 301000000;
    v.Count = 8;
    v.MeasTime = meas;
    LatencySample n;
    n.Note = "waiting for base times";
    struct Case {
        LatencySample s;
        std::string publisher;
        int width;
        std::string want;
    };
    // Widths count visible characters only. The whole line with its publisher takes 48, so 38
    // forces the reordering. The note with its publisher takes 22 + 2 + 13 = 37, which fits 38 but
    // not 30, where the publisher goes first. Width 0 sets no limit.
    const Case cases[] = {
        // One connection: the text is formatLatency's, whatever the width.
        {v, "", 38, "[green]0.301 s[-]  (n=8, meas 09:05:03.007)"},
        // Several, wide enough: unchanged as well.
        {v, "10.0.0.1:7165", 96, "[green]0.301 s[-]  (n=8, meas 09:05:03.007)  10.0.0.1:7165"},
        {v, "10.0.0.1:7165", 0, "[green]0.301 s[-]  (n=8, meas 09:05:03.007)  10.0.0.1:7165"},
        // Too narrow: the publisher right after the latency, before the rest.
        {v, "10.0.0.1:7165", 38, "[green]0.301 s[-]  10.0.0.1:7165  (n=8, meas 09:05:03.007)"},
        {n, "10.0.0.2:7165", 38, "[yellow]waiting for base times[-]  10.0.0.2:7165"},
        {n, "10.0.0.2:7165", 30, "10.0.0.2:7165  [yellow]waiting for base times[-]"},
    };
    for (const Case& c : cases) {
        LatencySample s = c.s;
        s.Publisher = c.publisher;
        EXPECT_EQ(formatLatencyFitting(s, c.width), c.want) << c.width;
    }
}

// Takes the latency in milliseconds and stores nanoseconds. The interval of 33333300 ns is what
// the table shows as a rate of 30.0.
conn::SignalFigures sig(uint32_t id, int64_t latencyMs, bool stale = false) {
    conn::SignalFigures s;
    s.id = id;
    s.latencyNs = latencyMs * 1000000;
    s.latestUnixNs = meas;
    s.intervalNs = 33333300;
    s.measurements = 90;
    s.stale = stale;
    return s;
}

TEST(SignalsTable, WorstFirstColouredAndWithinEightyColumns) {
    std::vector<SignalRow> rows;
    const std::string a = "10.0.0.1:7165", b = "10.0.0.2:7165", sub = "10.0.0.9:40000";
    rows.push_back({a, sub, sig(1, 301)});
    rows.push_back({a, sub, sig(2, 2301)});  // late
    auto skipping = sig(3, 302);
    skipping.missing = 10;
    skipping.flagBits = 0x21;
    skipping.backwards = 2;
    rows.push_back({a, sub, skipping});
    rows.push_back({b, sub, sig(4, 1201)});
    rows.push_back({a, sub, sig(4000000000u, 5, true)});  // stale, and a long ID
    // Stale as well, yet expected last: without a usable latency the stale mark does not lift it
    // to the top.
    auto noTime = sig(5, 0, true);  // reports with no time source: no latency to rank
    noTime.timeImplausible = true;
    noTime.latestUnixNs = 0;
    rows.push_back({a, sub, noTime});

    const std::string t = signalsTableText(rows, true);
    const auto ls = lines(t);
    // The header plus six rows. This has to stop the test on failure, since fixed indexes up to 6
    // follow.
    ASSERT_EQ(ls.size(), 7u) << t;
    const std::string last = untagged(ls[6]);
    EXPECT_TRUE(std::regex_search(last, std::regex(R"(10\.0\.0\.1:7165 +5 +30\.0 +- +implausible +)"))) << last;
    EXPECT_EQ(untagged(ls[0]).substr(0, 10), "CONNECTION");
    // The stale signal leads in spite of its 5 ms; the others follow by falling latency. Index i +
    // 1 skips the header.
    const char* order[] = {"4000000000", "2.301 s", "1.201 s", "0.302 s", "0.301 s"};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_NE(ls[i + 1].find(order[i]), std::string::npos) << i << "\n" << t;
    EXPECT_NE(ls[1].find("[magenta]stale[-]"), std::string::npos) << ls[1];
    EXPECT_NE(ls[2].find("[red]2.301 s[-]"), std::string::npos) << ls[2];
    EXPECT_NE(ls[3].find("[yellow]1.201 s[-]"), std::string::npos) << ls[3];
    // 10 missing of 100 expected; flag bits in hex; the time of the newest measurement.
    const std::string third = untagged(ls[4]);
    EXPECT_TRUE(std::regex_search(third, std::regex(R"(10\.0\.0\.1:7165 +3 +30\.0 +0\.302 s +09:05:03\.007 +10\.0 +2 +0x21 +ok)")))
        << third;
    // 80 columns less the two of the border.
    for (const auto& l : ls) EXPECT_LE(untagged(l).size(), 78u) << l;

    // One direction: no connection column.
    const std::string one = signalsTableText({rows[0]}, false);
    EXPECT_EQ(untagged(lines(one)[0]).substr(0, 6), "SIGNAL") << one;

    // The notice must open the second line: its offset is the header's raw length, tags included,
    // plus one for the newline.
    EXPECT_EQ(signalsTableText({}, true).find("no signal has been seen yet"), lines(signalsTableText({}, true))[0].size() + 1);
}

TEST(SignalsTable, ListsAtMostTheWorstAndSaysHowManyMore) {
    std::vector<SignalRow> rows;
    // Latency grows with the ID and rows go in best first, so the highest ID reaches the top only
    // by sorting.
    for (uint32_t id = 1; id <= signalsViewMaxRows + 5; ++id) rows.push_back({"p", "s", sig(id, id)});
    const auto ls = lines(signalsTableText(rows, true));
    ASSERT_EQ(ls.size(), signalsViewMaxRows + 2);
    EXPECT_EQ(ls.back(), "... and 5 more signals");
    EXPECT_NE(ls[1].find(std::to_string(signalsViewMaxRows + 5)), std::string::npos) << ls[1];
}

// The rows come from the table's directions: every signal of each, or of the one
// asked for; a direction that never carried a data packet has none to give.
TEST(SignalsTable, RowsFromTheConnectionTable) {
    conn::Registry reg(8);
    conn::Connection a = test::liveDirection(1, "10.0.0.1:7165"), b = test::liveDirection(2, "10.0.0.2:7165"),
                     quiet = test::liveDirection(3, "10.0.0.3:7165");
    for (conn::Connection* c : {&a, &b, &quiet}) reg.add(*c);
    auto table = [](std::initializer_list<uint32_t> ids) {
        auto t = std::make_shared<conn::SignalTable>();
        for (uint32_t id : ids) t->signals.push_back(sig(id, 100));
        return t;
    };
    // Published after the directions were added, so the rows appear only if the registry's entries
    // and these locals reach the same figures.
    a.figures->measure().publishSignals(table({11, 12}));
    b.figures->measure().publishSignals(table({21}));
    struct Case {
        // 0 asks for all directions; 99 matches none and gives an empty list, not an error.
        uint64_t onlyId;
        std::vector<std::pair<std::string, uint32_t>> want;  // publisher and signal, in table order
    };
    const Case cases[] = {
        {0, {{"10.0.0.1:7165", 11}, {"10.0.0.1:7165", 12}, {"10.0.0.2:7165", 21}}},
        {2, {{"10.0.0.2:7165", 21}}},
        {3, {}},
        {99, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.onlyId);
        std::vector<std::pair<std::string, uint32_t>> got;
        for (const SignalRow& r : signalRows(reg, 0, c.onlyId)) {
            EXPECT_EQ(r.subscriber, "10.0.0.2:40000");
            got.emplace_back(r.publisher, r.signal.id);
        }
        EXPECT_EQ(got, c.want);
    }
    // Listing rows must not create figures for a direction that has published none.
    EXPECT_EQ(quiet.figures->measures(), nullptr);
}

// ---- Names: the point tag, type and device of each signal, and why a signal has none ----

// The row of signal `id` in a table without the connection column.
std::string rowOf(const std::string& t, uint32_t id) {
    for (const std::string& l : lines(t)) {
        const std::string u = untagged(l);
        if (std::regex_search(u, std::regex("^ *" + std::to_string(id) + " "))) return u;
    }
    return "";
}

TEST(SignalsTable, NamesTypesDevicesAndWhyNot) {
    conn::Registry reg(8);
    conn::Connection a = test::liveDirection(1, "10.0.0.1:7165");
    reg.add(a);
    // 1 and 2 named (2 without a point tag: its reference, else its key, names it),
    // 3 cached but not in the metadata, 9 not in the cache at all.
    const std::vector<test::MetaRow> meta = {{1, "SHELBY:FREQ", "FREQ", "SHELBY", 0, "Shelby substation"},
                                             {2, "", "VPHM", "CORDOVA", 1}};
    a.figures->measure().setSession(test::namedSession({1, 2, 3}, &meta));
    auto table = std::make_shared<conn::SignalTable>();
    for (uint32_t id : {1u, 2u, 3u, 9u}) table->signals.push_back(sig(id, 100 + id));
    a.figures->measure().publishSignals(table);

    const std::vector<SignalRow> rows = signalRows(reg, 0, 1);
    ASSERT_EQ(rows.size(), 4u);
    // The names are taken once for the direction: every row shares them.
    for (const SignalRow& r : rows) EXPECT_EQ(r.names.get(), rows[0].names.get());
    ASSERT_NE(rows[0].names, nullptr);

    const std::string t = signalsTableText(rows, false, 0);
    EXPECT_TRUE(std::regex_search(untagged(lines(t)[0]), std::regex("^SIGNAL +NAME +TYPE +DEVICE +RATE +LATENCY"))) << t;
    struct Case {
        uint32_t id;
        std::string want;  // the SIGNAL to DEVICE columns
    };
    const Case cases[] = {
        {1, "1 +SHELBY:FREQ +FREQ +Shelby substation +30.0"},
        {2, "2 +PPA:2 +VPHM +CORDOVA PMU +30.0"},
        {3, "3 +PPA:3 \\(not in the metadata\\) +- +- +30.0"},
        {9, "9 +\\(not in the signal index cache\\) +- +- +30.0"},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(std::regex_search(rowOf(t, c.id), std::regex("^ *" + c.want))) << rowOf(t, c.id) << "\n" << t;
}

// Why a signal has no name, from what its session has seen.
TEST(SignalsTable, WhyASignalHasNoName) {
    const std::vector<test::MetaRow> meta = {{1, "A:1", "FREQ", "A"}};
    struct Case {
        const char* what;
        std::shared_ptr<conn::Session> session;  // null: none read for the direction
        std::string name;
    };
    const Case cases[] = {
        {"a cache, no metadata", test::namedSession({7}, nullptr), "PPA:7 (no metadata requested)"},
        {"metadata, no cache", test::namedSession({}, &meta), "(joined after the signal index cache)"},
        {"no session read", nullptr, "(joined after the signal index cache)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        conn::Registry reg(8);
        // A named direction beside it, so the names are shown at all.
        conn::Connection named = test::liveDirection(1, "10.0.0.1:7165"), other = test::liveDirection(2, "10.0.0.2:7165");
        reg.add(named);
        reg.add(other);
        named.figures->measure().setSession(test::namedSession({1}, &meta));
        if (c.session) other.figures->measure().setSession(c.session);
        for (conn::Connection* k : {&named, &other}) {
            auto table = std::make_shared<conn::SignalTable>();
            table->signals.push_back(sig(7, 100));
            k->figures->measure().publishSignals(table);
        }
        const std::string t = signalsTableText(signalRows(reg, 0), true, 0);
        bool found = false;
        for (const std::string& l : lines(t))
            if (untagged(l).rfind("10.0.0.2:7165", 0) == 0) {
                found = true;
                EXPECT_TRUE(std::regex_search(untagged(l), std::regex(" 7 +" + std::regex_replace(c.name, std::regex(R"([()])"), R"(\$&)") + " +- +- "))) << l;
            }
        EXPECT_TRUE(found) << t;
    }
}

// A runtime ID that only the cache the session switched away from lists is retired,
// not stale: it says so and is ranked after the signals still reporting.
TEST(SignalsTable, RetiredRuntimeIdsAfterTheLiveOnes) {
    auto session = std::make_shared<conn::Session>();
    session->setCache(test::cacheOf({1, 2, 3}, 0));
    session->setCache(test::cacheOf({1, 2}, 1));
    session->confirmCache();
    const std::vector<test::MetaRow> meta = {{1, "T1", "FREQ", "A"}, {2, "T2", "FREQ", "A"}, {3, "T3", "FREQ", "A"}};
    session->setMetadata(test::metadataOf(meta), conn::MetadataSource::Session);
    auto names = std::make_shared<const conn::SignalNames>(session->names());
    const std::vector<SignalRow> rows = {{"p", "s", sig(3, 50, true), names},
                                         {"p", "s", sig(1, 100), names},
                                         {"p", "s", sig(2, 900, true), names}};
    const auto ls = lines(signalsTableText(rows, false, 0));
    ASSERT_EQ(ls.size(), 4u);
    EXPECT_TRUE(std::regex_search(untagged(ls[1]), std::regex("^ *2 +T2 .*stale$"))) << ls[1];
    EXPECT_TRUE(std::regex_search(untagged(ls[2]), std::regex("^ *1 +T1 .*ok$"))) << ls[2];
    EXPECT_TRUE(std::regex_search(untagged(ls[3]), std::regex("^ *3 +T3 .*retired$"))) << ls[3];
}

// Names from the peer cannot break a row or read as colour tags.
TEST(SignalsTable, PeerTextInNamesIsShownPlain) {
    const std::vector<test::MetaRow> meta = {{1, "EVIL[red]\nTAG", "FR[-]EQ", "DEV\tICE"}};
    auto s = test::namedSession({1}, &meta);
    const std::string t = signalsTableText({{"p", "s", sig(1, 100), std::make_shared<const conn::SignalNames>(s->names())}}, false);
    ASSERT_EQ(lines(t).size(), 2u) << t;
    EXPECT_NE(t.find("EVIL(red] TAG"), std::string::npos) << t;
    EXPECT_NE(t.find("FR(-]EQ"), std::string::npos) << t;
}

// At any width the rows fit: the columns give way (BACK, LATEST, RATE, FLAGS, TYPE,
// MISS%, DEVICE, CONNECTION in that order), the name and device are cut with an
// ellipsis, and what matters most stays: the ID, the name, the latency, the state.
TEST(SignalsTable, FitsTheWidthByPriority) {
    const std::vector<test::MetaRow> meta = {
        {1, "SHELBY-PMU-BUS-7:VOLTAGE-POSITIVE-SEQUENCE-MAGNITUDE", "VPHM", "SHELBY", 1, "Shelby 500 kV substation"},
        {2, "SHELBY:FREQ", "FREQ", "SHELBY", 0, "Shelby 500 kV substation"}};
    auto names = std::make_shared<const conn::SignalNames>(test::namedSession({1, 2}, &meta)->names());
    auto flagged = sig(2, 2301);
    flagged.flagBits = 0x21;
    flagged.backwards = 3;
    const std::vector<SignalRow> rows = {{"[fd00:1234:5678::1]:7165", "[fd00::9]:40000", sig(1, 301, true), names},
                                         {"10.0.0.1:7165", "10.0.0.9:40000", flagged, names}};
    struct Case {
        int width;
        std::vector<std::string> headers;  // in this order, and no others
    };
    const Case cases[] = {
        {0, {"CONNECTION", "SIGNAL", "NAME", "TYPE", "DEVICE", "RATE", "LATENCY", "LATEST", "MISS%", "BACK", "FLAGS", "STATE"}},
        {78, {"CONNECTION", "SIGNAL", "NAME", "DEVICE", "LATENCY", "STATE"}},
        {60, {"CONNECTION", "SIGNAL", "NAME", "LATENCY", "STATE"}},
        {40, {"SIGNAL", "NAME", "LATENCY", "STATE"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        const std::string t = signalsTableText(rows, true, c.width);
        const auto ls = lines(t);
        ASSERT_EQ(ls.size(), 3u) << t;
        std::istringstream header(ls[0]);
        std::vector<std::string> got;
        for (std::string h; header >> h;) got.push_back(h);
        EXPECT_EQ(got, c.headers) << t;
        for (const std::string& l : ls)
            if (c.width > 0) EXPECT_LE(table::displayWidth(untagged(l)), c.width) << l;
        EXPECT_NE(ls[1].find("[magenta]stale[-]"), std::string::npos) << t;
        EXPECT_NE(ls[2].find("[red]2.301 s[-]"), std::string::npos) << t;
    }
    EXPECT_NE(signalsTableText(rows, true, 78).find("SHELBY-PMU-BUS-7:VOL…"), std::string::npos);
}

// On the screen: the signals view's text is built for the width it is drawn at, so
// at 80x24 no row goes on to a second line; a wider screen gets every column.
TEST_F(SmallTerminal, SignalsScreenBuildsItsTableForItsWidth) {
    const std::vector<test::MetaRow> meta = {{1, "SHELBY-PMU-BUS-7:VOLTAGE-MAGNITUDE", "VPHM", "SHELBY"}};
    auto names = std::make_shared<const conn::SignalNames>(test::namedSession({1}, &meta)->names());
    std::vector<SignalRow> rows;
    for (uint32_t id = 1; id <= 5; ++id) rows.push_back({"[fd00:1234::1]:7165", "[fd00::9]:40000", sig(id, 100 * id), names});
    views.signalsScreen->text = [&rows](int width) { return signalsTableText(rows, true, width); };
    render(views.signalsScreen, 80, 24);
    EXPECT_NE(canvas->row(1).find("SIGNAL"), std::string::npos) << canvas->dump();
    // Each signal on its own screen row, in rank order (the highest latency first).
    for (int k = 0; k < 5; ++k)
        EXPECT_TRUE(std::regex_search(canvas->row(2 + k), std::regex("│\\S+ +" + std::to_string(5 - k) + " ")))
            << canvas->dump();
    EXPECT_EQ(canvas->row(7).find_first_not_of("│ "), std::string::npos) << canvas->dump();
    render(views.signalsScreen, 200, 24);
    EXPECT_NE(canvas->row(1).find("BACK"), std::string::npos) << canvas->dump();
}

}  // namespace
}  // namespace kestrova
