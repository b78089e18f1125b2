// A dashboard that cannot take the terminal over hands the failure back, and the
// pipeline turns it into the orderly end of the monitor: status 1 with the dashboard's
// own message once everything has stopped, never an exit from inside the dashboard.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "support/no_terminal.hpp"
#include "cmd/app.hpp"
#include "conn/connection.hpp"
#include "core/context.hpp"
#include "core/task.hpp"
#include "dashboard/dashboard.hpp"
#include "pipeline/pipeline.hpp"

using namespace kestrova;
using namespace std::chrono_literals;

namespace {

const std::string notATerminal =
    "standard input/output is not a terminal: run the program in a terminal, or inside tmux or screen";

using testsupport::NoTerminal;

// The pane tasks wait on the dashboard context, which only the caller cancels: a
// dashboard that never ran must end them itself, or it would never return.
TEST(DashboardFailure, NoTerminalComesBackAsAnError) {
    Channel<TCPFlow> tcpChan(4);
    Channel<std::string> statusChan(4), msgChan(4);
    Channel<ArrivalTick> ppsChan(4);
    Channel<LatencySample> latencyChan(4);
    conn::Registry connections;
    PaneBoard board(PaneCount);
    Context dashboardCtx;
    std::atomic<bool> cancelled{false};
    Error err;
    {
        NoTerminal nt;
        auto done = std::async(std::launch::async, [&] {
            return runPacketParseTUI(dashboardCtx.token(), [&] { cancelled = true; }, tcpChan, statusChan, msgChan,
                                     ppsChan, latencyChan, connections, board);
        });
        if (done.wait_for(30s) != std::future_status::ready) {
            // Let it go so the test can report instead of hanging.
            dashboardCtx.cancel();
            done.wait();
            FAIL() << "the dashboard did not return while its context was live";
        }
        err = done.get();
    }
    EXPECT_EQ(err.str(), notATerminal);
    EXPECT_FALSE(dashboardCtx.cancelled());
    EXPECT_FALSE(cancelled.load()) << "a failed start is not a Ctrl-C";
}

// Through the pipeline: the failure stops the monitor through the task failure
// handler, and the text printed at exit is the dashboard's message alone.
TEST(DashboardFailure, PipelineEndsTheMonitorInOrderWithTheMessage) {
    Context root;
    setTaskFailureHandler([cancel = root.cancelFunc()] { cancel(); });
    Channel<Frame> frames(16);
    PipelineOptions opts;
    opts.display = dashboardDisplay().task;
    opts.interpreters = 1;
    opts.frames = &frames;
    {
        NoTerminal nt;
        Pipeline p(root, root.cancelFunc(), opts);
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!root.cancelled() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(root.cancelled()) << "the failed dashboard did not start the shutdown";
        EXPECT_TRUE(p.waitDashboard(std::chrono::steady_clock::now() + 30s));
    }
    EXPECT_TRUE(anyTaskFailed());
    EXPECT_EQ(taskFailureText(), notATerminal + "\n");
}

}  // namespace
