#include <string>

#include "cmd/entry.hpp"
#include "core/exit.hpp"
#include "core/log.hpp"
#include "eBPF/ebpf.hpp"

int main(int argc, char** argv) {
    using namespace kestrova;
    if (argc < 2) log::fatal("Usage: %s <port>", argv[0]);
    uint16_t port = parsePort(argv[1]);
    Context& root = cancelContextOnTermination();
    StarteBPFCapturesAll(root, root.cancelFunc(), port);
    exitProcess(0);
}
