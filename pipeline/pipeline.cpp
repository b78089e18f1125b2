#include "pipeline/pipeline.hpp"

#include <sched.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "analysis/conn_tracker.hpp"
#include "analysis/framing.hpp"
#include "conn/connection.hpp"
#include "core/task.hpp"
#include "core/timefmt.hpp"
#include "diag/debug.hpp"
#include "latency/data_monitor.hpp"
#include "net/reassembly.hpp"
#include "pipeline/udp_channels.hpp"
#include "sttp/control.hpp"

namespace kestrova {

int availableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

struct Pipeline::Impl {
    Impl(Context& root, FrameChannel& frameChan, const PipelineOptions& opts, conn::Registry& connections,
         Pipeline& p)
        : frames(frameChan),
          factory(frames, root.token(), &connections),
          assembler(factory, opts.maxPagesPerDirection, opts.gapWaitNs, budgetOf(opts)),
          udp(p.dataPacketChan),
          monitor(p.ppsChan, p.latencyChan, monitorClocks(opts, hostClock), &connections),
          sessions(opts.sessions, &p.msgChan) {}

    static DataPacketMonitor::Clocks monitorClocks(const PipelineOptions& opts, const HostClock& host) {
        // A wall clock given alone serves as both.
        NanoClock mono = opts.monitorMono ? opts.monitorMono : opts.monitorWall;
        return {opts.monitorWall, std::move(mono), &host};
    }

    static net::Budget budgetOf(const PipelineOptions& opts) {
        net::Budget b;
        b.idleTimeout = opts.idleTimeoutNs;
        return b;
    }

    FrameChannel& frames;  // what the framers cut, for the frame router
    // The host clock's state, set by the read loop's clock task; declared before the
    // monitor, which reads it.
    HostClock hostClock;
    tcpStreamFactory factory;
    net::Assembler assembler;
    // The UDP data channels, on the capture thread beside the reassembler.
    UdpChannels udp;
    // What the control message interpreters saw, all of them together.
    ControlResponseCounts controlResponses;
    // Made here rather than in its task, so that what it counts can be read for as
    // long as the pipeline exists, also after the task has ended.
    DataPacketMonitor monitor;
    // The same for the session reader: the readers find its sessions through the
    // directions' figures for as long as the pipeline exists.
    session::SessionReader sessions;
    // The display's count of what its terminal never took (see PipelineOptions).
    std::shared_ptr<const std::atomic<int64_t>> displayDropped;
    Context tuiCtx;  // not derived from root: cancelled only by the dashboard waiter
    std::jthread dashboard;
    std::vector<std::jthread> drains;
    std::vector<std::jthread> analysis;
    std::jthread waiter;
    std::mutex dashMu;
    std::condition_variable dashCv;
    bool dashboardDone = false;
};

Pipeline::Pipeline(Context& root, CancelFunc cancel, PipelineOptions opts)
    : ownConnections_(opts.connections ? nullptr : std::make_unique<conn::Registry>()),
      connections_(opts.connections ? opts.connections : ownConnections_.get()),
      impl_(std::make_unique<Impl>(root, opts.frames ? *opts.frames : packetChan(), opts, *connections_, *this)) {
    interpreters_ = opts.interpreters > 0 ? opts.interpreters : availableProcessors();
    // The readers find the process figures with the connection table, before any task
    // that reads them starts.
    {
        conn::ProcessSources sources;
        sources.directions = &impl_->assembler.counts();
        sources.controlResponses = &impl_->controlResponses;
        sources.decodeFailures = &impl_->monitor.decodeFailures();
        sources.signalsEvicted = &impl_->monitor.signalTracker().evictedCount();
        sources.clock = &impl_->hostClock;
        sources.udp = &impl_->udp.figures();
        sources.udpUnattachedPackets = &impl_->monitor.udpUnattachedPackets();
        impl_->displayDropped = opts.displayDropped;
        sources.dashboardUpdatesDropped = impl_->displayDropped.get();
        connections_->attach(sources);
    }
    // A UDP data channel belongs to the session between the same two hosts that asked
    // for its port; the monitor looks it up in the session reader.
    impl_->monitor.setUdpSessionLookup([&im = *impl_](const conn::Connection& c) {
        const auto host = [](const std::string& ep) {
            const std::size_t colon = ep.rfind(':');
            std::string h = colon == std::string::npos ? ep : ep.substr(0, colon);
            if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
            return h;
        };
        const std::size_t colon = c.subscriber.rfind(':');
        const unsigned long port = colon == std::string::npos ? 0 : std::strtoul(c.subscriber.c_str() + colon + 1, nullptr, 10);
        session::UdpSessionFound f =
            im.sessions.udpSession(host(c.publisher), host(c.subscriber), static_cast<uint16_t>(port), c.vlan);
        return UdpSessionMatch{std::move(f.session), std::move(f.publisher), std::move(f.subscriber)};
    });
    if (opts.firstClockReading) impl_->hostClock.set(opts.firstClockReading());
    sttpChan.setByteCapacity(frameChannelBytes);
    sessionChan.setByteCapacity(frameChannelBytes);
    dataPacketChan.setByteCapacity(frameChannelBytes);
    auto rootTok = root.token();
    Impl& im = *impl_;

    if (opts.display) {
        im.dashboard = std::jthread([this, &im, cancel, display = std::move(opts.display)] {
            runTask("dashboard", [&] {
                // A terminal the dashboard cannot take over ends the monitor in order
                // with status 1 and the dashboard's own message.
                if (Error e = display(im.tuiCtx.token(), cancel, *this)) reportTaskFailureText(e.str());
            });
            std::lock_guard lk(im.dashMu);
            im.dashboardDone = true;
            im.dashCv.notify_all();
        });
    } else {
        im.dashboardDone = true;
        if (opts.drainDisplays) {
            // The dashboard's context, so the last values are still taken at shutdown.
            auto drain = [&im](auto& ch, auto take) {
                im.drains.emplace_back([&im, &ch, take] {
                    while (auto v = ch.receive(im.tuiCtx.token())) take(*v);
                });
            };
            drain(msgChan, [](const std::string&) {});
            drain(tcpChan, [](const TCPFlow&) {});
            drain(statusChan, [](const std::string&) {});
            drain(ppsChan, [](const ArrivalTick&) {});
            drain(latencyChan, [](const LatencySample& s) { dbgLog("%s", latencyDebugLine(s).c_str()); });
        }
    }

    // Every addition to wg comes before the task it counts starts, and all of them
    // before the waiter, so the waiter can never see zero early.
    // Each task runs inside its failure boundary: an exception that escapes it starts
    // the orderly shutdown instead of ending the process with the terminal raw.
    wg_.add(1);
    im.analysis.emplace_back([this, rootTok] {
        runTask("connection tracker",
                [&] { handleTCPPackets(rootTok, wg_, gpTCPChan, tcpChan, statusChan, {}, connections_); });
    });
    for (int i = 0; i < interpreters_; ++i) {
        wg_.add(1);
        im.analysis.emplace_back([this, rootTok] {
            runTask("control message interpreter",
                    [&] { handleSTTPPackets(rootTok, wg_, sttpChan, msgChan, &impl_->controlResponses); });
        });
    }
    wg_.add(1);
    im.analysis.emplace_back([this, rootTok, &im] {
        runTask("data packet monitor", [&] { handleDataPackets(rootTok, wg_, dataPacketChan, im.monitor); });
    });
    wg_.add(1);
    im.analysis.emplace_back([this, rootTok, &im] {
        runTask("session reader",
                [&] { session::handleSessions(rootTok, wg_, sessionChan, sttpChan, im.sessions); });
    });
    wg_.add(1);
    im.analysis.emplace_back([this, rootTok, &im] {
        runTask("frame router", [&] {
            handleASMTCPPackets(rootTok, wg_, im.frames, sttpChan, dataPacketChan, sessionChan,
                                session::readsResponse);
        });
    });

    im.waiter = std::jthread([this, &im] {
        runTask("dashboard waiter", [&] { wg_.wait(); });
        im.tuiCtx.cancel();
    });
}

Pipeline::~Pipeline() {
    // The root context is cancelled by now; closing the channels unblocks any task
    // still waiting to send, so every join below returns.
    closeChannels();
    for (auto& t : impl_->analysis)
        if (t.joinable()) t.join();
    if (impl_->waiter.joinable()) impl_->waiter.join();
    if (impl_->dashboard.joinable()) impl_->dashboard.join();
    for (auto& t : impl_->drains)
        if (t.joinable()) t.join();
    // A table given to the pipeline outlives it: it no longer points at what goes now.
    connections_->attach({});
}

void Pipeline::onTCP(const net::Packet& pkt, CaptureTime at) {
    // The direction's key, hashed once here for both the reassembler and the tracker.
    const net::DirKey key = net::dirKeyOf(pkt.net, pkt.tcp.SrcPort, pkt.tcp.DstPort);
    net::TCPData d;
    d.keyHash = key.hash;
    d.netLayer = pkt.net;
    d.hasTCP = pkt.isTCP;
    d.tcpLayer = pkt.tcp;
    d.tcpLayer.Payload = {};  // the tracker runs on another thread; the frame bytes do not go with it
    // Assembled first, so the tracker learns whether the segment really ended or
    // replaced its direction before it shows a state for it. The offer still never
    // waits.
    d.verdict = impl_->assembler.assemble(key, pkt.net, pkt.tcp, at);
    gpTCPChan.trySend(std::move(d));
}

HostClock& Pipeline::hostClock() { return impl_->hostClock; }

const session::SessionReader& Pipeline::sessions() const { return impl_->sessions; }

void Pipeline::onUDP(const net::Packet& pkt, CaptureTime at) { impl_->udp.take(pkt, at); }

const UdpChannels& Pipeline::udpChannels() const { return impl_->udp; }

void Pipeline::onIdle(CaptureTime now) {
    impl_->assembler.expire(now);
    impl_->udp.expire(now);
}

void Pipeline::flushStreams() {
    impl_->assembler.flushAll();
    impl_->udp.endAll(nowMonoNanos());
}

void Pipeline::closeChannels() {
    // The monitor stops here: directions still open read as shut down, not as open.
    connections_->shutdown(nowMonoNanos());
    latencyChan.close();
    gpTCPChan.close();
    sessionChan.close();
    sttpChan.close();
    statusChan.close();
    tcpChan.close();
    msgChan.close();
    ppsChan.close();
}

bool Pipeline::waitDashboard(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(impl_->dashMu);
    return impl_->dashCv.wait_until(lk, deadline, [&] { return impl_->dashboardDone; });
}

bool Pipeline::waitAnalysis(std::chrono::steady_clock::time_point deadline) {
    return wg_.waitFor(deadline - std::chrono::steady_clock::now());
}

}  // namespace kestrova
