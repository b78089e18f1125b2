// The host clock's state, from an injected reading of the kernel's NTP state to what
// the monitor says of it: the dashboard's title row, the metric values, and whether
// latencies taken now are marked.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "conn/connection.hpp"
#include "core/host_clock.hpp"
#include "dashboard/dashboard.hpp"
#include "metrics/exposition.hpp"

namespace kestrova {
namespace {

// Drives a HostClock with hand-made readings and compares what comes out in the title text, the
// exposition lines and the untrusted flag. A reading enters either through runHostClock with an
// injected reader function or directly through set(), and the outputs are then derived from the
// stored state. The exposition reaches the clock by way of a registry that holds a pointer to it.
// Only the last test asks the real kernel. Times are in nanoseconds, and this constant is one
// millisecond.
constexpr int64_t ms = 1000000;

// Compares whole lines, so a wanted value of 0.002 is not satisfied by a line ending in 0.0025, as
// a substring search would allow.
bool hasLine(const std::string& text, const std::string& line) {
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l == line) return true;
    return false;
}

ClockReading reading(bool synchronised, int64_t maxErr, int64_t estErr) {
    ClockReading r;
    r.ok = true;
    r.synchronised = synchronised;
    r.maxErrorNs = maxErr;
    r.estErrorNs = estErr;
    return r;
}

TEST(HostClock, ReadingToTextsAndMetricValues) {
    ClockReading unreadable;
    unreadable.error = "adjtimex: Operation not permitted";
    struct Case {
        const char* what;
        ClockReading r;
        std::string text;  // the dashboard's title row, without its colour
        bool untrusted;    // latencies taken now are marked
        std::vector<std::string> lines;
        std::vector<std::string> absent;
    };
    // Two separate rules are pinned here. A synchronised clock is never marked, and its error is
    // mentioned at 25 ms but not at 9,999,000 ns, which prints as 0.009999 s. An unsynchronised or
    // unreadable clock is both mentioned and marked, whatever the size of its error. The
    // unreadable one still exports the synchronised metric as 0 but leaves out both error metrics,
    // so an unknown error cannot pass for a real figure.
    const Case cases[] = {
        {"synchronised, 2 ms: quiet",
         reading(true, 2 * ms, ms / 2),
         "",
         false,
         {"kestrova_clock_synchronized 1", "kestrova_clock_maximum_error_seconds 0.002",
          "kestrova_clock_estimated_error_seconds 0.0005"},
         {}},
        {"synchronised, just under 10 ms: quiet",
         reading(true, 10 * ms - 1000, ms),
         "",
         false,
         {"kestrova_clock_synchronized 1", "kestrova_clock_maximum_error_seconds 0.009999"},
         {}},
        {"synchronised with a large error: said, not marked",
         reading(true, 25 * ms, 3 * ms),
         "host clock maximum error 25 ms (estimated 3 ms): latencies may be off by that much",
         false,
         {"kestrova_clock_synchronized 1", "kestrova_clock_maximum_error_seconds 0.025",
          "kestrova_clock_estimated_error_seconds 0.003"},
         {}},
        {"unsynchronised (this machine: 16 s)",
         reading(false, 16000 * ms, 16000 * ms),
         "host clock not synchronised (maximum error 16 s): latencies may be off by that much",
         true,
         {"kestrova_clock_synchronized 0", "kestrova_clock_maximum_error_seconds 16",
          "kestrova_clock_estimated_error_seconds 16"},
         {}},
        {"unsynchronised with a small error: still said and marked",
         reading(false, 1500 * ms, 40 * ms),
         "host clock not synchronised (maximum error 1.5 s): latencies may be off by that much",
         true,
         {"kestrova_clock_synchronized 0", "kestrova_clock_maximum_error_seconds 1.5",
          "kestrova_clock_estimated_error_seconds 0.04"},
         {}},
        {"unreadable (a seccomp filter): unknown, counted as not synchronised",
         unreadable,
         "host clock state unknown (adjtimex: Operation not permitted): latencies may be off",
         true,
         {"kestrova_clock_synchronized 0"},
         {"kestrova_clock_maximum_error_seconds", "kestrova_clock_estimated_error_seconds"}},
    };
    // The clock as the pipeline hands it to the readers with the connection table.
    conn::Registry none(1);
    HostClock clock;
    conn::ProcessSources sources;
    sources.clock = &clock;
    none.attach(sources);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(clockStateText(c.r), c.text);
        // Through the reader task, as the monitor stores it: read at once.
        clock.reset();
        std::stop_source stop;
        std::atomic<int> reads{0};
        // The task borrows stop, clock, reads and the current case by reference, so it has to be
        // joined before this round ends.
        std::jthread task([&] {
            runHostClock(stop.get_token(), clock, [&] {
                ++reads;
                return c.r;
            });
        });
        // Waits at most about 1 s (500 times 2 ms), so a reading that never arrives fails the
        // assertion below instead of hanging. The reset above matters: without it read() would
        // already be true from the previous case.
        for (int i = 0; i < 500 && !clock.read(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        stop.request_stop();
        task.join();
        ASSERT_TRUE(clock.read());
        EXPECT_EQ(reads.load(), 1) << "one reading at start, the next 10 s later";
        EXPECT_EQ(clock.untrusted(), c.untrusted);
        // An empty text must give an empty title, without colour tags around nothing.
        EXPECT_EQ(clockTitle(clock), c.text.empty() ? "" : "[yellow]" + c.text + "[-]");
        const std::string text =
            metrics::renderExposition(metrics::readProcessFigures(none), {}, "dev");
        for (const std::string& l : c.lines) EXPECT_TRUE(hasLine(text, l)) << "missing: " << l << "\n" << text;
        for (const std::string& a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << a;
    }
    clock.reset();
    EXPECT_EQ(clockTitle(clock), "") << "never read: nothing to say";
    // A clock never read exports no clock metric at all, unlike an unreadable one, which reports 0
    // for synchronised.
    EXPECT_EQ(metrics::renderExposition(metrics::readProcessFigures(none), {}, "dev").find("kestrova_clock_"),
              std::string::npos);
}

TEST(HostClock, ErrorTexts) {
    // Seconds are used from 1000 ms upward and milliseconds below, with trailing zeros dropped:
    // 250,000 ns gives 0.25 ms. A negative error reads as zero.
    const std::pair<int64_t, const char*> cases[] = {
        {16000 * ms, "16 s"}, {1500 * ms, "1.5 s"}, {1000 * ms, "1 s"},  {25 * ms, "25 ms"},
        {ms + ms / 2, "1.5 ms"}, {ms / 4, "0.25 ms"}, {0, "0 ms"},     {-5, "0 ms"},
    };
    for (auto [ns, text] : cases) EXPECT_EQ(clockErrorText(ns), text) << ns;
}

// A change of what there is to say bumps the generation the dashboard watches; the
// same state read again does not.
TEST(HostClock, GenerationFollowsTheText) {
    HostClock c;
    const uint64_t g0 = c.generation();
    c.set(reading(false, 16000 * ms, 16000 * ms));
    const uint64_t g1 = c.generation();
    EXPECT_NE(g1, g0);
    c.set(reading(false, 16000 * ms, 16000 * ms));
    EXPECT_EQ(c.generation(), g1);
    // Here the text goes from a warning to nothing, which also counts as a change. The checks ask
    // only whether generations differ, not by how much.
    c.set(reading(true, 2 * ms, ms));
    EXPECT_NE(c.generation(), g1);
}

// The kernel's own state on this host reads without privilege or error.
TEST(HostClock, KernelReadingOnThisHost) {
    // Whether the host is synchronised is not asserted, since that depends on the machine running
    // the test.
    const ClockReading r = readKernelClock();
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_GE(r.maxErrorNs, 0);
    EXPECT_GE(r.estErrorNs, 0);
}

}  // namespace
}  // namespace kestrova
