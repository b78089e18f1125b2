#include "cmd/entry.hpp"
#include "core/exit.hpp"
#include "eBPF/ebpf.hpp"

int main(int argc, char** argv) {
    using namespace kestrova;
    Options opts = parseCommandLineOrExit(argc, argv);
    // The dashboard takes the terminal only after the XDP program has been loaded and
    // attached; a terminal it cannot use is refused before any of that happens.
    requireUsableTerminal();
    Context& root = cancelContextOnTermination();
    StarteBPFCapturesAll(root, root.cancelFunc(), opts.port);
    exitProcess(0);
}
