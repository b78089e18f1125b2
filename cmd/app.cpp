#include "cmd/app.hpp"

#include <chrono>
#include <utility>

#include "core/exit.hpp"
#include "core/host_clock.hpp"
#include "dashboard/dashboard.hpp"
#include "tui/application.hpp"

namespace kestrova {

Error runDashboard(std::stop_token ctx, CancelFunc cancel, Pipeline& pipe, PaneBoard& board) {
    return runPacketParseTUI(std::move(ctx), std::move(cancel), pipe.tcpChan, pipe.statusChan, pipe.msgChan,
                             pipe.ppsChan, pipe.latencyChan, pipe.connections(), board);
}

DashboardDisplay dashboardDisplay() {
    auto board = std::make_shared<PaneBoard>(PaneCount);
    DashboardDisplay d;
    d.task = [board](std::stop_token ctx, CancelFunc cancel, Pipeline& pipe) {
        return runDashboard(std::move(ctx), std::move(cancel), pipe, *board);
    };
    // This pointer refers to the counter inside the board but shares ownership of the whole board,
    // so the counter stays valid without the task.
    d.dropped = std::shared_ptr<const std::atomic<int64_t>>(board, &board->droppedCount());
    return d;
}

CaptureSink startAnalysis(Context& root, CancelFunc cancel, const AnalysisOptions& opts) {
    PipelineOptions po;
    if (!opts.headless) {
        DashboardDisplay d = dashboardDisplay();
        po.display = std::move(d.task);
        po.displayDropped = std::move(d.dropped);
    }
    po.firstClockReading = readKernelClock;
    po.drainDisplays = opts.headless;
    po.idleTimeoutNs = opts.idleTimeoutNs;
    po.connections = opts.connections;
    po.sessions = opts.sessions;
    auto* p = new Pipeline(root, std::move(cancel), std::move(po));
    registerExitWaiter([p](std::chrono::steady_clock::time_point deadline) {
        if (!p->waitDashboard(deadline)) tui::restoreTerminalNow();
    });
    return CaptureSink{p, [p] { p->closeChannels(); }, &p->hostClock()};
}

}  // namespace kestrova
