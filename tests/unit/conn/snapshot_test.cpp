// The one read of a direction's figures that every reader starts from: each figure
// fed a value of its own at its source and read back from its own field (a figure
// read from the wrong source shows here), a direction that never carried anything to
// measure reads as zeros, and the TLS facts come through the connection's session.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "conn/snapshot.hpp"
#include "support/directions.hpp"

namespace kestrova::conn {
namespace {

// Checks that the figures kept for a direction reach its snapshot unchanged. Each test builds a
// Connection, adds it to a Registry, takes entries with snapshotAll and turns them into
// DirectionSnapshot values through readDirection or readDirections. Values are written to the
// Figures object behind the connection, whose measurement part exists once measure() has been
// called. In the TLS test both directions join through the registry before anything is merged,
// because the merge goes through the session pointer that joining supplies.
TEST(DirectionSnapshot, EveryFigureFromItsOwnSource) {
    Connection c = test::liveDirection(7, "10.0.0.1:7165", "10.0.0.2:40000");
    c.vlan = "10.100";
    c.fromHandshake = true;
    Figures& f = *c.figures;
    Measures& m = f.measure();
    struct Field {
        const char* name;
        std::function<void()> feed;
        std::function<bool(const DirectionSnapshot&)> shows;
    };
    // Rows run top to bottom against one direction with nothing reset, so each fed value stays in
    // place for later rows. That is why the integers differ: were duplicateBytes filled from the
    // gap counter, it would read 101 where 102 is wanted. A flag has no distinct value, so there
    // the check made before feeding catches a source that an earlier row already set. The first
    // row ends the direction, so the later ones also show that an ended direction still reads its
    // figures.
    const std::vector<Field> fields = {
        {"state", [&] { f.end(DirState::Evicted, 5); }, [](auto& d) { return d.state == DirState::Evicted; }},
        {"gapBytes", [&] { f.losses.gapBytes = 101; }, [](auto& d) { return d.gapBytes == 101; }},
        {"duplicateBytes", [&] { f.losses.duplicateBytes = 102; }, [](auto& d) { return d.duplicateBytes == 102; }},
        {"outOfOrderSegments", [&] { f.losses.outOfOrderSegments = 103; },
         [](auto& d) { return d.outOfOrderSegments == 103; }},
        {"outOfWindowSegments", [&] { f.losses.outOfWindowSegments = 104; },
         [](auto& d) { return d.outOfWindowSegments == 104; }},
        {"dataPackets", [&] { m.dataPackets = 201; }, [](auto& d) { return d.dataPackets == 201; }},
        {"measurements", [&] { m.measurements = 202; }, [](auto& d) { return d.measurements == 202; }},
        {"lastDataUnixNs", [&] { m.lastDataUnixNs = 203; }, [](auto& d) { return d.lastDataUnixNs == 203; }},
        {"latencyValid", [&] { m.latencyValid = true; }, [](auto& d) { return d.latencyValid; }},
        {"latencyMeasured", [&] { m.latencyMeasured = true; }, [](auto& d) { return d.latencyMeasured; }},
        {"latencyNs", [&] { m.latencyNs = 204; }, [](auto& d) { return d.latencyNs == 204; }},
        {"latencyUnsynced", [&] { m.latencyUnsynced = true; }, [](auto& d) { return d.latencyUnsynced; }},
        {"latency histogram", [&] { m.observeLatency(30000000, 0); },  // 30 ms: the 0.05 s bucket
         [](auto& d) { return d.latencyBuckets[5] == 1 && d.latencySumNs == 30000000.0; }},
        {"negative latencies", [&] { m.observeLatency(-205, 0); },
         [](auto& d) { return d.negativeLatencies == 1 && d.mostNegativeNs == -205; }},
        {"implausibleTimestamps", [&] { m.implausibleTimestamps = 206; },
         [](auto& d) { return d.implausibleTimestamps == 206; }},
        {"note", [&] { m.setNote("waiting for base times"); }, [](auto& d) { return d.note == "waiting for base times"; }},
        {"reason", [&] { m.setReason(LatencyReason::ShortBuffer); },
         [](auto& d) { return d.reason == LatencyReason::ShortBuffer; }},
        {"signals", [&] { m.signals = 301; }, [](auto& d) { return d.signals == 301; }},
        {"signalsStale", [&] { m.signalsStale = 302; }, [](auto& d) { return d.signalsStale == 302; }},
        {"measurementsMissing", [&] { m.measurementsMissing = 303; }, [](auto& d) { return d.measurementsMissing == 303; }},
        {"measurementsBackwards", [&] { m.measurementsBackwards = 304; },
         [](auto& d) { return d.measurementsBackwards == 304; }},
        {"measurementsFlagged", [&] { m.measurementsFlagged = 305; }, [](auto& d) { return d.measurementsFlagged == 305; }},
        {"flaggedByBit", [&] { m.flaggedByBit[31] = 306; }, [](auto& d) { return d.flaggedByBit[31] == 306; }},
        {"signalTable",
         [&] {
             // The table is filled before it is published, and the check tests the pointer before
             // at(0), because it also runs ahead of the feed, when there may be no table.
             auto t = std::make_shared<SignalTable>();
             t->signals.push_back(SignalFigures{.id = 307});
             m.publishSignals(t);
         },
         [](auto& d) { return d.signalTable && d.signalTable->signals.at(0).id == 307; }},
    };
    Registry reg(4);
    reg.add(c);
    for (const Field& field : fields) {
        SCOPED_TRACE(field.name);
        // The same entry is read before and after the feed, so the second read passes only if
        // figures are fetched when readDirection runs, not frozen by snapshotAll.
        const std::vector<Registry::Entry> entries = reg.snapshotAll(0);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_FALSE(field.shows(readDirection(entries[0], 0))) << "shown before it was fed";
        field.feed();
        const DirectionSnapshot d = readDirection(entries[0], 0);
        EXPECT_TRUE(field.shows(d));
        // Identity is checked in each round because no feed may disturb it; tls stays false since
        // this connection never joined a session.
        EXPECT_EQ(d.id, 7u);
        EXPECT_EQ(d.publisher, "10.0.0.1:7165");
        EXPECT_EQ(d.subscriber, "10.0.0.2:40000");
        EXPECT_EQ(d.vlan, "10.100");
        EXPECT_TRUE(d.fromHandshake);
        EXPECT_FALSE(d.tls);
    }
}

// A direction that never carried a data packet or a TLS record has no measurement
// part: it reads as zeros there, and its losses still show.
TEST(DirectionSnapshot, WithoutMeasurementsReadsAsZeros) {
    Connection c = test::liveDirection(3, "10.0.0.3:7165");
    // Losses sit in Figures itself, so this write leaves the measurement part unmade, as the
    // assertion below confirms.
    c.figures->losses.gapBytes = 9;
    Registry reg(4);
    reg.add(c);
    ASSERT_EQ(c.figures->measures(), nullptr);
    const std::vector<DirectionSnapshot> ds = readDirections(reg.snapshotAll(0), 0);
    ASSERT_EQ(ds.size(), 1u);
    const DirectionSnapshot& d = ds[0];
    EXPECT_EQ(d.gapBytes, 9);
    EXPECT_EQ(d.dataPackets, 0);
    EXPECT_FALSE(d.latencyMeasured);
    EXPECT_EQ(d.mostNegativeNs, std::nullopt);
    EXPECT_EQ(d.signalTable, nullptr);
    EXPECT_EQ(d.reason, LatencyReason::None);
    EXPECT_FALSE(d.tls);
    EXPECT_EQ(c.figures->measures(), nullptr) << "reading made no measurement part";
}

// The two directions of a TLS connection read the facts both learned, through their
// shared session; only the server's direction carries the certificate's side.
TEST(DirectionSnapshot, TlsFactsThroughTheSession) {
    Registry reg(4);
    // The endpoints of down and up mirror each other, which is what lets the registry give both
    // one session.
    Connection down = test::liveDirection(1, "10.0.0.1:7165", "10.0.0.2:40000");
    Connection up = test::liveDirection(2, "10.0.0.2:40000", "10.0.0.1:7165");
    reg.joinTls(down);
    reg.joinTls(up);
    reg.add(down);
    reg.add(up);
    TlsFacts fromServer;
    fromServer.version = "TLS 1.3";
    // The server mark goes into this direction's own measurement part, the version into the
    // session, so up shows the version but not the mark.
    down.figures->measure().tlsServer.store(true);
    down.figures->measure().tlsSession->merge(fromServer);
    TlsFacts fromClient;
    fromClient.serverName = "pdc.example";
    up.figures->measure().tlsSession->merge(fromClient);

    const std::vector<DirectionSnapshot> ds = readDirections(reg.snapshotAll(0), 0);
    ASSERT_EQ(ds.size(), 2u);
    for (const DirectionSnapshot& d : ds) {
        SCOPED_TRACE(d.publisher);
        EXPECT_TRUE(d.tls);
        EXPECT_EQ(d.tlsFacts.version, "TLS 1.3");
        EXPECT_EQ(d.tlsFacts.serverName, "pdc.example");
    }
    // Indexing relies on down coming back ahead of up, the order in which they were added.
    EXPECT_TRUE(ds[0].tlsServer);
    EXPECT_FALSE(ds[1].tlsServer);
    reg.leaveTls(down);
    reg.leaveTls(up);
}

}  // namespace
}  // namespace kestrova::conn
