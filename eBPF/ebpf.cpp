#include "eBPF/ebpf.hpp"

#include <bpf/bpf.h>
#include <linux/if_packet.h>
#include <linux/if_vlan.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/exit.hpp"
#include "core/host_clock.hpp"
#include "core/log.hpp"
#include "core/task.hpp"
#include "core/timefmt.hpp"
#include "core/wire_clock.hpp"
#include "diag/debug.hpp"
#include "record/record.hpp"
#include "eBPF/ring_reader.hpp"

namespace kestrova {

Error listInterfaces(std::vector<NetInterface>& out) {
    out.clear();
    struct if_nameindex* list = if_nameindex();
    if (!list) return Error::fromErrno("if_nameindex", errno);
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        int err = errno;
        if_freenameindex(list);
        return Error::fromErrno("socket", err);
    }
    for (struct if_nameindex* i = list; i->if_index != 0 && i->if_name; ++i) {
        NetInterface ni;
        ni.index = static_cast<int>(i->if_index);
        ni.name = i->if_name;
        ifreq req{};
        std::strncpy(req.ifr_name, i->if_name, IFNAMSIZ - 1);
        // An interface that vanished since the listing reads as down and is skipped.
        if (ioctl(sock, SIOCGIFFLAGS, &req) == 0) {
            ni.up = (req.ifr_flags & IFF_UP) != 0;
            ni.loopback = (req.ifr_flags & IFF_LOOPBACK) != 0;
        }
        out.push_back(std::move(ni));
    }
    ::close(sock);
    if_freenameindex(list);
    return {};
}

Error chooseInterfaces(const std::vector<NetInterface>& host, const std::vector<std::string>& names,
                       std::vector<NetInterface>& out) {
    out.clear();
    if (names.empty()) {
        for (const NetInterface& ni : host)
            if (!ni.loopback && ni.up) out.push_back(ni);
        return {};
    }
    for (const std::string& name : names) {
        if (std::any_of(out.begin(), out.end(), [&](const NetInterface& ni) { return ni.name == name; })) continue;
        auto it = std::find_if(host.begin(), host.end(), [&](const NetInterface& ni) { return ni.name == name; });
        if (it == host.end()) return Error("unknown interface: " + name);
        if (!it->up) return Error("interface " + name + " is down");
        out.push_back(*it);
    }
    return {};
}

std::string filteredPortsLine(const std::vector<uint16_t>& ports) {
    if (ports.size() == 1) return "Set filtered port to: " + std::to_string(ports[0]);
    std::string t = "Set filtered ports to: ";
    for (std::size_t i = 0; i < ports.size(); ++i) t += (i ? ", " : "") + std::to_string(ports[i]);
    return t;
}

Error UdpPortWatch::watch(uint16_t port) {
    std::lock_guard lk(mu_);
    if (std::find(ports_.begin(), ports_.end(), port) != ports_.end()) return {};
    if (ports_.size() >= MAX_WATCHED_PORTS)
        return Error("at most " + std::to_string(MAX_WATCHED_PORTS) + " UDP ports can be watched");
    if (map_)
        if (Error e = watchUdpPort(*map_, port)) return e;
    ports_.push_back(port);
    return {};
}

Error UdpPortWatch::unwatch(uint16_t port) {
    std::lock_guard lk(mu_);
    auto it = std::find(ports_.begin(), ports_.end(), port);
    if (it == ports_.end()) return {};
    if (map_)
        if (Error e = unwatchUdpPort(*map_, port)) return e;
    ports_.erase(it);
    return {};
}

std::vector<uint16_t> UdpPortWatch::ports() const {
    std::lock_guard lk(mu_);
    return ports_;
}

Error UdpPortWatch::bind(bpfObjects& objs) {
    std::lock_guard lk(mu_);
    for (uint16_t p : ports_)
        if (Error e = watchUdpPort(objs.maps.UdpPorts, p)) return e;
    map_ = &objs.maps.UdpPorts;
    return {};
}

void UdpPortWatch::unbind() {
    std::lock_guard lk(mu_);
    map_ = nullptr;
}

PromiscHold::~PromiscHold() { release(); }

Error PromiscHold::add(int ifindex) {
    if (fd_ < 0) {
        // Protocol 0: the socket receives nothing; it exists only to hold the requests.
        fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return Error::fromErrno("packet socket", errno);
    }
    packet_mreq mr{};
    mr.mr_ifindex = ifindex;
    mr.mr_type = PACKET_MR_PROMISC;
    if (setsockopt(fd_, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr) != 0)
        return Error::fromErrno("promiscuous mode", errno);
    return {};
}

void PromiscHold::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {

// Runs the clean-ups registered so far, newest first.
void runCleanups(std::vector<std::function<void()>>& cleanups) {
    for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it) (*it)();
    cleanups.clear();
}

// A start-up failure: the message at the fatal level, then the orderly end with status
// 1. What is attached is detached first, and the exit waiters (the stats task's last
// line among them) run once the root context is cancelled.
[[noreturn]] void endStartUp(Context& root, std::vector<std::function<void()>>& cleanups, const Error& e) {
    log::critical("%v", e.str());
    runCleanups(cleanups);
    root.cancel();
    exitProcess(1);
}

// The host's word on one interface: its VLAN id and the interface under it, when it
// is a VLAN interface (the 802.1Q module answers only for its own devices).
std::optional<VlanLink> hostVlanLink(const std::string& name) {
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return std::nullopt;
    vlan_ioctl_args req{};
    std::strncpy(req.device1, name.c_str(), sizeof req.device1 - 1);
    req.cmd = GET_VLAN_VID_CMD;
    std::optional<VlanLink> out;
    if (ioctl(sock, SIOCGIFVLAN, &req) == 0) {
        VlanLink link;
        link.id = static_cast<uint16_t>(req.u.VID);
        req = {};
        std::strncpy(req.device1, name.c_str(), sizeof req.device1 - 1);
        req.cmd = GET_VLAN_REALDEV_NAME_CMD;
        if (ioctl(sock, SIOCGIFVLAN, &req) == 0) {
            link.parent.assign(req.u.device2, strnlen(req.u.device2, sizeof req.u.device2));
            out = std::move(link);
        }
    }
    ::close(sock);
    return out;
}

void waitCancelled(std::stop_token tok) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    cv.wait(lk, tok, [] { return false; });
}

}  // namespace

void StarteBPFCapturesAll(Context& root, uint16_t port, CaptureOptions opts, const std::function<CaptureSink()>& startSink) {
    // Debug log and stats task first, so start-up failures are counted too. The exit waiter joins the task, so the last
    // STATS line (written once the root context is cancelled) is always in the log.
    initDebug();
    auto stats = std::make_shared<std::jthread>([tok = root.token()] { runTask("stats", [&] { dbgStatsLoop(tok); }); });
    registerExitWaiter([stats](auto) {
        if (stats->joinable()) stats->join();
    });

    // Run in reverse order of registration when the driver returns or start-up fails.
    std::vector<std::function<void()>> cleanups;
    const auto fail = [&root, &cleanups](const Error& e) { endStartUp(root, cleanups, e); };

    // The interfaces, chosen before anything is loaded: a wrong name ends start-up
    // with nothing to undo.
    std::vector<NetInterface> ifaces;
    if (Error e = listInterfaces(ifaces)) fail(Error::wrap("listing interfaces", e));
    std::vector<NetInterface> chosen;
    if (Error e = chooseInterfaces(ifaces, opts.interfaces, chosen)) fail(e);
    const bool named = !opts.interfaces.empty();
    const std::vector<uint16_t> ports = opts.ports.empty() ? std::vector<uint16_t>{port} : opts.ports;

    // Memlock limit, where the kernel still charges BPF memory to it.
    if (Error e = removeMemlock()) fail(e);

    // Load; publish the drop reader for the debug counters.
    auto objs = std::make_shared<bpfObjects>();
    if (Error e = loadBpfObjects(*objs)) fail(Error::wrap("unable to load ebpf objects", e));
    cleanups.push_back([objs] {
        // Withdraw the drop reader (it keeps a last reading) before the map closes,
        // so the stats task never reads a closed or reused descriptor.
        dbgUnpublishDropReader();
        (void)objs->Close();
    });
    dbgPublishDropReader([objs](uint64_t& v) { return !objs->maps.DropCount.LookupPerCPUSum(0, v); });

    // The ports are stored before any attachment, so the program never compares
    // against an unset port.
    if (Error e = setFilterPorts(objs->maps.FilterPorts, ports)) fail(Error::wrap("failed to set filter port", e));
    std::printf("%s\n", filteredPortsLine(ports).c_str());
    std::fflush(stdout);

    // UDP ports: those given at start and any the caller asked for before loading.
    const std::shared_ptr<UdpPortWatch> udp = opts.udpWatch ? opts.udpWatch : std::make_shared<UdpPortWatch>();
    for (uint16_t p : opts.udpPorts)
        if (Error e = udp->watch(p)) fail(Error::wrap("failed to watch UDP port", e));
    if (Error e = udp->bind(*objs)) fail(Error::wrap("failed to watch UDP port", e));
    cleanups.push_back([udp] { udp->unbind(); });  // runs before the maps close

    // Attach to the chosen interfaces. One the operator named must take the program;
    // of the interfaces found on their own, one that refuses is left out.
    auto links = std::make_shared<std::vector<BpfFd>>();
    cleanups.push_back([links] {
        for (BpfFd& l : *links) (void)l.Close();  // closing the link detaches the program
    });
    std::vector<std::pair<uint32_t, std::string>> attached;
    auto promisc = std::make_shared<PromiscHold>();
    cleanups.push_back([promisc] { promisc->release(); });
    for (const NetInterface& ni : chosen) {
        BpfFd link;
        if (Error e = attachXDPGeneric(objs->programs.XdpSttpCapture, ni.index, link)) {
            if (named) fail(Error::wrap("could not attach XDP to " + ni.name, e));
            log::info("could not attach XDP to %s: %v", ni.name, e.str());
            continue;
        }
        links->push_back(std::move(link));
        attached.emplace_back(static_cast<uint32_t>(ni.index), ni.name);
        std::printf("Attached XDP to %s\n", ni.name.c_str());
        std::fflush(stdout);
        if (opts.promisc) {
            if (Error e = promisc->add(ni.index)) fail(Error::wrap("could not set " + ni.name + " promiscuous", e));
            std::printf("Promiscuous mode on %s\n", ni.name.c_str());
            std::fflush(stdout);
        }
    }

    // Ring reader.
    RingReader reader;
    if (Error e = reader.open(objs->maps.SttpEvents)) fail(Error::wrap("creating ringbuf reader", e));

    // Ring closer: closing the reader wakes a read blocked on an idle ring.
    std::jthread closer([&reader, tok = root.token()] {
        runTask("ring closer", [&] { waitCancelled(tok); });
        reader.close();
    });

    // What the records go to (the reassembler and the analysis pipeline behind it).
    const CaptureSink started = startSink();
    RecordSink& sink = *started.sink;
    if (started.stop) cleanups.push_back(started.stop);

    // The host clock's state: the sink took its first reading before a dashboard
    // started; from here on it is read again every 10 s.
    if (HostClock* clock = started.clock) {
        auto clockTask = std::make_shared<std::jthread>([tok = root.token(), clock] {
            runTask("host clock", [&] { runHostClock(tok, *clock); });
        });
        registerExitWaiter([clockTask](auto) {
            if (clockTask->joinable()) clockTask->join();
        });
    }

    // The read loop: one record per turn. A failed read is followed by the check of
    // the root context, which ends the loop once the closer has run. The read waits
    // at most until the next idle check is due, so time-bounded waits (a stream gap)
    // end on a quiet ring too. What each turn does with a record and the TAI-UTC
    // offset is RecordLoop's.
    std::span<const uint8_t> record;
    // A frame can reach the ring twice only through two attached interfaces.
    DuplicateFilter duplicates;
    DuplicateFilter* dups = links->size() > 1 ? &duplicates : nullptr;
    // A VLAN interface and its parent both attached: the frames read on the VLAN
    // interface get back the tags the kernel took off, so either copy is on its VLAN.
    if (dups) learnVlanInterfaces(duplicates, attached, hostVlanLink);
    int failedReads = 0;
    WireClock wire;
    RecordLoop loop(sink, wire, dups, nowMonoNanos());
    // Without the timer the loop still reads the offset for every record newer than
    // its last reading; it only learns of a change with the next record or idle check.
    ClockSetWatch clockSet;
    if (clockSet.fd() >= 0)
        if (Error e = reader.watch(clockSet.fd())) log::info("clock changes are not watched: %v", e.str());
    runTask("capture", [&] {
        while (!root.cancelled()) {
            bool got = false;
            const Error e = reader.read(record, static_cast<int>(idleCheckInterval / 1000000), got);
            const CaptureTime at = captureNow();
            if (!e && got) loop.onRecord(record, at);
            if (!e && !got && clockSet.fired()) loop.onClockSet();
            if (e && !root.cancelled()) {
                // A ring that keeps failing must not turn the loop into a spin; the
                // closer's wake-up ends this sleep's loop at the next check.
                failedReads = std::min(failedReads + 1, 7);
                std::this_thread::sleep_for(std::chrono::milliseconds(1 << failedReads));
            } else if (!e) {
                failedReads = 0;
            }
            loop.afterRead(at);
        }
    });

    runCleanups(cleanups);
}

}  // namespace kestrova
