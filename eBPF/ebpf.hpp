// The capture driver: loads and attaches the kernel program and runs the ring read
// loop, handing every record's TCP segment to a sink, until the root context is
// cancelled.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/host_clock.hpp"
#include "eBPF/bpf_bpfel.hpp"
#include "record/record.hpp"

namespace kestrova {

// The UDP ports whose datagrams (and their IP fragments) the kernel program copies:
// the data channels subscribers asked for. Callable from any thread, before the
// capture starts (the ports are kept and stored once the program is loaded), while it
// runs (learned from a captured Subscribe), and after it ended (kept, stored nowhere).
class UdpPortWatch {
public:
    // Watches one more port; a port already watched changes nothing. Fails when
    // MAX_WATCHED_PORTS are already watched, or the kernel map refuses it.
    Error watch(uint16_t port);
    // Stops watching a port; one not watched is no error.
    Error unwatch(uint16_t port);
    // The watched ports, in the order first asked for.
    std::vector<uint16_t> ports() const;

    // The driver's side: stores every port asked for so far into the loaded
    // program's udp_ports map and keeps it current from here on; unbind() (before the
    // map closes) stops that. The objects must outlive the binding.
    Error bind(bpfObjects& objs);
    void unbind();

private:
    mutable std::mutex mu_;
    std::vector<uint16_t> ports_;
    BpfMap* map_ = nullptr;
};

struct CaptureOptions {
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
    // UDP ports watched from the start (a data channel's port given by the operator),
    // and the handle through which ports are added while running; null: the driver
    // watches only udpPorts.
    std::vector<uint16_t> udpPorts;
    std::shared_ptr<UdpPortWatch> udpWatch;
};

// Where the read loop hands its records: made by the caller once the program is
// loaded, attached and the ring open, so that a dashboard behind it takes the terminal
// only after every start-up check has passed. `stop` is called when the read loop has
// ended, before anything is detached; the sink must outlive the process's tasks.
struct CaptureSink {
    RecordSink* sink = nullptr;
    std::function<void()> stop;
    // The host clock's state that the sink's readers use: the driver keeps it current
    // (a task reads the kernel's clock state every 10 s) while the capture runs. Null:
    // nothing to keep.
    HostClock* clock = nullptr;
};

void StarteBPFCapturesAll(Context& root, uint16_t port, CaptureOptions opts, const std::function<CaptureSink()>& startSink);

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
