// The exposition text a scrape returns: exact sample lines for given figures, label
// escaping, histogram rules, one family header per metric, and the readers that
// take the figures from the live counters and the connection registry.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "diag/debug.hpp"
#include "metrics/exposition.hpp"
#include "support/directions.hpp"

namespace kestrova::metrics {
namespace {

// Builds figures by hand, renders them with renderExposition and looks for exact lines in the
// text, so a renamed series, a changed label order or another number format fails here. The reason
// mapping is tested on its own, without rendering. The last test starts one step earlier: it
// writes to a connection registry and a process-wide counter, takes both through the readers, and
// then renders what they returned. Times are nanoseconds in the structures and seconds in the
// text, so inputs are written as multiples of this constant: 300 * ms must come out as 0.3.
constexpr int64_t ms = 1000000;
// Has to match the endpoints that test::direction() fills in, since the expected lines are built
// from it. Further labels follow these two: vlan first where there is one, then state, reason or
// le.
const std::string pubSub = R"(publisher="10.0.0.1:7165",subscriber="10.0.0.2:40000")";

TEST(Exposition, SampleLinesForGivenFigures) {
    struct Case {
        const char* what;
        ProcessFigures process;
        std::vector<conn::DirectionSnapshot> conns;
        std::vector<std::string> present;  // whole lines
        std::vector<std::string> absent;   // substrings
    };
    ProcessFigures counters;
    counters.ringRecords = 12;
    counters.ringDrops = 3;
    counters.payloadBytes = 4096;
    counters.streamBytes = 4000;
    counters.frames = 9;
    counters.resyncDroppedBytes = 96;
    counters.dataPackets = 7;
    counters.controlByResponse[controlResponseSlot(0x80)] = 2;
    counters.controlByResponse[controlResponseSlot(0x42)] = 5;
    counters.controlByResponse[controlResponseSlot(0xE3)] = 1;
    counters.decodeFailures[static_cast<std::size_t>(DecodeFailure::OutOfSequence)] = 4;
    counters.directionsLive = 2;

    ProcessFigures udpProcess;
    udpProcess.udpSeen = true;
    udpProcess.udpDatagrams = 40;
    udpProcess.udpReassembled = 38;
    udpProcess.udpIncomplete = 2;
    udpProcess.udpInconsistent = 1;
    udpProcess.udpFragments = 800;
    udpProcess.udpDuplicates = 3;
    udpProcess.udpBytesHeld = 2960;
    udpProcess.udpUnattachedPackets = 7;

    conn::DirectionSnapshot measured = test::direction();
    measured.dataPackets = 30;
    measured.measurements = 300;
    measured.lastDataUnixNs = 1797256558'250000000;
    measured.latencyValid = true;
    measured.latencyNs = 300 * ms;
    measured.latencyBuckets[0] = 1;     // <= 1 ms
    measured.latencyBuckets[8] = 28;    // <= 0.5 s
    measured.latencyBuckets.back() = 1;  // above 30 s
    measured.latencySumNs = 9 * 1000 * ms;
    measured.latencyMeasured = true;

    // The publisher's clock runs ahead: its newest latency is negative, the histogram
    // has none of them; the stream lost bytes at a gap and carried some twice.
    conn::DirectionSnapshot skewed = test::direction();
    skewed.dataPackets = 12;
    skewed.latencyValid = true;
    skewed.latencyMeasured = true;
    skewed.latencyNs = -120 * ms;
    skewed.negativeLatencies = 9;
    skewed.mostNegativeNs = -350 * ms;
    skewed.implausibleTimestamps = 8;
    skewed.gapBytes = 1448;
    skewed.duplicateBytes = 200;
    skewed.outOfOrderSegments = 2;
    skewed.outOfWindowSegments = 5;

    conn::DirectionSnapshot onVlan100 = measured, onVlan200 = test::direction(), ipv6 = test::direction();
    onVlan100.vlan = "100";
    onVlan200.vlan = "200";
    onVlan200.dataPackets = 4;
    ipv6.publisher = "[fd00::1]:7165";
    ipv6.subscriber = "[fd00::2]:40000";
    ipv6.vlan = "10.100";
    // A UDP data channel with the TCP direction's endpoints (as a test may give them).
    conn::DirectionSnapshot udp = test::direction();
    udp.udp = true;
    udp.dataPackets = 12;
    udp.bufferBlocks = 3;
    udp.bufferBlockRepeats = 1;
    ProcessFigures duplicated;
    duplicated.duplicateRecords = 6;
    duplicated.dashboardUpdatesDropped = 41;

    conn::DirectionSnapshot waiting = test::direction();
    waiting.state = conn::DirState::Closed;
    waiting.dataPackets = 5;
    waiting.note = "TSSC out of sequence (want 0, got 17) \u2014 capture from connection start";
    waiting.reason = LatencyReason::OutOfSequence;

    const Case cases[] = {
        {"process counters, every label of a bounded set, no connection families",
         counters,
         {},
         {"kestrova_build_info{version=\"1.2.3\"} 1", "kestrova_ring_records_total 12",
          "kestrova_ring_dropped_records_total 3", "kestrova_payload_bytes_total 4096",
          "kestrova_stream_bytes_total 4000", "kestrova_frames_total 9", "kestrova_resync_dropped_bytes_total 96",
          "kestrova_data_packets_total 7", "kestrova_control_messages_total{response=\"succeeded\"} 2",
          "kestrova_control_messages_total{response=\"other\"} 5",
          "kestrova_control_messages_total{response=\"user_response\"} 1",
          "kestrova_control_messages_total{response=\"failed\"} 0",
          "kestrova_tssc_decode_errors_total{kind=\"out_of_sequence\"} 4",
          "kestrova_tssc_decode_errors_total{kind=\"short_buffer\"} 0", "kestrova_tcp_directions 2",
          "kestrova_tcp_directions_evicted_total 0", "# TYPE kestrova_ring_records_total counter",
          "# TYPE kestrova_tcp_directions gauge"},
         {"kestrova_connection_", "kestrova_clock_"}},
        {"skew and losses: a negative newest latency, the counts, the most negative recent one",
         {},
         {skewed},
         {"kestrova_connection_last_latency_seconds{" + pubSub + "} -0.12",
          "kestrova_connection_negative_latencies_total{" + pubSub + "} 9",
          "kestrova_connection_most_negative_latency_seconds{" + pubSub + "} -0.35",
          "kestrova_connection_implausible_timestamps_total{" + pubSub + "} 8",
          "kestrova_connection_gap_bytes_total{" + pubSub + "} 1448",
          "kestrova_connection_duplicate_bytes_total{" + pubSub + "} 200",
          "kestrova_connection_out_of_order_segments_total{" + pubSub + "} 2",
          "kestrova_connection_out_of_window_segments_total{" + pubSub + "} 5",
          "kestrova_connection_latency_seconds_count{" + pubSub + "} 0",
          "kestrova_connection_latency_seconds_sum{" + pubSub + "} 0",
          "# TYPE kestrova_connection_gap_bytes_total counter",
          "# TYPE kestrova_connection_most_negative_latency_seconds gauge"},
         {}},
        {"a measured connection: figures in base units, cumulative buckets, +Inf equals the count",
         {},
         {measured},
         {"kestrova_connection_data_packets_total{" + pubSub + "} 30",
          "kestrova_connection_measurements_total{" + pubSub + "} 300",
          "kestrova_connection_last_data_packet_timestamp_seconds{" + pubSub + "} 1797256558.25",
          "kestrova_connection_last_latency_seconds{" + pubSub + "} 0.3",
          "kestrova_connection_latency_valid{" + pubSub + ",reason=\"none\"} 1",
          "kestrova_connection_state{" + pubSub + ",state=\"open\"} 1",
          "kestrova_connection_state{" + pubSub + ",state=\"closed\"} 0",
          "kestrova_connection_latency_seconds_bucket{" + pubSub + ",le=\"0.001\"} 1",
          "kestrova_connection_latency_seconds_bucket{" + pubSub + ",le=\"0.25\"} 1",
          "kestrova_connection_latency_seconds_bucket{" + pubSub + ",le=\"0.5\"} 29",
          "kestrova_connection_latency_seconds_bucket{" + pubSub + ",le=\"30\"} 29",
          "kestrova_connection_latency_seconds_bucket{" + pubSub + ",le=\"+Inf\"} 30",
          "kestrova_connection_latency_seconds_sum{" + pubSub + "} 9",
          "kestrova_connection_latency_seconds_count{" + pubSub + "} 30",
          "# TYPE kestrova_connection_latency_seconds histogram"},
         {}},
        {"never measured, ended: no latency gauge, the reason named, the state set",
         {},
         {waiting},
         {"kestrova_connection_latency_valid{" + pubSub + ",reason=\"out_of_sequence\"} 0",
          "kestrova_connection_state{" + pubSub + ",state=\"closed\"} 1",
          "kestrova_connection_state{" + pubSub + ",state=\"open\"} 0",
          "kestrova_connection_last_data_packet_timestamp_seconds{" + pubSub + "} 0",
          "kestrova_connection_latency_seconds_count{" + pubSub + "} 0",
          "kestrova_connection_negative_latencies_total{" + pubSub + "} 0",
          "kestrova_connection_gap_bytes_total{" + pubSub + "} 0"},
         {"kestrova_connection_last_latency_seconds{", "kestrova_connection_most_negative_latency_seconds{"}},
        {"the same endpoints twice (reopened): one series set, from the later entry",
         {},
         {waiting, measured},
         {"kestrova_connection_data_packets_total{" + pubSub + "} 30",
          "kestrova_connection_state{" + pubSub + ",state=\"open\"} 1"},
         {"kestrova_connection_data_packets_total{" + pubSub + "} 5"}},
        {"the same endpoints untagged and on two VLANs: three series sets, untagged ones without a vlan label",
         duplicated,
         {waiting, onVlan100, onVlan200, ipv6},
         {"kestrova_connection_data_packets_total{" + pubSub + "} 5",
          "kestrova_connection_data_packets_total{" + pubSub + ",vlan=\"100\"} 30",
          "kestrova_connection_data_packets_total{" + pubSub + ",vlan=\"200\"} 4",
          "kestrova_connection_state{" + pubSub + ",vlan=\"200\",state=\"open\"} 1",
          "kestrova_connection_data_packets_total{publisher=\"[fd00::1]:7165\",subscriber=\"[fd00::2]:40000\","
          "vlan=\"10.100\"} 0",
          "kestrova_ring_duplicate_records_total 6",
          "kestrova_dashboard_updates_dropped_total 41"},
         {"vlan=\"\""}},
        {"a UDP data channel: its own series set with transport=\"udp\", TCP directions without the label",
         {},
         {waiting, udp},
         {"kestrova_connection_data_packets_total{" + pubSub + "} 5",
          "kestrova_connection_data_packets_total{" + pubSub + ",transport=\"udp\"} 12",
          "kestrova_connection_buffer_blocks_total{" + pubSub + ",transport=\"udp\"} 3",
          "kestrova_connection_buffer_block_repeats_total{" + pubSub + ",transport=\"udp\"} 1"},
         {"transport=\"tcp\"", "kestrova_connection_buffer_blocks_total{" + pubSub + "}"}},
        {"no UDP data channel: no BufferBlock families", {}, {waiting}, {}, {"kestrova_connection_buffer_block", "kestrova_udp_"}},
        {"UDP datagrams captured: what their fragments became", udpProcess, {}, {
             "kestrova_udp_datagrams_total{outcome=\"whole\"} 40",
             "kestrova_udp_datagrams_total{outcome=\"reassembled\"} 38",
             "kestrova_udp_datagrams_total{outcome=\"incomplete\"} 2",
             "kestrova_udp_datagrams_total{outcome=\"inconsistent\"} 1",
             "kestrova_udp_fragments_total 800",
             "kestrova_udp_fragment_duplicates_total 3",
             "kestrova_udp_fragment_bytes 2960",
             "kestrova_udp_datagram_overruns_total 0",
             "kestrova_udp_data_packets_dropped_total 0",
             "kestrova_udp_unattached_data_packets_total 7"}, {}},
    };
    for (const Case& c : cases) {
        const std::string text = renderExposition(c.process, c.conns, "1.2.3");
        for (const std::string& line : c.present) EXPECT_TRUE(test::hasLine(text, line)) << c.what << "\nmissing: " << line << "\n" << text;
        for (const std::string& frag : c.absent)
            EXPECT_EQ(text.find(frag), std::string::npos) << c.what << "\nunexpected: " << frag;
    }
}

// Every family is announced once, before its samples, and every sample belongs to
// the family announced last: what the text format requires of a scrape.
TEST(Exposition, OneHeaderPerFamilyBeforeItsSamples) {
    // Two connections are needed: with one, a renderer that repeated the headers for each
    // connection, or wrote one connection's families after another's, would still pass.
    conn::DirectionSnapshot a = test::direction(), b = test::direction();
    // Without a different publisher the two would share one label set and collapse into a single
    // series set.
    b.publisher = "10.0.0.9:7165";
    const std::string text = renderExposition({}, {a, b}, "dev");
    std::set<std::string> seen;
    std::string current;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        // A blank line ends the test at once, because the parsing below expects a header or a
        // sample.
        ASSERT_FALSE(l.empty());
        if (l.rfind("# HELP ", 0) == 0) {
            // "# HELP " is seven characters long, so the family name starts at index 7 and runs to
            // the next space.
            const std::string name = l.substr(7, l.find(' ', 7) - 7);
            // insert() reports false in its second member when the name was already there, which
            // means the family was announced twice.
            EXPECT_TRUE(seen.insert(name).second) << "second header for " << name;
            current = name;
            continue;
        }
        if (l.rfind("# TYPE ", 0) == 0) {
            // A TYPE line has to name the family of the HELP line before it; as many characters
            // are compared as that name has.
            EXPECT_EQ(l.substr(7, current.size()), current);
            continue;
        }
        // The name ends at whichever comes first: the brace that opens the labels, or the space
        // before the value when a sample has no labels.
        const std::string name = l.substr(0, l.find_first_of("{ "));
        // A histogram is announced under its base name while its samples carry suffixes, so
        // kestrova_connection_latency_seconds_bucket belongs to the header
        // kestrova_connection_latency_seconds.
        const bool inFamily = name == current || name == current + "_bucket" || name == current + "_sum" ||
                              name == current + "_count";
        EXPECT_TRUE(inFamily) << l << " after header " << current;
    }
    EXPECT_TRUE(test::hasLine(text, "kestrova_connection_data_packets_total{publisher=\"10.0.0.9:7165\",subscriber=\"10.0.0.2:40000\"} 0"));
}

TEST(Exposition, LabelValuesAreEscaped) {
    struct Case {
        std::string raw, escaped;
    };
    // The last row mixes all three special characters to catch escaping in the wrong order.
    // Backslash, quote and newline must become six characters; a pass that handled backslashes
    // last would escape the ones it had just added.
    const Case cases[] = {
        {"[2001:db8::1]:7165", "[2001:db8::1]:7165"},
        {"a\"b", "a\\\"b"},
        {"a\\b", "a\\\\b"},
        {"a\nb", "a\\nb"},
        {"\\\"\n", "\\\\\\\"\\n"},
    };
    for (const Case& c : cases) {
        // The function is checked alone first, then through a rendered publisher label and the
        // build version, which shows that both places in the text apply it.
        EXPECT_EQ(escapeLabelValue(c.raw), c.escaped);
        conn::DirectionSnapshot f = test::direction();
        f.publisher = c.raw;
        const std::string text = renderExposition({}, {f}, "x\"y");
        EXPECT_TRUE(test::hasLine(text, "kestrova_connection_data_packets_total{publisher=\"" + c.escaped +
                                  "\",subscriber=\"10.0.0.2:40000\"} 0"))
            << text;
        EXPECT_TRUE(test::hasLine(text, "kestrova_build_info{version=\"x\\\"y\"} 1"));
    }
}

// Every reason has the label the metric documents, and only a packet that gave a
// latency reads "none".
TEST(Exposition, LatencyReasonsAreBounded) {
    struct Case {
        bool valid;
        LatencyReason why;
        const char* reason;
    };
    const Case cases[] = {
        {true, LatencyReason::None, "none"},
        {true, LatencyReason::OutOfSequence, "none"},  // valid wins over a stale reason
        {false, LatencyReason::OutOfSequence, "out_of_sequence"},
        {false, LatencyReason::DecodeError, "decode_error"},
        {false, LatencyReason::DecodePanic, "decode_panic"},
        {false, LatencyReason::UnsupportedVersion, "unsupported_version"},
        {false, LatencyReason::ShortBuffer, "short_buffer"},
        {false, LatencyReason::WaitingForBaseTimes, "waiting_for_base_times"},
        {false, LatencyReason::NoTimestamps, "no_timestamps"},
        {false, LatencyReason::UnexpectedLayout, "unexpected_layout"},
        {false, LatencyReason::NotCompact, "not_compact"},
        {false, LatencyReason::TooShort, "too_short"},
        {false, LatencyReason::Implausible, "implausible"},
        {false, LatencyReason::JoinedMidSequence, "joined_mid_sequence"},
        {false, LatencyReason::Encrypted, "encrypted"},
        {false, LatencyReason::Other, "other"},
        {false, LatencyReason::None, "other"},  // no packet looked at yet
        {false, static_cast<LatencyReason>(200), "other"},
    };
    std::set<std::string_view> seen;
    for (const Case& c : cases) {
        EXPECT_EQ(latencyReason(c.valid, c.why), c.reason) << static_cast<int>(c.why);
        seen.insert(latencyReason(c.valid, c.why));
    }
    // Every label is reachable, and no two reasons share one.
    EXPECT_EQ(seen.size(), latencyReasonLabels.size());
    EXPECT_EQ(std::set<std::string_view>(latencyReasonLabels.begin(), latencyReasonLabels.end()).size(),
              latencyReasonLabels.size());
}

// The readers take what the data path wrote: the counters and the registry's
// figures, the note included, with ended directions going after their retention.
TEST(Exposition, ReadersTakeTheLiveFigures) {
    conn::Registry reg(4);
    conn::Connection c;
    c.id = 1;
    c.publisher = "10.0.0.1:7165";
    c.subscriber = "10.0.0.2:40000";
    // The figures written through c after this call must show up in what the registry returns, so
    // the registered entry and c have to share the same figures object.
    reg.add(c);
    // A direction of one data packet has no series yet; one whose data packets span
    // several seconds has.
    c.figures->noteDataPacket(1 * 1000 * ms, true);
    EXPECT_TRUE(readConnections(reg, 2 * 1000 * ms).empty());
    // The second packet comes exactly realStreamSpan after the first, which tests the boundary: a
    // span equal to the limit is already enough for a series.
    c.figures->noteDataPacket(1 * 1000 * ms + conn::realStreamSpan, true);
    // Overwrites the packet count with a value of its own, so the 11 read back below does not
    // depend on the two packets noted above.
    c.figures->measure().dataPackets.store(11);
    c.figures->measure().observeLatency(200 * ms, 4 * 1000 * ms);
    // Goes to the negative count and the most negative value, not the histogram, which is why the
    // rendered count below is 1 and the sum 0.2 although two latencies were observed.
    c.figures->measure().observeLatency(-30 * ms, 4 * 1000 * ms);
    c.figures->measure().latencyNs.store(200 * ms);
    c.figures->measure().latencyValid.store(true);
    c.figures->measure().latencyMeasured.store(true);
    c.figures->measure().implausibleTimestamps.store(3);
    c.figures->losses.gapBytes.store(1000);
    c.figures->losses.duplicateBytes.store(20);
    c.figures->losses.outOfOrderSegments.store(4);
    c.figures->losses.outOfWindowSegments.store(6);
    c.figures->measure().setNote("");
    // Retention is counted from this end time of 5 s, which the reads below use as their
    // reference.
    c.figures->end(conn::DirState::Shutdown, 5 * 1000 * ms);

    // The counter is global to the process and other tests may have moved it, so the check is on
    // the increase of 3 and not on an absolute value.
    const int64_t before = dbgFramesEmitted.load();
    dbgAdd(dbgFramesEmitted, 3);
    // The host clock's gauges are tested from a reading to their text with the clock.
    ProcessFigures p = readProcessFigures(reg);
    EXPECT_EQ(p.frames, before + 3);

    auto conns = readConnections(reg, 5 * 1000 * ms);
    // Stops the test here if the list is not exactly one long, because the lines below index its
    // first element.
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].dataPackets, 11);
    EXPECT_EQ(conns[0].state, conn::DirState::Shutdown);
    EXPECT_EQ(conns[0].latencyBuckets[7], 1);  // 0.2 s falls in the 0.25 s bucket
    EXPECT_EQ(conns[0].negativeLatencies, 1);
    EXPECT_EQ(conns[0].mostNegativeNs, -30 * ms);
    EXPECT_EQ(conns[0].implausibleTimestamps, 3);
    EXPECT_EQ(conns[0].gapBytes, 1000);
    EXPECT_EQ(conns[0].duplicateBytes, 20);
    EXPECT_EQ(conns[0].outOfOrderSegments, 4);
    EXPECT_EQ(conns[0].outOfWindowSegments, 6);
    const std::string text = renderExposition(p, conns, "dev");
    // The bucket below the observed 0.2 s must stay at 0 and the one above it must hold 1, which
    // pins the value between both bounds.
    EXPECT_TRUE(test::hasLine(text, "kestrova_connection_latency_seconds_bucket{" + pubSub + ",le=\"0.1\"} 0"));
    EXPECT_TRUE(test::hasLine(text, "kestrova_connection_latency_seconds_bucket{" + pubSub + ",le=\"0.25\"} 1"));
    EXPECT_TRUE(test::hasLine(text, "kestrova_connection_latency_seconds_count{" + pubSub + "} 1"));
    EXPECT_TRUE(test::hasLine(text, "kestrova_connection_latency_seconds_sum{" + pubSub + "} 0.2"));
    EXPECT_TRUE(test::hasLine(text, "kestrova_connection_state{" + pubSub + ",state=\"shutdown\"} 1"));

    // Exactly at the end of retention the direction is already gone, while the read at 5 s, the
    // moment it ended, still returned it.
    EXPECT_TRUE(readConnections(reg, 5 * 1000 * ms + conn::Registry::endedRetention).empty());
}

}  // namespace
}  // namespace kestrova::metrics
