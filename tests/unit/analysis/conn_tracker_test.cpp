/*
 * Exercises TCP state tracking from the bottom up: flag text and address helpers first, then the
 * transition function, the tracker, the gate that picks which segments may set the shown state,
 * and the threaded task around them. Segments are built by hand with flags and seg, and time comes
 * from a Clock the test moves itself, so interval rules are checked to the nanosecond. The last
 * test puts a real reassembler in front of the tracker and passes its verdict along with the
 * segment. Tests that start the task clear the global lastTCPFlowSentMap first, and stop and join
 * the thread before reading the wait group's count.
 */
#include "analysis/conn_tracker.hpp"
#include "conn/connection.hpp"
#include "net/reassembly.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <string>
#include <thread>
#include <vector>

namespace kestrova {
namespace {

using net::NetKind;
using net::TCPData;
using net::TCPLayer;

// Flag sets by name, e.g. "SA" = SYN+ACK. S A F R P U E C N.
TCPLayer flags(std::string_view f) {
    // Starts from a layer with no flag set, so "" gives a segment with none. Order and repeats
    // don't matter, and a letter outside the list is skipped without an error, so a typo in a
    // table shows up as a wrong state rather than a failure here.
    TCPLayer t;
    for (char c : f) {
        switch (c) {
            case 'S': t.SYN = true; break;
            case 'A': t.ACK = true; break;
            case 'F': t.FIN = true; break;
            case 'R': t.RST = true; break;
            case 'P': t.PSH = true; break;
            case 'U': t.URG = true; break;
            case 'E': t.ECE = true; break;
            case 'C': t.CWR = true; break;
            case 'N': t.NS = true; break;
        }
    }
    return t;
}

// One IPv4 segment from 10.0.0.srcLast to 10.0.0.200. The defaults describe a client on port 40000
// talking to port 7165, so two calls that differ in flags alone belong to the same direction.
TCPData seg(std::string_view f, uint8_t srcLast = 1, uint16_t srcPort = 40000, uint16_t dstPort = 7165) {
    TCPData d;
    d.netLayer.kind = NetKind::IPv4;
    d.netLayer.addrLen = 4;
    d.netLayer.src = {10, 0, 0, srcLast};
    d.netLayer.dst = {10, 0, 0, 200};
    d.hasTCP = true;
    // Replaces the whole TCP layer, so it has to come before the ports are written; the other way
    // round they would be lost.
    d.tcpLayer = flags(f);
    d.tcpLayer.SrcPort = srcPort;
    d.tcpLayer.DstPort = dstPort;
    return d;
}

TEST(TcpFlagsText, FixedOrderWithBars) {
    struct Case {
        const char* flags;
        const char* want;
    };
    // The inputs are scrambled on purpose: "AS" and "NCEUPRFAS" must still come out in the fixed
    // order SYN, ACK, FIN, RST, PSH, URG, ECE, CWR, NS. No flags give an empty text, without a
    // stray bar.
    const Case cases[] = {
        {"", ""},
        {"S", "SYN"},
        {"AS", "SYN|ACK"},
        {"NCEUPRFAS", "SYN|ACK|FIN|RST|PSH|URG|ECE|CWR|NS"},
        {"PA", "ACK|PSH"},
        {"N", "NS"},
        {"FA", "ACK|FIN"},
        {"CE", "ECE|CWR"},
    };
    for (const auto& c : cases) EXPECT_EQ(tcpFlagsText(flags(c.flags)), c.want) << c.flags;
}

TEST(IpToUint32, Forms) {
    struct Case {
        std::vector<uint8_t> addr;
        uint32_t want;
    };
    const Case cases[] = {
        {{10, 0, 0, 1}, 0x0A000001},
        {{255, 254, 253, 252}, 0xFFFEFDFC},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 1, 2}, 0xC0A80102},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF, 192, 168, 1, 2}, 0},  // not IPv4-mapped
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFE, 192, 168, 1, 2}, 0},
        {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0},
        {{}, 0},
        {{1, 2, 3}, 0},
        {{1, 2, 3, 4, 5}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(ipToUint32(c.addr), c.want) << testing::PrintToString(c.addr);
}

TEST(TcpState, TransitionTable) {
    // Rows: current state (and its closed flag); columns: segment classes.
    const char* classes[] = {"R", "SA", "S", "F", "A", ""};
    // Each class also tried with extra flags that must not matter.
    const char* classesPlus[] = {"RSAFP", "SAP", "SPU", "FAP", "APUECN", "PUECN"};
    // One starting state with its expected result per segment class. next and closedAfter are
    // indexed by the same column as classes and classesPlus, so a new class needs an entry in all
    // four arrays.
    struct Row {
        std::string_view state;
        bool closed;
        const char* next[6];
        bool closedAfter[6];
    };
    // The open states share one set of results, since the flags alone decide there. The closed
    // ones differ in the last two columns: a bare ACK or a segment without these flags keeps the
    // old text and the closed flag, while SYN or SYN-ACK reopens the direction.
    const Row rows[] = {
        {stateOther, false,
         {"RESET", "SYN-ACK", "PENDING", "CLOSED (FIN)", "ESTABLISHED", "OTHER"},
         {true, false, false, true, false, false}},
        {statePending, false,
         {"RESET", "SYN-ACK", "PENDING", "CLOSED (FIN)", "ESTABLISHED", "OTHER"},
         {true, false, false, true, false, false}},
        {stateSynAck, false,
         {"RESET", "SYN-ACK", "PENDING", "CLOSED (FIN)", "ESTABLISHED", "OTHER"},
         {true, false, false, true, false, false}},
        {stateEstablished, false,
         {"RESET", "SYN-ACK", "PENDING", "CLOSED (FIN)", "ESTABLISHED", "OTHER"},
         {true, false, false, true, false, false}},
        {stateReset, true,
         {"RESET", "SYN-ACK", "PENDING", "CLOSED (FIN)", "RESET", "RESET"},
         {true, false, false, true, true, true}},
        {stateClosedFin, true,
         {"RESET", "SYN-ACK", "PENDING", "CLOSED (FIN)", "CLOSED (FIN)", "CLOSED (FIN)"},
         {true, false, false, true, true, true}},
    };
    for (const auto& r : rows) {
        for (int c = 0; c < 6; ++c) {
            // The second spelling pins the precedence: "RSAFP" is still a reset although it also
            // carries SYN, ACK and FIN, and "FAP" is a close, not an established segment.
            for (const char* f : {classes[c], classesPlus[c]}) {
                // A fresh record for each check, because tcpState writes the closed flag into it
                // and would otherwise carry one column's result into the next.
                connTrack tr{r.state, r.closed};
                EXPECT_EQ(tcpState(flags(f), tr), r.next[c]) << r.state << " + [" << f << "]";
                EXPECT_EQ(tr.closed, r.closedAfter[c]) << r.state << " + [" << f << "]";
                // Storing the new text is left to the caller, which can then still compare old and
                // new state to see whether anything changed.
                EXPECT_EQ(tr.state, r.state) << "tcpState must not store the text";
            }
        }
    }
}

// Time that moves when a test changes t. The starting value is far from 0, which matters because 0
// is what the sent map gives for a key it doesn't hold.
struct Clock {
    int64_t t = 1700000000LL * 1000000000LL;
    NanoClock fn() {
        // Captures this, not the value, so a later change to t is seen by a tracker that already
        // holds the function. The Clock must therefore outlive that tracker and stay where it is.
        return [this] { return t; };
    }
};

TEST(ConnTracker, SequencesOfOneDirection) {
    // advanceNs is added to the clock before the segment is fed, and may be negative. state and
    // forward are what the tracker must answer for that segment.
    struct Step {
        const char* flags;
        int64_t advanceNs;
        const char* state;
        bool forward;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // The interval runs from the last forwarded segment, not the last seen one: in "100 ms rule"
    // the step at 99,999,999 ns is held back and the one 1 ns later goes out. A new state is
    // forwarded at once, and so is a repeated FIN 1 ns after the first. After the clock steps back
    // 5 s the old forwarding time still stands, so the next forward comes 100 ms after it.
    const Case cases[] = {
        {"first SYN", {{"S", 0, "PENDING", true}}},
        {"first segment OTHER is forwarded", {{"", 0, "OTHER", true}, {"", 1, "OTHER", false}}},
        {"handshake", {{"S", 0, "PENDING", true}, {"A", 1, "ESTABLISHED", true}, {"PA", 1, "ESTABLISHED", false}}},
        {"100 ms rule",
         {{"A", 0, "ESTABLISHED", true},
          {"A", 99999999, "ESTABLISHED", false},
          {"A", 1, "ESTABLISHED", true},
          {"A", 50000000, "ESTABLISHED", false},
          {"A", 50000000, "ESTABLISHED", true}}},
        {"closed keeps its text",
         {{"FA", 0, "CLOSED (FIN)", true},
          {"A", 1, "CLOSED (FIN)", false},
          {"A", 100000000, "CLOSED (FIN)", true},
          {"", 1, "CLOSED (FIN)", false},
          {"S", 1, "PENDING", true},
          {"A", 1, "ESTABLISHED", true}}},
        {"RST after FIN, FIN after RST",
         {{"F", 0, "CLOSED (FIN)", true},
          {"R", 1, "RESET", true},
          {"F", 1, "CLOSED (FIN)", true},
          {"F", 1, "CLOSED (FIN)", true}}},
        {"clock stepped back",
         {{"A", 0, "ESTABLISHED", true},
          {"A", -5000000000, "ESTABLISHED", false},
          {"A", 5000000000 + 99999999, "ESTABLISHED", false},
          {"A", 1, "ESTABLISHED", true}}},
        {"state change ignores the interval", {{"A", 0, "ESTABLISHED", true}, {"P", 1, "OTHER", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New map, clock and tracker for each case, since all cases use the same endpoints and
        // would otherwise inherit state and forwarding times.
        FlowSentMap sent;
        Clock clk;
        ConnTracker tr(clk.fn(), maxTrackedDirections, sent);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& s = c.steps[i];
            clk.t += s.advanceNs;
            TCPFlow flow;
            auto out = tr.step(seg(s.flags), &flow);
            EXPECT_TRUE(out.tracked);
            EXPECT_EQ(out.state, s.state) << "step " << i;
            EXPECT_EQ(out.forward, s.forward) << "step " << i;
            // The forwarding time and the flow record are checked for forwarded steps alone. The
            // key is built from a segment without flags, which works because flags are no part of
            // a direction's identity.
            if (s.forward) {
                EXPECT_EQ(sent.load(connKeyOf(seg(""))), clk.t);
                EXPECT_EQ(flow.Flags, tcpFlagsText(flags(s.flags)));
            }
        }
        EXPECT_EQ(tr.directions(), 1u);
    }
}

TEST(ConnTracker, OneInTenOfSteadyAcksEvery10ms) {
    FlowSentMap sent;
    Clock clk;
    ConnTracker tr(clk.fn(), maxTrackedDirections, sent);
    // The first segment is forwarded as a new direction and stays out of the count. It starts the
    // interval, so the loop's 100 steps of 10 ms cover 1 s and forward at 100, 200, up to 1000 ms:
    // 10 in all.
    tr.step(seg("A"), nullptr);
    int forwarded = 0;
    for (int i = 0; i < 100; ++i) {
        clk.t += 10000000;
        forwarded += tr.step(seg("A"), nullptr).forward;
    }
    EXPECT_EQ(forwarded, 10);
}

TEST(ConnTracker, DirectionsAreSeparate) {
    FlowSentMap sent;
    Clock clk;
    ConnTracker tr(clk.fn(), maxTrackedDirections, sent);
    // Reused for all three segments. Each is the first of its direction and so is forwarded, which
    // is why the record can be checked after every step that reads it.
    TCPFlow flow;
    EXPECT_EQ(tr.step(seg("S", 1, 40000, 7165), &flow).state, "PENDING");
    EXPECT_EQ(flow.SrcIP, "10.0.0.1");
    EXPECT_EQ(flow.DstIP, "10.0.0.200");
    EXPECT_EQ(flow.SrcPort, 40000);
    EXPECT_EQ(flow.DstPort, 7165);
    EXPECT_EQ(flow.Flags, "SYN");

    TCPData back = seg("SA", 200, 7165, 40000);
    back.netLayer.dst = {10, 0, 0, 1};
    EXPECT_EQ(tr.step(back, &flow).state, "SYN-ACK");
    EXPECT_EQ(flow.SrcIP, "10.0.0.200");
    EXPECT_EQ(flow.Flags, "SYN|ACK");
    // Other port, other direction.
    EXPECT_EQ(tr.step(seg("", 1, 40001, 7165), &flow).state, "OTHER");
    EXPECT_EQ(tr.directions(), 3u);
    EXPECT_EQ(sent.size(), 3u);
}

TEST(ConnTracker, IPv6AndVlanIdsAreDirectionsOfTheirOwn) {
    // The same ports over IPv6, and the same IPv4 endpoints on two VLANs and under a
    // QinQ stack: five directions, each with its own state.
    FlowSentMap sent;
    Clock clk;
    ConnTracker tr(clk.fn(), maxTrackedDirections, sent);
    TCPData v4 = seg("S");
    TCPData v6 = seg("S");
    v6.netLayer.kind = NetKind::IPv6;
    v6.netLayer.addrLen = 16;
    v6.netLayer.src = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    v6.netLayer.dst = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    TCPData vlan100 = seg("S");
    // The count says how many of the ids are in use: one tag here, two for the stack below, where
    // the outer id comes first and the text reads "10.100".
    vlan100.netLayer.vlanCount = 1;
    vlan100.netLayer.vlanIds = {100, 0};
    TCPData vlan200 = vlan100;
    vlan200.netLayer.vlanIds = {200, 0};
    TCPData qinq = seg("S");
    qinq.netLayer.vlanCount = 2;
    qinq.netLayer.vlanIds = {10, 100};

    TCPFlow flow;
    EXPECT_TRUE(tr.step(v6, &flow).forward);
    EXPECT_EQ(flow.SrcIP, "fd00::1");
    EXPECT_EQ(flow.DstIP, "fd00::2");
    EXPECT_EQ(flow.Vlan, "");
    // The same record held IPv6 addresses a moment ago, so this also shows that a step overwrites
    // addresses and VLAN text left from the previous one.
    EXPECT_TRUE(tr.step(qinq, &flow).forward);
    EXPECT_EQ(flow.Vlan, "10.100");
    EXPECT_EQ(flow.SrcIP, "10.0.0.1");
    for (const TCPData* d : {&v4, &vlan100, &vlan200}) EXPECT_EQ(tr.step(*d, nullptr).state, "PENDING");
    EXPECT_EQ(tr.directions(), 5u);
    EXPECT_EQ(sent.size(), 5u);

    // A reset on one VLAN leaves the same endpoints on the other alone.
    auto withFlags = [](TCPData d, std::string_view f) {
        // A layer from flags has no ports, so they are saved and put back. Without that the
        // segment would count as another direction and the reset would close nothing.
        const TCPLayer ports = d.tcpLayer;
        d.tcpLayer = flags(f);
        d.tcpLayer.SrcPort = ports.SrcPort, d.tcpLayer.DstPort = ports.DstPort;
        return d;
    };
    EXPECT_EQ(tr.step(withFlags(vlan100, "R"), nullptr).state, "RESET");
    clk.t += 1;
    EXPECT_EQ(tr.step(withFlags(vlan200, "A"), nullptr).state, "ESTABLISHED");
    // The ACK would mean ESTABLISHED on an open direction, as it just did for VLAN 200. Here it
    // must read RESET, which proves the close was stored under VLAN 100's key alone.
    EXPECT_EQ(tr.step(withFlags(vlan100, "A"), nullptr).state, "RESET") << "stays closed";
    EXPECT_EQ(tr.directions(), 5u);
    EXPECT_TRUE(tr.knows(connKeyOf(vlan100)));
    EXPECT_NE(connKeyOf(vlan100), connKeyOf(vlan200));
    EXPECT_NE(connKeyOf(v4), connKeyOf(vlan100));
}

TEST(ConnTracker, RecordsWithTheReadLoopsHashAreTheDirectionsItHashesItself) {
    // The read loop hashes each segment's key once and hands the tracker the hash:
    // the tracker must find the same direction as for a record it hashes itself, or
    // a state would be kept twice and the reset below would end nothing.
    FlowSentMap sent;
    Clock clk;
    ConnTracker tr(clk.fn(), maxTrackedDirections, sent);
    const auto hashed = [](TCPData d) {
        // Computed from the network layer and both ports, the parts that make up a direction, so
        // it must be filled after addresses, ports and VLAN ids are final.
        d.keyHash = net::dirKeyOf(d.netLayer, d.tcpLayer.SrcPort, d.tcpLayer.DstPort).hash;
        return d;
    };
    EXPECT_EQ(tr.step(seg("S"), nullptr).state, "PENDING");
    EXPECT_EQ(connKeyOf(hashed(seg("S"))), connKeyOf(seg("S")));
    // Mixes both kinds of record on one direction: opened without a hash, reset with one, then
    // read without one again. Had the lookups disagreed, the last ACK would read ESTABLISHED and
    // two directions would be counted.
    EXPECT_EQ(tr.step(hashed(seg("R")), nullptr).state, "RESET");
    EXPECT_EQ(tr.step(seg("A"), nullptr).state, "RESET") << "stays closed";
    EXPECT_EQ(tr.directions(), 1u);
}

TEST(ConnTracker, IgnoresSegmentsWithoutAnAddressOrTCP) {
    FlowSentMap sent;
    Clock clk;
    ConnTracker tr(clk.fn(), maxTrackedDirections, sent);
    // Keeps its 4-byte address length while claiming IPv6. The mismatch makes it untrackable, as
    // do an empty network layer and a record without TCP; none of them may leave an entry in the
    // tracker or the sent map.
    TCPData badLen = seg("S");
    badLen.netLayer.kind = NetKind::IPv6;  // an IPv6 layer must carry 16-byte addresses
    TCPData none = seg("S");
    none.netLayer = {};
    TCPData udp = seg("S");
    udp.hasTCP = false;
    for (const TCPData* d : {&badLen, &none, &udp}) {
        auto out = tr.step(*d, nullptr);
        EXPECT_FALSE(out.tracked);
        EXPECT_FALSE(out.forward);
    }
    EXPECT_EQ(tr.directions(), 0u);
    EXPECT_EQ(sent.size(), 0u);
}

TEST(ConnTracker, CapForgetsOnlyLeastRecentlySeen) {
    FlowSentMap sent;
    Clock clk;
    // Room for four directions, so the fifth forces one out.
    ConnTracker tr(clk.fn(), 4, sent);
    auto key = [](uint16_t port) { return connKeyOf(seg("", 1, port)); };
    // Four live directions, 1 established.
    tr.step(seg("A", 1, 1), nullptr);
    for (uint16_t p = 2; p <= 4; ++p) tr.step(seg("S", 1, p), nullptr);
    // Direction 1 is seen again, so 2 becomes the oldest.
    clk.t += 1;
    // Just 1 ns has passed, so nothing is forwarded, yet being seen is enough to move direction 1
    // away from the old end. Recency follows arrival, not forwarding.
    EXPECT_FALSE(tr.step(seg("A", 1, 1), nullptr).forward);
    tr.step(seg("S", 1, 5), nullptr);
    EXPECT_EQ(tr.directions(), 4u);
    EXPECT_FALSE(tr.knows(key(2)));
    // The forwarding time goes together with the state, which keeps the sent map from outgrowing
    // the cap.
    EXPECT_EQ(sent.load(key(2)), 0);
    for (uint16_t p : {1, 3, 4, 5}) EXPECT_TRUE(tr.knows(key(p))) << p;
    // The live direction kept its state and its last forwarding time.
    clk.t += 1;
    // 2 ns after its first segment: had direction 1 been dropped and created again, this would be
    // forwarded as new.
    auto out = tr.step(seg("A", 1, 1), nullptr);
    EXPECT_EQ(out.state, "ESTABLISHED");
    EXPECT_FALSE(out.forward);
    // A forgotten direction that returns starts afresh.
    out = tr.step(seg("A", 1, 2), nullptr);
    // Forwarded although the last segment of this direction was 2 ns ago, because both its state
    // and its time were dropped. Its return pushes out 3, by now the one unseen for longest.
    EXPECT_TRUE(out.forward);
    EXPECT_EQ(tr.directions(), 4u);
    EXPECT_FALSE(tr.knows(key(3)));
    EXPECT_EQ(sent.size(), 4u);
}

TEST(TrackerTask, FullFlowChannelStillSendsState) {
    lastTCPFlowSentMap.clear();
    Channel<TCPData> netChan(16);
    Channel<TCPFlow> tcpChan(1);
    Channel<std::string> statusChan(10);
    // Fills the single slot beforehand, so there is no room for the first flow record. The state
    // text must arrive all the same, and the old record must be neither replaced nor removed.
    ASSERT_TRUE(tcpChan.trySend(TCPFlow{"old", 1, "old", 2, ""}));
    WaitGroup wg;
    std::stop_source stop;
    Clock clk;
    // Counted before the thread starts; the task takes itself off again on its way out, which is
    // what the final count of 0 checks.
    wg.add(1);
    std::jthread t([&] { handleTCPPackets(stop.get_token(), wg, netChan, tcpChan, statusChan, clk.fn()); });
    netChan.send(seg("S", 7));
    EXPECT_EQ(*statusChan.receive(), "PENDING");
    EXPECT_EQ(tcpChan.size(), 1u);
    EXPECT_EQ(tcpChan.tryReceive()->SrcIP, "old");

    // The slot was emptied just above, so this flow fits. Receiving SYN|ACK first shows that the
    // SYN's record was dropped, not queued for later.
    netChan.send(seg("SA", 7));
    EXPECT_EQ(*statusChan.receive(), "SYN-ACK");
    auto flow = tcpChan.receive();
    EXPECT_EQ(flow->Flags, "SYN|ACK");
    EXPECT_EQ(flow->SrcIP, "10.0.0.7");

    stop.request_stop();
    t.join();
    EXPECT_EQ(wg.count(), 0);
}

TEST(TrackerTask, FullOutputsNeverStallIt) {
    lastTCPFlowSentMap.clear();
    Channel<TCPData> netChan(1024);
    Channel<TCPFlow> tcpChan(1);
    Channel<std::string> statusChan(1);
    WaitGroup wg;
    std::stop_source stop;
    wg.add(1);
    std::jthread t([&] { handleTCPPackets(stop.get_token(), wg, netChan, tcpChan, statusChan); });
    // The input holds 1024 records, so these 500 sends fit even if the task hasn't begun. Nobody
    // reads the outputs: if the task waited for room in one, the input would never drain and the
    // loop below would spin forever.
    for (int i = 0; i < 500; ++i) netChan.send(seg(i % 2 ? "S" : "R", static_cast<uint8_t>(i % 50 + 1)));
    while (netChan.size() > 0) std::this_thread::yield();
    stop.request_stop();
    t.join();
    EXPECT_EQ(wg.count(), 0);
    // One entry in each output is all that fits; the rest were dropped without blocking.
    EXPECT_EQ(tcpChan.size(), 1u);
    EXPECT_EQ(statusChan.size(), 1u);
}

// The State pane follows real streams: once a direction has shown it is one, only
// segments of its connection (either direction) set the state; before that, and once
// it has ended or gone silent, any segment does.
TEST(StateGate, OnlyRealStreamsSetTheStateWhileOneIsActive) {
    Clock clk;
    conn::Registry registry;
    auto real = std::make_shared<conn::Connection>();
    real->id = 1;
    real->publisher = "10.0.0.1:7165";
    real->subscriber = "10.0.0.200:40000";
    real->fromHandshake = true;
    registry.add(*real);
    // Built once and kept through all cases, because the gate remembers what it last read from the
    // registry and part of the test is when it reads again.
    StateGate gate(&registry, clk.fn());
    const TCPData fromPublisher = seg("PA", 1, 7165, 40000);
    TCPData fromSubscriber = seg("R", 1, 40000, 7165);
    std::swap(fromSubscriber.netLayer.src, fromSubscriber.netLayer.dst);
    const TCPData stray = seg("R", 9, 7165, 40000);
    // Same addresses and ports as the publisher, but on VLAN 100. The connection was registered
    // without a tag, so this must be treated like any stranger's segment.
    TCPData tagged = fromPublisher;
    tagged.netLayer.vlanCount = 1;
    tagged.netLayer.vlanIds = {100, 0};
    struct Case {
        const char* what;
        int64_t advance;  // clock step before the checks
        std::function<void()> before;
        bool publisher, subscriber, strayShows, taggedShows;
    };
    // The cases build on each other and must stay in order. The stream becomes real when its
    // second data packet comes realStreamSpan after the first; the refreshInterval steps then let
    // the gate see the change, while the 1 ns step is answered from what it already read.
    const Case cases[] = {
        {"first data packets, not yet real: anything shows", 0,
         [&] { real->figures->noteDataPacket(clk.t, true); }, true, true, true, true},
        {"data packets over 3 s, real and active: its connection only", StateGate::refreshInterval,
         [&] {
             clk.t += conn::realStreamSpan;
             real->figures->noteDataPacket(clk.t, true);
         },
         true, true, false, false},
        {"read again within the interval: the same", 1, [] {}, true, true, false, false},
        {"silent for the active window: anything shows", StateGate::activeWindow, [] {}, true, true, true, true},
        {"carrying data again", StateGate::refreshInterval, [&] { real->figures->noteDataPacket(clk.t, true); },
         true, true, false, false},
        {"ended: anything shows, its own close too", StateGate::refreshInterval,
         [&] { real->figures->end(conn::DirState::Closed, clk.t); }, true, true, true, true},
    };
    for (const Case& c : cases) {
        // The change is made first and the clock moved afterwards, so a packet noted here is
        // already advance nanoseconds old when the gate is asked.
        c.before();
        clk.t += c.advance;
        EXPECT_EQ(gate.shows(fromPublisher), c.publisher) << c.what;
        EXPECT_EQ(gate.shows(fromSubscriber), c.subscriber) << c.what;
        EXPECT_EQ(gate.shows(stray), c.strayShows) << c.what;
        EXPECT_EQ(gate.shows(tagged), c.taggedShows) << c.what;
    }
    // Without a registry there are no streams to follow, so even the stray reset shows.
    StateGate open(nullptr, clk.fn());
    EXPECT_TRUE(open.shows(stray));
}

TEST(TrackerTask, StrayRstChangesNoStateButIsStillAFlow) {
    lastTCPFlowSentMap.clear();
    Clock clk;
    conn::Registry registry;
    auto real = std::make_shared<conn::Connection>();
    real->id = 1;
    real->publisher = "10.0.0.1:7165";
    real->subscriber = "10.0.0.200:40000";
    registry.add(*real);
    // Two data packets realStreamSpan apart, noted before the task starts, make the stream real
    // and active from the gate's first look. Otherwise the stray reset could set the state.
    real->figures->noteDataPacket(clk.t - conn::realStreamSpan, true);
    real->figures->noteDataPacket(clk.t, true);
    Channel<TCPData> netChan(16);
    Channel<TCPFlow> tcpChan(16);
    Channel<std::string> statusChan(16);
    WaitGroup wg;
    std::stop_source stop;
    wg.add(1);
    std::jthread t([&] { handleTCPPackets(stop.get_token(), wg, netChan, tcpChan, statusChan, clk.fn(), &registry); });
    netChan.send(seg("R", 9, 7165, 40000));
    netChan.send(seg("PA", 1, 7165, 40000));
    // The real connection's own endpoints, but a reset the reassembler refused.
    TCPData forged = seg("RA", 1, 7165, 40000);
    // The endpoints match the active stream, so the gate alone would let this reset through. The
    // refused verdict is what keeps RESET from being shown.
    forged.verdict = net::SegmentVerdict::Refused;
    netChan.send(forged);
    // Then its real end, which the reassembler took: the next state shown after
    // ESTABLISHED, with nothing between them.
    TCPData end = seg("FA", 1, 7165, 40000);
    end.verdict = net::SegmentVerdict::Taken;
    netChan.send(end);
    EXPECT_EQ(tcpChan.receive()->SrcIP, "10.0.0.9");
    EXPECT_EQ(tcpChan.receive()->SrcIP, "10.0.0.1");
    const auto forgedFlow = tcpChan.receive();
    ASSERT_TRUE(forgedFlow.has_value());
    EXPECT_EQ(forgedFlow->Flags, "ACK|RST") << "still listed as a flow";
    // The first state to arrive is ESTABLISHED, although the stray reset was sent before it. That
    // is the proof that the reset was listed as a flow without setting the state.
    EXPECT_EQ(*statusChan.receive(), "ESTABLISHED");
    EXPECT_EQ(*statusChan.receive(), "CLOSED (FIN)");
    EXPECT_EQ(statusChan.size(), 0u);
    stop.request_stop();
    t.join();
}

// The reassembler's judgement carried to the tracker, as the read loop does it: a
// lifecycle segment on the endpoints of a stream the reassembler follows sets the
// state only when the reassembler took it as what it claims.
class NullFactory : public net::StreamFactory {
public:
    // The sinks throw the bytes away and ignore the end; what matters here is the assembler's own
    // account of sequence numbers and the verdict it returns.
    std::unique_ptr<net::StreamSink> New(const net::NetLayer&, const TCPLayer&) override {
        struct Sink : net::StreamSink {
            void onData(std::span<const uint8_t>, const net::Delivery&) override {}
            void onEnd(net::EndReason) override {}
        };
        return std::make_unique<Sink>();
    }
};

TEST(TrackerWithReassembler, OnlySegmentsTheReassemblerTookSetTheState) {
    // Publisher 10.0.0.1:7165 -> subscriber 10.0.0.200:40000, from its SYN at pubIsn,
    // and the subscriber's own direction from its SYN at subIsn, 1000 bytes each way.
    constexpr uint32_t pubIsn = 0xFFFFF000;  // the stream's place wraps past zero
    constexpr uint32_t subIsn = 5000;
    // A SYN takes up one sequence number, hence the extra 1. The unsigned sum wraps: 0xFFFFF000 +
    // 1 + 5000 is 905, while the subscriber's next byte is plainly 5000 + 1 + 1000 = 6001.
    constexpr uint32_t pubNext = pubIsn + 1 + 5000;
    constexpr uint32_t subNext = subIsn + 1 + 1000;
    struct Case {
        const char* what;
        const char* flags;
        bool fromSubscriber;
        uint8_t srcLast;  // 1: the real endpoints' address
        uint32_t seq;
        std::size_t payload;
        int64_t laterNs;  // how long after the stream's last segment
        const char* state;
        bool refused;
    };
    // The next expected byte decides. With pubNext at 905, a reset at 905 is taken while 1905 and
    // 895 are refused, and a FIN at 1405 is refused because 500 bytes before it are still absent.
    // A SYN with a new number needs the old stream to have been silent for longer than
    // reconnectSilenceNs. With srcLast 9 there is no earlier stream to contradict the segment, so
    // it is taken as it stands.
    const Case cases[] = {
        {"forged RST inside the window, not at the next byte", "RA", false, 1, pubNext + 1000, 0, 0, "ESTABLISHED",
         true},
        {"forged RST far outside the window", "R", false, 1, pubNext + 0x80000000u, 0, 0, "ESTABLISHED", true},
        {"forged RST behind the stream's place", "R", false, 1, pubNext - 10, 0, 0, "ESTABLISHED", true},
        {"forged RST on the subscriber's direction", "R", true, 1, subNext + 7, 0, 0, "ESTABLISHED", true},
        {"forged FIN behind the stream's place", "FA", false, 1, pubNext - 100, 0, 0, "ESTABLISHED", true},
        {"forged FIN far ahead", "FA", false, 1, pubNext + 0x40000000u, 0, 0, "ESTABLISHED", true},
        {"FIN ahead of missing bytes ends nothing yet", "FA", false, 1, pubNext + 500, 0, 0, "ESTABLISHED", true},
        {"SYN with a new ISN on the live stream", "S", false, 1, 77, 0, 0, "ESTABLISHED", true},
        {"real RST at exactly the next byte", "RA", false, 1, pubNext, 0, 0, "RESET", false},
        {"real RST of the subscriber", "R", true, 1, subNext, 0, 0, "RESET", false},
        {"FIN at its place", "FA", false, 1, pubNext, 0, 0, "CLOSED (FIN)", false},
        {"FIN carrying the stream's last bytes", "FPA", false, 1, pubNext, 300, 0, "CLOSED (FIN)", false},
        {"SYN after the old stream fell silent starts anew", "S", false, 1, 77, 0, net::reconnectSilenceNs + 1,
         "PENDING", false},
        {"RST of a direction never seen", "RA", false, 9, 123, 0, 0, "RESET", false},
        {"FIN of a direction never seen", "FA", false, 9, 123, 0, 0, "CLOSED (FIN)", false},
    };
    const std::vector<uint8_t> bytes(5000, 0x42);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NullFactory factory;
        net::Assembler assembler(factory);
        FlowSentMap sent;
        Clock clk;
        ConnTracker tracker(clk.fn(), maxTrackedDirections, sent);
        CaptureTime at{clk.t, clk.t, 0};
        // Through the reassembler first, then to the tracker with its verdict.
        const auto feed = [&](TCPData d, std::size_t payload) {
            TCPLayer tcp = d.tcpLayer;
            // The payload goes on a copy of the layer for the assembler; the record given to the
            // tracker carries just the verdict.
            tcp.Payload = std::span<const uint8_t>(bytes.data(), payload);
            d.verdict = assembler.assemble(d.netLayer, tcp, at);
            return tracker.step(d, nullptr);
        };
        const auto make = [](const char* f, bool sub, uint8_t last, uint32_t seq, uint32_t ack) {
            // last is the final byte of the publisher's address in either direction: the
            // destination when the subscriber sends, the source otherwise.
            TCPData d = sub ? seg(f, 200, 40000, 7165) : seg(f, 1, 7165, 40000);
            if (sub) d.netLayer.dst = {10, 0, 0, last};
            else d.netLayer.src = {10, 0, 0, last};
            d.tcpLayer.Seq = seq;
            d.tcpLayer.Ack = ack;
            return d;
        };
        // Handshake and first data, in order. Each segment starts where the one before it in its
        // direction ended, so no gap is left and both next bytes are exact when the case's own
        // segment arrives.
        feed(make("S", true, 1, subIsn, 0), 0);
        feed(make("SA", false, 1, pubIsn, subIsn + 1), 0);
        feed(make("PA", true, 1, subIsn + 1, pubIsn + 1), 1000);
        feed(make("PA", false, 1, pubIsn + 1, subNext), 5000);
        ASSERT_EQ(assembler.directions(), 2u);
        // Given straight to the tracker, bypassing the assembler, to confirm the starting state
        // without touching the stream's sequence position.
        EXPECT_EQ(tracker.step(make("A", c.fromSubscriber, 1, 0, 0), nullptr).state, "ESTABLISHED");

        // The capture times and the tracker's clock move together, so both sides see the same
        // silence. feed holds at by reference and picks up the new values.
        at.monoNs += c.laterNs;
        at.wallNs += c.laterNs;
        clk.t += c.laterNs;
        const auto out = feed(make(c.flags, c.fromSubscriber, c.srcLast, c.seq, c.fromSubscriber ? pubNext : subNext),
                              c.payload);
        EXPECT_EQ(out.state, c.state);
        EXPECT_EQ(out.refused, c.refused);
        EXPECT_TRUE(out.forward) << "every lifecycle segment is still a flow record";
        // A refused end leaves the direction open: what follows reads as it did.
        if (c.refused) {
            EXPECT_EQ(feed(make("A", c.fromSubscriber, 1, 0, 0), 0).state, "ESTABLISHED");
        }
    }
}

}  // namespace
}  // namespace kestrova
