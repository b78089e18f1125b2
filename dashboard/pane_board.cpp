/*
 * Pane texts pass through a mutex-guarded array with one slot per pane: put() overwrites, and a
 * taker moves the texts out and publishes the sequence number each one reached. MessageWindow gets
 * that number back as `taken` and, through PaneLedger, compares it with its own numbering when an
 * entry leaves the window. That decides whether the entry counts as lost, and when the note
 * becomes an ordinary entry.
 */
#include "dashboard/pane_board.hpp"

#include <fmt/format.h>

#include "core/timefmt.hpp"

namespace kestrova {

void PaneBoard::put(std::size_t pane, std::string text, uint64_t seq) {
    {
        std::lock_guard lk(mu_);
        Slot& s = slots_[pane];
        s.text = std::move(text);
        s.seq = seq;
        any_ = true;
    }
    cv_.notify_one();
}

std::vector<PaneBoard::Text> PaneBoard::takeLocked() {
    std::vector<Text> out;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        Slot& s = slots_[i];
        if (!s.text) continue;
        out.push_back({i, std::move(*s.text)});
        s.text.reset();
        s.taken.store(s.seq, std::memory_order_release);
    }
    any_ = false;
    return out;
}

std::vector<PaneBoard::Text> PaneBoard::take(std::stop_token st) {
    std::unique_lock lk(mu_);
    // The wait returns the predicate's value, so a text already on the board when stop is
    // requested is still taken.
    if (!cv_.wait(lk, st, [this] { return any_; })) return {};
    return takeLocked();
}

std::vector<PaneBoard::Text> PaneBoard::tryTake() {
    std::lock_guard lk(mu_);
    return takeLocked();
}

bool PaneLedger::lost(uint64_t seq, uint64_t taken) {
    // With taken 5 and made_ 8, value 5 was shown, 9 is in no text yet, and 6 to 8 are lost.
    if (seq <= taken || seq > made_) return false;
    ++lost_;
    return true;
}

std::string notShownLine(int64_t n, int64_t nowUnixNs) {
    return localDateTimeZone(nowUnixNs) +
           fmt::format("\t[yellow]{} message{} not shown: the terminal was not being read[-]", n, n == 1 ? "" : "s");
}

MessageWindow::MessageWindow(std::size_t maxLines) : max_(maxLines == 0 ? 1 : maxLines) {}

void MessageWindow::push(Entry e, uint64_t taken, int64_t nowUnixNs) {
    // max_ is at least 1, so front() always has an entry here.
    while (entries_.size() >= max_) {
        const uint64_t oldest = entries_.front().seq;
        entries_.pop_front();
        if (!ledger_.lost(oldest, taken)) continue;
        ++pending_;
        ++notShownTotal_;
        // Shown once the screen takes a text made after this loss.
        noteSeq_ = ledger_.last();
        noteLine_ = notShownLine(pending_, nowUnixNs);
    }
    entries_.push_back(std::move(e));
}

void MessageWindow::add(std::string line, uint64_t taken, int64_t nowUnixNs) {
    const uint64_t seq = ledger_.next();
    if (pending_ > 0 && noteSeq_ <= taken) {
        // The screen has shown the note: it stays where the operator saw it, as a
        // line of its own that scrolls away like the others.
        pending_ = 0;
        // pending_ is cleared before this push because the push may itself evict a lost line and
        // start a new note.
        push({std::move(noteLine_), noteSeq_}, taken, nowUnixNs);
    }
    push({std::move(line), seq}, taken, nowUnixNs);
}

std::string MessageWindow::text() {
    ledger_.made();
    std::string t;
    if (pending_ > 0) {
        t += noteLine_;
        t += '\n';
    }
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        t += it->line;
        t += '\n';
    }
    return t;
}

}  // namespace kestrova
