// The registry of connection directions that reporters read, and the figures each
// direction carries.
#include <gtest/gtest.h>

#include "conn/connection.hpp"

namespace kestrova::conn {
namespace {

constexpr int64_t s = 1000000000;

Connection make(uint64_t id) {
    Connection c;
    c.id = id;
    c.publisher = "10.0.0." + std::to_string(id) + ":7165";
    c.subscriber = "10.0.0.100:40000";
    return c;
}

std::vector<uint64_t> ids(const std::vector<Registry::Entry>& es) {
    std::vector<uint64_t> out;
    for (const auto& e : es) out.push_back(e.id);
    return out;
}

TEST(Registry, EndedDirectionsStayForTheRetentionThenGo) {
    Registry r(8);
    Connection a = make(1), b = make(2);
    r.add(a);
    r.add(b);
    a.figures->end(DirState::Closed, 10 * s);
    EXPECT_EQ(ids(r.snapshot(10 * s + Registry::endedRetention - 1)), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(ids(r.snapshot(10 * s + Registry::endedRetention)), (std::vector<uint64_t>{2}));
    // The figures a reporter holds outlive the entry.
    auto snap = r.snapshot(0);
    b.figures->dataPackets.store(7);
    EXPECT_EQ(snap.at(0).figures->dataPackets.load(), 7);
}

TEST(Registry, FullPushesOutTheFirstEndedNeverAnOpenOne) {
    Registry r(3);
    Connection c1 = make(1), c2 = make(2), c3 = make(3), c4 = make(4), c5 = make(5);
    r.add(c1);
    r.add(c2);
    r.add(c3);
    c3.figures->end(DirState::Closed, 5 * s);
    c2.figures->end(DirState::Evicted, 6 * s);
    r.add(c4);  // c3 ended first
    EXPECT_EQ(ids(r.snapshot(7 * s)), (std::vector<uint64_t>{1, 2, 4}));
    r.add(c5);  // c2 next
    EXPECT_EQ(ids(r.snapshot(7 * s)), (std::vector<uint64_t>{1, 4, 5}));
    Connection c6 = make(6);
    r.add(c6);  // all open: not kept, counted
    EXPECT_EQ(ids(r.snapshot(7 * s)), (std::vector<uint64_t>{1, 4, 5}));
    EXPECT_EQ(r.refused(), 1);
}

TEST(Figures, LatencyHistogramBucketsByUpperBound) {
    Figures f;
    struct Case {
        int64_t ns;
        std::size_t bucket;
    };
    const Case cases[] = {
        {-5000000, 0},        // ahead of the wall clock: the lowest bucket
        {1000000, 0},         // exactly 1 ms: bounds are inclusive
        {1000001, 1},         //
        {250000000, 7},       // 0.25 s
        {30 * s, 13},         // the last bounded bucket
        {30 * s + 1, 14},     // beyond 30 s
    };
    for (const Case& c : cases) f.observeLatency(c.ns);
    int64_t sum = 0;
    for (const Case& c : cases) {
        EXPECT_GE(f.latencyBuckets[c.bucket].load(), 1) << c.ns;
        sum += c.ns;
    }
    EXPECT_EQ(f.latencyCount.load(), 6);
    EXPECT_EQ(f.latencySumNs.load(), sum);
    f.setNote("waiting for base times");
    EXPECT_EQ(f.note(), "waiting for base times");
}

}  // namespace
}  // namespace kestrova::conn
