// Every figure a scrape shows, fed by a value of its own at its source (the pipeline
// counters, the reassembler's direction counts, the ring-drop reader, the registry
// and a connection's figures) and read back from the text under its own name: a
// figure read from the wrong source, or rendered under another's name, shows here.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "diag/debug.hpp"
#include "metrics/exposition.hpp"
#include "support/directions.hpp"
#include "net/reassembly.hpp"

namespace kestrova::metrics {
namespace {

constexpr int64_t ms = 1000000;

TEST(FiguresReadBack, EveryProcessFigureUnderItsOwnName) {
    // The owners of the system's own figures, as a pipeline hands them over with the
    // table.
    net::DirectionCounts directions;
    ControlResponseCounts control;
    DecodeFailureCounts decodeFailures;
    std::atomic<int64_t> signalsEvicted{0}, dashboardDropped{0};
    struct Field {
        std::atomic<int64_t>* source;  // null: fed separately below
        int64_t value;
        std::string line;
    };
    const std::vector<Field> fields = {
        {&dbgRingPackets, 1001, "kestrova_ring_records_total 1001"},
        {&dbgWithPayload, 1002, "kestrova_ring_records_with_payload_total 1002"},
        {&dbgPayloadBytes, 1003, "kestrova_payload_bytes_total 1003"},
        {&dbgStreamBytes, 1004, "kestrova_stream_bytes_total 1004"},
        {&dbgFramesEmitted, 1005, "kestrova_frames_total 1005"},
        {&dbgResyncDrops, 1006, "kestrova_resync_dropped_bytes_total 1006"},
        {&dbgDataPackets, 1007, "kestrova_data_packets_total 1007"},
        {&directions.live, 1008, "kestrova_tcp_directions 1008"},
        {&directions.evicted, 1009, "kestrova_tcp_directions_evicted_total 1009"},
        {&signalsEvicted, 1012, "kestrova_signals_evicted_total 1012"},
        {&dashboardDropped, 1013, "kestrova_dashboard_updates_dropped_total 1013"},
        {nullptr, 1010, "kestrova_ring_dropped_records_total 1010"},
        {nullptr, 11, "kestrova_connections_untracked_total 11"},
    };
    for (const Field& f : fields)
        if (f.source) f.source->store(f.value);
    // Each labelled slot a value of its own as well.
    std::vector<std::string> labelled;
    for (std::size_t i = 0; i < control.byResponse.size(); ++i) {
        control.byResponse[i].store(2000 + static_cast<int64_t>(i));
        labelled.push_back("kestrova_control_messages_total{response=\"" + std::string(controlResponseNames[i]) +
                           "\"} " + std::to_string(2000 + i));
    }
    for (std::size_t i = 0; i < decodeFailures.byKind.size(); ++i) {
        decodeFailures.byKind[i].store(3000 + static_cast<int64_t>(i));
        labelled.push_back("kestrova_tssc_decode_errors_total{kind=\"" + std::string(decodeFailureNames[i]) + "\"} " +
                           std::to_string(3000 + i));
    }
    dbgPublishDropReader([](uint64_t& v) {
        v = 1010;
        return true;
    });
    // A registry of one, full with an open direction seen from its handshake that is a
    // real stream, refuses the next eleven.
    conn::Registry reg(1);
    for (uint64_t id = 1; id <= 12; ++id) {
        conn::Connection c;
        c.id = id;
        c.fromHandshake = true;
        c.publisher = "10.0.0." + std::to_string(id) + ":7165";
        c.subscriber = "10.0.1.1:40000";
        test::markRealStream(c);
        reg.add(c);
    }
    conn::ProcessSources sources;
    sources.directions = &directions;
    sources.controlResponses = &control;
    sources.decodeFailures = &decodeFailures;
    sources.signalsEvicted = &signalsEvicted;
    sources.dashboardUpdatesDropped = &dashboardDropped;
    reg.attach(sources);
    const std::string text = renderExposition(readProcessFigures(reg), {}, "dev");
    dbgUnpublishDropReader();
    for (const Field& f : fields) EXPECT_TRUE(test::hasLine(text, f.line)) << "missing: " << f.line << "\n" << text;
    for (const std::string& line : labelled) EXPECT_TRUE(test::hasLine(text, line)) << "missing: " << line << "\n" << text;
}

TEST(FiguresReadBack, EveryConnectionFigureUnderItsOwnName) {
    conn::Registry reg(4);
    conn::Connection c = test::liveDirection(7, "10.0.0.1:7165", "10.0.0.2:40000");
    test::markRealStream(c);
    reg.add(c);
    conn::Measures& f = c.figures->measure();
    f.dataPackets.store(21);
    f.measurements.store(2100);
    f.lastDataUnixNs.store(1797256558'500000000);
    f.observeLatency(40 * ms, 1);     // <= 0.05 s
    f.observeLatency(3000 * ms, 1);   // <= 5 s
    f.observeLatency(3000 * ms, 1);
    f.latencyNs.store(300 * ms);
    f.latencyMeasured.store(true);
    f.latencyValid.store(true);
    c.figures->end(conn::DirState::Evicted, 5);

    const std::string k = R"(publisher="10.0.0.1:7165",subscriber="10.0.0.2:40000")";
    const std::string text = renderExposition({}, readConnections(reg, 10), "dev");
    for (const std::string& line : {
             "kestrova_connection_data_packets_total{" + k + "} 21",
             "kestrova_connection_measurements_total{" + k + "} 2100",
             "kestrova_connection_last_data_packet_timestamp_seconds{" + k + "} 1797256558.5",
             "kestrova_connection_last_latency_seconds{" + k + "} 0.3",
             "kestrova_connection_latency_valid{" + k + ",reason=\"none\"} 1",
             "kestrova_connection_state{" + k + ",state=\"evicted\"} 1",
             "kestrova_connection_state{" + k + ",state=\"open\"} 0",
             "kestrova_connection_latency_seconds_bucket{" + k + ",le=\"0.025\"} 0",
             "kestrova_connection_latency_seconds_bucket{" + k + ",le=\"0.05\"} 1",
             "kestrova_connection_latency_seconds_bucket{" + k + ",le=\"2.5\"} 1",
             "kestrova_connection_latency_seconds_bucket{" + k + ",le=\"5\"} 3",
             "kestrova_connection_latency_seconds_sum{" + k + "} 6.04",
             "kestrova_connection_latency_seconds_count{" + k + "} 3",
         })
        EXPECT_TRUE(test::hasLine(text, line)) << "missing: " << line << "\n" << text;

    // The note's reason, once the newest packet gave no latency.
    f.latencyValid.store(false);
    f.setNote("short TSSC buffer");
    f.setReason(LatencyReason::ShortBuffer);
    EXPECT_TRUE(test::hasLine(renderExposition({}, readConnections(reg, 10), "dev"),
                    "kestrova_connection_latency_valid{" + k + ",reason=\"short_buffer\"} 0"));
}

}  // namespace
}  // namespace kestrova::metrics
