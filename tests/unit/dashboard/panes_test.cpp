/*
 * Pins down the exact texts the dashboard panes show and where they land on the screen. The first
 * tests call the formatting functions directly with hand-made samples and flows. The fixture tests
 * build the real views, render them into an in-memory canvas and read back rows, cells and
 * colours. Layout rectangles are read only after a render at the size in question.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "dashboard/dashboard.hpp"
#include "diag/debug.hpp"
#include "tui/application.hpp"
#include "tui/views.hpp"

using namespace kestrova;

namespace {

// Cuts at line feeds and keeps what follows the last one, even when it is empty: "a\n" gives "a"
// and "", and an empty string gives one empty line. The line counts expected below include that
// extra entry.
std::vector<std::string> splitLines(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == '\n') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

LatencySample valid(int64_t ns, int count, int64_t meas) {
    LatencySample s;
    s.Valid = true;
    s.Latency = ns;
    s.Count = count;
    s.MeasTime = meas;
    return s;
}

// Valid is left at its default, which the formatters treat as no latency, so they show the note
// instead of a figure.
LatencySample invalid(std::string note) {
    LatencySample s;
    s.Note = std::move(note);
    return s;
}

// 09:05:03.007 UTC on 2024-01-02.
constexpr int64_t meas = (1704186303LL) * 1000000000LL + 7000000LL;

// Takes the sample by value, so it can wrap a temporary from valid() or invalid() inside a case
// table.
LatencySample withPublisher(LatencySample s, const std::string& publisher) {
    s.Publisher = publisher;
    return s;
}

}  // namespace

TEST(FormatLatency, ColourThresholdsAndFormat) {
    struct Case {
        LatencySample s;
        std::string want;
    };
    // The cases sit on both sides of each limit: below 0 magenta, below 0.5 s green, below 2 s
    // yellow, from 2 s red. The figure is rounded to milliseconds but the colour is not taken from
    // it, so 1999999999 ns reads 2.000 s and is still yellow, and -1 ns reads -0.000 s in magenta.
    // The measurement time is expected in UTC, whatever zone the test host uses.
    const Case cases[] = {
        {valid(123400000, 8, meas), "[green]0.123 s[-]  (n=8, meas 09:05:03.007)"},
        {valid(0, 1, meas), "[green]0.000 s[-]  (n=1, meas 09:05:03.007)"},
        {valid(499999999, 2, meas), "[green]0.500 s[-]  (n=2, meas 09:05:03.007)"},  // colour from the exact value
        {valid(500000000, 3, meas), "[yellow]0.500 s[-]  (n=3, meas 09:05:03.007)"},
        {valid(1999999999, 4, meas), "[yellow]2.000 s[-]  (n=4, meas 09:05:03.007)"},
        {valid(2000000000, 5, meas), "[red]2.000 s[-]  (n=5, meas 09:05:03.007)"},
        {valid(3600LL * 1000000000LL + 1, 6, meas), "[red]3600.000 s[-]  (n=6, meas 09:05:03.007)"},
        {valid(-1000000, 7, meas), "[magenta]-0.001 s[-]  (n=7, meas 09:05:03.007)"},
        {valid(-1, 8, meas), "[magenta]-0.000 s[-]  (n=8, meas 09:05:03.007)"},
        {invalid("no timestamps decoded"), "[yellow]no timestamps decoded[-]"},
        {invalid(""), "[yellow][-]"},
        // With several publishers on the port, each sample names its own.
        {withPublisher(valid(201000000, 8, meas), "10.0.0.1:7165"),
         "[green]0.201 s[-]  (n=8, meas 09:05:03.007)  10.0.0.1:7165"},
        {withPublisher(invalid("waiting for base times"), "[2001:db8::1]:7165"),
         "[yellow]waiting for base times[-]  [2001:db8::1]:7165"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatLatency(c.s), c.want) << c.s.Latency;
}

// The debug form has the same rounding and UTC clock as the pane but carries no colour tags.
TEST(FormatLatency, DebugLines) {
    EXPECT_EQ(latencyDebugLine(valid(123400000, 8, meas)), "latency=0.123s n=8 meas=09:05:03.007");
    EXPECT_EQ(latencyDebugLine(valid(-1000000, 1, meas)), "latency=-0.001s n=1 meas=09:05:03.007");
    EXPECT_EQ(latencyDebugLine(invalid("no timestamps decoded")), "latency unavailable: no timestamps decoded");
}

TEST(FlowPane, EndpointPaddingAndLineFormat) {
    struct Case {
        TCPFlow f;
        std::string want;
    };
    const Case cases[] = {
        {{"10.0.0.1", 80, "10.0.0.2", 7165, "SYN"},
         "TCP\t10.0.0.1:80         \t -> \t10.0.0.2:7165       \t  Flags: SYN\n"},
        {{"192.168.100.200", 65535, "fe80::1234:5678:9abc", 1, "ACK|PSH"},
         "TCP\t192.168.100.200:65535\t -> \t[fe80::1234:5678:9abc]:1\t  Flags: ACK|PSH\n"},
        {{"fd00::1", 7165, "10.0.0.2", 40000, "ACK", "10.100"},
         "TCP\t[fd00::1]:7165      \t -> \t10.0.0.2:40000      \t  Flags: ACK  VLAN: 10.100\n"},
        {{"", 0, "", 0, ""}, "TCP\t:0                  \t -> \t:0                  \t  Flags: \n"},
    };
    for (const auto& c : cases) EXPECT_EQ(flowLine(c.f), c.want);
}

// The port and the line number carry the index i, so they tell which entry was dropped: after 51
// pushes into a window of 50, entries 2 to 51 remain.
TEST(ListPanes, FiftyFirstEntryPushesOutTheFirstAndNewestIsOnTop) {
    std::deque<TCPFlow> flows;
    std::deque<std::string> msgs;
    for (int i = 1; i <= 51; ++i) {
        pushWindow(flows, TCPFlow{"10.0.0.1", static_cast<uint16_t>(i), "10.0.0.2", 80, "ACK"}, maxFlows);
        pushWindow(msgs, "line " + std::to_string(i), maxSTTPMsgs);
    }
    ASSERT_EQ(flows.size(), 50u);
    ASSERT_EQ(msgs.size(), 50u);

    auto flowLines = splitLines(flowPaneText(flows));
    ASSERT_EQ(flowLines.size(), 51u);  // 50 lines, each ending in a line feed
    EXPECT_EQ(flowLines.back(), "");
    // The newest flow is at the back of the deque but on the first pane line; flowLine ends in a
    // line feed, which the split has removed, so it is cut off before comparing.
    EXPECT_EQ(flowLines.front(), flowLine(flows.back()).substr(0, flowLine(flows.back()).size() - 1));
    EXPECT_NE(flowLines.front().find("10.0.0.1:51 "), std::string::npos);
    EXPECT_NE(flowLines[49].find("10.0.0.1:2 "), std::string::npos);
    // The space after the port matters: without it the search for port 1 would also match ports 10
    // to 19. The padding of short endpoints supplies that space.
    EXPECT_EQ(flowPaneText(flows).find("10.0.0.1:1 "), std::string::npos);

    auto msgLines = splitLines(msgPaneText(msgs));
    ASSERT_EQ(msgLines.size(), 51u);
    EXPECT_EQ(msgLines.front(), "line 51");
    EXPECT_EQ(msgLines[49], "line 2");
    EXPECT_EQ(msgLines.back(), "");

    EXPECT_EQ(msgPaneText({}), "");
    EXPECT_EQ(flowPaneText({}), "");
}

TEST(SmallPanes, StatusAndLastPacketTexts) {
    EXPECT_EQ(statusPaneText("ESTABLISHED"), "State: ESTABLISHED");
    // This text is in local time, so date, hour and zone depend on the host and only their shape
    // is checked. The .007 holds in whatever zone, as offsets are whole seconds.
    std::string t = ppsPaneText(meas);
    EXPECT_TRUE(std::regex_match(t, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.007 \S+ [+-]\d{4})"))) << t;
}

TEST(Banner, ElevenLinesOfArtWithoutBrackets) {
    // Square brackets would be open to being read as colour tags by the view, so the art must do
    // without them. With no line feed at the end, the split gives exactly the eleven lines, the
    // last being the caption.
    const std::string& b = bannerText();
    EXPECT_NE(b.back(), '\n');
    EXPECT_EQ(b.find('['), std::string::npos);
    EXPECT_EQ(b.find(']'), std::string::npos);
    auto lines = splitLines(b);
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[0], "");
    size_t w = lines[1].size();
    ASSERT_GT(w, 0u);
    // Equal widths keep the art aligned; a row shorter by one character would shift if the view
    // centres its lines.
    for (int i = 1; i <= 6; ++i) {
        EXPECT_EQ(lines[i].size(), w) << "art line " << i + 1;
        EXPECT_NE(lines[i].find_first_not_of(' '), std::string::npos) << "art line " << i + 1;
        EXPECT_EQ(lines[i].find_first_not_of(" _|/\\()'`.,V"), std::string::npos) << lines[i];
    }
    EXPECT_EQ(lines[7], std::string(w, ' '));
    EXPECT_EQ(lines[8], "");
    EXPECT_EQ(lines[9], "");
    EXPECT_EQ(lines[10], "Packet Parse");
}

// Holds the views, the application and the canvas of the latest render. The views are declared
// before the application that uses them as its root, so they are built first and destroyed last.
class DashboardLayout : public ::testing::Test {
protected:
    // Starts from a fresh canvas on each call, so nothing from an earlier frame can satisfy a
    // check; the canvas stays available for looking at single cells.
    std::string render(int w, int h) {
        canvas = std::make_unique<tui::MemoryCanvas>(w, h);
        app.render(*canvas);
        return canvas->dump();
    }
    void SetUp() override { app.setRoot(views.grid, true); }
    DashboardViews views = buildDashboardViews();
    tui::Application app;
    std::unique_ptr<tui::MemoryCanvas> canvas;
};

TEST_F(DashboardLayout, InitialScreenAt120x40) {
    std::string screen = render(120, 40);
    for (const char* want : {"Status", "Time Of Last Data Packet", "Measurement Timestamp To Wall Clock Latency",
                             "TCP Flow", "STTP Messages", "State: NO CONNECTION", "waiting for data packets..."})
        EXPECT_NE(screen.find(want), std::string::npos) << want << "\n" << screen;
    // Header rows 0-9; inside its border the empty line, six art lines and the blank line.
    auto art = splitLines(bannerText());
    EXPECT_NE(canvas->row(2).find(art[1]), std::string::npos) << canvas->row(2);
    EXPECT_NE(canvas->row(7).find(art[6]), std::string::npos) << canvas->row(7);
    EXPECT_EQ(screen.find("Packet Parse"), std::string::npos);
    // Status pane: left half of rows 10-15; right half stacks the two small panes.
    EXPECT_EQ(views.statusBox->rect().y, 10);
    EXPECT_EQ(views.statusBox->rect().h, 6);
    EXPECT_EQ(views.ppsBox->rect().x, 60);
    EXPECT_EQ(views.latencyBox->rect().y, 13);
    // The header's 10 rows and the status pane's 6 leave 24 of 40 rows for the lists.
    EXPECT_EQ(views.flowBox->rect().h, 24);
    EXPECT_EQ(views.msgBox->rect().w, 60);
}

TEST_F(DashboardLayout, ScrollingTheHeaderBringsPacketParseIntoView) {
    render(120, 40);
    // Column 50, row 3 is inside the header. Three of its eleven lines are hidden, so scrolling by
    // three is just enough to reveal the caption. The render before it gives the views their
    // positions.
    app.mouseWheel(50, 3, 3);
    std::string screen = render(120, 40);
    EXPECT_NE(screen.find("Packet Parse"), std::string::npos) << screen;
}

TEST_F(DashboardLayout, ListPanesGetNoRowsOnSixteenRowTerminal) {
    // Header and status row use 10 + 6 rows, so a height of 16 leaves the lists none and 17 leaves
    // them one.
    render(80, 16);
    EXPECT_EQ(views.flowBox->rect().h, 0);
    EXPECT_EQ(views.msgBox->rect().h, 0);
    EXPECT_NE(canvas->row(15).find("└"), std::string::npos);  // the status pane's bottom border
    render(80, 17);
    EXPECT_EQ(views.flowBox->rect().h, 1);
}

TEST_F(DashboardLayout, TinyTerminalsDoNotCrash) {
    // One application goes through all the sizes in turn, including an empty canvas, so state kept
    // from a larger layout is exercised too.
    for (auto [w, h] : {std::pair{20, 5}, {1, 1}, {0, 0}, {3, 40}, {200, 2}}) render(w, h);
    SUCCEED();
}

TEST_F(DashboardLayout, LatencyColoursReachTheScreen) {
    views.latencyBox->setText(formatLatency(valid(-1000000, 1, meas)));
    // A known tag is consumed, while an unknown one such as [bogus] has to stay visible as plain
    // text. The tab comes out as four spaces here.
    views.msgBox->setText("12:00:00.000\tSubscribe [red]x[-] [bogus]");
    render(120, 40);
    int y = views.latencyBox->rect().y + 1, x = views.latencyBox->rect().x + 1;
    EXPECT_EQ(canvas->row(y).substr(canvas->row(y).find("-0.001 s"), 8), "-0.001 s");
    // The +1 above skips the border. "-0.001 s" fills cells x to x+7, two spaces follow, and x+10
    // is the opening parenthesis, where the default colour must be back.
    EXPECT_EQ(canvas->at(x, y).fg, tui::Color::Magenta);
    EXPECT_EQ(canvas->at(x + 7, y).fg, tui::Color::Magenta);  // the unit too
    EXPECT_EQ(canvas->at(x + 10, y).fg, tui::Color::Default);
    std::string msgRow = canvas->row(views.msgBox->rect().y + 1);
    EXPECT_NE(msgRow.find("12:00:00.000    Subscribe x [bogus]"), std::string::npos) << msgRow;
}

// The host clock's state goes into the banner's title, the screen's top row: the six
// panes keep their places and texts, every other row of the screen stays as it was,
// and a synchronised clock leaves the border plain.
TEST_F(DashboardLayout, ClockStateTakesOnlyTheTitleRow) {
    // Taken before the title is touched, as the reference for both later comparisons.
    const std::string before = render(120, 40);
    HostClock clock;
    ClockReading r;
    r.ok = true;
    r.maxErrorNs = 16000000000;
    r.estErrorNs = 16000000000;
    clock.set(r);
    views.header->setTitle(clockTitle(clock));
    const std::string after = render(120, 40);
    const auto b = splitLines(before), a = splitLines(after);
    ASSERT_EQ(a.size(), b.size());
    const std::string text = "host clock not synchronised (maximum error 16 s): latencies may be off by that much";
    EXPECT_NE(a[0].find(text), std::string::npos) << a[0];
    int x = 0;  // the title's first column (the row's text has multi-byte border glyphs)
    while (x < 120 && canvas->at(x, 0).ch != U'h') ++x;
    ASSERT_LT(x, 120);
    EXPECT_EQ(canvas->at(x, 0).fg, tui::Color::Yellow);
    EXPECT_EQ(canvas->at(x - 1, 0).fg, tui::Color::Default) << "the border around it stays plain";
    // Starts at 1 because row 0 holds the title, the one row allowed to differ.
    for (std::size_t i = 1; i < a.size(); ++i) EXPECT_EQ(a[i], b[i]) << "row " << i;
    EXPECT_EQ(views.statusBox->text(), "State: NO CONNECTION");
    EXPECT_EQ(views.latencyBox->text(), "waiting for data packets...");

    // With the clock synchronised, the 3 ms error is not announced, and the whole screen, title
    // row included, must equal the first one again.
    r.synchronised = true;
    r.maxErrorNs = 3000000;
    clock.set(r);
    views.header->setTitle(clockTitle(clock));
    EXPECT_EQ(render(120, 40), before);
}

