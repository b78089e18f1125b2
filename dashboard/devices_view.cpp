// The devices view: the signals of one connection direction, or of all, grouped by
// the device their session's metadata names, worst first.
#include <algorithm>
#include <map>
#include <set>

#include <fmt/core.h>
#include <fmt/printf.h>

#include "conn/connection.hpp"
#include "conn/devices.hpp"
#include "conn/snapshot.hpp"
#include "dashboard/dashboard.hpp"
#include "dashboard/table.hpp"

namespace kestrova {

namespace {

// Why the signals of `d` that no device names have none: the reasons their names
// give, in the order of NameWhy, or that the metadata names no device for them.
std::string noDeviceWhy(const conn::DirectionSnapshot& d) {
    const conn::SignalNames names = d.session ? d.session->names(d.dataCacheSlot) : conn::SignalNames{};
    std::set<conn::NameWhy> whys;
    for (const conn::SignalFigures& s : d.signalTable->signals) {
        const conn::SignalName n = names.name(s.id);
        if (n.device.empty() && n.deviceAcronym.empty()) whys.insert(n.why);
    }
    std::string out;
    for (conn::NameWhy w : whys) {
        const std::string text = w == conn::NameWhy::Named ? "no device in the metadata" : std::string(conn::nameWhyText(w));
        out += (out.empty() ? "" : ", ") + text;
    }
    return out;
}

std::string seconds(int64_t ns) { return fmt::sprintf("%.3f s", static_cast<double>(ns / 1000000) / 1e3); }

}  // namespace

std::vector<DeviceRow> deviceRows(conn::Registry& connections, int64_t monoNow, uint64_t onlyId) {
    std::vector<conn::Registry::Entry> entries = connections.snapshotAll(monoNow);
    if (onlyId != 0) std::erase_if(entries, [onlyId](const conn::Registry::Entry& e) { return e.id != onlyId; });
    const std::vector<conn::DirectionSnapshot> directions = conn::readDirections(entries, monoNow);
    std::vector<DeviceRow> rows;
    std::map<uint64_t, std::string> whyOf;  // by direction, for its signals no device names
    for (conn::DeviceFigures& f : conn::deviceFigures(directions)) {
        DeviceRow r{std::move(f), ""};
        if (r.figures.device.empty() && r.figures.deviceAcronym.empty()) {
            auto it = whyOf.find(r.figures.directionId);
            if (it == whyOf.end()) {
                const auto d = std::find_if(directions.begin(), directions.end(),
                                            [&r](const conn::DirectionSnapshot& x) { return x.id == r.figures.directionId; });
                it = whyOf.emplace(r.figures.directionId, d != directions.end() && d->signalTable ? noDeviceWhy(*d) : "").first;
            }
            r.why = it->second;
        }
        rows.push_back(std::move(r));
    }
    return rows;
}

std::string devicesTableText(const std::vector<DeviceRow>& rows, bool showConnection, int width) {
    // On a narrow view, in this order: FLAGS and MEDIAN go, the connection and the
    // device are cut, CONNECTION goes. The phasors have a line of their own under
    // their device, cut to the width.
    enum { conn, device, signals, stale, missing, worst, median, flags, ncols };
    const table::Column all[ncols] = {
        {"CONNECTION", false, 30, 15, 60}, {"DEVICE", false, 0, 24, 40}, {"SIGNALS", true}, {"STALE", true},
        {"MISS%", true},                   {"WORST", false},             {"MEDIAN", false, 70}, {"FLAGS", false, 80},
    };
    std::vector<table::Column> cols;
    for (int i = showConnection ? 0 : 1; i < ncols; ++i) cols.push_back(all[i]);
    const std::size_t shown = std::min(rows.size(), devicesViewMaxRows);
    std::vector<table::Row> table;
    table.reserve(shown);
    for (std::size_t k = 0; k < shown; ++k) {
        const conn::DeviceFigures& f = rows[k].figures;
        table::Row l(ncols);
        l[conn].text = f.publisher;
        if (f.device.empty() && f.deviceAcronym.empty()) {
            l[device].text = "(" + (rows[k].why.empty() ? std::string("no device named") : rows[k].why) + ")";
        } else {
            const std::string name = f.device.empty() ? f.deviceAcronym : f.device;
            l[device].text = table::plain(f.deviceAcronym.empty() || f.deviceAcronym == name ? name
                                                                                              : name + " (" + f.deviceAcronym + ")");
        }
        l[signals].text = std::to_string(f.signals);
        l[stale] = {std::to_string(f.stale), f.stale > 0 ? "magenta" : ""};
        l[missing].text = f.measurements + f.missing > 0 ? fmt::sprintf("%.1f", f.missingPercent) : "-";
        if (f.latencyKnown) {
            l[worst] = {seconds(f.worstLatencyNs), latencyColourName(f.worstLatencyNs)};
            l[median] = {seconds(f.medianLatencyNs), latencyColourName(f.medianLatencyNs)};
        } else {
            l[worst].text = l[median].text = "-";
        }
        l[flags].text = f.flagBits != 0 ? fmt::sprintf("0x%X", f.flagBits) : "-";
        if (!showConnection) l.erase(l.begin());
        table.push_back(std::move(l));
    }
    const std::string body = table::render(cols, table, {width, width > 0 ? width : 0});
    std::string t;
    std::size_t line = 0;
    for (std::size_t at = 0, nl; (nl = body.find('\n', at)) != std::string::npos; at = nl + 1, ++line) {
        t += body.substr(at, nl + 1 - at);
        if (line == 0 || line > shown) continue;
        const std::vector<std::string>& ps = rows[line - 1].figures.phasors;
        if (ps.empty()) continue;
        std::string ph = "    phasors: ";
        for (std::size_t i = 0; i < ps.size(); ++i) ph += (i ? ", " : "") + table::plain(ps[i]);
        t += (width > 0 ? table::fitText(ph, width) : ph) + '\n';
    }
    if (rows.empty()) t += "no device has been seen yet\n";
    if (rows.size() > shown) t += fmt::format("... and {} more devices\n", rows.size() - shown);
    return t;
}

}  // namespace kestrova
