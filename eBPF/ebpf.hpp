// The capture driver: loads and attaches the kernel program, wires the analysis
// pipeline and runs the ring read loop until the root context is cancelled.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "eBPF/bpf_bpfel.hpp"
#include "net/reassembly.hpp"

namespace kestrova {

namespace conn {
class Registry;
}

struct CaptureOptions {
    // No dashboard and nothing on the terminal: a service under a service manager.
    bool headless = false;
    // How long a TCP direction that carries nothing lives on before it ends.
    int64_t idleTimeoutNs = net::defaultIdleTimeoutNs;

    // Where and what to capture. Every watched port (the `port` argument is used
    // when this is empty); at most MAX_WATCHED_PORTS.
    std::vector<uint16_t> ports;
    // Interfaces to attach to by name; empty: every interface that is up and not a
    // loopback. A named interface that is unknown, down or refuses the program ends
    // start-up with status 1.
    std::vector<std::string> interfaces;
    // Keep the interfaces attached to in promiscuous mode while running (a mirror
    // port's frames are addressed to other hosts).
    bool promisc = false;
    // The connection table the pipeline fills (shared with the metrics endpoint, which
    // is bound before the pipeline exists); null: the pipeline keeps one of its own.
    // It must outlive the process's tasks.
    conn::Registry* connections = nullptr;
};

void StarteBPFCapturesAll(Context& root, CancelFunc cancel, uint16_t port, CaptureOptions opts = {});

// One network interface as the driver sees it.
struct NetInterface {
    int index = 0;
    std::string name;
    bool up = false;        // IFF_UP: administratively up; carrier is not looked at
    bool loopback = false;  // IFF_LOOPBACK
};

// The host's interfaces in the kernel's order.
Error listInterfaces(std::vector<NetInterface>& out);

// The interfaces to attach to: those `names` asks for, in that order and each once,
// or with no names every interface that is up and not a loopback. An error names
// the first unknown or down interface.
Error chooseInterfaces(const std::vector<NetInterface>& host, const std::vector<std::string>& names,
                       std::vector<NetInterface>& out);

// "Set filtered port to: 7165" for one port, "Set filtered ports to: 7165, 7175" for
// several.
std::string filteredPortsLine(const std::vector<uint16_t>& ports);

// Promiscuous mode held on interfaces through a packet socket's memberships: the
// kernel counts such requests per interface and drops this one when the socket
// closes, however the process ends (even killed), so an interface returns to the
// state it had, and another program's request on it is never undone.
class PromiscHold {
public:
    PromiscHold() = default;
    ~PromiscHold();
    PromiscHold(const PromiscHold&) = delete;
    PromiscHold& operator=(const PromiscHold&) = delete;
    Error add(int ifindex);
    void release();

private:
    int fd_ = -1;
};

}  // namespace kestrova
