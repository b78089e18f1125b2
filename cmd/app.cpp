#include "cmd/app.hpp"

#include <chrono>
#include <utility>

#include "core/exit.hpp"
#include "dashboard/dashboard.hpp"
#include "tui/application.hpp"

namespace kestrova {

Error runDashboard(std::stop_token ctx, CancelFunc cancel, Pipeline& pipe) {
    return runPacketParseTUI(std::move(ctx), std::move(cancel), pipe.tcpChan, pipe.statusChan, pipe.msgChan,
                             pipe.ppsChan, pipe.latencyChan, pipe.connections());
}

CaptureSink startAnalysis(Context& root, CancelFunc cancel, const AnalysisOptions& opts) {
    PipelineOptions po;
    if (!opts.headless) po.display = runDashboard;
    po.drainDisplays = opts.headless;
    po.idleTimeoutNs = opts.idleTimeoutNs;
    po.connections = opts.connections;
    auto* p = new Pipeline(root, std::move(cancel), std::move(po));
    registerExitWaiter([p](std::chrono::steady_clock::time_point deadline) {
        if (!p->waitDashboard(deadline)) tui::restoreTerminalNow();
    });
    return CaptureSink{p, [p] { p->closeChannels(); }};
}

}  // namespace kestrova
