// Small terminals and the signals view: the banner that shrinks below 30 rows, the
// latency pane that names its publisher within its width, and the signals table.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "dashboard/dashboard.hpp"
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

}  // namespace
}  // namespace kestrova
