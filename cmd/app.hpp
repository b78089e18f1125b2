// The monitor assembled: the analysis pipeline behind the capture, with the dashboard
// on it when the monitor has a terminal. Only here do the capture, the pipeline and
// the dashboard meet.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>

#include "core/context.hpp"
#include "core/error.hpp"
#include "eBPF/ebpf.hpp"
#include "net/reassembly.hpp"
#include "pipeline/pipeline.hpp"

namespace kestrova {

namespace conn {
class Registry;
}

class PaneBoard;

// The dashboard on the pipeline's display channels and connection table, its panes'
// texts left on `board` for the screen.
Error runDashboard(std::stop_token ctx, CancelFunc cancel, Pipeline& pipe, PaneBoard& board);

// The dashboard as a pipeline's display (PipelineOptions::display and displayDropped).
// Its pane board is shared by the task and the count: the metrics read what it counts
// for as long as the pipeline lives, also after the dashboard has ended.
struct DashboardDisplay {
    DisplayTask task;
    std::shared_ptr<const std::atomic<int64_t>> dropped;
};
DashboardDisplay dashboardDisplay();

struct AnalysisOptions {
    // No dashboard and nothing on the terminal: a service under a service manager.
    bool headless = false;
    // How long a TCP direction that carries nothing lives on before it ends.
    int64_t idleTimeoutNs = net::defaultIdleTimeoutNs;
    // The connection table the pipeline fills (shared with the metrics endpoint, which
    // is bound before the pipeline exists); null: the pipeline keeps one of its own.
    // It must outlive the process's tasks.
    conn::Registry* connections = nullptr;
    // The session reader's fallback metadata and state directory (prepareSessions).
    session::SessionOptions sessions;
};

// Starts the reassembler and the analysis pipeline behind it, with the dashboard
// unless headless, as the capture driver's sink. The pipeline lives until the process
// ends: tasks that are still finishing at exit (a dashboard giving the terminal back,
// a send on a closed channel) never touch a destroyed object. Its channels close when
// the read loop has ended; the exit path waits for the dashboard to restore the
// terminal.
CaptureSink startAnalysis(Context& root, CancelFunc cancel, const AnalysisOptions& opts);

}  // namespace kestrova
