// The signals view: the per-signal figures of one connection direction, or of all,
// as a table, worst first, each signal named as its session's metadata names it.
#include <algorithm>
#include <optional>

#include <fmt/core.h>
#include <fmt/printf.h>

#include "conn/connection.hpp"
#include "conn/snapshot.hpp"
#include "core/timefmt.hpp"
#include "dashboard/dashboard.hpp"
#include "dashboard/table.hpp"

namespace kestrova {

std::vector<SignalRow> signalRows(conn::Registry& connections, int64_t monoNow, uint64_t onlyId) {
    std::vector<SignalRow> rows;
    std::vector<conn::Registry::Entry> entries = connections.snapshotAll(monoNow);
    if (onlyId != 0) std::erase_if(entries, [onlyId](const conn::Registry::Entry& e) { return e.id != onlyId; });
    for (const conn::DirectionSnapshot& d : conn::readDirections(entries, monoNow)) {
        if (!d.signalTable) continue;
        // One set of names per direction and refresh: the rows share it, and a name
        // is looked up only for a row that is shown.
        std::shared_ptr<const conn::SignalNames> names;
        if (d.session) names = std::make_shared<const conn::SignalNames>(d.session->names(d.dataCacheSlot));
        for (const conn::SignalFigures& s : d.signalTable->signals) rows.push_back(SignalRow{d.publisher, d.subscriber, s, names});
    }
    return rows;
}

std::string signalNameText(const conn::SignalName& n) {
    const std::string label = table::plain(n.label);
    if (n.why == conn::NameWhy::Named) return label;
    const std::string why = "(" + std::string(conn::nameWhyText(n.why)) + ")";
    return label.empty() ? why : label + " " + why;
}

std::string signalsTableText(std::vector<SignalRow> rows, bool showConnection, int width) {
    // A row with the name it is shown with, looked up once: before ranking for the
    // stale ones (a runtime ID a cache switch left behind is no stale signal), after
    // it for the rest of the rows shown.
    struct ranked {
        const SignalRow* row;
        std::optional<conn::SignalName> name;
        bool retired = false;
    };
    static const conn::SignalNames noSession;
    const auto lookup = [](const SignalRow& r) { return (r.names ? *r.names : noSession).name(r.signal.id); };
    const bool named = std::any_of(rows.begin(), rows.end(), [](const SignalRow& r) { return r.names != nullptr; });
    std::vector<ranked> order;
    order.reserve(rows.size());
    for (const SignalRow& r : rows) {
        ranked k{&r, std::nullopt};
        if (named && r.signal.stale) {
            k.name = lookup(r);
            k.retired = k.name->retired;
        }
        order.push_back(std::move(k));
    }
    const auto rank = [](const ranked& k) {
        // Signals without a plausible newest time last: they have no latency to rank.
        if (k.row->signal.timeImplausible) return 3;
        if (k.retired) return 2;
        return k.row->signal.stale ? 0 : 1;
    };
    std::stable_sort(order.begin(), order.end(), [&rank](const ranked& a, const ranked& b) {
        if (rank(a) != rank(b)) return rank(a) < rank(b);
        return a.row->signal.latencyNs > b.row->signal.latencyNs;
    });
    const std::size_t more = order.size() > signalsViewMaxRows ? order.size() - signalsViewMaxRows : 0;
    order.resize(std::min(order.size(), signalsViewMaxRows));

    enum { conn, id, name, kind, device, rate, latency, latest, missing, backwards, flags, state, ncols };
    // On a narrow view, in this order: BACK, LATEST, RATE and FLAGS go, the
    // connection and the device are cut, TYPE and MISS% go, the name is cut, DEVICE
    // and then CONNECTION go. The ID, the name, the latency and the state stay.
    const std::vector<table::Column> cols = {
        {"CONNECTION", false, 20, 15, 55}, {"SIGNAL", true},          {"NAME", false, 0, 16, 35},
        {"TYPE", false, 45},               {"DEVICE", false, 30, 10, 50}, {"RATE", true, 70},
        {"LATENCY", false},                {"LATEST", false, 80},     {"MISS%", true, 40},
        {"BACK", true, 90},                {"FLAGS", false, 60},      {"STATE", false},
    };
    std::vector<table::Row> table;
    table.reserve(order.size());
    for (ranked& k : order) {
        const conn::SignalFigures& s = k.row->signal;
        table::Row l(ncols);
        l[conn].text = k.row->publisher;
        l[id].text = std::to_string(s.id);
        l[rate].text = s.intervalNs > 0 ? fmt::sprintf("%.1f", 1e9 / static_cast<double>(s.intervalNs)) : "-";
        if (s.timeImplausible) {
            l[latency].text = "-";
            l[latest].text = "implausible";
        } else {
            l[latency] = {fmt::sprintf("%.3f s", static_cast<double>(s.latencyNs / 1000000) / 1e3),
                          latencyColourName(s.latencyNs)};
            l[latest].text = utcClockMillis(s.latestUnixNs);
        }
        const int64_t expected = s.measurements + s.missing;
        l[missing].text = expected > 0 ? fmt::sprintf("%.1f", 100.0 * static_cast<double>(s.missing) / static_cast<double>(expected)) : "-";
        l[backwards].text = std::to_string(s.backwards);
        l[flags].text = s.flagBits != 0 ? fmt::sprintf("0x%X", s.flagBits) : "-";
        l[state] = s.stale ? table::Cell{"stale", "magenta"} : table::Cell{"ok", ""};
        if (named) {
            if (!k.name) k.name = lookup(*k.row);
            const conn::SignalName& n = *k.name;
            l[name].text = signalNameText(n);
            l[kind].text = n.kind.empty() ? "-" : table::plain(n.kind);
            l[device].text = n.device.empty() ? "-" : table::plain(n.device);
            if (n.retired) l[state] = {"retired", ""};
        }
        table.push_back(std::move(l));
    }
    // Columns not shown at all: the publisher of a single direction, the names of
    // directions whose session was never read.
    std::vector<std::size_t> keep;
    for (std::size_t i = 0; i < ncols; ++i) {
        if (i == conn && !showConnection) continue;
        if ((i == name || i == kind || i == device) && !named) continue;
        keep.push_back(i);
    }
    std::vector<table::Column> shownCols;
    for (std::size_t i : keep) shownCols.push_back(cols[i]);
    for (table::Row& l : table) {
        table::Row r;
        for (std::size_t i : keep) r.push_back(std::move(l[i]));
        l = std::move(r);
    }
    // Two blanks between columns, or one when that keeps the table within the view
    // (78 columns, an 80-column terminal inside the border, when its width is unknown).
    std::string t = table::render(shownCols, table, {width, width > 0 ? width : 78});
    if (order.empty()) t += "no signal has been seen yet\n";
    if (more > 0) t += fmt::format("... and {} more signals\n", more);
    return t;
}

}  // namespace kestrova
