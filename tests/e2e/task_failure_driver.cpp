// The pipeline with its dashboard on this terminal, wired to the failure handling the
// monitor uses, and a data packet monitor whose wall clock throws: the seam through
// which the test makes one task fail. What must follow is the orderly end: every other
// task stops, the terminal comes back, the failure is printed, status 1.
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "cmd/app.hpp"
#include "core/context.hpp"
#include "core/exit.hpp"
#include "core/task.hpp"
#include "core/timefmt.hpp"
#include "pipeline/pipeline.hpp"
#include "tui/application.hpp"

int main() {
    using namespace kestrova;
    using namespace std::chrono_literals;
    static Context root;
    setTaskFailureHandler([cancel = root.cancelFunc()] { cancel(); });

    PipelineOptions po;
    po.display = dashboardDisplay().task;
    po.interpreters = 2;
    po.monitorWall = []() -> int64_t { throw std::runtime_error("injected clock failure"); };
    po.monitorMono = nowMonoNanos;
    auto* pipe = new Pipeline(root, root.cancelFunc(), po);  // lives until the process ends
    registerExitWaiter([pipe](std::chrono::steady_clock::time_point deadline) {
        if (!pipe->waitDashboard(deadline)) tui::restoreTerminalNow();
    });

    std::this_thread::sleep_for(1500ms);  // the dashboard is up
    // A data packet without an arrival time: the monitor asks its wall clock.
    std::vector<uint8_t> body = {0x82, 0x00, 0, 0, 0, 5, 0x02, 0, 0, 0, 0};
    pipe->dataPacketChan.send(FrameBody::fromBytes(body));

    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!root.cancelled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    pipe->closeChannels();
    const bool stopped = pipe->waitAnalysis(std::chrono::steady_clock::now() + 10s);
    std::string words = taskFailureText();
    words += stopped ? "analysis tasks stopped\n" : "analysis tasks still running\n";
    exitProcess(anyTaskFailed() ? 1 : 0, words);
}
