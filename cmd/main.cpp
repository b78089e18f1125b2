#include <memory>
#include <string>

#include "cmd/app.hpp"
#include "cmd/entry.hpp"
#include "conn/connection.hpp"
#include "core/exit.hpp"
#include "core/log.hpp"
#include "core/task.hpp"
#include "diag/debug.hpp"
#include "eBPF/ebpf.hpp"
#include "metrics/exposition.hpp"
#include "metrics/http_server.hpp"

int main(int argc, char** argv) {
    using namespace kestrova;
    Options opts = parseCommandLineOrExit(argc, argv);
    // The metadata file and the state directory are settled first: a file that does
    // not read or a directory that cannot be used ends start-up before anything is
    // bound, loaded or drawn.
    session::SessionOptions sessions;
    if (Error e = prepareSessions(opts, sessions)) exitOnFailure(e);
    // The dashboard takes the terminal only after the XDP program has been loaded and
    // attached; a terminal it cannot use is refused before any of that happens.
    if (!opts.headless) requireUsableTerminal();
    Context& root = cancelContextOnTermination();
    // A task that fails ends the monitor in order (terminal back, XDP detached), with
    // status 1 and the failure on standard error.
    setTaskFailureHandler([cancel = root.cancelFunc()] { cancel(); });

    // Bound before anything is loaded or attached: a port in use ends start-up with
    // nothing to undo. Started after the signal mask is set, so its thread never
    // takes SIGINT or SIGTERM.
    // The table of connection directions: the pipeline fills it, the metrics endpoint
    // reads it. Never destroyed: a scrape may still read it while the process exits.
    auto* connections = new conn::Registry();
    std::unique_ptr<metrics::MetricsServer> server;
    if (opts.metrics) {
        if (Error e = metrics::MetricsServer::start(
                *opts.metrics, [connections] { return metrics::renderCurrent(*connections); }, server))
            exitOnFailure(e);
        log::info("metrics at http://%s/metrics", metrics::listenAddressText(*opts.metrics));
    }

    CaptureOptions capture;
    capture.ports = opts.ports;
    capture.udpPorts = opts.udpPorts;
    // The ports Subscribes name are watched as the session task reads them.
    capture.udpWatch = std::make_shared<UdpPortWatch>();
    sessions.udpPortWanted = [watch = capture.udpWatch](uint16_t port) {
        // The debug log, not standard error: the dashboard may own the terminal.
        if (Error e = watch->watch(port)) dbgLog("UDP port %u not watched: %s", unsigned{port}, e.str().c_str());
        else dbgLog("watching UDP port %u for a data channel", unsigned{port});
    };
    capture.interfaces = opts.interfaces;
    capture.promisc = opts.promisc;
    AnalysisOptions analysis;
    analysis.headless = opts.headless;
    analysis.idleTimeoutNs = int64_t{opts.idleTimeoutSeconds} * 1000000000;
    analysis.connections = connections;
    analysis.sessions = std::move(sessions);
    StarteBPFCapturesAll(root, opts.port, capture, [&] { return startAnalysis(root, root.cancelFunc(), analysis); });
    if (server) server->stop();
    if (anyTaskFailed()) exitProcess(1, taskFailureText());
    exitProcess(0);
}
