// Between the pane tasks and the screen: the display never holds the capture.
//
// A terminal that is not being read (an SSH client whose laptop went to sleep, a
// stopped terminal multiplexer) blocks the event loop in its write to the terminal.
// Were a pane task to wait for its text to be drawn, it would stop taking values,
// its channel would fill, and the producers behind it (the interpreters, the router,
// the framers, the read loop) would wait for a terminal nobody reads while the
// kernel ring drops frames.
//
// So the pane tasks never wait for the screen. Each one keeps taking values from its
// channel and leaves its newest text on a board, one slot per pane, replacing a text
// the screen has not taken yet. One painter takes every new text off the board and
// hands them to the event loop together; while the terminal is not read only the
// painter waits. Once it is read again, the painter's next round draws the newest
// texts, so the screen catches up in one step.
//
// What never reached the screen is counted: a value the pane took, put into a text
// for the screen, and then let go (pushed out of its window, or replaced by a newer
// value) before the screen took any text showing it. Values folded together within
// one batch while the screen keeps up are not counted: their texts would have been
// replaced before anyone could read them, whatever the terminal did.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace kestrova {

// The newest text of each pane, waiting for the screen.
class PaneBoard {
public:
    explicit PaneBoard(std::size_t panes) : slots_(panes) {}

    // Leaves the pane's text made from its values up to sequence number `seq`,
    // replacing one the screen has not taken yet. Never waits for the screen.
    void put(std::size_t pane, std::string text, uint64_t seq);

    // The highest sequence number of the pane's values in a text the screen took.
    uint64_t taken(std::size_t pane) const { return slots_[pane].taken.load(std::memory_order_acquire); }

    struct Text {
        std::size_t pane = 0;
        std::string text;
    };
    // Waits until some pane has a text the screen has not taken, then takes all such
    // texts (in pane order). Empty once `st` is stopped.
    std::vector<Text> take(std::stop_token st);
    // Takes what is there without waiting.
    std::vector<Text> tryTake();

    // Values the panes took but never showed because the terminal was not taking
    // their texts (message lines, flow records, states, latency samples and arrival
    // ticks): each pane's task adds its ledger's losses here, the metrics read it.
    void noteDropped(int64_t n) { dropped_.fetch_add(n, std::memory_order_relaxed); }
    int64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
    const std::atomic<int64_t>& droppedCount() const { return dropped_; }

private:
    struct Slot {
        std::optional<std::string> text;
        uint64_t seq = 0;
        std::atomic<uint64_t> taken{0};
    };
    std::vector<Text> takeLocked();

    std::mutex mu_;
    std::condition_variable_any cv_;
    std::vector<Slot> slots_;
    bool any_ = false;
    std::atomic<int64_t> dropped_{0};
};

// One pane's count of its values, for telling which ones never reached the screen.
// Used by the pane's task only.
class PaneLedger {
public:
    // The sequence number of a value just taken from the channel (from 1).
    uint64_t next() { return ++last_; }
    // A text showing every value so far was left for the screen.
    uint64_t made() { return made_ = last_; }
    uint64_t last() const { return last_; }
    // The value `seq` leaves the pane. True, and counted in lostTotal(), when it was
    // in a text made for the screen but the screen took none showing it (`taken` is
    // the board's taken() for this pane).
    bool lost(uint64_t seq, uint64_t taken);
    // Values lost so far; the pane's task hands them on to its board.
    int64_t lostTotal() const { return lost_; }

private:
    uint64_t last_ = 0;
    uint64_t made_ = 0;
    int64_t lost_ = 0;
};

// The message pane's window: the newest maxLines lines. Lines that were never shown
// are counted, and the pane says how many in one note line on top: the count grows
// while the terminal is not read; once the screen has shown the note, it stays in
// the window as a line of its own, so an operator coming back sees what was missed.
class MessageWindow {
public:
    explicit MessageWindow(std::size_t maxLines);

    // A line taken from the channel; `taken` as for PaneLedger::lost, `nowUnixNs`
    // stamps the note when lines are lost.
    void add(std::string line, uint64_t taken, int64_t nowUnixNs);
    // The pane's text, newest first; marks every line as in a text for the screen.
    std::string text();
    PaneLedger& ledger() { return ledger_; }
    // Lines lost since the start, all notes together.
    int64_t notShown() const { return notShownTotal_; }

private:
    struct Entry {
        std::string line;
        uint64_t seq = 0;
    };
    void push(Entry e, uint64_t taken, int64_t nowUnixNs);

    std::size_t max_;
    std::deque<Entry> entries_;  // oldest first
    PaneLedger ledger_;
    int64_t pending_ = 0;  // lines lost that the note on top stands for; 0: no note
    uint64_t noteSeq_ = 0;
    std::string noteLine_;
    int64_t notShownTotal_ = 0;
};

// The note line that stands for `n` message lines never shown.
std::string notShownLine(int64_t n, int64_t nowUnixNs);

}  // namespace kestrova
