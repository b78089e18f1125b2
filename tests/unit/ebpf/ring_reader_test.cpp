// The blocking ring read and the close that wakes it, against the real ring map.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "bpf_test_env.hpp"
#include "record/capture_event.h"
#include "eBPF/ring_reader.hpp"
#include "frames.hpp"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

class RingRead : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = testing::loadForTest(objs, 7165);
        if (!why.empty()) GTEST_SKIP() << "skipping kernel test: " << why;
        ASSERT_FALSE(reader.open(objs.maps.SttpEvents));
    }
    bpfObjects objs;
    RingReader reader;
};

TEST_F(RingRead, CloseWakesABlockedReadAndFailsLaterOnes) {
    std::promise<Error> done;
    auto result = done.get_future();
    std::thread t([&] {
        std::span<const uint8_t> rec;
        done.set_value(reader.read(rec));
    });
    // The read must still be blocked on the idle ring.
    EXPECT_EQ(result.wait_for(200ms), std::future_status::timeout);
    reader.close();
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready) << "close did not wake the read";
    t.join();
    EXPECT_TRUE(result.get());

    // Records waiting do not revive a closed reader.
    testing::runXdp(objs.programs.XdpSttpCapture, testing::RawFrame{}.build());
    std::span<const uint8_t> rec;
    EXPECT_TRUE(reader.read(rec));
    bool got = true;
    EXPECT_TRUE(reader.tryRead(rec, got));
    EXPECT_FALSE(got);
    reader.close();  // twice is harmless
}

// What the read loop watches besides the ring (the clock being set) ends a wait at
// once, without a record, and never goes before a record that is waiting.
TEST_F(RingRead, AWatchedDescriptorEndsTheWaitWithoutARecord) {
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_FALSE(reader.watch(fd));
    EXPECT_TRUE(reader.watch(fd));  // one only
    std::promise<std::pair<Error, bool>> done;
    auto result = done.get_future();
    std::thread t([&] {
        std::span<const uint8_t> rec;
        bool got = true;
        Error e = reader.read(rec, 30000, got);
        done.set_value({std::move(e), got});
    });
    EXPECT_EQ(result.wait_for(200ms), std::future_status::timeout);
    const uint64_t one = 1;
    ASSERT_EQ(::write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready) << "the watched descriptor did not end the wait";
    t.join();
    auto [err, got] = result.get();
    EXPECT_FALSE(err);
    EXPECT_FALSE(got);

    // Still readable: a record waiting is handed out first, then the wait ends at once.
    ASSERT_EQ(testing::runXdp(objs.programs.XdpSttpCapture, testing::RawFrame{}.build()).err, 0);
    std::span<const uint8_t> rec;
    EXPECT_FALSE(reader.read(rec, 30000, got));
    EXPECT_TRUE(got);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(reader.read(rec, 30000, got));
    EXPECT_FALSE(got);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
    reader.close();
    ::close(fd);
}

TEST_F(RingRead, ARecordWakesABlockedReadAndRecordsComeInOrder) {
    constexpr int n = 50;
    std::atomic<int> seen{0};
    std::atomic<bool> inOrder{true};
    std::thread t([&] {
        for (int i = 0; i < n; ++i) {
            std::span<const uint8_t> rec;
            if (reader.read(rec)) return;
            testing::RawFrame r;
            r.payload = static_cast<uint32_t>(i);
            // The payload length tells the frames apart: header + 54 + i bytes each.
            if (rec.size() != TCP_EVENT_HEADER_SIZE + 54 + static_cast<size_t>(i)) inOrder = false;
            seen.fetch_add(1);
        }
    });
    std::this_thread::sleep_for(50ms);  // let the reader block first
    for (int i = 0; i < n; ++i) {
        testing::RawFrame r;
        r.payload = static_cast<uint32_t>(i);
        auto run = testing::runXdp(objs.programs.XdpSttpCapture, r.build());
        ASSERT_EQ(run.err, 0);
    }
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (seen.load() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    reader.close();
    t.join();
    EXPECT_EQ(seen.load(), n);
    EXPECT_TRUE(inOrder.load());
}

}  // namespace
}  // namespace kestrova
