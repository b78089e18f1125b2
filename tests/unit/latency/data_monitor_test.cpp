// The data packet monitor: throttled ticks and samples, every body decoded, and the
// latency arithmetic.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "diag/debug.hpp"
#include "conn/connection.hpp"
#include "conn/session.hpp"
#include "conn/signals.hpp"
#include "latency/data_monitor.hpp"
#include "payloads.hpp"
#include "tools/tssc-encoder/tssc_encoder.hpp"

namespace kestrova {
namespace {

using namespace testpayload;
constexpr int64_t ms = 1000000;

FrameBody bodyOf(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> b = {0x82, 0x00};
    putBE(b, payload.size(), 4);
    b.insert(b.end(), payload.begin(), payload.end());
    return FrameBody::fromBytes(std::move(b));
}

// Runs the monitor's per-body work on this thread. Body i is handled at monotonic
// time times[i] and wall time walls[i] (the monotonic time when no walls are given);
// the hook of index i runs just before body i is handled.
struct run {
    std::vector<int64_t> times;
    std::vector<int64_t> walls;
    std::vector<FrameBody> bodies;
    std::size_t ppsCap = 1000, latCap = 10;
    conn::Registry* table = nullptr;  // where directions are listed, if anywhere
    std::map<std::size_t, std::function<void(Channel<ArrivalTick>&, Channel<LatencySample>&)>> hooks;

    int ticks = 0;
    std::vector<LatencySample> samples;
    std::size_t connectionsLeft = 0;
    // Runs after the last body, while the monitor still exists.
    std::function<void(const DataPacketMonitor&)> atEnd;

    void go() {
        ASSERT_EQ(times.size(), bodies.size());
        Channel<ArrivalTick> pps(ppsCap);
        Channel<LatencySample> lat(latCap);
        int64_t mono = times.empty() ? 0 : times.front();
        int64_t wall = walls.empty() ? mono : walls.front();
        DataPacketMonitor m(pps, lat, {[&] { return wall; }, [&] { return mono; }}, table);
        for (std::size_t i = 0; i < bodies.size(); ++i) {
            mono = times[i];
            wall = walls.empty() ? mono : walls[i];
            if (auto h = hooks.find(i); h != hooks.end()) h->second(pps, lat);
            // Taken out, so the body (and its connection reference) goes after use,
            // as it does in the task.
            FrameBody body = std::move(bodies[i]);
            m.handle(body);
        }
        connectionsLeft = m.connections();
        if (atEnd) atEnd(m);
        while (pps.tryReceive()) ticks++;
        while (auto s = lat.tryReceive()) samples.push_back(*s);
    }
};

std::vector<FrameBody> compactBodies(std::size_t n) {
    std::vector<FrameBody> out;
    for (std::size_t i = 0; i < n; i++) out.push_back(bodyOf(compact(1, record(17, 0, static_cast<uint64_t>(ticks2026)))));
    return out;
}

TEST(DataMonitor, TenMsBodiesForOneSecondGiveTenTicksAndTwoSamples) {
    // TSSC bodies numbered 0..99: the second sample is only valid if every body in
    // between went through the decoder.
    TsscEncoder enc;
    run r;
    const int64_t t0 = unix2026 + 1500 * ms;
    for (int i = 0; i < 100; i++) {
        enc.beginPacket();
        for (int id = 0; id < 20; id++) enc.add(id, ticks2026 + i * 100000, 0u, static_cast<float>(id + i));
        r.bodies.push_back(bodyOf(tsscPayload(0, static_cast<uint16_t>(i), enc.finishPacket())));
        r.times.push_back(t0 + i * 10 * ms);
    }
    r.go();
    EXPECT_EQ(r.ticks, 10);
    ASSERT_EQ(r.samples.size(), 2u);
    for (const auto& s : r.samples) EXPECT_TRUE(s.Valid) << s.Note;
    // First at body 0, next at body 50 (500 ms later).
    EXPECT_EQ(r.samples[0].MeasTime, unix2026);
    EXPECT_EQ(r.samples[0].Latency, 1500 * ms);
    EXPECT_EQ(r.samples[0].Count, 8);
    EXPECT_EQ(r.samples[1].MeasTime, unix2026 + 50 * 10 * ms);
    EXPECT_EQ(r.samples[1].Latency, 1500 * ms);
}

struct throttleCase {
    const char* name;
    std::vector<int64_t> timesMs;
    std::vector<int64_t> wallsMs;  // empty: the wall clock reads as the monotonic one
    std::size_t ppsCap, latCap;
    std::vector<std::size_t> drainAt;  // bodies whose clock call first empties both channels
    int ticks;
    int samples;
};

TEST(DataMonitor, Throttles) {
    const throttleCase cases[] = {
        {"first body gives both", {1000}, {}, 1000, 10, {}, 1, 1},
        {"just under and at the intervals", {1000, 1099, 1100, 1499, 1500}, {}, 1000, 10, {}, 3, 2},
        // Full ppsChan: the tick at 1200 is dropped and retried by the next body.
        {"pps full retries", {1000, 1200, 1250, 1300}, {}, 1, 10, {2}, 2, 1},
        // Full latencyChan: the sample at 1600 is dropped; the next comes 500 ms later.
        {"latency full drops", {1000, 1600, 1700, 2050, 2100}, {}, 1000, 1, {2}, 4, 2},
        // The wall clock stepped back an hour: the throttles run on the monotonic
        // clock, so ticks and samples go on as before.
        {"wall clock back", {10000, 10100, 10200, 10500}, {10000, -3590000, -3589900, -3589600}, 1000, 10, {}, 4, 2},
        // A jump of the monotonic clock (a suspended host): both due at once.
        {"clock forward", {10000, 10010, 20000}, {}, 1000, 10, {}, 2, 2},
    };
    for (const auto& c : cases) {
        run r;
        r.ppsCap = c.ppsCap;
        r.latCap = c.latCap;
        for (int64_t t : c.timesMs) r.times.push_back(t * ms);
        for (int64_t t : c.wallsMs) r.walls.push_back(t * ms);
        r.bodies = compactBodies(c.timesMs.size());
        int drainedTicks = 0;
        std::vector<LatencySample> drained;
        for (std::size_t at : c.drainAt)
            r.hooks[at] = [&](Channel<ArrivalTick>& pps, Channel<LatencySample>& lat) {
                while (pps.tryReceive()) drainedTicks++;
                while (auto s = lat.tryReceive()) drained.push_back(*s);
            };
        r.go();
        EXPECT_EQ(r.ticks + drainedTicks, c.ticks) << c.name;
        EXPECT_EQ(r.samples.size() + drained.size(), static_cast<std::size_t>(c.samples)) << c.name;
    }
}

TEST(DataMonitor, ShortBodiesAreIgnoredAndOthersCounted) {
    run r;
    r.bodies.push_back(FrameBody::fromBytes({0x82, 0, 0, 0, 0, 0}));           // 6 bytes: ignored
    r.bodies.push_back(FrameBody::fromBytes({0x82, 0, 0, 0, 0, 1, 0x02}));     // 7 bytes: counted
    r.times = {5000 * ms, 5000 * ms};
    const int64_t before = dbgDataPackets.load();
    r.go();
    EXPECT_EQ(dbgDataPackets.load() - before, 1);
    ASSERT_EQ(r.samples.size(), 1u);
    EXPECT_FALSE(r.samples[0].Valid);
    EXPECT_EQ(r.samples[0].Note, "data packet too short");
    EXPECT_EQ(r.ticks, 1);
}

TEST(DataMonitor, NotesReachTheSample) {
    run r;
    r.bodies.push_back(bodyOf(tsscPayload(0, 0, {})));  // understood, no measurements
    r.bodies.push_back(bodyOf(tsscPayload(0, 7, {})));  // out of sequence
    r.times = {1000 * ms, 2000 * ms};
    r.go();
    ASSERT_EQ(r.samples.size(), 2u);
    EXPECT_EQ(r.samples[0].Note, "no timestamps decoded");
    EXPECT_EQ(r.samples[1].Note, "TSSC out of sequence (want 1, got 7) \u2014 capture from connection start");
    for (const auto& s : r.samples) {
        EXPECT_FALSE(s.Valid);
        EXPECT_EQ(s.Count, 0);
        EXPECT_EQ(s.Latency, 0);
        EXPECT_EQ(s.MeasTime, 0);
    }
}

TEST(DataMonitor, EndsOnCancellationAndSignalsOnce) {
    Channel<FrameBody> dataChan(16);
    Channel<ArrivalTick> pps(10);
    Channel<LatencySample> lat(10);
    WaitGroup wg;
    wg.add(1);
    std::stop_source stop;
    std::jthread t([&] { handleDataPackets(stop.get_token(), wg, dataChan, pps, lat); });
    ASSERT_TRUE(dataChan.send(bodyOf(compact(1, record(17, 0, static_cast<uint64_t>(ticks2026))))));
    stop.request_stop();
    ASSERT_TRUE(wg.waitFor(std::chrono::seconds(10)));
    t.join();
    EXPECT_EQ(wg.count(), 0);
    // Closed output channels at shutdown are harmless too.
    pps.close();
    lat.close();
}

struct latencyCase {
    const char* name;
    int64_t now;
    std::vector<uint64_t> raw;
    int64_t latency;
    int count;
};

TEST(BuildLatencySample, Arithmetic) {
    const uint64_t T = static_cast<uint64_t>(ticks2026);
    const int64_t tT = unix2026;
    const latencyCase cases[] = {
        {"worked example", unix2026 + 1500 * ms, {T, T + 10000000}, 1000 * ms, 2},
        // Truncation toward zero: 200/3 -> 66 and -200/3 -> -66 (floor would be -67).
        {"positive truncates", tT + 100, {T, T, T + 1}, 66, 3},
        {"negative truncates", tT - 100, {T, T, T - 1}, -66, 3},
        {"future timestamp", tT, {T + 10}, -1000, 1},
        {"the flag bits are no part of the time", tT + 5 * ms, {T | 0xC000000000000000ull}, 5 * ms, 1},
    };
    for (const auto& c : cases) {
        Extraction ex{c.raw, "", true};
        LatencySample s = buildLatencySample(ex, c.now);
        EXPECT_TRUE(s.Valid) << c.name;
        EXPECT_EQ(s.Note, "") << c.name;
        EXPECT_EQ(s.Latency, c.latency) << c.name;
        EXPECT_EQ(s.Count, c.count) << c.name;
        EXPECT_EQ(s.Implausible, 0) << c.name;
        EXPECT_EQ(s.MeasTime, ticksToTime(c.raw.front())) << c.name;
    }
}

// Negative, zero and absurd measurement times. A negative latency (the publisher's
// clock ahead) is a real measurement; a measurement time that is zero or more than a
// day from the wire time is not one: it is counted and left out of the mean, and a
// packet with no other timestamp gives no latency at all (once, a timestamp of 0 gave
// 8.6e18 ns and two of them wrapped the histogram's sum).
TEST(BuildLatencySample, ImplausibleTimesAreLeftOut) {
    const uint64_t T = static_cast<uint64_t>(ticks2026);
    constexpr int64_t day = 86400000 * ms;
    constexpr uint64_t dayTicks = 864000000000ull;
    const uint64_t unixZero = static_cast<uint64_t>(ticksUnixBaseOffset);  // 1970-01-01
    // Ticks so far ahead that their nanoseconds wrap a 64-bit value back to within a
    // second of the 2026 wire time: plausible to a 64-bit check, not to an exact one.
    const uint64_t wrapsNearby = T + 184467440737095516ull;  // 2^64 / 100 ticks later
    struct Case {
        const char* name;
        std::vector<uint64_t> raw;
        bool valid;
        int64_t latency;
        int count;
        int implausible;
    };
    const Case cases[] = {
        {"negative: ahead by 300 ms", {T + 3000000}, true, -300 * ms, 1, 0},
        {"zero ticks", {0}, false, 0, 0, 1},
        {"zero ticks with only the flag bits", {0x8000000000000000ull}, false, 0, 0, 1},
        {"Unix time 0", {unixZero}, false, 0, 0, 1},
        {"eight zeros (once a wrapped sum)", std::vector<uint64_t>(8, 0), false, 0, 0, 8},
        {"a day late: still plausible", {T - dayTicks}, true, day, 1, 0},
        {"a day ahead: still plausible", {T + dayTicks}, true, -day, 1, 0},
        {"a day and 100 ns late", {T - dayTicks - 1}, false, 0, 0, 1},
        {"a day and 100 ns ahead", {T + dayTicks + 1}, false, 0, 0, 1},
        {"ticks at the top of their range", {0x3FFFFFFFFFFFFFFFull}, false, 0, 0, 1},
        {"ticks that wrap near the wire time", {wrapsNearby}, false, 0, 0, 1},
        {"mixed: the plausible ones give the mean", {0, T - 2000000, T - 4000000, unixZero}, true, 300 * ms, 2, 2},
    };
    const int64_t wire = unix2026;
    for (const Case& c : cases) {
        LatencySample s = buildLatencySample(Extraction{c.raw, "", true}, wire);
        EXPECT_EQ(s.Valid, c.valid) << c.name;
        EXPECT_EQ(s.Latency, c.latency) << c.name;
        EXPECT_EQ(s.Count, c.count) << c.name;
        EXPECT_EQ(s.Implausible, c.implausible) << c.name;
        EXPECT_EQ(s.Note, c.valid ? "" : implausibleNote) << c.name;
        if (!c.valid) EXPECT_EQ(s.MeasTime, 0) << c.name;
    }
}

TEST(BuildLatencySample, Invalid) {
    LatencySample s = buildLatencySample(Extraction{{}, "waiting for base times", false}, unix2026);
    EXPECT_FALSE(s.Valid);
    EXPECT_EQ(s.Note, "waiting for base times");
    s = buildLatencySample(Extraction{{}, "", true}, unix2026);
    EXPECT_FALSE(s.Valid);
    EXPECT_EQ(s.Note, "no timestamps decoded");
    EXPECT_EQ(s.Count, 0);
}

// Bodies of several connections, each carrying its connection.
ConnRef connection(uint64_t id, const std::string& publisher, bool fromHandshake = false) {
    auto c = std::make_shared<conn::Connection>();
    c->id = id;
    c->fromHandshake = fromHandshake;
    c->publisher = publisher;
    c->subscriber = "10.0.0.9:40000";
    return c;
}
FrameBody on(const ConnRef& c, FrameBody b, int64_t arrivalNs = 0) {
    b.conn = c;
    b.arrivalNs = arrivalNs;
    return b;
}
// The end marker the framer sends after a direction's last frame.
FrameBody endOf(const ConnRef& c) {
    FrameBody b;
    b.conn = c;
    b.end = true;
    return b;
}
FrameBody updateBaseTimes(int64_t b0, int64_t b1) {
    std::vector<uint8_t> b = {0x84, 0x00, 0, 0, 0, 20, 0, 0, 0, 0};
    putBE(b, static_cast<uint64_t>(b0), 8);
    putBE(b, static_cast<uint64_t>(b1), 8);
    return FrameBody::fromBytes(std::move(b));
}

TEST(DataMonitor, TsscSequencesOfTwoConnectionsInterleaveCleanly) {
    // Two publishers, each its own TSSC sequence on cache index 0, packets
    // alternating: every sample is valid and neither stream disturbs the other.
    const ConnRef a = connection(1, "10.0.0.1:7165"), b = connection(2, "10.0.0.2:7165");
    TsscEncoder encA, encB;
    run r;
    r.latCap = 100;
    for (int i = 0; i < 40; ++i) {
        const bool first = i % 2 == 0;
        TsscEncoder& enc = first ? encA : encB;
        enc.beginPacket();
        for (int id = 0; id < 5; id++) enc.add(id + (first ? 0 : 100), ticks2026 + i * 100000, 0u, 1.0f);
        r.bodies.push_back(on(first ? a : b, bodyOf(tsscPayload(0, static_cast<uint16_t>(i / 2), enc.finishPacket()))));
        r.times.push_back(unix2026 + 200 * ms + i * 250 * ms);
    }
    r.go();
    ASSERT_EQ(r.samples.size(), 20u);
    for (const auto& s : r.samples) EXPECT_TRUE(s.Valid) << s.Note;
}

TEST(DataMonitor, BaseTimesApplyToTheirOwnConnectionInStreamOrder) {
    // Each connection announces its own base times, and A changes its own halfway.
    // Every compact offset must be read against the base time its own stream carried
    // just before it.
    const ConnRef a = connection(1, "10.0.0.1:7165"), b = connection(2, "10.0.0.2:7165");
    const int64_t baseA1 = ticks2026, baseA2 = ticks2026 + 600000000, baseB = ticks2026 - 3000000000;
    struct Step {
        ConnRef conn;
        int64_t newBase;    // an UpdateBaseTimes body when not 0
        uint16_t offsetMs;  // else a compact 11-byte data packet with this offset
        int64_t ownBase;    // the base the data packet must be read against
    };
    const std::vector<Step> steps = {
        {a, baseA1, 0, 0}, {b, baseB, 0, 0}, {a, 0, 0, baseA1},      {b, 0, 1000, baseB},
        {a, baseA2, 0, 0}, {a, 0, 50, baseA2}, {b, 0, 2000, baseB},
    };
    run r;
    std::vector<int64_t> want;
    int64_t t = unix2026 + 100 * ms;
    for (const Step& st : steps) {
        if (st.newBase != 0) {
            r.bodies.push_back(on(st.conn, updateBaseTimes(st.newBase, 0)));
            r.times.push_back(t);
            continue;
        }
        r.bodies.push_back(on(st.conn, bodyOf(compact(1, record(11, 0x00, st.offsetMs)))));
        r.times.push_back(t);
        want.push_back(t - ticksToTime(static_cast<uint64_t>(st.ownBase + int64_t{st.offsetMs} * 10000)));
        t += 500 * ms;  // every data packet gives a sample
    }
    r.go();
    ASSERT_EQ(r.samples.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_TRUE(r.samples[i].Valid) << r.samples[i].Note;
        EXPECT_EQ(r.samples[i].Latency, want[i]) << "sample " << i;
    }
}

TEST(DataMonitor, LatencyIsTakenAtArrivalAndNamesThePublisherOfSeveral) {
    const ConnRef a = connection(1, "10.0.0.1:7165"), b = connection(2, "10.0.0.2:7165");
    const auto body = [] { return bodyOf(compact(1, record(17, 0, static_cast<uint64_t>(ticks2026)))); };
    run r;
    // Arrived 200 ms after the measurement, handled 5 s later (held back, queued):
    // the latency is the 200 ms.
    r.bodies.push_back(on(a, body(), unix2026 + 200 * ms));
    r.times.push_back(unix2026 + 5000 * ms);
    // A second connection joins: from now on each sample names its publisher.
    r.bodies.push_back(on(b, body(), unix2026 + 300 * ms));
    r.times.push_back(unix2026 + 5500 * ms);
    // B's packets stop; once A alone has carried data for a while, no name again.
    r.bodies.push_back(on(a, body(), unix2026 + 400 * ms));
    r.times.push_back(unix2026 + 5500 * ms + activeConnectionWindow);
    r.go();
    ASSERT_EQ(r.samples.size(), 3u);
    EXPECT_EQ(r.samples[0].Latency, 200 * ms);
    EXPECT_EQ(r.samples[0].Publisher, "");
    EXPECT_EQ(r.samples[1].Latency, 300 * ms);
    EXPECT_EQ(r.samples[1].Publisher, "10.0.0.2:7165");
    EXPECT_EQ(r.samples[2].Latency, 400 * ms);
    EXPECT_EQ(r.samples[2].Publisher, "");
}

// The latency and last-data-packet panes follow real streams: once a direction has
// carried data packets over realStreamSpan, a packet of any other (one segment from
// any host with the watched port) sets neither the tick nor the sample, nor takes the
// real stream's turn. Before anything real is active (a genuine connection's first
// seconds), and once the real stream has ended or gone silent, any direction shows.
TEST(DataMonitor, PanesFollowRealStreamsOnly) {
    struct Case {
        const char* what;
        bool endMarker;  // the real stream ends with its end marker at 6.1 s; else it goes silent
        int64_t lateStrayMs;
    };
    const Case cases[] = {
        {"ended", true, 6400},
        {"silent", false, 6000 + activeConnectionWindow / ms},
    };
    const auto body = [] { return bodyOf(compact(1, record(17, 0, static_cast<uint64_t>(ticks2026)))); };
    for (const Case& c : cases) {
        const ConnRef real = connection(1, "10.0.0.1:7165");
        run r;
        r.latCap = 100;
        auto at = [&](const ConnRef& conn, int64_t tMs, int64_t latencyMs) {
            r.bodies.push_back(on(conn, body(), unix2026 + latencyMs * ms));
            r.times.push_back(unix2026 + tMs * ms);
        };
        // A data packet every 200 ms from 0 to 6 s, 200 ms late: a real stream from 3 s.
        // Strays are 5 s late, each from a direction of its own.
        for (int64_t t = 0; t <= 6000; t += 200) {
            if (t == 1200) at(connection(2, "10.9.9.9:7165"), 1100, 5000);  // before 3 s: shows
            if (t == 4000) at(connection(3, "10.9.9.9:7165"), 3950, 5000);  // real stream active: never
            at(real, t, 200);
        }
        if (c.endMarker) {
            r.bodies.push_back(endOf(real));
            r.times.push_back(unix2026 + 6100 * ms);
        }
        at(connection(4, "10.9.9.9:7165"), c.lateStrayMs, 5000);
        r.go();
        std::vector<int64_t> latencies;
        for (const LatencySample& s : r.samples) latencies.push_back(s.Latency / ms);
        // Samples at 0 and 600, the early stray's at 1100, then every 600 ms from 1600 to
        // 5800 the real stream's (the stray at 3950, when one was due, never takes its
        // turn: 4000 has it), then the late stray's.
        const std::vector<int64_t> want = {200, 200, 5000, 200, 200, 200, 200, 200, 200, 200, 200, 5000};
        EXPECT_EQ(latencies, want) << c.what;
        EXPECT_EQ(r.ticks, 31 + 2) << c.what;  // every real packet (200 ms apart) and the two strays shown
    }
}

TEST(DataMonitor, TheSamePublisherOnTwoVlansIsNamedWithItsVlan) {
    auto tagged = std::make_shared<conn::Connection>();
    tagged->id = 2;
    tagged->publisher = "10.0.0.1:7165";
    tagged->subscriber = "10.0.0.9:40000";
    tagged->vlan = "10.100";
    const ConnRef a = connection(1, "10.0.0.1:7165"), b = tagged;
    const auto body = [] { return bodyOf(compact(1, record(17, 0, static_cast<uint64_t>(ticks2026)))); };
    run r;
    r.bodies.push_back(on(a, body(), unix2026 + 200 * ms));
    r.times.push_back(unix2026 + 1000 * ms);
    r.bodies.push_back(on(b, body(), unix2026 + 300 * ms));
    r.times.push_back(unix2026 + 1500 * ms);
    r.bodies.push_back(on(a, body(), unix2026 + 400 * ms));
    r.times.push_back(unix2026 + 2000 * ms);
    r.go();
    ASSERT_EQ(r.samples.size(), 3u);
    EXPECT_EQ(r.samples[1].Publisher, "10.0.0.1:7165 VLAN 10.100");
    EXPECT_EQ(r.samples[2].Publisher, "10.0.0.1:7165");
}

TEST(DataMonitor, StateOfEndedConnectionsIsReleasedAtTheirEndMarker) {
    // A direction's decoders, base times and signals go when its end marker comes
    // after its last body, however long others hold the connection; a live one keeps
    // its state, and the end of a direction that never brought a body changes nothing.
    const ConnRef a = connection(1, "10.0.0.1:7165");
    const ConnRef b = connection(2, "10.0.0.2:7165");
    const ConnRef never = connection(3, "10.0.0.3:7165");
    const auto body = [] { return bodyOf(compact(1, record(17, 0, static_cast<uint64_t>(ticks2026)))); };
    run r;
    r.bodies.push_back(on(a, updateBaseTimes(1, 2)));
    r.bodies.push_back(on(a, body()));
    r.bodies.push_back(on(b, body()));
    r.bodies.push_back(endOf(a));
    r.bodies.push_back(endOf(never));
    r.bodies.push_back(on(b, body()));
    r.times = {unix2026, unix2026 + 5 * ms, unix2026 + 10 * ms, unix2026 + 20 * ms, unix2026 + 25 * ms,
               unix2026 + 30 * ms};
    r.atEnd = [&](const DataPacketMonitor& m) {
        EXPECT_FALSE(m.holds(a->id));
        EXPECT_FALSE(m.holds(never->id));
        EXPECT_TRUE(m.holds(b->id));
        // Nothing of the ended direction is held any more, not even its connection.
        EXPECT_EQ(a.use_count(), 1);
        EXPECT_GT(b.use_count(), 1);
    };
    r.go();
    EXPECT_EQ(r.connectionsLeft, 1u);
    // The monitor's own end gives back what the live ones held.
    EXPECT_EQ(b.use_count(), 1);
}

TEST(DataMonitor, FiguresFollowEveryDataPacket) {
    // Unlike the pane's throttled samples, a connection's figures see every packet.
    const ConnRef a = connection(1, "10.0.0.1:7165");
    conn::Registry table;
    run r;
    r.table = &table;
    for (int i = 0; i < 5; ++i) {
        r.bodies.push_back(on(a, bodyOf(compact(3, [] {
                                  std::vector<uint8_t> recs;
                                  for (int k = 0; k < 3; ++k) {
                                      auto rec = record(17, 0, static_cast<uint64_t>(ticks2026));
                                      recs.insert(recs.end(), rec.begin(), rec.end());
                                  }
                                  return recs;
                              }())),
                              unix2026 + 40 * ms));
        r.times.push_back(unix2026 + i * ms);
    }
    r.bodies.push_back(on(a, bodyOf(compact(1, record(11, 0, 5))), unix2026 + 50 * ms));  // no base times
    r.times.push_back(unix2026 + 10 * ms);
    r.go();
    ASSERT_NE(a->figures->measures(), nullptr);
    const conn::Measures& f = *a->figures->measures();
    EXPECT_EQ(f.dataPackets.load(), 6);
    EXPECT_EQ(f.measurements.load(), 15);
    EXPECT_EQ(f.lastDataUnixNs.load(), unix2026 + 50 * ms);
    EXPECT_FALSE(f.latencyValid.load());
    EXPECT_EQ(f.latencyNs.load(), 40 * ms);  // the last valid one
    EXPECT_EQ(f.latencyCount.load(), 5);
    EXPECT_EQ(f.latencyBuckets[5].load(), 5);  // 40 ms: up to 50 ms
    EXPECT_EQ(f.note(), "waiting for base times");
    bool registered = false;
    // Kept from its first data packet; shown in series only once its packets span
    // several seconds, which these 50 ms do not.
    for (const auto& e : table.snapshotAll(0)) registered |= e.id == 1 && e.figures == a->figures;
    EXPECT_FALSE(a->figures->realStream());
    EXPECT_TRUE(registered);
}

// Each data packet names the signal index cache its IDs belong to; a slot joined
// between two sequence starts says so until its start comes, while one that was in
// step and then lost a packet keeps the out-of-sequence note. Both count as out of
// sequence among the decode failures.
TEST(DataMonitor, CacheSlotAndJoinedSequenceReachTheFigures) {
    const ConnRef a = connection(1, "10.0.0.1:7165");
    struct Step {
        const char* name;
        std::vector<uint8_t> payload;
        int8_t slot;
        LatencyReason reason;
        std::string note;
    };
    const std::string joined = "TSSC joined between sequence starts: waiting for the publisher's next sequence start";
    const std::vector<Step> steps = {
        {"slot 1 joined mid-sequence", tsscPayload(1, 9, {}), 1, LatencyReason::JoinedMidSequence, joined},
        {"slot 1 starts", tsscPayload(1, 0, {}), 1, LatencyReason::NoTimestamps, "no timestamps decoded"},
        {"slot 0 joined mid-sequence", tsscPayload(0, 4, {}), 0, LatencyReason::JoinedMidSequence, joined},
        {"slot 1 lost a packet", tsscPayload(1, 7, {}), 1, LatencyReason::OutOfSequence,
         "TSSC out of sequence (want 1, got 7) \u2014 capture from connection start"},
        {"compact, cache slot 1", compact(1, record(17, 0, static_cast<uint64_t>(ticks2026)), 0x12), 1,
         LatencyReason::None, ""},
        {"compact, cache slot 0", compact(1, record(17, 0, static_cast<uint64_t>(ticks2026))), 0, LatencyReason::None,
         ""},
    };
    Channel<ArrivalTick> pps(100);
    Channel<LatencySample> lat(100);
    DataPacketMonitor m(pps, lat);
    EXPECT_EQ(a->figures->measure().dataCacheSlot.load(), -1);
    for (const Step& st : steps) {
        SCOPED_TRACE(st.name);
        m.handle(on(a, bodyOf(st.payload), unix2026));
        const conn::Measures& f = *a->figures->measures();
        EXPECT_EQ(f.dataCacheSlot.load(), st.slot);
        EXPECT_EQ(f.reason(), st.reason);
        EXPECT_EQ(f.note(), st.note);
    }
    const auto& failures = m.decodeFailures().byKind;
    EXPECT_EQ(failures[static_cast<std::size_t>(DecodeFailure::OutOfSequence)].load(), 3);
    EXPECT_EQ(latencyReasonLabel(LatencyReason::JoinedMidSequence), "joined_mid_sequence");
    EXPECT_EQ(latencyReasonLabels.back(), "other");
}

// Directions joined without a handshake share half of the TSSC point budget between
// them; a connection seen from its SYN decodes even after a flood of joined ones,
// each naming 11,200 new points, has spent their share.
TEST(DataMonitor, JoinedDirectionsTakeOnlyTheirShareOfTsscPoints) {
    auto newPoints = [] {
        // Slot 0, sequence 0: every 1 bit of the stream is a new point.
        std::vector<uint8_t> p = {0x08, 0, 0, 0, 0, tsscVersion, 0, 0};
        p.resize(8 + 1400, 0xFF);
        return p;
    };
    Channel<ArrivalTick> pps(1000);
    Channel<LatencySample> lat(1000);
    int64_t now = unix2026;
    DataPacketMonitor m(pps, lat, {[&] { return now; }, [&] { return now; }});
    std::vector<ConnRef> joined;
    for (uint64_t i = 1; i <= 30; ++i) {
        joined.push_back(connection(i, "10.77.0." + std::to_string(i) + ":7165"));
        m.handle(on(joined.back(), bodyOf(newPoints())));
        now += ms;
    }
    int64_t decoded = 0;
    for (const auto& j : joined) decoded += j->figures->decodedDataPackets.load();
    EXPECT_EQ(decoded, static_cast<int64_t>(tsscJoinedPointsShare / 11200));
    EXPECT_LT(m.joinedPointBudget().left(), 11200u);
    EXPECT_GE(m.pointBudget().left(), tsscPointsBudget - tsscJoinedPointsShare);

    const ConnRef real = connection(100, "10.0.0.1:7165", true);
    m.handle(on(real, bodyOf(newPoints())));
    EXPECT_EQ(real->figures->decodedDataPackets.load(), 1);
    EXPECT_GT(real->figures->firstDataMonoNs.load(), 0);
}

// Directions whose signals the tracker's cap pushed out publish again at once: however
// many directions flood in with new signals, the tables handed to the reporters list
// only signals the tracker still holds, so they never pin more than the cap's worth.
TEST(DataMonitor, PublishedSignalTablesFollowTheSignalCap) {
    std::vector<uint8_t> newPoints = {0x08, 0, 0, 0, 0, tsscVersion, 0, 0};  // every bit a new point
    newPoints.resize(8 + 1400, 0xFF);
    Channel<ArrivalTick> pps(1000);
    Channel<LatencySample> lat(1000);
    int64_t now = unix2026;
    DataPacketMonitor m(pps, lat, {[&] { return now; }, [&] { return now; }});
    std::vector<ConnRef> conns;
    for (uint64_t i = 1; i <= 40; ++i) {
        conns.push_back(connection(i, "10.78.0." + std::to_string(i) + ":7165", i % 2 == 0));
        m.handle(on(conns.back(), bodyOf(newPoints)));
        now += ms;
    }
    ASSERT_GT(m.signalTracker().evicted(), 0) << "the flood must fill the tracker";
    std::size_t listed = 0;
    for (const ConnRef& c : conns) {
        auto table = c->figures->measure().signalTable();
        if (!table) continue;
        listed += table->signals.size();
        EXPECT_EQ(static_cast<int64_t>(table->signals.size()), c->figures->measure().signals.load()) << c->publisher;
        EXPECT_LE(table->signals.capacity(), 2 * table->signals.size() + 64) << c->publisher;
    }
    EXPECT_LE(listed, m.signalTracker().size());
}

// What a connection's figures make of negative, zero and absurd times: negative
// latencies counted (with the most negative recent one) and kept out of the histogram
// but shown as the newest latency; implausible times counted and kept out of both; no
// sum disturbed.
TEST(DataMonitor, SkewAndImplausibleTimesInTheFigures) {
    const ConnRef a = connection(1, "10.0.0.1:7165");
    const auto at = [](uint64_t ticks) { return bodyOf(compact(1, record(17, 0, ticks))); };
    const uint64_t T = static_cast<uint64_t>(ticks2026);
    run r;
    r.latCap = 100;
    struct Step {
        uint64_t ticks;
        int64_t wireAfterMs;  // wire time: the measurement time plus this
    };
    const Step steps[] = {
        {T, 200},             // 0.2 s: the histogram
        {T, -150},            // ahead by 150 ms: counted as negative
        {0, 0},               // implausible: zero
        {T, -40},             // ahead by 40 ms
        {T - 30ull * 864000000000ull, 0},  // a month old: implausible
        {T, 0},               // exactly 0: the histogram
    };
    for (const Step& st : steps) {
        r.bodies.push_back(on(a, at(st.ticks), unix2026 + st.wireAfterMs * ms));
        r.times.push_back(unix2026 + static_cast<int64_t>(r.times.size()) * 500 * ms);  // a sample each
    }
    r.go();
    ASSERT_NE(a->figures->measures(), nullptr);
    const conn::Measures& f = *a->figures->measures();
    EXPECT_EQ(f.dataPackets.load(), 6);
    EXPECT_EQ(f.latencyCount.load(), 2) << "0.2 s and 0";
    EXPECT_EQ(f.latencySumNs.load(), static_cast<double>(200 * ms));
    EXPECT_EQ(f.latencyBuckets[0].load(), 1) << "0 lands in the lowest bucket";
    EXPECT_EQ(f.negativeLatencies.load(), 2);
    EXPECT_EQ(f.mostNegativeRecent(unix2026 + 3000 * ms), -150 * ms);
    EXPECT_EQ(f.implausibleTimestamps.load(), 2);
    EXPECT_TRUE(f.latencyMeasured.load());
    EXPECT_TRUE(f.latencyValid.load());
    EXPECT_EQ(f.latencyNs.load(), 0);
    // The samples the pane got say the same: the implausible ones as a note, the
    // negative ones as they are.
    ASSERT_EQ(r.samples.size(), 6u);
    EXPECT_EQ(r.samples[1].Latency, -150 * ms);
    EXPECT_EQ(r.samples[2].Note, implausibleNote);
    EXPECT_EQ(r.samples[4].Note, implausibleNote);
    EXPECT_FALSE(r.samples[4].Valid);
}

// A latency taken while the host clock is not synchronised (or its state unreadable)
// is marked as such in the connection's figures; one taken with a synchronised clock
// is not. The samples themselves are unchanged.
TEST(DataMonitor, LatenciesTakenWithAnUnsynchronisedClockAreMarked) {
    const ConnRef a = connection(1, "10.0.0.1:7165");
    HostClock clock;
    struct Case {
        const char* what;
        bool read, ok, synchronised;
        bool marked;
    };
    const Case cases[] = {
        {"never read (replay)", false, false, false, false},
        {"synchronised", true, true, true, false},
        {"not synchronised", true, true, false, true},
        {"state unreadable", true, false, false, true},
    };
    for (const Case& c : cases) {
        clock.reset();
        if (c.read) {
            ClockReading cr;
            cr.ok = c.ok;
            cr.synchronised = c.synchronised;
            cr.maxErrorNs = 16000 * ms;
            clock.set(cr);
        }
        Channel<ArrivalTick> pps(10);
        Channel<LatencySample> lat(10);
        int64_t t = unix2026;
        DataPacketMonitor m(pps, lat, {[&] { return t; }, [&] { return t; }, &clock});
        m.handle(on(a, bodyOf(compact(1, record(17, 0, static_cast<uint64_t>(ticks2026)))), unix2026 + 20 * ms));
        EXPECT_EQ(a->figures->measure().latencyUnsynced.load(), c.marked) << c.what;
        auto s = lat.tryReceive();
        ASSERT_TRUE(s) << c.what;
        EXPECT_EQ(s->Latency, 20 * ms) << c.what;
    }
}


// A UDP data channel from the publisher's address (ephemeral port) to the subscriber's
// data port.
ConnRef udpChannel(uint64_t id, const std::string& publisher, const std::string& subscriber) {
    auto c = std::make_shared<conn::Connection>();
    c->id = id;
    c->publisher = publisher;
    c->subscriber = subscriber;
    c->udp = true;
    return c;
}

TEST(DataMonitor, UdpChannelReadsCompactOffsetsWithItsSessionsTcpBaseTimes) {
    // The session's TCP publisher direction carries the base times; its UDP channel's
    // 11-byte compact records are read against them. A second TCP publisher on the
    // same host with other base times must not be taken. A channel no session owns is
    // counted and measured as far as it can be: its 17-byte records carry whole times.
    const ConnRef tcp = connection(1, "10.0.0.1:7165"), other = connection(2, "10.0.0.1:7166");
    const ConnRef udp = udpChannel(3, "10.0.0.1:51234", "10.0.0.9:9000");
    const ConnRef stray = udpChannel(4, "10.0.0.7:51234", "10.0.0.9:9000");
    const int64_t base = ticks2026, otherBase = ticks2026 - 3000000000;
    auto session = std::make_shared<conn::Session>();
    int lookups = 0;
    const int64_t t0 = unix2026 + 100 * ms;
    std::vector<std::pair<ConnRef, FrameBody>> steps;
    Channel<ArrivalTick> pps(1000);
    Channel<LatencySample> lat(10);
    int64_t now = t0;
    DataPacketMonitor m(pps, lat, {[&] { return now; }, [&] { return now; }});
    m.setUdpSessionLookup([&](const conn::Connection& c) {
        ++lookups;
        if (c.publisher.rfind("10.0.0.1:", 0) != 0) return UdpSessionMatch{};
        return UdpSessionMatch{session, "10.0.0.1:7165", "10.0.0.9:40000"};
    });
    m.handle(on(other, updateBaseTimes(otherBase, 0)));
    m.handle(on(tcp, updateBaseTimes(base, 0)));
    for (int i = 0; i < 3; ++i) {
        now += 500 * ms;
        m.handle(on(udp, bodyOf(compact(1, record(11, 0x00, 100))), now));
        m.handle(on(stray, bodyOf(compact(1, record(17, 0, static_cast<uint64_t>(ticks2026)))), now));
    }
    const conn::Measures& f = udp->figures->measure();
    EXPECT_EQ(f.dataPackets.load(), 3);
    EXPECT_EQ(f.session(), session);
    ASSERT_TRUE(f.latencyValid.load()) << f.note();
    EXPECT_EQ(f.latencyNs.load(), now - ticksToTime(static_cast<uint64_t>(base + 100 * 10000)));
    const conn::Measures& s = stray->figures->measure();
    EXPECT_EQ(s.dataPackets.load(), 3);
    EXPECT_EQ(s.session(), nullptr);
    ASSERT_TRUE(s.latencyValid.load()) << s.note();
    EXPECT_EQ(s.latencyNs.load(), now - ticksToTime(static_cast<uint64_t>(ticks2026)));
    EXPECT_EQ(m.udpUnattachedPackets().load(), 3);
    EXPECT_EQ(m.udpUnattachedChannels().load(), 1);
    // Found at once: the attached channel looked once; the stray one once a second.
    EXPECT_EQ(lookups, 1 + 2);
    // The channel's end releases it and its unattached count.
    m.handle(endOf(stray));
    EXPECT_EQ(m.udpUnattachedChannels().load(), 0);
    EXPECT_FALSE(m.holds(4));
}

// ---- Encrypted data packets of a UDP data channel ----

// Cipher keys whose bytes all derive from `seed`, so two seeds give two key sets.
std::shared_ptr<conn::CipherKeys> keysOf(uint8_t seed) {
    auto k = std::make_shared<conn::CipherKeys>();
    for (int set = 0; set < 2; ++set) {
        for (std::size_t i = 0; i < k->sets[set].key.size(); ++i)
            k->sets[set].key[i] = static_cast<uint8_t>(seed * 31 + set * 101 + i);
        for (std::size_t i = 0; i < k->sets[set].iv.size(); ++i)
            k->sets[set].iv[i] = static_cast<uint8_t>(seed * 7 + set * 53 + i * 3);
    }
    return k;
}

// The payload as a publisher encrypts it: the flags byte in the clear (CipherIndex
// set for the odd set), the rest AES-256-CBC with PKCS#7 padding.
std::vector<uint8_t> sealed(const std::vector<uint8_t>& plain, const conn::CipherKeys& k, int set) {
    std::vector<uint8_t> out(plain.size() + 16);
    out[0] = static_cast<uint8_t>(set ? plain[0] | 0x04 : plain[0]);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int a = 0, b = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, k.sets[set].key.data(), k.sets[set].iv.data()), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data() + 1, &a, plain.data() + 1, static_cast<int>(plain.size() - 1)), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + 1 + a, &b), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(1 + static_cast<std::size_t>(a + b));
    return out;
}

// `n` 17-byte compact records 20 ms before `wallNs`.
std::vector<uint8_t> wholeTimes(uint32_t n, int64_t wallNs) {
    const uint64_t t = static_cast<uint64_t>(ticks2026 + (wallNs - 20 * ms - unix2026) / 100);
    std::vector<uint8_t> recs;
    for (uint32_t i = 0; i < n; ++i) {
        const auto r = record(17, 0, t);
        recs.insert(recs.end(), r.begin(), r.end());
    }
    return compact(n, recs);
}

TEST(DataMonitor, EncryptedUdpDataPacketsAreDecryptedOrCountedAsEncrypted) {
    const int64_t t0 = unix2026 + 100 * ms;
    const auto keys = keysOf(1), other = keysOf(2);
    // 3 records: 55 bytes after the flags byte, sealed into 64. 12 records: a plain
    // packet of whole AES blocks after its flags byte (4 + 12 * 17 = 208).
    const auto plain3 = wholeTimes(3, t0), plain12 = wholeTimes(12, t0);
    ASSERT_EQ((plain12.size() - 1) % 16, 0u);
    // Sealed with the odd set, its flags naming the even one.
    auto misnamed = sealed(plain12, *keys, 1);
    misnamed[0] &= ~0x04;
    enum class Keys { None, Right, SeenUnreadable };
    struct Case {
        const char* what;
        Keys keys;
        std::vector<std::vector<uint8_t>> packets;
        int64_t measurements, encrypted, undecryptable;
        const char* note;  // of the last packet; null: it gave a latency
    };
    const std::vector<Case> cases = {
        {"even set", Keys::Right, {sealed(plain3, *keys, 0)}, 3, 0, 0, nullptr},
        {"odd set", Keys::Right, {sealed(plain3, *keys, 1), sealed(plain12, *keys, 1)}, 15, 0, 0, nullptr},
        {"plain packets beside the keys", Keys::Right, {plain12, plain3}, 15, 0, 0, nullptr},
        {"wrong keys", Keys::Right, {sealed(plain3, *other, 0), sealed(plain12, *other, 1)}, 0, 2, 2, undecryptableNote},
        {"the flag names the other set", Keys::Right, {misnamed}, 0, 1, 1, undecryptableNote},
        {"no keys, no plain packet yet", Keys::None, {sealed(plain3, *keys, 0)}, 0, 1, 0, encryptedNote},
        {"no keys, a plain packet of whole blocks", Keys::None, {plain12}, 12, 0, 0, nullptr},
        // Once the channel was plain, a packet that does not read is a plain one of an
        // odd layout, not a guess at encryption; unless the session saw keys.
        {"no keys after a plain packet", Keys::None, {plain3, sealed(plain3, *keys, 0)}, 3, 0, 0,
         "unexpected measurement layout"},
        {"keys seen but unreadable", Keys::SeenUnreadable, {plain3, sealed(plain3, *keys, 0)}, 3, 1, 0, encryptedNote},
    };
    for (const Case& c : cases) {
        Channel<ArrivalTick> pps(1000);
        Channel<LatencySample> lat(10);
        int64_t now = t0;
        DataPacketMonitor m(pps, lat, {[&] { return now; }, [&] { return now; }});
        auto session = std::make_shared<conn::Session>();
        if (c.keys == Keys::Right) session->setCipherKeys(keys);
        if (c.keys == Keys::SeenUnreadable) session->setCipherKeys(nullptr);
        m.setUdpSessionLookup([&](const conn::Connection&) { return UdpSessionMatch{session, "10.0.0.1:7165", "10.0.0.9:40000"}; });
        const ConnRef udp = udpChannel(3, "10.0.0.1:51234", "10.0.0.9:9000");
        for (const auto& p : c.packets) m.handle(on(udp, bodyOf(p), now));
        const conn::Measures& f = udp->figures->measure();
        EXPECT_EQ(f.dataPackets.load(), static_cast<int64_t>(c.packets.size())) << c.what;
        EXPECT_EQ(f.measurements.load(), c.measurements) << c.what;
        EXPECT_EQ(f.encryptedDataPackets.load(), c.encrypted) << c.what;
        EXPECT_EQ(m.undecryptableDataPackets().load(), c.undecryptable) << c.what;
        if (!c.note) {
            EXPECT_TRUE(f.latencyValid.load()) << c.what << ": " << f.note();
            EXPECT_EQ(f.latencyNs.load(), 20 * ms) << c.what;
        } else {
            EXPECT_FALSE(f.latencyValid.load()) << c.what;
            EXPECT_EQ(f.note(), c.note) << c.what;
            if (c.encrypted > 0) EXPECT_EQ(f.reason(), LatencyReason::Encrypted) << c.what;
        }
    }
}

TEST(DataMonitor, HostileBytesOnAnEncryptedChannelNeverCrash) {
    // Keys held, and payloads of every length up to a few blocks with random bytes
    // (whole blocks decrypt to garbage, the padding mostly fails): each is a data
    // packet, none is measured wrongly, the monitor goes on.
    Channel<ArrivalTick> pps(1000);
    Channel<LatencySample> lat(10);
    int64_t now = unix2026;
    DataPacketMonitor m(pps, lat, {[&] { return now; }, [&] { return now; }});
    auto session = std::make_shared<conn::Session>();
    session->setCipherKeys(keysOf(5));
    m.setUdpSessionLookup([&](const conn::Connection&) { return UdpSessionMatch{session, "a:1", "b:2"}; });
    const ConnRef udp = udpChannel(3, "10.0.0.1:51234", "10.0.0.9:9000");
    uint32_t x = 12345;
    int64_t sent = 0;
    for (std::size_t len = 1; len <= 100; ++len)
        for (uint8_t flags : {0x02, 0x06, 0x00, 0x0A}) {
            std::vector<uint8_t> p(len);
            for (auto& b : p) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
            p[0] = flags;
            m.handle(on(udp, bodyOf(p), now));
            ++sent;
        }
    const conn::Measures& f = udp->figures->measure();
    EXPECT_EQ(f.dataPackets.load(), sent);
    EXPECT_GT(m.undecryptableDataPackets().load(), 0);
    EXPECT_EQ(f.encryptedDataPackets.load(), m.undecryptableDataPackets().load());
}

}  // namespace
}  // namespace kestrova
