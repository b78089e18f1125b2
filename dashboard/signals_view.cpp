// The signals view: the per-signal figures of one connection direction, or of all,
// as a table, worst first.
#include <algorithm>

#include <fmt/core.h>
#include <fmt/printf.h>

#include "conn/connection.hpp"
#include "conn/snapshot.hpp"
#include "core/timefmt.hpp"
#include "dashboard/dashboard.hpp"

namespace kestrova {

// An onlyId of 0 selects all connections. Rows come out in the order of the directions and of the
// signals within each, which the stable sort in signalsTableText() keeps for ties.
std::vector<SignalRow> signalRows(conn::Registry& connections, int64_t monoNow, uint64_t onlyId) {
    std::vector<SignalRow> rows;
    std::vector<conn::Registry::Entry> entries = connections.snapshotAll(monoNow);
    // Filtering comes before readDirections(), so only the chosen connection's directions are
    // read.
    if (onlyId != 0) std::erase_if(entries, [onlyId](const conn::Registry::Entry& e) { return e.id != onlyId; });
    for (const conn::DirectionSnapshot& d : conn::readDirections(entries, monoNow)) {
        if (!d.signalTable) continue;
        for (const conn::SignalFigures& s : d.signalTable->signals) rows.push_back(SignalRow{d.publisher, d.subscriber, s});
    }
    return rows;
}

std::string signalsTableText(std::vector<SignalRow> rows, bool showConnection) {
    std::stable_sort(rows.begin(), rows.end(), [](const SignalRow& a, const SignalRow& b) {
        // Signals without a plausible newest time last: they have no latency to rank.
        if (a.signal.timeImplausible != b.signal.timeImplausible) return b.signal.timeImplausible;
        // Stale signals rank above live ones whatever their latency; within each group the largest
        // latency comes first.
        if (a.signal.stale != b.signal.stale) return a.signal.stale;
        return a.signal.latencyNs > b.signal.latencyNs;
    });
    // The surplus is counted before the resize discards it, and after the sort, so the rows cut
    // are the lowest ranked.
    const std::size_t more = rows.size() > signalsViewMaxRows ? rows.size() - signalsViewMaxRows : 0;
    rows.resize(std::min(rows.size(), signalsViewMaxRows));

    // Columns as wide as their longest entry, so that a table of IPv4 publishers fits
    // an 80-column terminal.
    constexpr int ncols = 9;
    // These values index cell, w and rightAligned alike, so their order must match the heading row
    // below. The enumerator conn hides the namespace only as a plain name: conn:: still finds the
    // namespace.
    enum { conn, id, rate, latency, latest, missing, backwards, flags, state };
    struct line {
        std::string cell[ncols];
        std::string latencyTag;
    };
    std::vector<line> table;
    table.push_back({{"CONNECTION", "SIGNAL", "RATE", "LATENCY", "LATEST", "MISS%", "BACK", "FLAGS", "STATE"}, ""});
    for (const SignalRow& r : rows) {
        const conn::SignalFigures& s = r.signal;
        line l;
        l.cell[conn] = r.publisher;
        l.cell[id] = std::to_string(s.id);
        // An interval of 40000000 ns gives 25.0 per second; without a positive interval there is
        // no rate to show.
        l.cell[rate] = s.intervalNs > 0 ? fmt::sprintf("%.1f", 1e9 / static_cast<double>(s.intervalNs)) : "-";
        if (s.timeImplausible) {
            l.cell[latency] = "-";
            l.cell[latest] = "implausible";
        } else {
            // The integer division drops everything below a millisecond instead of rounding:
            // 1999999999 ns becomes 1999 ms and shows as 1.999 s, not 2.000 s.
            l.cell[latency] = fmt::sprintf("%.3f s", static_cast<double>(s.latencyNs / 1000000) / 1e3);
            l.latencyTag = latencyColourName(s.latencyNs);
            l.cell[latest] = utcClockMillis(s.latestUnixNs);
        }
        // The share is taken of what should have arrived: 95 measurements and 5 missing give 5.0.
        // With neither there is nothing to divide by, hence the dash.
        const int64_t expected = s.measurements + s.missing;
        l.cell[missing] = expected > 0 ? fmt::sprintf("%.1f", 100.0 * static_cast<double>(s.missing) / static_cast<double>(expected)) : "-";
        l.cell[backwards] = std::to_string(s.backwards);
        l.cell[flags] = s.flagBits != 0 ? fmt::sprintf("0x%X", s.flagBits) : "-";
        l.cell[state] = s.stale ? "stale" : "ok";
        table.push_back(std::move(l));
    }
    std::size_t w[ncols] = {};
    for (const line& l : table)
        for (int i = 0; i < ncols; ++i) w[i] = std::max(w[i], l.cell[i].size());
    const bool rightAligned[ncols] = {false, true, true, false, false, true, true, false, false};
    // Two blanks between columns, or one when that keeps the table within the 78
    // columns an 80-column terminal has inside the border.
    std::size_t total = 0;
    // The sum counts a gap after the last column too, which the test below takes off again. A
    // total of 82 means a width of 80, over the limit, so with all nine columns the eight gaps
    // shrink by one each and the table is 72 wide.
    for (int i = showConnection ? 0 : 1; i < ncols; ++i) total += w[i] + 2;
    const std::string gap = total - 2 > 78 ? " " : "  ";
    std::string t;
    for (const line& l : table) {
        std::string out;
        for (int i = showConnection ? 0 : 1; i < ncols; ++i) {
            const std::string& v = l.cell[i];
            const std::string fill(w[i] > v.size() ? w[i] - v.size() : 0, ' ');
            std::string cell = rightAligned[i] ? fill + v : v + fill;
            // Colour tags go in only after the widths are measured and the fill computed, because
            // they take no room on the screen and would push the later columns out of line.
            if (i == latency && !l.latencyTag.empty()) cell = "[" + l.latencyTag + "]" + v + "[-]" + fill;
            if (i == state && v == "stale") cell = "[magenta]" + v + "[-]" + fill;
            if (!out.empty()) out += gap;
            out += cell;
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        t += out + '\n';
    }
    if (rows.empty()) t += "no signal has been seen yet\n";
    if (more > 0) t += fmt::format("... and {} more signals\n", more);
    return t;
}

}  // namespace kestrova
