#include "core/channel.hpp"
#include "core/context.hpp"
#include "core/wait_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

using namespace kestrova;
using namespace std::chrono_literals;

TEST(Channel, KeepsOrderAndCapacity) {
    Channel<int> ch(3);
    EXPECT_TRUE(ch.trySend(1));
    EXPECT_TRUE(ch.trySend(2));
    EXPECT_TRUE(ch.trySend(3));
    EXPECT_FALSE(ch.trySend(4)) << "a full channel drops on trySend";
    EXPECT_EQ(ch.size(), 3u);
    std::stop_source src;
    EXPECT_EQ(*ch.receive(src.get_token()), 1);
    EXPECT_EQ(*ch.receive(src.get_token()), 2);
    EXPECT_EQ(*ch.receive(src.get_token()), 3);
    EXPECT_FALSE(ch.tryReceive().has_value());
}

// The storage is a fixed ring reused round and round: the order holds across every
// wrap, whatever the fill level, and a value's resources leave the channel when it is
// received or when the channel closes (no slot keeps a copy alive).
TEST(Channel, OrderAcrossWrapsAndValuesReleased) {
    Channel<std::shared_ptr<int>> ch(3);
    std::stop_source src;
    int next = 0, want = 0;
    for (int round = 0; round < 40; ++round) {
        const int in = 1 + round % 3;
        for (int i = 0; i < in && ch.size() < 3; ++i) ASSERT_TRUE(ch.trySend(std::make_shared<int>(next++)));
        const int out = 1 + (round * 7) % 3;
        for (int i = 0; i < out && ch.size() > 0; ++i) {
            auto v = ch.receive(src.get_token());
            ASSERT_TRUE(v && *v);
            EXPECT_EQ(**v, want++);
        }
    }
    while (auto v = ch.tryReceive()) EXPECT_EQ(**v, want++);
    EXPECT_EQ(want, next);

    auto kept = std::make_shared<int>(1);
    std::weak_ptr<int> received = kept;
    ASSERT_TRUE(ch.trySend(std::move(kept)));
    ch.receive(src.get_token()).reset();
    EXPECT_TRUE(received.expired()) << "the channel still holds a received value";

    auto queued = std::make_shared<int>(2);
    std::weak_ptr<int> dropped = queued;
    ASSERT_TRUE(ch.trySend(std::move(queued)));
    ch.close();
    EXPECT_TRUE(dropped.expired()) << "close keeps a queued value alive";
}

TEST(Channel, ConcurrentProducersAndConsumersLoseNothing) {
    Channel<int> ch(16);
    constexpr int producers = 4, consumers = 3, perProducer = 20000;
    std::atomic<long long> sum{0};
    std::atomic<int> got{0};
    std::stop_source stop;
    std::vector<std::jthread> cs;
    for (int c = 0; c < consumers; ++c)
        cs.emplace_back([&] {
            while (auto v = ch.receive(stop.get_token())) {
                sum += *v;
                got++;
            }
        });
    {
        std::vector<std::jthread> ps;
        for (int p = 0; p < producers; ++p)
            ps.emplace_back([&, p] {
                for (int i = 0; i < perProducer; ++i) {
                    if (p % 2)
                        ASSERT_TRUE(ch.send(i));
                    else
                        ASSERT_TRUE(ch.send(i, stop.get_token()));
                }
            });
    }
    // Bounded, so a lost value fails the check below instead of hanging the run.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (got.load() < producers * perProducer && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    stop.request_stop();
    cs.clear();
    EXPECT_EQ(got.load(), producers * perProducer);
    EXPECT_EQ(sum.load(), static_cast<long long>(producers) * perProducer * (perProducer - 1) / 2);
}

TEST(Channel, CancellationWakesBlockedSendAndReceive) {
    Channel<int> full(1);
    ASSERT_TRUE(full.trySend(0));
    Channel<int> empty(1);
    std::stop_source src;
    std::atomic<int> done{0};
    std::jthread sender([&] {
        EXPECT_FALSE(full.send(1, src.get_token()));
        done++;
    });
    std::jthread receiver([&] {
        EXPECT_FALSE(empty.receive(src.get_token()).has_value());
        done++;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(done.load(), 0);
    src.request_stop();
    sender.join();
    receiver.join();
    EXPECT_EQ(done.load(), 2);
    EXPECT_EQ(full.size(), 1u) << "the cancelled value was dropped";
}

TEST(Channel, CloseDropsSendsAndEndsReceivers) {
    Channel<int> ch(1);
    ASSERT_TRUE(ch.trySend(7));
    std::atomic<bool> blockedSendReturned{false};
    std::jthread blocked([&] {
        EXPECT_FALSE(ch.send(8)) << "a send blocked on a full channel is dropped at close";
        blockedSendReturned = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(blockedSendReturned.load());
    ch.close();
    blocked.join();
    EXPECT_TRUE(blockedSendReturned.load());
    EXPECT_FALSE(ch.send(9));
    EXPECT_FALSE(ch.trySend(9));
    std::stop_source src;
    EXPECT_FALSE(ch.send(9, src.get_token()));
    EXPECT_FALSE(ch.receive(src.get_token()).has_value()) << "a closed channel delivers nothing further";
    EXPECT_FALSE(ch.receive().has_value());
    ch.close();  // idempotent
    EXPECT_TRUE(ch.closed());
}

TEST(Channel, CloseWhileManyBlocked) {
    Channel<int> ch(2);
    std::atomic<int> ended{0}, gotValue{0};
    std::vector<std::jthread> ts;
    for (int i = 0; i < 8; ++i) ts.emplace_back([&] {
        if (ch.receive().has_value()) ++gotValue;
        ++ended;
    });
    std::this_thread::sleep_for(10ms);  // most receivers are asleep by now; any may be late
    EXPECT_EQ(ended.load(), 0);
    ch.close();
    ts.clear();  // joins: every receiver woke
    EXPECT_EQ(ended.load(), 8);
    EXPECT_EQ(gotValue.load(), 0) << "a receiver woken by close got a value";
}

// A batching consumer under a producer that alternates bursts and pauses: every value
// arrives once and in order, whether it was queued during a linger or woke the
// consumer from an ordinary wait.
TEST(ChannelBatched, LosesNothingAcrossLingersAndWaits) {
    Channel<int> ch(64);
    std::stop_source stop;
    constexpr int total = 20000;
    std::vector<int> got;
    std::jthread consumer([&] {
        while (auto v = ch.receiveBatched(stop.get_token(), 200us)) {
            got.push_back(*v);
            if (got.size() == total) return;
        }
    });
    for (int i = 0; i < total; ++i) {
        ASSERT_TRUE(ch.send(i));
        if (i % 500 == 0) std::this_thread::sleep_for(2ms);  // longer than the linger
        else if (i % 50 == 0) std::this_thread::sleep_for(50us);
    }
    consumer.join();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(total));
    for (int i = 0; i < total; ++i) ASSERT_EQ(got[i], i);
}

// Waits up to `limit` for a flag; a linger that never ended would otherwise hang. The
// wait ends as soon as the flag is set, so a generous limit costs a passing run nothing.
static bool waitFlag(const std::atomic<bool>& f, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!f.load()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(ChannelBatched, LingerEndsOnValueTimeCloseAndCancel) {
    // Two values, the second 5 ms after the first. After a short first wait the
    // consumer lingers without asking for a wake-up, and takes the second value when
    // the linger ends. After a first wait longer than the linger (a sparse stream) it
    // does not linger: even with an hour's linger the second value comes at once.
    struct Case {
        const char* what;
        std::chrono::milliseconds firstDelay, firstLinger, secondLinger;
    };
    for (const Case& c : {Case{"value pushed during the linger never delivered", 1ms, 30ms, 30ms},
                          Case{"a sparse stream waited out the linger", 60ms, 20ms, 1h}}) {
        Channel<int> ch(4);
        std::stop_source src;
        std::atomic<bool> second{false};
        std::jthread consumer([&] {
            EXPECT_EQ(ch.receiveBatched(src.get_token(), c.firstLinger).value_or(-1), 1);
            EXPECT_EQ(ch.receiveBatched(src.get_token(), c.secondLinger).value_or(-1), 2);
            second = true;
        });
        std::this_thread::sleep_for(c.firstDelay);
        ASSERT_TRUE(ch.send(1));
        std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(ch.send(2));
        EXPECT_TRUE(waitFlag(second, 30s)) << c.what;
        src.request_stop();
    }
    // A lingering consumer is woken once the channel is half full: the linger never
    // fills the channel and makes a producer wait or drop. Values come every 2 ms, so
    // the consumer soon lingers for an hour; only that wake-up keeps it going.
    {
        Channel<int> ch(8);
        std::stop_source src;
        std::atomic<int> got{0};
        std::jthread consumer([&] {
            while (auto v = ch.receiveBatched(src.get_token(), 1h)) {
                EXPECT_EQ(*v, got.load());
                got++;
            }
        });
        // Stops the consumer before it is joined, however this block is left.
        struct StopFirst {
            std::stop_source& s;
            ~StopFirst() { s.request_stop(); }
        } stopFirst{src};
        // A value that finds the channel full is offered again 2 ms later: on a loaded
        // machine a woken consumer may take a while to run. Only a consumer that is
        // never woken leaves the channel full for good, and then the deadline passes
        // with few values taken.
        int sent = 0;
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (got.load() < 40 && std::chrono::steady_clock::now() < until) {
            if (ch.trySend(sent)) ++sent;
            std::this_thread::sleep_for(2ms);
        }
        EXPECT_GE(got.load(), 40) << "the lingering consumer was not woken as the channel filled";
    }
    // Close and cancellation end a consumer in the middle of an hour-long linger.
    for (const bool byClose : {true, false}) {
        Channel<int> ch(4);
        std::stop_source src;
        std::atomic<bool> ended{false};
        std::jthread consumer([&] {
            EXPECT_EQ(ch.receiveBatched(src.get_token(), 1h).value_or(-1), 1);
            EXPECT_FALSE(ch.receiveBatched(src.get_token(), 1h).has_value());
            ended = true;
        });
        std::this_thread::sleep_for(1ms);  // a short first wait makes the next one linger
        ASSERT_TRUE(ch.send(1));
        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(ended.load());
        if (byClose) ch.close();
        else src.request_stop();
        EXPECT_TRUE(waitFlag(ended, 30s)) << (byClose ? "close" : "cancel") << " did not end the linger";
    }
}

// A value type that weighs what it says, for the byte bound.
struct Weighted {
    std::size_t n = 0;
    int tag = 0;
};
std::size_t channelBytes(const Weighted& w) { return w.n; }

TEST(ChannelBytes, BoundInBytesAsWellAsCount) {
    Channel<Weighted> ch(100);
    ch.setByteCapacity(1000);
    // Fills by bytes long before the count bound.
    EXPECT_TRUE(ch.trySend({600, 1}));
    EXPECT_TRUE(ch.trySend({400, 2}));
    EXPECT_FALSE(ch.trySend({1, 3}));  // 1001 bytes would be queued
    EXPECT_EQ(ch.bytes(), 1000u);
    // A waiting send goes in once a receive makes room.
    std::atomic<bool> sent{false};
    std::jthread t([&] {
        ch.send(Weighted{500, 4});
        sent = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(sent.load());
    EXPECT_EQ(ch.receive()->tag, 1);
    t.join();
    EXPECT_TRUE(sent.load());
    EXPECT_EQ(ch.bytes(), 900u);
    // A send that gives way to cancellation drops its value while the bytes are full.
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(ch.send(Weighted{200, 5}, stop.get_token()));
    // An oversized value passes into an empty channel, and only then.
    EXPECT_EQ(ch.receive()->tag, 2);
    EXPECT_EQ(ch.receive()->tag, 4);
    EXPECT_EQ(ch.bytes(), 0u);
    EXPECT_TRUE(ch.trySend({5000, 6}));
    EXPECT_FALSE(ch.trySend({1, 7}));
    ch.close();
    EXPECT_EQ(ch.bytes(), 0u);
}

TEST(Context, CancelIsIdempotentFromManyThreads) {
    Context ctx;
    auto cancel = ctx.cancelFunc();
    std::vector<std::jthread> ts;
    for (int i = 0; i < 8; ++i) ts.emplace_back([&] {
        for (int k = 0; k < 100; ++k) cancel();
    });
    ts.clear();
    EXPECT_TRUE(ctx.cancelled());
    EXPECT_TRUE(ctx.token().stop_requested());
}

TEST(WaitGroup, WaitReturnsWhenAllDone) {
    WaitGroup wg;
    std::atomic<int> ran{0};
    std::vector<std::jthread> ts;
    for (int i = 0; i < 5; ++i) {
        wg.add(1);
        ts.emplace_back([&] {
            WaitGroupDone d(wg);
            std::this_thread::sleep_for(5ms);
            ran++;
        });
    }
    wg.wait();
    EXPECT_EQ(ran.load(), 5);
    EXPECT_EQ(wg.count(), 0);
    EXPECT_TRUE(wg.waitFor(1ms));
}
