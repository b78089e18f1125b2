// The panes never wait for the screen: what a terminal that is not read never showed
// is dropped, counted and, for message lines, said on the pane once it is read again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include "core/channel.hpp"
#include "dashboard/dashboard.hpp"
#include "dashboard/pane_board.hpp"

using namespace kestrova;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> lines(const std::string& t) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < t.size(); ++i)
        if (t[i] == '\n') {
            out.push_back(t.substr(start, i - start));
            start = i + 1;
        }
    return out;
}

constexpr int64_t now = 1704186303LL * 1000000000LL;

// The message window driven as its pane task drives it, with the screen taking each
// text (or not) as `screenTakes` says.
struct Screen {
    MessageWindow window{maxSTTPMsgs};
    uint64_t taken = 0;
    std::string shown;
    void add(int i, bool screenTakes) {
        window.add("line " + std::to_string(i), taken, now);
        const std::string t = window.text();
        if (screenTakes) {
            taken = window.ledger().last();
            shown = t;
        }
    }
};

}  // namespace

TEST(MessageWindow, LinesNeverShownAreCountedAndNotedOnce) {
    Screen s;
    // The screen keeps up: lines leave the window shown, nothing is lost.
    for (int i = 1; i <= 100; ++i) s.add(i, true);
    EXPECT_EQ(s.window.notShown(), 0);
    EXPECT_EQ(s.window.ledger().lostTotal(), 0);
    ASSERT_EQ(lines(s.shown).size(), maxSTTPMsgs);
    EXPECT_EQ(lines(s.shown).front(), "line 100");

    // The terminal is not read for 120 lines: each was in a text made for the screen,
    // and the 70 pushed out were never shown.
    for (int i = 101; i <= 220; ++i) s.add(i, false);
    EXPECT_EQ(s.window.notShown(), 70);
    EXPECT_EQ(s.window.ledger().lostTotal(), 70);

    // Read again: the newest text shows the note on top, then the newest 50 lines.
    const std::string back = s.window.text();
    s.taken = s.window.ledger().last();
    std::vector<std::string> l = lines(back);
    ASSERT_EQ(l.size(), maxSTTPMsgs + 1) << back;
    EXPECT_NE(l[0].find("\t[yellow]70 messages not shown: the terminal was not being read[-]"), std::string::npos)
        << l[0];
    EXPECT_EQ(l[1], "line 220");
    EXPECT_EQ(l.back(), "line 171");

    // The shown note stays where it was seen, a line like the others, and nothing more
    // is lost while the screen keeps up.
    s.add(221, true);
    l = lines(s.shown);
    ASSERT_EQ(l.size(), maxSTTPMsgs);
    EXPECT_EQ(l[0], "line 221");
    EXPECT_NE(l[1].find("70 messages not shown"), std::string::npos) << l[1];
    EXPECT_EQ(l[2], "line 220");
    for (int i = 222; i <= 300; ++i) s.add(i, true);
    EXPECT_EQ(s.shown.find("not shown"), std::string::npos) << "the note scrolls away";
    EXPECT_EQ(s.window.notShown(), 70);
    EXPECT_EQ(s.window.ledger().lostTotal(), 70);

    // A second time the terminal is not read gives a note of its own.
    for (int i = 301; i <= 352; ++i) s.add(i, false);
    EXPECT_NE(lines(s.window.text()).front().find("\t[yellow]2 messages not shown"), std::string::npos);
}

TEST(MessageWindow, LinesFoldedIntoOneTextAreNotCountedAsLost) {
    // A burst taken in one batch: lines pushed out before any text was made would never
    // have been seen whatever the terminal did; they are not the terminal's loss.
    MessageWindow w(maxSTTPMsgs);
    for (int i = 1; i <= 500; ++i) w.add("line " + std::to_string(i), 0, now);
    const std::vector<std::string> l = lines(w.text());
    EXPECT_EQ(w.notShown(), 0);
    EXPECT_EQ(w.ledger().lostTotal(), 0);
    ASSERT_EQ(l.size(), maxSTTPMsgs);
    EXPECT_EQ(l.front(), "line 500");
}

TEST(PaneBoard, KeepsTheNewestTextPerPaneAndWhatTheScreenTook) {
    PaneBoard b(3);
    b.put(0, "a1", 1);
    b.put(0, "a2", 2);
    b.put(2, "c1", 7);
    EXPECT_EQ(b.taken(0), 0u);
    std::stop_source st;
    std::vector<PaneBoard::Text> t = b.take(st.get_token());
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].pane, 0u);
    EXPECT_EQ(t[0].text, "a2");
    EXPECT_EQ(t[1].pane, 2u);
    EXPECT_EQ(b.taken(0), 2u);
    EXPECT_EQ(b.taken(1), 0u);
    EXPECT_EQ(b.taken(2), 7u);
    EXPECT_TRUE(b.tryTake().empty());
    // Nothing new: a take waits, and a stop ends the wait with nothing.
    std::jthread stopper([&] {
        std::this_thread::sleep_for(20ms);
        st.request_stop();
    });
    EXPECT_TRUE(b.take(st.get_token()).empty());
}

// The whole path with a screen that takes nothing (a terminal nobody reads): the
// producer's waiting sends on the message channel, as the interpreters make them,
// all complete; what was never shown is counted and said on the pane once the
// screen takes texts again.
TEST(PaneTasks, ProducersNeverWaitForAScreenThatTakesNothing) {
    Channel<TCPFlow> tcp(1000);
    Channel<std::string> status(10), msg(10);
    Channel<ArrivalTick> pps(1000);
    Channel<LatencySample> latency(10);
    PaneBoard board(PaneCount);
    std::stop_source stop;
    constexpr int total = 5000;
    {
        std::vector<std::jthread> tasks;
        // Stops the tasks before they are joined, however the test leaves the scope.
        struct StopFirst {
            std::stop_source& s;
            ~StopFirst() { s.request_stop(); }
        } stopFirst{stop};
        startPaneTasks(tasks, stop.get_token(), {tcp, status, msg, pps, latency}, board,
                       std::make_shared<std::atomic<int>>(80));
        auto produced = std::async(std::launch::async, [&] {
            for (int i = 1; i <= total; ++i) msg.send("line " + std::to_string(i));
        });
        // A bound far beyond any load, not a speed goal: a producer held by the board
        // would never finish.
        const bool finished = produced.wait_for(120s) == std::future_status::ready;
        if (!finished) msg.close();  // releases the producer so the test can end
        ASSERT_TRUE(finished) << "a message send waited for the screen";

        // The screen is read again: it takes the newest texts until the last line is
        // on it (the pane task may still be on the last few).
        const auto until = std::chrono::steady_clock::now() + 60s;
        auto screenUntil = [&](const std::string& newest) {
            std::string text;
            while (text.find(newest + "\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
                for (PaneBoard::Text& t : board.tryTake())
                    if (t.pane == MsgPane) text = std::move(t.text);
                if (text.find(newest + "\n") == std::string::npos) std::this_thread::sleep_for(5ms);
            }
            return text;
        };
        const std::regex note("\t\\[yellow\\]([0-9]+) messages? not shown: the terminal was not being read\\[-\\]\n");
        const std::string last = "line " + std::to_string(total);
        std::string text = screenUntil(last);
        // One note, on top or already kept below the lines that came after it.
        std::smatch m;
        ASSERT_TRUE(std::regex_search(text, m, note)) << text;
        const std::string noteLine = lines(text.substr(0, m.position(0) + m.length(0))).back();
        const int64_t notShown = std::stoll(m[1]);
        EXPECT_GT(notShown, 0);
        EXPECT_LE(notShown, total - static_cast<int64_t>(maxSTTPMsgs));
        EXPECT_FALSE(std::regex_search(m.suffix().first, text.cend(), note)) << text;
        EXPECT_EQ(board.dropped(), notShown);
        EXPECT_NE(text.find(last + "\n"), std::string::npos) << text;

        // The next line comes on top with the note kept below it, and nothing more is
        // lost while the screen takes every text.
        msg.send("after");
        std::vector<std::string> n = lines(screenUntil("after"));
        ASSERT_GE(n.size(), 3u);
        EXPECT_EQ(n[0], "after");
        EXPECT_NE(std::find(n.begin() + 1, n.end(), noteLine), n.end());
        EXPECT_EQ(board.dropped(), notShown);
    }
}
