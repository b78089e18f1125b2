// The connections view from a registry of connection directions: the order of the
// rows (newest data first), the packet rates between two refreshes, and the colour
// each latency is drawn in.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "conn/connection.hpp"
#include "core/timefmt.hpp"
#include "dashboard/dashboard.hpp"

using namespace kestrova;

namespace {

constexpr int64_t ms = 1000000;
constexpr int64_t sec = 1000 * ms;
constexpr int64_t t2026 = 1767225600 * sec;  // 2026-01-01 00:00:00 UTC

std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST(ConnectionsView, OrderRatesAndColours) {
    struct Case {
        const char* publisher;
        conn::DirState state;
        int64_t packetsBefore, packetsAfter;  // at the two refreshes, 2 s apart
        int64_t lastDataUnixNs;               // 0: none yet
        int latencies;                        // observed so far
        bool latencyValid;
        int64_t latencyNs;
        const char* note;
        // What the row shows.
        int rank;  // 1: the first row under the header
        const char* state_;
        const char* rate;
        const char* latency;  // with its colour tag, or "-"
    };
    const Case cases[] = {
        {"10.0.0.1:7165", conn::DirState::Open, 0, 20, t2026 + 30 * sec, 5, true, 200 * ms, "", 1, "open", "10.0",
         "[green]0.200 s[-]"},
        {"10.0.0.2:7165", conn::DirState::Open, 5, 8, t2026 + 20 * sec, 3, true, 3 * sec, "", 2, "open", "1.5",
         "[red]3.000 s[-]"},
        {"10.0.0.3:7165", conn::DirState::Open, 0, 1, t2026 + 15 * sec, 1, true, 700 * ms, "", 3, "open", "0.5",
         "[yellow]0.700 s[-]"},
        {"10.0.0.4:7165", conn::DirState::Open, 2, 2, t2026 + 12 * sec, 1, true, -5 * ms, "", 4, "open", "0.0",
         "[magenta]-0.005 s[-]"},
        // Measured once, then a packet that gave none: the old figure in yellow, the
        // reason beside it.
        {"10.0.0.5:7165", conn::DirState::Closed, 7, 7, t2026 + 10 * sec, 2, false, 100 * ms,
         "waiting for base times", 5, "closed", "0.0", "[yellow]0.100 s[-]"},
        {"10.0.0.6:7165", conn::DirState::Evicted, 0, 0, 0, 0, false, 0, "", 6, "evicted", "0.0", "-"},
    };
    conn::Registry reg(16);
    std::vector<conn::Connection> conns;
    // Added in an order unlike the one shown.
    for (int i : {4, 1, 5, 0, 3, 2}) {
        const Case& c = cases[i];
        conn::Connection k;
        k.id = static_cast<uint64_t>(i + 1);
        k.publisher = c.publisher;
        k.subscriber = "10.0.1.1:40000";
        k.figures->measure().dataPackets.store(c.packetsBefore);
        reg.add(k);
        conns.push_back(std::move(k));
    }
    RateMemory mem;
    const int64_t t0 = 100 * sec;
    (void)connectionRows(reg, mem, t0);
    for (std::size_t j = 0; j < conns.size(); ++j) {
        const Case& c = cases[conns[j].id - 1];
        conn::Measures& f = conns[j].figures->measure();
        f.dataPackets.store(c.packetsAfter);
        f.lastDataUnixNs.store(c.lastDataUnixNs);
        for (int n = 0; n < c.latencies; ++n) f.observeLatency(c.latencyNs, t0);
        f.latencyMeasured.store(c.latencies > 0);
        f.latencyNs.store(c.latencyNs);
        f.latencyValid.store(c.latencyValid);
        f.setNote(c.note);
        if (c.state != conn::DirState::Open) conns[j].figures->end(c.state, t0);
    }
    const std::string text = connectionsTableText(connectionRows(reg, mem, t0 + 2 * sec));
    const auto ls = lines(text);
    ASSERT_EQ(ls.size(), 1 + std::size(cases)) << text;
    EXPECT_EQ(ls[0].rfind("PUBLISHER", 0), 0u) << text;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.publisher);
        const std::string& row = ls[static_cast<std::size_t>(c.rank)];
        EXPECT_EQ(row.rfind(c.publisher, 0), 0u) << "row " << c.rank << ": " << row;
        EXPECT_NE(row.find("  " + std::string(c.state_) + " "), std::string::npos) << row;
        EXPECT_NE(row.find(" " + std::string(c.rate) + "  "), std::string::npos) << row;
        EXPECT_NE(row.find("  " + std::string(c.latency)), std::string::npos) << row;
        const std::string last = c.lastDataUnixNs ? localClockMillis(c.lastDataUnixNs) : "-";
        EXPECT_NE(row.find("  " + last), std::string::npos) << row;
        if (*c.note) {
            EXPECT_NE(row.find("[yellow]" + std::string(c.note) + "[-]"), std::string::npos) << row;
        }
    }
}

// Before any refresh has a previous one to compare with, every rate reads 0; a
// connection seen for the first time at a later refresh also starts at 0.
TEST(ConnectionsView, RatesNeedTwoRefreshes) {
    conn::Registry reg(4);
    conn::Connection a;
    a.id = 1;
    a.publisher = "10.0.0.1:7165";
    a.subscriber = "10.0.1.1:40000";
    a.figures->measure().dataPackets.store(50);
    reg.add(a);
    RateMemory mem;
    auto rows = connectionRows(reg, mem, 10 * sec);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].packetsPerSecond, 0.0);
    conn::Connection b;
    b.id = 2;
    b.publisher = "10.0.0.2:7165";
    b.subscriber = a.subscriber;
    b.figures->measure().dataPackets.store(80);
    reg.add(b);
    a.figures->measure().dataPackets.store(90);
    rows = connectionRows(reg, mem, 14 * sec);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_DOUBLE_EQ(rows[0].packetsPerSecond, 10.0);
    EXPECT_EQ(rows[1].packetsPerSecond, 0.0);
}

}  // namespace
