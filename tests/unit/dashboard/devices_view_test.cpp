// The devices view: its rows from a table of connection directions whose sessions
// name their signals' devices (and why some name none), and its text from given rows
// (the columns, the phasors by their labels, the colours, the width it must fit).
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "dashboard/dashboard.hpp"
#include "dashboard/table.hpp"
#include "named_session.hpp"
#include "support/directions.hpp"

namespace kestrova {
namespace {

constexpr int64_t ms = 1000000;

std::string untagged(const std::string& t) { return std::regex_replace(t, std::regex(R"(\[[a-z-]*\])"), ""); }

conn::SignalFigures sig(uint32_t id, int64_t latencyMs, bool stale = false, int64_t missing = 0) {
    conn::SignalFigures s;
    s.id = id;
    s.latencyNs = latencyMs * ms;
    s.latestUnixNs = 1;
    s.measurements = 90;
    s.missing = missing;
    s.stale = stale;
    return s;
}

DeviceRow device(std::string name, std::string acronym, int64_t signals, int64_t stale, double missingPercent,
                 std::optional<std::pair<int64_t, int64_t>> latencyMs, uint32_t flags, std::vector<std::string> phasors,
                 std::string why = "") {
    DeviceRow r;
    conn::DeviceFigures& f = r.figures;
    f.device = std::move(name);
    f.deviceAcronym = std::move(acronym);
    f.publisher = "10.0.0.1:7165";
    f.subscriber = "10.0.0.9:40000";
    f.signals = signals;
    f.stale = stale;
    f.measurements = 100;
    f.missingPercent = missingPercent;
    if (latencyMs) {
        f.latencyKnown = true;
        f.worstLatencyNs = latencyMs->first * ms;
        f.medianLatencyNs = latencyMs->second * ms;
    }
    f.flagBits = flags;
    f.phasors = std::move(phasors);
    r.why = std::move(why);
    return r;
}

TEST(DevicesTable, OneLinePerDeviceInTheOrderGiven) {
    struct Case {
        const char* what;
        DeviceRow row;
        std::string want;  // the row without colour tags, from DEVICE on
        std::string tagged;  // a piece of the row with its colour tags, or ""
    };
    const Case cases[] = {
        {"stale signals, a late worst latency, flags and phasors",
         device("Shelby substation", "SHELBY", 12, 2, 8.5, std::pair{2301, 301}, 0x21, {"Bus 1 V+", "Line 3 I+"}),
         "Shelby substation \\(SHELBY\\) +12 +2 +8\\.5 +2\\.301 s +0\\.301 s +0x21$",
         "[red]2.301 s[-]"},
        {"a device whose name is its acronym", device("CORDOVA", "CORDOVA", 3, 0, 0, std::pair{200, 100}, 0, {}),
         "CORDOVA +3 +0 +0\\.0 +0\\.200 s +0\\.100 s +-$", "[green]0.200 s[-]"},
        {"no plausible time yet", device("NOTIME", "", 1, 1, 0, std::nullopt, 0, {}), "NOTIME +1 +1 +0\\.0 +- +- +-$",
         "[magenta]1[-]"},
        {"signals no device names, and why",
         device("", "", 4, 0, 0, std::pair{100, 100}, 0, {}, "no metadata requested"),
         "\\(no metadata requested\\) +4 +0 +0\\.0 +0\\.100 s", ""},
    };
    std::vector<DeviceRow> rows;
    for (const Case& c : cases) rows.push_back(c.row);
    const std::string t = devicesTableText(rows, true);
    auto ls = test::lines(t);
    // The phasors of a device on a line of their own under it, by their labels.
    ASSERT_EQ(ls.size(), 2 + std::size(cases)) << t;
    EXPECT_EQ(ls[2], "    phasors: Bus 1 V+, Line 3 I+") << t;
    ls.erase(ls.begin() + 2);
    EXPECT_TRUE(std::regex_search(ls[0], std::regex("^CONNECTION +DEVICE +SIGNALS +STALE +MISS% +WORST +MEDIAN +FLAGS$")))
        << ls[0];
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_TRUE(std::regex_search(untagged(ls[i + 1]), std::regex("^10\\.0\\.0\\.1:7165 +" + cases[i].want))) << ls[i + 1];
        if (!cases[i].tagged.empty()) EXPECT_NE(ls[i + 1].find(cases[i].tagged), std::string::npos) << ls[i + 1];
    }
    // Of one direction: no connection column.
    EXPECT_EQ(test::lines(devicesTableText(rows, false))[0].rfind("DEVICE ", 0), 0u);
    // None at all.
    EXPECT_TRUE(test::hasLine(devicesTableText({}, true), "no device has been seen yet"));
    EXPECT_FALSE(test::hasLine(t, "no device has been seen yet"));
}

// At 80 columns (78 inside the border) and narrower, no row is wider than the view:
// FLAGS and MEDIAN give way, then long names are cut, then CONNECTION goes.
TEST(DevicesTable, FitsTheWidth) {
    std::vector<DeviceRow> rows = {
        device("Shelby 500 kV substation, north yard", "SHELBY-NORTH", 120, 2, 8.5, std::pair{2301, 301}, 0x8021,
               {"Bus 1 positive sequence voltage", "Line 3 positive sequence current", "Line 4 positive sequence current"}),
        device("", "", 4, 0, 0, std::pair{100, 100}, 0, {}, "joined after the signal index cache"),
    };
    rows[0].figures.publisher = "[fd00:1234:5678::1]:7165";
    for (int width : {0, 78, 60, 40, 20}) {
        SCOPED_TRACE(width);
        const std::string t = devicesTableText(rows, true, width);
        const auto ls = test::lines(t);
        ASSERT_EQ(ls.size(), 4u) << t;
        EXPECT_EQ(ls[2].rfind("    phasors: Bus 1", 0), 0u) << t;
        if (width == 0) EXPECT_NE(t.find("Line 4 positive sequence current"), std::string::npos) << t;
        else
            for (const std::string& l : ls) EXPECT_LE(table::displayWidth(untagged(l)), width) << l;
        if (width >= 40) {
            EXPECT_NE(ls[0].find("WORST"), std::string::npos) << t;
            EXPECT_NE(ls[0].find("STALE"), std::string::npos) << t;
        }
        if (width == 78) {
            EXPECT_NE(ls[0].find("CONNECTION"), std::string::npos) << t;
            EXPECT_EQ(ls[0].find("MEDIAN"), std::string::npos) << t;
        }
    }
}

// The rows from a table of directions: devices as their sessions name them, worst
// first, the phasors by their labels; signals no device names grouped per direction
// under why.
TEST(DevicesTable, RowsFromTheConnectionTable) {
    conn::Registry reg(8);
    conn::Connection a = test::liveDirection(1, "10.0.0.1:7165"), b = test::liveDirection(2, "10.0.0.2:7165"),
                     c = test::liveDirection(3, "10.0.0.3:7165");
    for (conn::Connection* k : {&a, &b, &c}) reg.add(*k);
    const std::vector<test::MetaRow> meta = {{1, "S:V1", "VPHM", "SHELBY", 1}, {2, "S:V2", "VPHM", "SHELBY", 2},
                                             {3, "S:F", "FREQ", "SHELBY"},     {4, "C:F", "FREQ", "CORDOVA"}};
    // 5 is cached but not in the metadata.
    a.figures->measure().setSession(test::namedSession({1, 2, 3, 4, 5}, &meta));
    b.figures->measure().setSession(test::namedSession({1}, nullptr));  // no metadata
    auto publish = [](conn::Connection& k, std::vector<conn::SignalFigures> sigs) {
        auto t = std::make_shared<conn::SignalTable>();
        t->signals = std::move(sigs);
        k.figures->measure().publishSignals(t);
    };
    publish(a, {sig(1, 100), sig(2, 300), sig(3, 200, true), sig(4, 50), sig(5, 10)});
    publish(b, {sig(1, 100, false, 10)});
    publish(c, {sig(1, 100)});  // no session read

    struct Want {
        std::string device, publisher, why;
        int64_t signals, stale;
        std::vector<std::string> phasors;
    };
    const std::vector<Want> want = {
        {"SHELBY PMU", "10.0.0.1:7165", "", 3, 1, {"SHELBY phasor 1", "SHELBY phasor 2"}},
        {"", "10.0.0.2:7165", "no metadata requested", 1, 0, {}},
        {"CORDOVA PMU", "10.0.0.1:7165", "", 1, 0, {}},
        {"", "10.0.0.1:7165", "not in the metadata", 1, 0, {}},
        {"", "10.0.0.3:7165", "joined after the signal index cache", 1, 0, {}},
    };
    const std::vector<DeviceRow> rows = deviceRows(reg, 0);
    ASSERT_EQ(rows.size(), want.size());
    std::vector<Want> got;
    for (const DeviceRow& r : rows)
        got.push_back({r.figures.device, r.figures.publisher, r.why, r.figures.signals, r.figures.stale, r.figures.phasors});
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        const auto it = std::find_if(got.begin(), got.end(), [&](const Want& g) {
            return g.device == want[i].device && g.publisher == want[i].publisher;
        });
        ASSERT_NE(it, got.end());
        EXPECT_EQ(it->why, want[i].why);
        EXPECT_EQ(it->signals, want[i].signals);
        EXPECT_EQ(it->stale, want[i].stale);
        EXPECT_EQ(it->phasors, want[i].phasors);
    }
    // Worst first: the device with a stale signal, then the one missing measurements.
    EXPECT_EQ(got[0].device, "SHELBY PMU");
    EXPECT_EQ(got[1].publisher, "10.0.0.2:7165");
    // Of one direction only.
    EXPECT_EQ(deviceRows(reg, 0, 2).size(), 1u);
    const std::string t = devicesTableText(rows, true, 78);
    EXPECT_NE(t.find("(no metadata requested)"), std::string::npos) << t;
    EXPECT_TRUE(test::hasLine(t, "    phasors: SHELBY phasor 1, SHELBY phasor 2")) << t;
    for (const std::string& l : test::lines(t)) EXPECT_LE(table::displayWidth(untagged(l)), 78) << l;
}

}  // namespace
}  // namespace kestrova
