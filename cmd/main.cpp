#include <cstdio>
#include <memory>
#include <string>

#include "cmd/entry.hpp"
#include "cmd/service_options.hpp"
#include "core/exit.hpp"
#include "core/log.hpp"
#include "eBPF/ebpf.hpp"
#include "metrics/exposition.hpp"
#include "metrics/http_server.hpp"

int main(int argc, char** argv) {
    using namespace kestrova;
    ServiceOptions svc;
    std::string optError;
    const int portArg = parseServiceOptions(argc, argv, svc, optError);
    if (portArg < 0) log::fatal("%s\n%s", optError, usageText(argv[0]));
    if (svc.help) {
        std::fputs(helpText(argv[0]).c_str(), stdout);
        exitProcess(0);
    }
    if (portArg >= argc) log::fatal("%s", usageText(argv[0]));
    uint16_t port = parsePort(argv[portArg]);
    Context& root = cancelContextOnTermination();

    // Bound before anything is loaded or attached: a port in use ends start-up with
    // nothing to undo. Started after the signal mask is set, so its thread never
    // takes SIGINT or SIGTERM.
    std::unique_ptr<metrics::MetricsServer> server;
    if (svc.metrics) {
        std::string err;
        server = metrics::MetricsServer::start(*svc.metrics, metrics::renderCurrent, err);
        if (!server) log::fatal("%s", err);
        log::info("metrics at http://%s/metrics", metrics::listenAddressText(*svc.metrics));
    }

    CaptureOptions capture;
    capture.headless = svc.headless;
    StarteBPFCapturesAll(root, root.cancelFunc(), port, capture);
    if (server) server->stop();
    exitProcess(0);
}
