// Per-signal figures: the interval estimate, missing and backwards counts, flags,
// staleness, the global cap, and the figures the data packet monitor hands on for
// both payload forms (across a TSSC sequence restart and a compact base-time change).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "conn/connection.hpp"
#include "conn/signals.hpp"
#include "latency/data_monitor.hpp"
#include "payloads.hpp"
#include "tools/tssc-encoder/tssc_encoder.hpp"

namespace kestrova {
namespace {

using namespace testpayload;
constexpr int64_t ms = 1000000;
constexpr uint64_t T = 333333;  // 30 per second, in ticks

TEST(Signals, MedianSpacing) {
    struct Case {
        std::vector<uint32_t> spacings;
        uint32_t want;
    };
    const Case cases[] = {
        {{}, 0},
        {{5}, 5},
        {{7, 3}, 3},                    // even count: the lower middle one
        {{10, 10, 20}, 10},             // one skip does not move it
        {{10, 20, 10, 20, 20}, 20},     // the majority does
        {{10, 10, 10, 90, 90, 90, 10}, 10},
        {{1, 2, 3, 4, 5, 6, 7}, 4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(medianSpacing(c.spacings.data(), static_cast<int>(c.spacings.size())), c.want)
            << ::testing::PrintToString(c.spacings);
}

struct SignalResult {
    int64_t intervalNs, missing, backwards, measurements;
};

// One signal's timestamps, one per packet, arriving 10 ms apart.
SignalResult follow(const std::vector<uint64_t>& ticks) {
    SignalTracker t;
    auto h = t.open();
    int64_t arrival = unix2026;
    for (uint64_t tk : ticks) {
        t.begin(*h.get(), arrival += 10 * ms);
        t.measurement(7, static_cast<uint64_t>(ticks2026) + tk, 0);
    }
    conn::SignalTable tab = t.table(*h.get());
    EXPECT_EQ(tab.signals.size(), 1u);
    const conn::SignalFigures& f = tab.signals.at(0);
    EXPECT_EQ(f.id, 7u);
    EXPECT_EQ(t.totals(*h.get()).missing, f.missing);
    EXPECT_EQ(t.totals(*h.get()).backwards, f.backwards);
    return {f.intervalNs, f.missing, f.backwards, f.measurements};
}

std::vector<uint64_t> regular(int n, uint64_t step = T, uint64_t from = 0) {
    std::vector<uint64_t> v;
    for (int i = 0; i < n; ++i) v.push_back(from + static_cast<uint64_t>(i) * step);
    return v;
}

std::vector<uint64_t> concat(std::vector<uint64_t> a, const std::vector<uint64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Signals, IntervalMissingAndBackwards) {
    // Every tenth of 60 dropped: 6 gaps of two intervals.
    std::vector<uint64_t> everyTenthGone;
    for (int i = 0; i < 60; ++i)
        if (i % 10 != 9) everyTenthGone.push_back(static_cast<uint64_t>(i) * T);
    struct Case {
        const char* name;
        std::vector<uint64_t> ticks;
        SignalResult want;
    };
    const Case cases[] = {
        {"regular", regular(20), {T * 100, 0, 0, 20}},
        {"every tenth skipped", everyTenthGone, {T * 100, 5, 0, 54}},
        // 1.4 intervals is jitter; 2.4 is one skipped; 2.6 rounds to two skipped.
        {"step of 1.4 intervals", concat(regular(5), {4 * T + 14 * T / 10}), {T * 100, 0, 0, 6}},
        {"step of 2.4 intervals", concat(regular(5), {4 * T + 24 * T / 10}), {T * 100, 1, 0, 6}},
        {"step of 2.6 intervals", concat(regular(5), {4 * T + 26 * T / 10}), {T * 100, 2, 0, 6}},
        // Before three spacings are known nothing counts as missing.
        {"gap before the estimate", {0, 10 * T, 11 * T, 12 * T, 13 * T}, {T * 100, 0, 0, 5}},
        {"repeat", concat(regular(5), {4 * T, 5 * T}), {T * 100, 0, 1, 7}},
        // A step back is counted once; the signal then goes on from there.
        {"back and on", concat(regular(10), regular(10, T, 2 * T)), {T * 100, 0, 1, 20}},
        // A slower rate takes over once it holds the majority of the seven spacings:
        // until then its first four steps read as one skipped measurement each.
        {"rate halves", concat(regular(10), regular(10, 2 * T, 11 * T)), {2 * T * 100, 4, 0, 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignalResult r = follow(c.ticks);
        EXPECT_EQ(r.intervalNs, c.want.intervalNs);
        EXPECT_EQ(r.missing, c.want.missing);
        EXPECT_EQ(r.backwards, c.want.backwards);
        EXPECT_EQ(r.measurements, c.want.measurements);
    }
}

TEST(Signals, FlagsStalenessAndLatency) {
    SignalTracker t;
    auto h = t.open();
    // Signal 1 reports throughout, 2 stops after packet 9, 3 carries flags 0x5 and then
    // 0x100, 4 is seen once (no interval, so it can never be called stale).
    for (int i = 0; i < 30; ++i) {
        const int64_t arrival = unix2026 + i * 33 * ms + 200 * ms;
        t.begin(*h.get(), arrival);
        const uint64_t tk = static_cast<uint64_t>(ticks2026) + static_cast<uint64_t>(i) * T;
        t.measurement(1, tk, 0);
        if (i < 10) t.measurement(2, tk, 0);
        t.measurement(3, tk | (uint64_t{1} << 62), i < 20 ? 0x5u : 0x100u);  // a leap-second flag bit in the time
        if (i == 0) t.measurement(4, tk, 0);
    }
    conn::SignalTable tab = t.table(*h.get());
    conn::sortWorstFirst(tab.signals);
    ASSERT_EQ(tab.signals.size(), 4u);
    EXPECT_EQ(tab.signals[0].id, 2u);
    EXPECT_TRUE(tab.signals[0].stale);
    for (std::size_t i = 1; i < 4; ++i) EXPECT_FALSE(tab.signals[i].stale) << tab.signals[i].id;
    const auto& s3 = *std::find_if(tab.signals.begin(), tab.signals.end(), [](auto& s) { return s.id == 3; });
    EXPECT_EQ(s3.flagged, 30);
    EXPECT_EQ(s3.flagBits, 0x105u);
    EXPECT_EQ(s3.lastFlags, 0x100u);
    EXPECT_EQ(s3.backwards, 0);
    // Arrivals 33 ms apart, timestamps 33.3333 ms apart: the last one is 200 ms late
    // less the drift over 29 packets.
    EXPECT_EQ(s3.latencyNs, 200 * ms + 29 * 33 * ms - 29 * static_cast<int64_t>(T) * 100);
    SignalTracker::Totals tot = t.totals(*h.get());
    EXPECT_EQ(tot.signals, 4);
    EXPECT_EQ(tot.flagged, 30);
    EXPECT_EQ(tot.flaggedByBit[0], 20);
    EXPECT_EQ(tot.flaggedByBit[2], 20);
    EXPECT_EQ(tot.flaggedByBit[8], 10);
}

// A signal is stale once its direction's newest measurement came more than three of
// its intervals after its own newest one: not at three intervals less a nanosecond,
// not at exactly three, but at a nanosecond more.
TEST(Signals, StaleOnlyPastThreeIntervals) {
    const int64_t interval = static_cast<int64_t>(T) * 100;
    struct Case {
        const char* name;
        int64_t after;  // from signal 2's last arrival to the direction's newest
        bool stale;
    };
    const Case cases[] = {
        {"just under", signalStaleIntervals * interval - 1, false},
        {"exactly three intervals", signalStaleIntervals * interval, false},
        {"just over", signalStaleIntervals * interval + 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignalTracker t;
        auto h = t.open();
        // Both report together, one interval apart, long enough for the interval to be
        // known; then only signal 1 reports once more.
        int64_t arrival = unix2026;
        uint64_t ticks = static_cast<uint64_t>(ticks2026);
        for (int i = 0; i < 10; ++i, arrival += interval, ticks += T) {
            t.begin(*h.get(), arrival);
            t.measurement(1, ticks, 0);
            t.measurement(2, ticks, 0);
        }
        const int64_t last2 = arrival - interval;
        t.begin(*h.get(), last2 + c.after);
        t.measurement(1, ticks + 2 * T, 0);
        const conn::SignalTable tab = t.table(*h.get());
        ASSERT_EQ(tab.signals.size(), 2u);
        for (const conn::SignalFigures& f : tab.signals) {
            ASSERT_EQ(f.intervalNs, interval) << f.id;
            EXPECT_EQ(f.stale, f.id == 2 && c.stale) << f.id;
        }
    }
}

TEST(Signals, CapPushesOutLeastRecentlySeenAndReleaseFreesAll) {
    // Cap 32, so a full table drops two (1/16) at a time.
    SignalTracker t(32);
    auto a = t.open();
    auto b = t.open();
    int64_t arrival = unix2026;
    for (uint32_t id = 0; id < 16; ++id) {
        t.begin(*a.get(), ++arrival);
        t.measurement(id, static_cast<uint64_t>(ticks2026), 0);
    }
    for (uint32_t id = 0; id < 16; ++id) {
        t.begin(*b.get(), ++arrival);
        t.measurement(id * 1000003u, static_cast<uint64_t>(ticks2026), 0);  // sparse IDs
    }
    EXPECT_EQ(t.size(), 32u);
    // A's signals 0 and 1 are seen again; a new signal then pushes out the two least
    // recently seen: A's 2 and 3.
    t.begin(*a.get(), ++arrival);
    t.measurement(0, static_cast<uint64_t>(ticks2026) + T, 0);
    t.measurement(1, static_cast<uint64_t>(ticks2026) + T, 0);
    t.begin(*b.get(), ++arrival);
    t.measurement(77, static_cast<uint64_t>(ticks2026), 0);
    EXPECT_EQ(t.size(), 31u);
    EXPECT_EQ(t.evicted(), 2);
    std::vector<uint32_t> ids;
    for (const auto& s : t.table(*a.get()).signals) ids.push_back(s.id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids.size(), 14u);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 2u) + std::count(ids.begin(), ids.end(), 3u), 0);
    EXPECT_EQ(t.totals(*a.get()).signals, 14);
    EXPECT_EQ(t.totals(*b.get()).signals, 17);
    // A pushed-out signal that comes back starts afresh.
    t.begin(*a.get(), ++arrival);
    t.measurement(2, static_cast<uint64_t>(ticks2026), 0);
    EXPECT_EQ(t.totals(*a.get()).signals, 15);

    b.reset();
    EXPECT_EQ(t.size(), 15u);
    a.reset();
    EXPECT_EQ(t.size(), 0u);
    // The freed slots serve new directions.
    auto c = t.open();
    for (uint32_t id = 0; id < 32; ++id) {
        t.begin(*c.get(), ++arrival);
        t.measurement(id, static_cast<uint64_t>(ticks2026), 0);
    }
    EXPECT_EQ(t.size(), 32u);
    EXPECT_EQ(t.evicted(), 2);
}

// Whatever IDs a sender picks, the direction's dense index stays within twice its
// signals and a little more, and every signal is still found by its ID: a second
// measurement of each lands on the signal the first made.
TEST(Signals, HostileIdsKeepTheDenseTableSmall) {
    struct Case {
        const char* name;
        std::vector<uint32_t> ids;
    };
    std::vector<uint32_t> high, chasing, denseThenHuge;
    for (uint32_t i = 0; i < 1000; ++i) high.push_back(0xFFFFFFFFu - i * 4099u);
    // Each new ID just inside the bound the signals so far allow, so the index grows
    // by as much as it may at every step.
    for (uint32_t i = 0; i < 1000; ++i) chasing.push_back(2 * i + 255);
    for (uint32_t i = 0; i < 500; ++i) denseThenHuge.push_back(i);
    for (uint32_t i = 0; i < 500; ++i) denseThenHuge.push_back(1000000 + i * 7919u);
    const Case cases[] = {
        {"high and scattered", high},
        {"each just inside the bound", chasing},
        {"dense, then far apart", denseThenHuge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignalTracker t;
        auto h = t.open();
        std::size_t overBound = 0;
        for (int round = 0; round < 2; ++round) {
            t.begin(*h.get(), unix2026 + round * 10 * ms);
            for (uint32_t id : c.ids) {
                t.measurement(id, static_cast<uint64_t>(ticks2026) + static_cast<uint64_t>(round) * T, 0);
                const auto bound = static_cast<std::size_t>(2 * t.totals(*h.get()).signals + 256);
                if (h.get()->dense.size() > bound) ++overBound;
            }
        }
        EXPECT_EQ(overBound, 0u) << "measurements after which the dense index was over its bound";
        const auto n = static_cast<int64_t>(c.ids.size());
        EXPECT_EQ(t.totals(*h.get()).signals, n);
        EXPECT_EQ(t.size(), c.ids.size());
        const conn::SignalTable tab = t.table(*h.get());
        ASSERT_EQ(tab.signals.size(), c.ids.size());
        std::vector<uint32_t> got;
        for (const conn::SignalFigures& f : tab.signals) {
            got.push_back(f.id);
            EXPECT_EQ(f.measurements, 2) << f.id;
        }
        std::sort(got.begin(), got.end());
        std::vector<uint32_t> want = c.ids;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
}

// Ticks of arrival - lag; exact while lag is a whole number of ticks.
uint64_t lagged(int64_t arrival, int64_t lag) { return static_cast<uint64_t>((arrival - lag) / 100 + ticksUnixBaseOffset); }

// A signal's times are judged by the rule the connection's latency follows: for each
// case the rule itself, the connection's sample and the signal's figures agree. The
// signal reports regularly with a constant lag, so its later measurements take the
// tracker's common path.
TEST(Signals, ImplausibleTimesFollowTheConnectionsRule) {
    constexpr int64_t day = implausibleLatency;
    constexpr int n = 20;
    struct Case {
        const char* name;
        // Raw ticks of the measurement that arrives at `arrival` (Unix ns).
        uint64_t (*raw)(int64_t arrival);
        bool plausible;
        int64_t latencyNs;  // when plausible
    };
    const Case cases[] = {
        {"200 ms late", [](int64_t a) { return lagged(a, 200 * ms); }, true, 200 * ms},
        {"exactly a day late", [](int64_t a) { return lagged(a, day); }, true, day},
        {"a day and a tick late", [](int64_t a) { return lagged(a, day + 100); }, false, 0},
        {"exactly a day ahead", [](int64_t a) { return lagged(a, -day); }, true, -day},
        {"a day and a tick ahead", [](int64_t a) { return lagged(a, -day - 100); }, false, 0},
        {"zero (no time source)", [](int64_t) { return uint64_t{0}; }, false, 0},
        {"flag bits on zero", [](int64_t) { return uint64_t{3} << 62; }, false, 0},
        {"the Unix epoch", [](int64_t) { return static_cast<uint64_t>(ticksUnixBaseOffset); }, false, 0},
        {"thousands of years ahead", [](int64_t) { return ticksValueMask; }, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignalTracker t;
        auto h = t.open();
        // Arrivals exactly one interval apart, so the lag stays as it is.
        int64_t arrival = unix2026;
        for (int i = 0; i < n; ++i, arrival += static_cast<int64_t>(T) * 100) {
            t.begin(*h.get(), arrival);
            t.measurement(9, c.raw(arrival), 0);
        }
        arrival -= static_cast<int64_t>(T) * 100;
        const uint64_t last = c.raw(arrival);
        EXPECT_EQ(plausibleTime(last, arrival), c.plausible);
        Extraction ex;
        ex.ok = true;
        ex.raw = {last};
        const LatencySample sample = buildLatencySample(ex, arrival);
        EXPECT_EQ(sample.Valid, c.plausible);
        EXPECT_EQ(sample.Implausible, c.plausible ? 0 : 1);

        conn::SignalTable tab = t.table(*h.get());
        ASSERT_EQ(tab.signals.size(), 1u);
        const conn::SignalFigures& f = tab.signals[0];
        EXPECT_EQ(f.timeImplausible, !c.plausible);
        EXPECT_EQ(f.implausible, c.plausible ? 0 : n);
        EXPECT_EQ(t.totals(*h.get()).implausible, c.plausible ? 0 : n);
        EXPECT_EQ(f.measurements, n);
        EXPECT_EQ(f.latencyNs, c.latencyNs);
        if (c.plausible) {
            EXPECT_EQ(sample.Latency, c.latencyNs);
            EXPECT_EQ(f.intervalNs, static_cast<int64_t>(T) * 100);
        } else {
            // Nothing of its timing is read from times that say nothing.
            EXPECT_EQ(f.latestUnixNs, 0);
            EXPECT_EQ(f.intervalNs, 0);
            EXPECT_EQ(f.backwards, 0);
            EXPECT_EQ(f.missing, 0);
        }
    }
}

// A device that loses its time source and finds it again, among signals that are
// late and stale: the gap neither skips nor goes back, and a signal whose newest
// time is implausible ranks after all others however long ago its last good time.
TEST(Signals, ImplausibleStretchesAndRanking) {
    SignalTracker t;
    auto h = t.open();
    int64_t arrival = unix2026;
    const auto at = [](int i) { return static_cast<uint64_t>(ticks2026) + static_cast<uint64_t>(i) * T; };
    for (int i = 0; i < 40; ++i, arrival += static_cast<int64_t>(T) * 100) {
        t.begin(*h.get(), arrival + 50 * ms);
        // 1: good for 10, zero for 10, good again from a later time.
        t.measurement(1, i >= 10 && i < 20 ? 0 : at(i), 0);
        // 2: good throughout but its last measurement carries no time.
        t.measurement(2, i == 39 ? 0 : at(i) - 30 * ms / 100, 0);
        // 3: 2 s late throughout; 4: stops at 10 (stale).
        t.measurement(3, at(i) - 2000 * ms / 100, 0);
        if (i < 10) t.measurement(4, at(i), 0);
    }
    conn::SignalTable tab = t.table(*h.get());
    conn::sortWorstFirst(tab.signals);
    std::vector<uint32_t> order;
    for (const auto& s : tab.signals) order.push_back(s.id);
    EXPECT_EQ(order, (std::vector<uint32_t>{4, 3, 1, 2}));
    const conn::SignalFigures& s1 = tab.signals[2];
    EXPECT_FALSE(s1.timeImplausible);
    EXPECT_EQ(s1.implausible, 10);
    EXPECT_EQ(s1.measurements, 40);
    EXPECT_EQ(s1.missing, 0);
    EXPECT_EQ(s1.backwards, 0);
    EXPECT_EQ(s1.latencyNs, 50 * ms);
    const conn::SignalFigures& s2 = tab.signals[3];
    EXPECT_TRUE(s2.timeImplausible);
    EXPECT_EQ(s2.implausible, 1);
    EXPECT_EQ(s2.measurements, 40);
    EXPECT_EQ(s2.latencyNs, 0);
    EXPECT_EQ(t.totals(*h.get()).implausible, 11);
}

// ---- Through the data packet monitor ----

FrameBody bodyOf(const std::vector<uint8_t>& payload, const ConnRef& c, int64_t arrival) {
    std::vector<uint8_t> b = {0x82, 0x00};
    putBE(b, payload.size(), 4);
    b.insert(b.end(), payload.begin(), payload.end());
    FrameBody f = FrameBody::fromBytes(std::move(b));
    f.conn = c;
    f.arrivalNs = arrival;
    return f;
}

FrameBody baseTimesBody(int64_t base0, int64_t base1, const ConnRef& c) {
    std::vector<uint8_t> b = {0x84, 0x00, 0, 0, 0, 20, 0, 0, 0, 1};
    putBE(b, static_cast<uint64_t>(base0), 8);
    putBE(b, static_cast<uint64_t>(base1), 8);
    FrameBody f = FrameBody::fromBytes(std::move(b));
    f.conn = c;
    return f;
}

std::shared_ptr<conn::Connection> newConn() {
    auto c = std::make_shared<conn::Connection>();
    static uint64_t next = 900000;
    c->id = ++next;
    c->publisher = "10.0.0.1:7165";
    c->subscriber = "10.0.0.2:40000";
    return c;
}

// Compact 13-byte record: flags byte, runtime ID, value, offset in ticks.
std::vector<uint8_t> record13(uint8_t flags, uint32_t id, uint32_t offset) {
    std::vector<uint8_t> r = {flags};
    putBE(r, id, 4);
    putBE(r, 0, 4);
    putBE(r, offset, 4);
    return r;
}

struct Fed {
    int64_t signals, missing, backwards, flagged;
    std::shared_ptr<const conn::SignalTable> table;
};

Fed figuresOf(const conn::Connection& c) {
    const conn::Measures& f = c.figures->measure();
    return {f.signals.load(), f.measurementsMissing.load(), f.measurementsBackwards.load(),
            f.measurementsFlagged.load(), f.signalTable()};
}

TEST(Signals, MonitorFeedsEveryMeasurementAcrossTsscRestartAndBaseTimeChange) {
    Channel<ArrivalTick> pps(1000);
    Channel<LatencySample> lat(1000);
    int64_t mono = 0;
    DataPacketMonitor m(pps, lat, {[] { return unix2026; }, [&] { return mono; }});
    const int64_t period = 33333300;  // T in nanoseconds

    // TSSC: 5 signals, one measurement each per packet, the sequence restarted at
    // packet 20 (sequence number 0 and a fresh encoder); signal 5 carries flag 0x4.
    auto tsscConn = newConn();
    TsscEncoder enc;
    uint16_t seq = 0;
    auto sendTssc = [&](int p) {
        if (p == 20) {
            enc.reset();
            seq = 0;
        }
        enc.beginPacket();
        for (int id = 1; id <= 5; ++id)
            enc.add(id, ticks2026 + static_cast<int64_t>(p) * static_cast<int64_t>(T), id == 5 ? 0x4u : 0u,
                    static_cast<float>(id));
        m.handle(bodyOf(tsscPayload(0, seq, enc.finishPacket()), tsscConn, unix2026 + p * period + 100 * ms));
        seq = static_cast<uint16_t>(seq + 1);
    };
    // Compact: 3 signals; base time 0 for 20 packets, then base time 1 with the
    // offsets restarting from it, while the timestamps go on evenly. Signal 2
    // carries compact flag 0x01.
    auto compactConn = newConn();
    const int64_t base0 = ticks2026;
    const int64_t base1 = ticks2026 + 20 * static_cast<int64_t>(T);
    auto sendCompact = [&](int p) {
        if (p == 0) m.handle(baseTimesBody(base0, 0, compactConn));
        if (p == 20) m.handle(baseTimesBody(base0, base1, compactConn));
        std::vector<uint8_t> recs;
        for (uint32_t id = 1; id <= 3; ++id) {
            const bool second = p >= 20;
            const uint32_t off = static_cast<uint32_t>((second ? p - 20 : p) * static_cast<int64_t>(T));
            const auto r = record13(static_cast<uint8_t>((second ? 0x80 : 0) | (id == 2 ? 0x01 : 0)), id, off);
            recs.insert(recs.end(), r.begin(), r.end());
        }
        m.handle(bodyOf(compact(3, recs), compactConn, unix2026 + p * period + 300 * ms));
    };
    for (int p = 0; p < 40; ++p) {
        mono += 33 * ms;
        sendTssc(p);
        sendCompact(p);
    }
    // The figures go out at most once per publishing interval: the last packets come
    // one interval later, so everything before them is out too.
    mono += signalPublishInterval;
    sendTssc(40);
    sendCompact(40);

    struct Want {
        const char* name;
        const conn::Connection& c;
        int64_t signals, flagged;
        uint32_t flaggedId, flagBits;
        int64_t latencyNs;
    };
    const Want wants[] = {
        {"tssc", *tsscConn, 5, 41, 5, 0x4, 100 * ms},
        {"compact", *compactConn, 3, 41, 2, 0x1, 300 * ms},
    };
    for (const Want& w : wants) {
        SCOPED_TRACE(w.name);
        Fed f = figuresOf(w.c);
        ASSERT_TRUE(f.table);
        EXPECT_EQ(f.signals, w.signals);
        EXPECT_EQ(f.missing, 0);
        EXPECT_EQ(f.backwards, 0);
        EXPECT_EQ(f.flagged, w.flagged);
        EXPECT_EQ(w.c.figures->measure().flaggedByBit[static_cast<std::size_t>(__builtin_ctz(w.flagBits))].load(), w.flagged);
        ASSERT_EQ(f.table->signals.size(), static_cast<std::size_t>(w.signals));
        for (const conn::SignalFigures& s : f.table->signals) {
            EXPECT_EQ(s.measurements, 41) << s.id;
            EXPECT_EQ(s.intervalNs, period) << s.id;
            EXPECT_EQ(s.missing, 0) << s.id;
            EXPECT_EQ(s.backwards, 0) << s.id;
            EXPECT_FALSE(s.stale) << s.id;
            EXPECT_EQ(s.flagBits, s.id == w.flaggedId ? w.flagBits : 0u) << s.id;
            EXPECT_NEAR(static_cast<double>(s.latencyNs), static_cast<double>(w.latencyNs), 1e6) << s.id;
        }
    }
}

TEST(Signals, MonitorReleasesSignalsWithTheirConnection) {
    Channel<ArrivalTick> pps(1000);
    Channel<LatencySample> lat(1000);
    int64_t mono = 0;
    DataPacketMonitor m(pps, lat, {[] { return unix2026; }, [&] { return mono; }});
    auto c = newConn();
    std::shared_ptr<conn::Figures> figures = c->figures;
    std::vector<uint8_t> recs;
    for (uint32_t id = 1; id <= 12; ++id) {
        auto r = record(17, 0, static_cast<uint64_t>(ticks2026));
        r[1] = 0, r[2] = 0, r[3] = 0, r[4] = static_cast<uint8_t>(id);
        recs.insert(recs.end(), r.begin(), r.end());
    }
    m.handle(bodyOf(compact(12, recs), c, unix2026));
    EXPECT_EQ(m.signalTracker().size(), 12u);
    EXPECT_EQ(figures->measure().signals.load(), 12);
    // The direction ends: its end marker follows its last body.
    FrameBody end;
    end.conn = c;
    end.end = true;
    m.handle(end);
    m.handle(bodyOf(compact(1, record(17, 0, static_cast<uint64_t>(ticks2026))), newConn(), unix2026));
    EXPECT_EQ(m.signalTracker().size(), 1u);
    EXPECT_EQ(figures->measure().signals.load(), 0);
    // The ten worst stay in sight, as they were at the end.
    ASSERT_TRUE(figures->measure().signalTable());
    EXPECT_EQ(figures->measure().signalTable()->signals.size(), endedSignalsKept);
}

}  // namespace
}  // namespace kestrova
