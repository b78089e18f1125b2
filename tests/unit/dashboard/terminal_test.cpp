// The dashboard on a real terminal: the demo driver runs inside a detached tmux
// session of fixed size, is fed through a fifo, and the screen is read back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <thread>

namespace {

std::string runOut(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    pclose(p);
    return out;
}

class TmuxDashboard : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        tag_ = std::string("kvD-") + std::to_string(getpid()) + "-" + info->name();
        fifo_ = "/tmp/" + tag_ + ".fifo";
        unlink(fifo_.c_str());
        ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
        // Read-write: never waits for the reader, and what we write stays buffered
        // until the demo reads it.
        fd_ = open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd_, 0);
    }
    // Starts the demo in a terminal of w x h. `env` is an env(1) argument list applied
    // after the defaults: a UTF-8 locale and colours, whatever the test runner has.
    void start(int w = 120, int h = 40, const std::string& env = "") {
        std::string inner = "env -u NO_COLOR -u LC_ALL -u LC_CTYPE LANG=C.UTF-8 " + env + " " +
                            std::string(KV_DASHBOARD_DEMO) + " " + fifo_ + "; echo EXIT=$?; stty -a; sleep 60";
        std::string cmd = tmux() + " -f /dev/null new-session -d -s main -x " + std::to_string(w) + " -y " +
                          std::to_string(h) + " \"sh -c '" + inner + "'\"";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        started_ = true;
        ASSERT_TRUE(waitText("waiting for data packets...")) << capture();
    }
    void TearDown() override {
        if (started_) std::system((tmux() + " kill-server >/dev/null 2>&1").c_str());
        if (fd_ >= 0) close(fd_);
        if (!fifo_.empty()) unlink(fifo_.c_str());
    }
    // A server of its own per start, so a restart never meets the previous one on its
    // way out.
    std::string tmux() const { return "tmux -u -L " + tag_ + "-" + std::to_string(run_); }
    // Stops the demo as a signal would, checks it ended cleanly, and ends its server.
    void stopDemo() {
        feed("stop\n");
        ASSERT_TRUE(waitText("EXIT=0")) << capture();
        std::system((tmux() + " kill-server >/dev/null 2>&1").c_str());
        started_ = false;
        ++run_;
    }
    std::string capture(bool colours = false) {
        return runOut(tmux() + " capture-pane -p " + (colours ? "-e " : "") + "-t main");
    }
    // Polls the screen until `pred` holds; gives up after a generous deadline so a
    // broken build fails instead of hanging.
    bool waitScreen(const std::function<bool(const std::string&)>& pred, bool colours = false) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            if (pred(capture(colours))) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    bool waitText(const std::string& s, bool colours = false) {
        return waitScreen([&](const std::string& scr) { return scr.find(s) != std::string::npos; }, colours);
    }
    void feed(const std::string& commands) {
        ASSERT_EQ(write(fd_, commands.data(), commands.size()), static_cast<ssize_t>(commands.size()));
    }
    void keys(const std::string& k) { std::system((tmux() + " send-keys -t main " + k).c_str()); }

    std::string tag_, fifo_;
    int fd_ = -1;
    int run_ = 0;
    bool started_ = false;
};

}  // namespace

TEST_F(TmuxDashboard, ShowsPanesAndColoursAndCtrlCRestoresTerminal) {
    start();
    std::string s = capture();
    for (const char* want : {"Status", "Time Of Last Data Packet", "Measurement Timestamp To Wall Clock Latency",
                             "TCP Flow", "STTP Messages", "State: NO CONNECTION"})
        EXPECT_NE(s.find(want), std::string::npos) << want << "\n" << s;

    feed("status ESTABLISHED\n"
         "flow 10.0.0.1 80 10.0.0.2 7165 SYN|ACK\n"
         "msg 12:00:00.000\\tSubscribe: success\n"
         "pps\n"
         "lat 123400000 8 1704186303007000000\n");
    ASSERT_TRUE(waitText("0.123 s")) << capture();
    ASSERT_TRUE(waitText("12:00:00.000")) << capture();
    s = capture();
    EXPECT_NE(s.find("State: ESTABLISHED"), std::string::npos) << s;
    EXPECT_NE(s.find("TCP 10.0.0.1:80"), std::string::npos) << s;
    EXPECT_NE(s.find("Flags: SYN|ACK"), std::string::npos) << s;
    EXPECT_NE(s.find("12:00:00.000    Subscribe: success"), std::string::npos) << s;
    EXPECT_NE(s.find("(n=8, meas 09:05:03.007)"), std::string::npos) << s;
    EXPECT_TRUE(std::regex_search(s, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \S+ [+-]\d{4})"))) << s;
    EXPECT_NE(capture(true).find("\x1b[32m0.123"), std::string::npos) << capture(true);

    // A later sample replaces the text and its colour.
    feed("lat 2000000000 3 1704186303007000000\n");
    ASSERT_TRUE(waitText("\x1b[31m2.000", true)) << capture(true);

    // q and Esc are ordinary keys: the dashboard stays.
    keys("q");
    keys("Escape");
    feed("status CLOSED\n");
    ASSERT_TRUE(waitText("State: CLOSED")) << capture();
    EXPECT_EQ(capture().find("EXIT="), std::string::npos);

    keys("C-c");
    ASSERT_TRUE(waitText("EXIT=0")) << capture();
    s = capture();
    EXPECT_TRUE(std::regex_search(s, std::regex(R"((^|\s)isig(\s|$))"))) << s;
    EXPECT_TRUE(std::regex_search(s, std::regex(R"((^|\s)icanon(\s|$))"))) << s;
    EXPECT_TRUE(std::regex_search(s, std::regex(R"((^|\s)echo(\s|$))"))) << s;
    EXPECT_EQ(runOut(tmux() + " display -p -t main '#{alternate_on}'"), "0\n");
}

// A burst far faster than the screen can be redrawn: values that queue up while a
// redraw is in flight are folded into the next text, in order, so the panes end on
// the newest values (flow window newest first, the last state) and nothing is stale.
TEST_F(TmuxDashboard, BurstEndsOnNewestValuesInOrder) {
    start();
    std::string burst;
    for (int i = 1; i <= 400; ++i) {
        burst += "flow 10.0.0.1 " + std::to_string(10000 + i) + " 10.0.0.2 7165 ACK\n";
        if (i % 10 == 0) burst += "status STEP" + std::to_string(i) + "\n";
    }
    feed(burst);
    ASSERT_TRUE(waitText("State: STEP400")) << capture();
    ASSERT_TRUE(waitText("10.0.0.1:10400")) << capture();
    const std::string s = capture();
    const auto newest = s.find("10.0.0.1:10400"), next = s.find("10.0.0.1:10399"), older = s.find("10.0.0.1:10398");
    ASSERT_NE(next, std::string::npos) << s;
    ASSERT_NE(older, std::string::npos) << s;
    EXPECT_LT(newest, next) << s;
    EXPECT_LT(next, older) << s;
    EXPECT_EQ(s.find("10.0.0.1:10350 "), std::string::npos) << "the window keeps only the last 50\n" << s;
}

TEST_F(TmuxDashboard, DashboardContextStopsTheApplication) {
    start();
    feed("note no timestamps decoded\n");
    ASSERT_TRUE(waitText("\x1b[33mno\x1b[39m \x1b[33mtimestamps", true)) << capture(true);
    // The layout follows a resize at once: the two panes now share 60 columns.
    std::system((tmux() + " resize-window -t main -x 60 -y 20").c_str());
    ASSERT_TRUE(waitScreen([](const std::string& scr) {
        return scr.find("┌──Time Of Last Data Packet──┐") != std::string::npos;
    })) << capture();
    feed("stop\n");
    ASSERT_TRUE(waitText("EXIT=0")) << capture();
    EXPECT_EQ(runOut(tmux() + " display -p -t main '#{alternate_on}'"), "0\n");
}

namespace {

bool hasRow(const std::string& screen, const std::string& pattern) {
    return std::regex_search(screen, std::regex(pattern));
}

std::string msgLines(int n) {
    std::string cmds;
    for (int i = 1; i <= n; ++i) cmds += "msg line-" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "\n";
    return cmds;
}

}  // namespace

// The keyboard alone reaches every line: Tab and Shift-Tab move the double border
// from pane to pane, and the scrolling keys move the focused pane only. At 80x24 the
// message pane shows 6 of its 50 lines, at 200x50 it shows 32.
TEST_F(TmuxDashboard, TabFocusesPanesAndKeysScrollTheFocusedOne) {
    for (auto [w, h] : {std::pair{80, 24}, std::pair{200, 50}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        start(w, h);
        EXPECT_EQ(capture().find("╔"), std::string::npos) << "no pane has the focus at start\n" << capture();
        feed(msgLines(50));
        ASSERT_TRUE(waitText("line-50")) << capture();
        keys("Down End");  // nothing focused yet: nothing moves
        feed("status KEYS-SEEN\n");
        ASSERT_TRUE(waitText("State: KEYS-SEEN")) << capture();
        EXPECT_NE(capture().find("line-50"), std::string::npos) << capture();

        // header, status, last packet, latency, flow, messages
        keys("Tab Tab Tab Tab Tab Tab");
        ASSERT_TRUE(waitScreen([](const std::string& s) { return hasRow(s, "╔(═)*STTP Messages(═)*╗"); })) << capture();
        EXPECT_TRUE(hasRow(capture(), "┌(─)*TCP Flow(─)*┐")) << capture();
        keys("End");
        ASSERT_TRUE(waitText("line-01")) << capture();
        EXPECT_EQ(capture().find("line-50"), std::string::npos) << capture();
        keys("Home");
        ASSERT_TRUE(waitText("line-50")) << capture();
        keys("Down");
        ASSERT_TRUE(waitScreen([](const std::string& s) { return s.find("line-50") == std::string::npos; })) << capture();
        keys("Up");
        ASSERT_TRUE(waitText("line-50")) << capture();
        keys("NPage");
        ASSERT_TRUE(waitScreen([](const std::string& s) { return s.find("line-49") == std::string::npos; })) << capture();
        keys("PPage");
        ASSERT_TRUE(waitText("line-49")) << capture();

        keys("BTab");
        ASSERT_TRUE(waitScreen([](const std::string& s) { return hasRow(s, "╔(═)*TCP Flow(═)*╗"); })) << capture();
        EXPECT_TRUE(hasRow(capture(), "┌(─)*STTP Messages(─)*┐")) << capture();
        keys("Tab Tab");  // past the last pane back to the header
        ASSERT_TRUE(waitScreen([](const std::string& s) { return s.rfind("╔", 0) == 0; })) << capture();
        keys("End");  // the header's hidden lines
        ASSERT_TRUE(waitText("Packet Parse")) << capture();

        stopDemo();
    }
}

// The connections key swaps in a full-screen table of connection directions, newest
// activity first, scrollable; pressed again it brings back the dashboard exactly as it
// was.
TEST_F(TmuxDashboard, ConnectionsViewTogglesAndRestoresTheScreen) {
    for (auto [w, h] : {std::pair{80, 24}, std::pair{200, 50}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        start(w, h);
        feed("status ESTABLISHED\nmsg 2026-01-01 00:00:00 UTC +0000\tRecieved Metadata\n");
        feed("conn 10.0.0.1:7165 10.0.0.9:40000 120 201000000\n");
        feed("conn 10.0.0.2:7165 10.0.0.9:40001 80 - waiting for base times\n");
        for (int i = 0; i < 60; ++i) feed("conn 10.1.0." + std::to_string(i) + ":7165 10.0.0.9:41000 1 3000000000\n");
        ASSERT_TRUE(waitText("State: ESTABLISHED")) << capture();
        ASSERT_TRUE(waitText("Recieved Metadata")) << capture();
        const std::string before = capture(true);

        keys("c");
        ASSERT_TRUE(waitText("PUBLISHER")) << capture();
        const std::string table = capture(true);
        EXPECT_NE(table.find("10.0.0.1:7165"), std::string::npos) << table;
        EXPECT_NE(table.find("10.0.0.9:40000"), std::string::npos) << table;
        EXPECT_TRUE(std::regex_search(table, std::regex("\x1b\\[([0-9;]*;)?32(;[0-9;]*)?m0\\.201")))
            << "the latency in its colour\n" << table;
        EXPECT_EQ(table.find("State: ESTABLISHED"), std::string::npos) << table;
        EXPECT_NE(capture().find("waiting"), std::string::npos) << "the note\n" << capture();
        // Scrollable: the oldest rows are reached with the keys once the table has the focus.
        keys("Tab End");
        ASSERT_TRUE(waitScreen([](const std::string& s) { return s.find("PUBLISHER") == std::string::npos; }))
            << capture();

        keys("C");
        ASSERT_TRUE(waitText("State: ESTABLISHED")) << capture();
        EXPECT_TRUE(waitScreen([&](const std::string& s) { return s == before; }, true))
            << "the dashboard came back changed\n" << capture();
        stopDemo();
    }
}

// The devices key swaps in the table of devices, named by the session's metadata, of
// every direction on the dashboard and of the direction in sight in the connections
// view; pressed again it brings back the screen it was pressed on. At 80 columns the
// connections table keeps each direction on one row and shows the session in sight.
TEST_F(TmuxDashboard, DevicesViewAndTheSessionInSight) {
    start(80, 24);
    feed("status ESTABLISHED\n");
    feed("conn 10.0.0.1:7165 10.0.0.9:40000 120 201000000\nsignals 6 150000000 1\nsession\n");
    feed("conn 10.0.0.2:7165 10.0.0.9:40001 80 - waiting for base times\nsignals 2 300000000\n");
    ASSERT_TRUE(waitText("State: ESTABLISHED")) << capture();
    const std::string before = capture();

    keys("d");
    ASSERT_TRUE(waitText("Shelby 500 kV (SHELBY)")) << capture();
    EXPECT_NE(capture().find("phasors: Bus 1 V+"), std::string::npos) << capture();
    // The direction without a session: its signals under why (cut to the width).
    EXPECT_TRUE(hasRow(capture(), "│10\\.0\\.0\\.2:7165 +\\(joined after the signal index cach")) << capture();
    EXPECT_NE(capture().find("─Devices─"), std::string::npos) << capture();
    keys("d");
    ASSERT_TRUE(waitScreen([&](const std::string& s) { return s == before; })) << capture();

    keys("c");
    ASSERT_TRUE(waitText("PUBLISHER")) << capture();
    ASSERT_TRUE(waitText("Session 10.0.0.1:7165 -> 10.0.0.9:40000")) << capture();
    EXPECT_TRUE(hasRow(capture(), "│10\\.0\\.0\\.1:7165 .*0\\.201 s.*│")) << capture();
    EXPECT_TRUE(hasRow(capture(), "│10\\.0\\.0\\.2:7165 .*waiting for base times.*│")) << capture();
    EXPECT_NE(capture().find("subscribe accepted: client subscribed"), std::string::npos) << capture();
    keys("s");
    ASSERT_TRUE(waitText("SHELBY:VPHM1")) << capture();
    EXPECT_NE(capture().find("Signals of 10.0.0.1:7165"), std::string::npos) << capture();
    keys("d");
    ASSERT_TRUE(waitText("Devices of 10.0.0.1:7165")) << capture();
    keys("d");
    ASSERT_TRUE(waitText("Session 10.0.0.1:7165")) << capture();
    stopDemo();
}

// At 80 columns the latency pane's title and a long note do not fit: the title ends
// in an ellipsis, the note's cut line too, and the note can be read to its end with
// the keys. At 200 columns both are whole and nothing is marked.
TEST_F(TmuxDashboard, TitleEllipsisAndCutNoteReadableWithKeys) {
    const std::string note = "note TSSC out of sequence (want 0, got 17) — capture from connection start\n";
    start(80, 24);
    EXPECT_NE(capture().find("Measurement Timestamp To Wall Clock L…"), std::string::npos) << capture();
    feed(note);
    ASSERT_TRUE(waitText("TSSC out of sequence (want 0, got 17)…")) << capture();
    keys("Tab Tab Tab Tab");  // the latency pane
    ASSERT_TRUE(waitScreen([](const std::string& s) { return hasRow(s, "╔(═)*Measurement Timestamp To Wall Clock L…(═)*╗"); }))
        << capture();
    keys("Down");
    ASSERT_TRUE(waitText("— capture from connection start")) << capture();
    stopDemo();

    start(200, 50);
    feed(note);
    ASSERT_TRUE(waitText("TSSC out of sequence (want 0, got 17) — capture from connection start")) << capture();
    EXPECT_NE(capture().find("Measurement Timestamp To Wall Clock Latency"), std::string::npos) << capture();
    EXPECT_EQ(capture().find("…"), std::string::npos) << capture();
}

// NO_COLOR set to anything but the empty text turns the colours off; empty keeps them.
TEST_F(TmuxDashboard, NoColorTurnsColoursOff) {
    struct Case {
        const char* env;
        bool colours;
    } cases[] = {{"NO_COLOR=1", false}, {"NO_COLOR=", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env);
        start(80, 24, c.env);
        feed("lat 2000000000 3 1704186303007000000\n");
        ASSERT_TRUE(waitText("2.000 s")) << capture();
        std::string coloured = capture(true);
        if (c.colours) {
            EXPECT_NE(coloured.find("\x1b[31m2.000"), std::string::npos) << coloured;
        } else {
            EXPECT_EQ(coloured.find("\x1b[3"), std::string::npos) << coloured;
        }
        stopDemo();
    }
}

// A locale that is not UTF-8 gets ASCII only: borders, the focused border, the
// ellipsis and the em dash inside a note.
TEST_F(TmuxDashboard, NonUtf8LocaleGetsAscii) {
    struct Case {
        const char* env;
        int w, h;
    } cases[] = {{"LC_ALL=C", 80, 24}, {"LANG=C", 200, 50}, {"LANG=POSIX", 80, 24}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env);
        start(c.w, c.h, c.env);
        feed("note out of sequence — capture from connection start\n");
        ASSERT_TRUE(waitText("out of sequence - capture")) << capture();
        keys("Tab");
        ASSERT_TRUE(waitScreen([](const std::string& s) { return s.rfind("#===", 0) == 0; })) << capture();
        std::string s = capture();
        for (unsigned char ch : s) ASSERT_LT(ch, 0x80) << s;
        EXPECT_TRUE(hasRow(s, R"(\+-*Status-*\+)")) << s;
        if (c.w == 80) EXPECT_NE(s.find("Measurement Timestamp To Wall Clock..."), std::string::npos) << s;
        stopDemo();
    }
}

// The host clock's state on a real terminal: without a key press the top row says, in
// yellow, that the clock is not synchronised; every other row stays as it was; once
// the clock is synchronised the row is a plain border again. At 80 columns the text
// ends in an ellipsis like any title that does not fit.
TEST_F(TmuxDashboard, HostClockStateOnTheTopRowOnly) {
    for (auto [w, h] : {std::pair{200, 50}, std::pair{80, 24}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        start(w, h);
        feed("status ESTABLISHED\nlat 123400000 8 1704186303007000000\n");
        ASSERT_TRUE(waitText("0.123 s")) << capture();
        const std::string before = capture();
        feed("clock 0 16000000000 16000000000\n");
        ASSERT_TRUE(waitText("host clock not synchronised")) << capture();
        const std::string after = capture();
        const auto firstRow = [](const std::string& s) { return s.substr(0, s.find('\n')); };
        const auto rest = [](const std::string& s) { return s.substr(s.find('\n')); };
        EXPECT_EQ(rest(after), rest(before)) << "only the top row changes\n" << after;
        if (w == 200)
            EXPECT_NE(firstRow(after).find("host clock not synchronised (maximum error 16 s): latencies may be off by "
                                           "that much"),
                      std::string::npos)
                << firstRow(after);
        else
            EXPECT_NE(firstRow(after).find("…"), std::string::npos) << firstRow(after);
        EXPECT_TRUE(std::regex_search(capture(true), std::regex("\x1b\\[([0-9;]*;)?33(;[0-9;]*)?mhost")))
            << "in yellow\n" << capture(true);
        feed("clock 1 2000000 500000\n");
        ASSERT_TRUE(waitScreen([&](const std::string& s) { return s == before; })) << capture();
        stopDemo();
    }
}

TEST(DashboardWithoutTerminal, EndsTheProcessWithAnError) {
    std::string out = runOut(std::string(KV_DASHBOARD_DEMO) + " </dev/null 2>&1 >/dev/null; echo status=$?");
    EXPECT_NE(out.find("not a terminal"), std::string::npos) << out;
    EXPECT_NE(out.find("status=1"), std::string::npos) << out;
}
