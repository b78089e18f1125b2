// The data packet monitor: throttled ticks and samples, every body decoded, and the
// latency arithmetic.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "diag/debug.hpp"
#include "latency/data_monitor.hpp"
#include "payloads.hpp"
#include "support/tssc_encoder.hpp"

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

// Runs the monitor on this thread over pre-queued bodies. The clock hands out the
// given handling times in order; hooks run inside the clock call of the body with
// that index, before its tick and sample are due. The task is cancelled from the
// clock call of the last body, so it ends once that body is handled.
struct run {
    std::vector<int64_t> times;
    std::vector<FrameBody> bodies;
    std::size_t ppsCap = 1000, latCap = 10;
    std::map<std::size_t, std::function<void(Channel<ArrivalTick>&, Channel<LatencySample>&)>> hooks;

    int ticks = 0;
    std::vector<LatencySample> samples;

    void go() {
        Channel<FrameBody> dataChan(16384);
        Channel<ArrivalTick> pps(ppsCap);
        Channel<LatencySample> lat(latCap);
        for (auto& b : bodies) ASSERT_TRUE(dataChan.trySend(std::move(b)));
        std::stop_source stop;
        std::size_t calls = 0;
        NanoClock clock = [&]() -> int64_t {
            std::size_t i = calls++;
            if (auto h = hooks.find(i); h != hooks.end()) h->second(pps, lat);
            if (i + 1 >= times.size()) stop.request_stop();
            return times.at(i);
        };
        WaitGroup wg;
        wg.add(1);
        handleDataPackets(stop.get_token(), wg, dataChan, pps, lat, clock);
        EXPECT_EQ(wg.count(), 0);
        EXPECT_EQ(calls, times.size());
        drain(pps, lat);
    }
    void drain(Channel<ArrivalTick>& pps, Channel<LatencySample>& lat) {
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
    testsupport::TsscEncoder enc;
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
    std::size_t ppsCap, latCap;
    std::vector<std::size_t> drainAt;  // bodies whose clock call first empties both channels
    int ticks;
    int samples;
};

TEST(DataMonitor, Throttles) {
    const throttleCase cases[] = {
        {"first body gives both", {1000}, 1000, 10, {}, 1, 1},
        {"just under and at the intervals", {1000, 1099, 1100, 1499, 1500}, 1000, 10, {}, 3, 2},
        // Full ppsChan: the tick at 1200 is dropped and retried by the next body.
        {"pps full retries", {1000, 1200, 1250, 1300}, 1, 10, {2}, 2, 1},
        // Full latencyChan: the sample at 1600 is dropped; the next comes 500 ms later.
        {"latency full drops", {1000, 1600, 1700, 2050, 2100}, 1000, 1, {2}, 4, 2},
        // Clock stepped back: silence until the last send times are passed again.
        {"clock back", {10000, 5000, 9000, 10050, 10100, 10500}, 1000, 10, {}, 3, 2},
        // Clock stepped forward: both due at once.
        {"clock forward", {10000, 10010, 20000}, 1000, 10, {}, 2, 2},
    };
    for (const auto& c : cases) {
        run r;
        r.ppsCap = c.ppsCap;
        r.latCap = c.latCap;
        for (int64_t t : c.timesMs) r.times.push_back(t * ms);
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
    r.times = {5000 * ms};  // only the counted body reads the clock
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
    // Ticks far before 1970 whose Unix time is about -9.2e18 ns: each difference
    // with a 2026 clock lies beyond the signed 64-bit range.
    const uint64_t farPast = 621355968000000000ull - 92000000000000000ull;
    const latencyCase cases[] = {
        {"worked example", unix2026 + 1500 * ms, {T, T + 10000000}, 1000 * ms, 2},
        // Truncation toward zero: 200/3 -> 66 and -200/3 -> -66 (floor would be -67).
        {"positive truncates", tT + 100, {T, T, T + 1}, 66, 3},
        {"negative truncates", tT - 100, {T, T, T - 1}, -66, 3},
        {"future timestamp", tT, {T + 10}, -1000, 1},
        // Eight differences of 8.56e18 ns: their sum wraps 64 bits, the mean does not.
        {"sum beyond 64 bits", unix2026, std::vector<uint64_t>(8, 0), 8562590178871345152, 8},
        {"difference clamps", unix2026, std::vector<uint64_t>(8, farPast), INT64_MAX, 8},
    };
    for (const auto& c : cases) {
        Extraction ex{c.raw, "", true};
        LatencySample s = buildLatencySample(ex, c.now);
        EXPECT_TRUE(s.Valid) << c.name;
        EXPECT_EQ(s.Note, "") << c.name;
        EXPECT_EQ(s.Latency, c.latency) << c.name;
        EXPECT_EQ(s.Count, c.count) << c.name;
        EXPECT_EQ(s.MeasTime, ticksToTime(c.raw.front())) << c.name;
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

}  // namespace
}  // namespace kestrova
