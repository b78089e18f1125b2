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

struct CaptureOptions {
    // No dashboard and nothing on the terminal: a service under a service manager.
    bool headless = false;
    // How long a TCP direction that carries nothing lives on before it ends.
    int64_t idleTimeoutNs = net::defaultIdleTimeoutNs;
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

}  // namespace kestrova
