// The registry of connection directions that reporters read, and the figures each
// direction carries.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <thread>
#include <vector>

#include "conn/connection.hpp"

namespace kestrova::conn {
namespace {

constexpr int64_t s = 1000000000;

// A direction seen from its handshake whose data packets already span long enough
// to make it a real stream (unless told otherwise).
Connection make(uint64_t id, bool handshake = true, bool real = true) {
    Connection c;
    c.id = id;
    c.publisher = "10.0.0." + std::to_string(id) + ":7165";
    c.subscriber = "10.0.0.100:40000";
    c.fromHandshake = handshake;
    c.figures->noteDataPacket(1 * s, true);
    if (real) c.figures->noteDataPacket(1 * s + realStreamSpan, true);
    return c;
}

// A TLS direction as a framer makes one: it joins its session in the table first, and
// is real once the session has seen a hello in each direction (no data packets).
Connection makeTls(Registry& r, uint64_t id, bool handshake, bool real) {
    Connection c;
    c.id = id;
    c.publisher = "10.0.1." + std::to_string(id) + ":7165";
    c.subscriber = "10.0.1.100:40000";
    c.fromHandshake = handshake;
    r.joinTls(c);
    c.figures->measure().tlsSession->note(0, TlsSession::Shown::ClientHello);
    if (real) c.figures->measure().tlsSession->note(1, TlsSession::Shown::ServerHello);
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
    b.figures->measure().dataPackets.store(7);
    ASSERT_NE(snap.at(0).figures->measures(), nullptr);
    EXPECT_EQ(snap.at(0).figures->measures()->dataPackets.load(), 7);
}

TEST(Registry, ShutdownEndsOnlyTheOpenDirections) {
    Registry r(8);
    Connection open = make(1), closed = make(2), evicted = make(3);
    for (Connection* c : {&open, &closed, &evicted}) r.add(*c);
    closed.figures->end(DirState::Closed, 5 * s);
    evicted.figures->end(DirState::Evicted, 6 * s);
    r.shutdown(7 * s);
    EXPECT_EQ(open.figures->state.load(), DirState::Shutdown);
    EXPECT_EQ(open.figures->endedMonoNs.load(), 7 * s);
    EXPECT_EQ(closed.figures->state.load(), DirState::Closed);
    EXPECT_EQ(closed.figures->endedMonoNs.load(), 5 * s);
    EXPECT_EQ(evicted.figures->state.load(), DirState::Evicted);
    // Shut-down directions are kept for the retention like any ended one.
    EXPECT_EQ(ids(r.snapshotAll(7 * s + Registry::endedRetention - 1)), (std::vector<uint64_t>{1}));
    EXPECT_EQ(ids(r.snapshotAll(7 * s + Registry::endedRetention)), (std::vector<uint64_t>{}));
}

TEST(Registry, ShutdownEndsWhatIsKeptNotWhatWasPushedOut) {
    // An open direction pushed out for room is no longer the table's to end: its own
    // framer ends it. Whatever the table keeps after pushing one out is ended at
    // shutdown, however the list moved.
    Registry r(2);
    Connection unproven = make(1, true, false), real = make(2), newcomer = make(3);
    for (Connection* c : {&unproven, &real, &newcomer}) r.add(*c);
    EXPECT_EQ(ids(r.snapshotAll(2 * s)), (std::vector<uint64_t>{2, 3}));
    r.shutdown(7 * s);
    EXPECT_EQ(unproven.figures->state.load(), DirState::Open);
    EXPECT_EQ(real.figures->state.load(), DirState::Shutdown);
    EXPECT_EQ(newcomer.figures->state.load(), DirState::Shutdown);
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

// Series per connection only for real streams: one data packet, or packets closer
// together than the span, show nothing until the span is reached.
TEST(Registry, SnapshotShowsOnlyRealStreams) {
    Registry r(8);
    Connection one = make(1, true, false), two = make(2, false, false), real = make(3);
    for (Connection* c : {&one, &two, &real}) r.add(*c);
    two.figures->noteDataPacket(1 * s + realStreamSpan - 1, true);
    EXPECT_EQ(ids(r.snapshot(2 * s)), (std::vector<uint64_t>{3}));
    EXPECT_EQ(ids(r.snapshotAll(2 * s)), (std::vector<uint64_t>{1, 2, 3}));
    two.figures->noteDataPacket(1 * s + realStreamSpan, true);
    EXPECT_EQ(ids(r.snapshot(2 * s)), (std::vector<uint64_t>{2, 3}));
}

// Who makes room for whom when the registry or the share of TLS and joined directions
// is full. Kinds, weakest first: TLS (t), joined (j), seen from its handshake (h).
TEST(Registry, TlsAndJoinedDirectionsTakeAtMostHalfAndPushOutOnlyTheirOwnKindOrWeaker) {
    struct Add {
        uint64_t id;
        bool handshake;
        bool real;
        bool tls = false;  // a TLS direction, real when its session is proven
    };
    struct Case {
        const char* name;
        std::size_t capacity;
        std::vector<Add> adds;
        std::vector<uint64_t> endedFirst;  // ended at 5 s, 6 s, ... in this order
        Add newcomer;
        std::vector<uint64_t> want;
        int64_t refused;
    };
    const Case cases[] = {
        {"joined share full: a joined newcomer pushes out the oldest joined one not yet real",
         4, {{1, false, false}, {2, false, false}, {3, true, true}}, {}, {4, false, false}, {2, 3, 4}, 0},
        {"joined share full of real streams: a joined newcomer is refused even with room",
         4, {{1, false, true}, {2, false, true}}, {}, {3, false, false}, {1, 2}, 1},
        {"joined share full: an ended joined one goes before an open one",
         4, {{1, false, false}, {2, false, true}}, {2}, {3, false, false}, {1, 3}, 0},
        {"full: a handshake newcomer pushes out a joined one not yet real before a handshake one",
         3, {{1, true, false}, {2, false, false}, {3, true, true}}, {}, {4, true, false}, {1, 3, 4}, 0},
        {"full: a joined newcomer never takes a handshake direction's place",
         3, {{1, true, false}, {2, true, false}, {3, true, true}}, {}, {4, false, false}, {1, 2, 3}, 1},
        {"full of real open streams: the newcomer is refused",
         2, {{1, true, true}, {2, false, true}}, {}, {3, true, false}, {1, 2}, 1},
        {"full: an ended direction goes before any open one",
         3, {{1, false, false}, {2, true, true}, {3, true, true}}, {3}, {4, true, false}, {1, 2, 4}, 0},
        // TLS directions seen from their SYN count with the joined ones.
        {"share full of unproven TLS: a TLS newcomer pushes out the oldest of them",
         4, {{1, true, false, true}, {2, true, false, true}}, {}, {3, true, false, true}, {2, 3}, 0},
        {"share full of unproven TLS: a handshake newcomer still finds room",
         4, {{1, true, false, true}, {2, true, false, true}}, {}, {3, true, false}, {1, 2, 3}, 0},
        {"share full: a joined newcomer pushes out an unproven TLS one before an older joined one",
         4, {{1, false, false}, {2, true, false, true}}, {}, {3, false, false}, {1, 3}, 0},
        {"share full: a TLS newcomer never takes a joined direction's place",
         4, {{1, false, false}, {2, false, false}}, {}, {3, true, false, true}, {1, 2}, 1},
        {"share full of proven TLS: a TLS newcomer is refused",
         4, {{1, true, true, true}, {2, true, true, true}}, {}, {3, true, false, true}, {1, 2}, 1},
        {"full: a handshake newcomer pushes out an unproven TLS one before anything else",
         4, {{1, true, false}, {2, false, false}, {3, true, false, true}, {4, true, true}}, {}, {5, true, false},
         {1, 2, 4, 5}, 0},
        {"full: a TLS newcomer never takes a handshake direction's place",
         3, {{1, true, false}, {2, true, false}, {3, true, true}}, {}, {4, true, false, true}, {1, 2, 3}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Registry r(c.capacity);
        std::vector<Connection> conns;
        conns.reserve(c.adds.size() + 1);
        for (const Add& a : c.adds) {
            conns.push_back(a.tls ? makeTls(r, a.id, a.handshake, a.real) : make(a.id, a.handshake, a.real));
            r.add(conns.back());
        }
        int64_t at = 5 * s;
        for (uint64_t id : c.endedFirst)
            for (Connection& k : conns)
                if (k.id == id) k.figures->end(DirState::Closed, at++);
        const Add& n = c.newcomer;
        conns.push_back(n.tls ? makeTls(r, n.id, n.handshake, n.real) : make(n.id, n.handshake, n.real));
        r.add(conns.back());
        EXPECT_EQ(ids(r.snapshotAll(10 * s)), c.want);
        EXPECT_EQ(r.refused(), c.refused);
    }
}

// The measurement part is made once, by whichever writer asks first, and stays where
// it is: two writers racing for it (the data path and the TLS reader of one direction)
// get the same one, and a reader that saw it once keeps reading the same object.
TEST(Figures, MeasuresMadeOnceOnFirstUse) {
    Figures f;
    EXPECT_EQ(f.measures(), nullptr) << "a direction that carried nothing to measure has none";
    EXPECT_FALSE(f.isTls());
    EXPECT_FALSE(f.realStream());
    f.losses.gapBytes.store(5);  // the part every direction has needs none
    EXPECT_EQ(f.measures(), nullptr);

    constexpr int writers = 4;
    std::vector<Measures*> got(writers, nullptr);
    {
        std::vector<std::jthread> ts;
        for (int i = 0; i < writers; ++i) ts.emplace_back([&f, &got, i] { got[static_cast<std::size_t>(i)] = &f.measure(); });
    }
    for (Measures* m : got) EXPECT_EQ(m, got[0]);
    EXPECT_EQ(f.measures(), got[0]);
    EXPECT_EQ(&f.measure(), got[0]);
    // Made, it reads as zeros until written.
    EXPECT_EQ(f.measures()->dataPackets.load(), 0);
    EXPECT_FALSE(f.isTls());
    got[0]->tls.store(true);
    EXPECT_TRUE(f.isTls());
}

TEST(Figures, HistogramTakesOnlyLatenciesOfZeroAndAbove) {
    Measures f;
    struct Case {
        int64_t ns;
        int bucket;  // -1: not in the histogram (a negative latency)
    };
    const Case cases[] = {
        {-5000000, -1},       // the publisher's clock ahead: counted apart, never "excellent"
        {-1, -1},             //
        {0, 0},               // 0 is a latency like any other
        {1000000, 0},         // exactly 1 ms: bounds are inclusive
        {1000001, 1},         //
        {250000000, 7},       // 0.25 s
        {30 * s, 13},         // the last bounded bucket
        {30 * s + 1, 14},     // beyond 30 s
        {86400 * s, 14},      // a day: the largest plausible latency
    };
    double sum = 0;
    int64_t count = 0;
    std::array<int64_t, latencyBucketBounds.size() + 1> want{};
    for (const Case& c : cases) {
        f.observeLatency(c.ns, 0);
        if (c.bucket < 0) continue;
        ++want[static_cast<std::size_t>(c.bucket)];
        sum += static_cast<double>(c.ns);
        ++count;
    }
    for (std::size_t b = 0; b < want.size(); ++b) EXPECT_EQ(f.latencyBuckets[b].load(), want[b]) << "bucket " << b;
    EXPECT_EQ(f.latencyCount.load(), count);
    EXPECT_EQ(f.latencySumNs.load(), sum);
    EXPECT_EQ(f.negativeLatencies.load(), 2);
    EXPECT_EQ(f.mostNegativeRecent(0), -5000000);
    f.setNote("waiting for base times");
    EXPECT_EQ(f.note(), "waiting for base times");
}

// The sum of a histogram whose latencies are all a day long passes the 64-bit range of
// nanoseconds after about 107,000 of them (an hour of 30 packets a second): it must
// keep growing, never wrap to a negative value.
TEST(Figures, LatencySumNeverWraps) {
    Measures f;
    const int64_t day = 86400 * s;
    const int n = 200000;
    for (int i = 0; i < n; ++i) f.observeLatency(day, 0);
    const double sum = f.latencySumNs.load();
    EXPECT_GT(sum, 9.2e18) << "beyond INT64_MAX";
    EXPECT_NEAR(sum / (static_cast<double>(day) * n), 1.0, 1e-12);
    EXPECT_EQ(f.latencyCount.load(), n);
}

// The most negative latency of the last one to two minutes: the minimum of the current
// whole minute of the monotonic clock and the one before it.
TEST(Figures, MostNegativeLatencyIsRecent) {
    constexpr int64_t w = negativeLatencyWindow;
    struct Step {
        const char* what;
        int64_t observeNs;  // 0: nothing observed, only asked
        int64_t atNs;
        std::optional<int64_t> shown;
    };
    const Step steps[] = {
        {"none yet", 0, 5 * s, std::nullopt},
        {"first", -200, 10 * s, -200},
        {"a smaller one in the same minute is not shown over it", -100, 20 * s, -200},
        {"a larger skew wins", -900, 30 * s, -900},
        {"next minute: the previous one still counts", -50, w + 5 * s, -900},
        {"asked in the minute after", 0, 2 * w - 1, -900},
        {"two minutes on: only the newer minute", 0, 2 * w, -50},
        {"three minutes on: nothing recent", 0, 3 * w, std::nullopt},
        {"a new one after a quiet spell stands alone", -70, 10 * w, -70},
        {"its window passes", 0, 12 * w, std::nullopt},
    };
    Measures f;
    for (const Step& st : steps) {
        if (st.observeNs != 0) f.observeLatency(st.observeNs, st.atNs);
        EXPECT_EQ(f.mostNegativeRecent(st.atNs), st.shown) << st.what;
    }
    EXPECT_EQ(f.negativeLatencies.load(), 5);
    EXPECT_EQ(f.latencyCount.load(), 0);
}

}  // namespace
}  // namespace kestrova::conn
