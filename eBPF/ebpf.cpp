#include "eBPF/ebpf.hpp"

#include <bpf/bpf.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/exit.hpp"
#include "core/log.hpp"
#include "diag/debug.hpp"
#include "eBPF/pipeline.hpp"
#include "eBPF/record.hpp"
#include "eBPF/ring_reader.hpp"
#include "tui/application.hpp"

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

namespace {

// Start-up steps 12 and 14: the reassembler and the analysis pipeline behind it.
// The pipeline lives until the process ends: tasks that are still finishing at exit
// (a dashboard giving the terminal back, a send on a closed channel) never touch a
// destroyed object. Its channel closing runs with the driver's clean-up; the exit
// path waits for the dashboard to restore the terminal.
RecordSink& wirePipeline(Context& root, CancelFunc cancel, std::vector<std::function<void()>>& cleanups) {
    auto* p = new Pipeline(root, std::move(cancel));
    cleanups.push_back([p] { p->closeChannels(); });
    registerExitWaiter([p](std::chrono::steady_clock::time_point deadline) {
        if (!p->waitDashboard(deadline)) tui::restoreTerminalNow();
    });
    return *p;
}

void waitCancelled(std::stop_token tok) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    cv.wait(lk, tok, [] { return false; });
}

}  // namespace

void StarteBPFCapturesAll(Context& root, CancelFunc cancel, uint16_t port) {
    // 1-2: debug log and stats task. The exit waiter joins the task, so the last
    // STATS line (written once the root context is cancelled) is always in the log.
    initDebug();
    auto stats = std::make_shared<std::jthread>([tok = root.token()] { dbgStatsLoop(tok); });
    registerExitWaiter([stats](auto) {
        if (stats->joinable()) stats->join();
    });

    // Run in reverse order of registration when the driver returns. A fatal stop
    // skips them: the kernel releases what we hold, as nothing is pinned.
    std::vector<std::function<void()>> cleanups;

    // 3. Memlock limit, where the kernel still charges BPF memory to it.
    if (Error e = removeMemlock()) log::fatal("%v", e.str());

    // 4-5. Load; publish the drop reader for the debug counters.
    auto objs = std::make_shared<bpfObjects>();
    if (Error e = loadBpfObjects(*objs, nullptr)) log::fatal("unable to load ebpf objects: %v", e.str());
    cleanups.push_back([objs] {
        // Withdraw the drop reader (it keeps a last reading) before the map closes,
        // so the stats task never reads a closed or reused descriptor.
        dbgUnpublishDropReader();
        (void)objs->Close();
    });
    dbgPublishDropReader([objs](uint64_t& v) { return !objs->maps.DropCount.LookupPerCPUSum(0, v); });

    // 6-7. The port is stored before any attachment, so the program never compares
    // against an unset port.
    uint32_t key = 0;
    uint16_t hostPort = port;
    if (Error e = objs->maps.FilterPort.Update(&key, &hostPort, BPF_ANY)) log::fatal("failed to set filter port: %v", e.str());
    std::printf("Set filtered port to: %d\n", static_cast<int>(port));
    std::fflush(stdout);

    // 8-10. Attach to every interface that is up and not a loopback.
    std::vector<NetInterface> ifaces;
    if (Error e = listInterfaces(ifaces)) log::fatal("listing interfaces: %v", e.str());
    auto links = std::make_shared<std::vector<BpfFd>>();
    for (const NetInterface& ni : ifaces) {
        if (ni.loopback || !ni.up) continue;
        BpfFd link;
        if (Error e = attachXDPGeneric(objs->programs.XdpSttpCapture, ni.index, link)) {
            log::info("could not attach XDP to %s: %v", ni.name, e.str());
            continue;
        }
        links->push_back(std::move(link));
        std::printf("Attached XDP to %s\n", ni.name.c_str());
        std::fflush(stdout);
    }
    cleanups.push_back([links] {
        for (BpfFd& l : *links) (void)l.Close();  // closing the link detaches the program
    });

    // 11. Ring reader.
    RingReader reader;
    if (Error e = reader.open(objs->maps.SttpEvents)) log::fatal("creating ringbuf reader: %v", e.str());

    // 13. Ring closer: closing the reader wakes a read blocked on an idle ring.
    std::jthread closer([&reader, tok = root.token()] {
        waitCancelled(tok);
        reader.close();
    });

    // 12, 14. Reassembler and pipeline.
    RecordSink& sink = wirePipeline(root, std::move(cancel), cleanups);

    // 15. Read loop: one record per turn. A failed read is followed by the check of
    // the root context, which ends the loop once the closer has run.
    std::span<const uint8_t> record;
    while (!root.cancelled()) {
        if (reader.read(record)) continue;
        processRecord(record, sink);
    }

    for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it) (*it)();
}

}  // namespace kestrova
