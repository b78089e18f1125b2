#include <string>

#include "cmd/entry.hpp"
#include "core/exit.hpp"
#include "core/log.hpp"
#include "core/task.hpp"
#include "eBPF/ebpf.hpp"

int main(int argc, char** argv) {
    using namespace kestrova;
    if (argc < 2) log::fatal("Usage: %s <port>", argv[0]);
    uint16_t port = parsePort(argv[1]);
    Context& root = cancelContextOnTermination();
    // A task that fails ends the monitor in order (terminal back, XDP detached), with
    // status 1 and the failure on standard error.
    setTaskFailureHandler([cancel = root.cancelFunc()] { cancel(); });
    StarteBPFCapturesAll(root, root.cancelFunc(), port);
    if (anyTaskFailed()) exitProcess(1, taskFailureText());
    exitProcess(0);
}
