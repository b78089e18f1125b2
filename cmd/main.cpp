#include "cmd/entry.hpp"
#include "core/exit.hpp"
#include "core/task.hpp"
#include "eBPF/ebpf.hpp"

int main(int argc, char** argv) {
    using namespace kestrova;
    Options opts = parseCommandLineOrExit(argc, argv);
    // The dashboard takes the terminal only after the XDP program has been loaded and
    // attached; a terminal it cannot use is refused before any of that happens.
    requireUsableTerminal();
    Context& root = cancelContextOnTermination();
    // A task that fails ends the monitor in order (terminal back, XDP detached), with
    // status 1 and the failure on standard error.
    setTaskFailureHandler([cancel = root.cancelFunc()] { cancel(); });
    StarteBPFCapturesAll(root, root.cancelFunc(), opts.port);
    if (anyTaskFailed()) exitProcess(1, taskFailureText());
    exitProcess(0);
}
