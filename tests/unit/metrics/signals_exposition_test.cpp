// Per-signal figures in a scrape: the per-direction aggregates, series for the ten
// worst signals of each direction only, and the reader that picks them.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <vector>

#include "metrics/exposition.hpp"
#include "support/directions.hpp"

namespace kestrova::metrics {
namespace {

const std::string pubSub = R"(publisher="10.0.0.1:7165",subscriber="10.0.0.2:40000")";

int countPrefix(const std::string& text, const std::string& prefix) {
    int n = 0;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l.rfind(prefix, 0) == 0) ++n;
    return n;
}

TEST(SignalsExposition, AggregatesAndTheTenWorstSignalsOfEachDirection) {
    conn::Registry reg;
    conn::Connection c = test::liveDirection(1, "10.0.0.1:7165", "10.0.0.2:40000");
    reg.add(c);
    test::markRealStream(c);  // so it gets series
    conn::Measures& f = c.figures->measure();
    f.signals = 12;
    f.signalsStale = 1;
    f.measurementsMissing = 30;
    f.measurementsBackwards = 2;
    f.measurementsFlagged = 7;
    f.flaggedByBit[0] = 7;
    f.flaggedByBit[5] = 3;
    // Twelve signals: 1..12 with latency 0.1 s + id ms, signal 4 late by 2 s, and
    // signal 12 stale (it goes first although its latency is the lowest).
    auto table = std::make_shared<conn::SignalTable>();
    for (uint32_t id = 1; id <= 12; ++id) {
        conn::SignalFigures s;
        s.id = id;
        s.latencyNs = 100000000 + static_cast<int64_t>(id) * 1000000;
        if (id == 4) s.latencyNs += 2000000000;
        if (id == 12) {
            s.latencyNs = 0;
            s.stale = true;
        }
        table->signals.push_back(s);
    }
    // Signal 13's newest time was implausible (it reports, with no time source): it
    // has no latency to rank, so it never takes a place among the worst, stale or not.
    conn::SignalFigures noTime;
    noTime.id = 13;
    noTime.timeImplausible = true;
    noTime.implausible = 40;
    noTime.stale = true;
    table->signals.push_back(noTime);
    f.publishSignals(table);

    auto conns = readConnections(reg, 0);
    ASSERT_EQ(conns.size(), 1u);
    const std::vector<conn::SignalFigures> worst = worstSignals(conns[0]);
    ASSERT_EQ(worst.size(), worstSignalsShown);
    EXPECT_EQ(worst[0].id, 12u);
    EXPECT_EQ(worst[1].id, 4u);
    EXPECT_EQ(worst[2].id, 11u);

    ProcessFigures p;
    p.signalsEvicted = 5;
    const std::string text = renderExposition(p, conns, "dev");
    for (const std::string& line : std::vector<std::string>{
             "kestrova_signals_evicted_total 5",
             "kestrova_connection_signals{" + pubSub + "} 12",
             "kestrova_connection_signals_stale{" + pubSub + "} 1",
             "kestrova_connection_measurements_missing_total{" + pubSub + "} 30",
             "kestrova_connection_measurements_backwards_total{" + pubSub + "} 2",
             "kestrova_connection_measurements_flagged_total{" + pubSub + "} 7",
             "kestrova_connection_measurements_flagged_by_bit_total{" + pubSub + ",bit=\"0\"} 7",
             "kestrova_connection_measurements_flagged_by_bit_total{" + pubSub + ",bit=\"5\"} 3",
             "kestrova_signal_latency_seconds{" + pubSub + ",signal=\"4\"} 2.104",
             "kestrova_signal_latency_seconds{" + pubSub + ",signal=\"12\"} 0",
             "kestrova_signal_stale{" + pubSub + ",signal=\"12\"} 1",
             "kestrova_signal_stale{" + pubSub + ",signal=\"4\"} 0",
             "# TYPE kestrova_signal_latency_seconds gauge",
             "# TYPE kestrova_connection_measurements_missing_total counter",
         })
        EXPECT_TRUE(test::hasLine(text, line)) << "missing: " << line << "\n" << text;
    // Only bits seen, and only the ten worst signals: 1 and 2 are the best two.
    EXPECT_EQ(countPrefix(text, "kestrova_connection_measurements_flagged_by_bit_total{"), 2);
    EXPECT_EQ(countPrefix(text, "kestrova_signal_latency_seconds{"), 10);
    EXPECT_EQ(countPrefix(text, "kestrova_signal_stale{"), 10);
    EXPECT_EQ(text.find("signal=\"1\""), std::string::npos);
    EXPECT_EQ(text.find("signal=\"2\""), std::string::npos);
    EXPECT_EQ(text.find("signal=\"13\""), std::string::npos);
}

TEST(SignalsExposition, NoConnectionsStillNamesTheEvictionCounter) {
    const std::string text = renderExposition({}, {}, "dev");
    EXPECT_TRUE(test::hasLine(text, "kestrova_signals_evicted_total 0"));
    EXPECT_EQ(text.find("kestrova_signal_latency_seconds"), std::string::npos);
}

}  // namespace
}  // namespace kestrova::metrics
