// The analysis pipeline: channels, tasks and their shutdown order.
//
// The capture loop hands every decoded TCP segment to a RecordSink (record/). In production
// that sink is the Pipeline: it offers the segment to the connection state tracker
// (never waiting) and feeds the TCP reassembler, whose per-direction framers cut STTP
// frames onto packetChan. The replay tool and the tests drive the same object
// without root and without the kernel.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/host_clock.hpp"
#include "core/types.hpp"
#include "core/wait_group.hpp"
#include "net/packet.hpp"
#include "net/reassembly.hpp"
#include "record/record.hpp"
#include "session/session_reader.hpp"

namespace kestrova {

namespace conn {
class Registry;
}

// Channel capacities.
inline constexpr std::size_t gpTCPChanSize = 1024;
inline constexpr std::size_t tcpChanSize = 1000;
inline constexpr std::size_t statusChanSize = 10;
inline constexpr std::size_t sttpChanSize = 1024;
inline constexpr std::size_t sessionChanSize = 1024;
inline constexpr std::size_t dataPacketChanSize = 16384;
inline constexpr std::size_t msgChanSize = 10;
inline constexpr std::size_t ppsChanSize = 1000;
inline constexpr std::size_t latencyChanSize = 10;

// Number of processors this process may run on (its CPU affinity), at least 1.
int availableProcessors();

class Pipeline;
class UdpChannels;

// What shows the display channels of `pipe` (the dashboard, which lives above the
// pipeline, so the program hands it in where it is assembled). It runs until `ctx` is
// cancelled, which happens once the analysis tasks have ended; `cancel` ends the
// monitor (Ctrl-C). An error it returns (a terminal it cannot take over) ends the
// monitor in order with status 1 and the error's text as the whole line.
using DisplayTask = std::function<Error(std::stop_token ctx, CancelFunc cancel, Pipeline& pipe)>;

struct PipelineOptions {
    // The dashboard: shows the five display channels, run on a thread of its own
    // (see DisplayTask). Empty: the caller consumes them itself (replay tool, tests).
    DisplayTask display;
    // What the display counts of the updates its terminal never took, for the readers
    // of the connection table (null: no display, read as zero). Shared with the
    // display, so it lives as long as the pipeline, also after the display has ended.
    std::shared_ptr<const std::atomic<int64_t>> displayDropped;
    // Without a dashboard, consume the display channels here (headless service):
    // messages, flows and ticks are dropped, latency samples go to the debug log as
    // the dashboard would write them.
    bool drainDisplays = false;
    // Control message interpreters; 0 means one per available processor.
    int interpreters = 0;
    // Assembler hold limit per direction, in pages.
    std::size_t maxPagesPerDirection = 4096;
    // How long bytes behind a stream gap wait for the missing ones.
    int64_t gapWaitNs = net::defaultGapWaitNs;
    // How long a direction that carries nothing lives on before it ends.
    int64_t idleTimeoutNs = net::defaultIdleTimeoutNs;
    // The data packet monitor's clocks (wall, monotonic); empty means the system's.
    std::function<int64_t()> monitorWall;
    std::function<int64_t()> monitorMono;
    // The channel the framers send whole frames on and the frame router reads; null
    // means the process-wide packetChan(). A test gives each pipeline its own, so
    // nothing one leaves behind reaches the next. It must outlive the pipeline.
    Channel<Frame>* frames = nullptr;
    // The connection table the pipeline fills and its readers (the dashboard's views,
    // the metrics) read; null means a table of the pipeline's own. One given here
    // must outlive the pipeline: the metrics endpoint, bound before the pipeline
    // exists, gets it the same way.
    conn::Registry* connections = nullptr;
    // Takes the host clock's first reading, stored before the dashboard starts so its
    // first screen already says how far the clock can be trusted; empty: the clock
    // stays unread until the read loop's clock task stores one.
    ClockReader firstClockReading;
    // The session reader's settings: fallback metadata (--metadata) and the state
    // directory (--state-dir).
    session::SessionOptions sessions;
};

class Pipeline final : public RecordSink {
public:
    // Creates the channels and starts the tasks in order (dashboard, tracker,
    // interpreters, data packet monitor, session reader, frame router, dashboard
    // waiter). `root` is
    // the root context; `cancel` is handed to the dashboard for Ctrl-C.
    Pipeline(Context& root, CancelFunc cancel, PipelineOptions opts = {});
    // Joins every task it started. The root context must have been cancelled.
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    void onTCP(const net::Packet& pkt, CaptureTime at) override;
    // A datagram or fragment of a UDP data channel: made whole, its DataPackets sent
    // to the data packet monitor (pipeline/udp_channels.hpp).
    void onUDP(const net::Packet& pkt, CaptureTime at) override;
    // Gives up on stream gaps and on fragments that have waited long enough.
    void onIdle(CaptureTime now) override;

    // The UDP data channels (their counts), for as long as the pipeline exists; read
    // on the capture thread only.
    const UdpChannels& udpChannels() const;

    // Completes every open stream direction and ends every UDP data channel (end of a
    // capture file).
    void flushStreams();

    // The driver's clean-up: closes the closable channels, latencyChan first, ppsChan
    // last: latencyChan, gpTCPChan, sessionChan, sttpChan, statusChan, tcpChan,
    // msgChan, ppsChan. sessionChan closes before sttpChan and msgChan, the two the
    // session task sends on, so whatever it still forwards finds them closed at the
    // latest right after and never holds it up. dataPacketChan and packetChan stay
    // open.
    void closeChannels();

    // Waits (bounded) for the dashboard to stop and give the terminal back; false if
    // the deadline passed first.
    bool waitDashboard(std::chrono::steady_clock::time_point deadline);

    // Waits until the analysis tasks have ended (wg reached zero).
    bool waitAnalysis(std::chrono::steady_clock::time_point deadline);

    WaitGroup& waitGroup() { return wg_; }
    // The table of live and recently ended connection directions.
    conn::Registry& connections() { return *connections_; }
    // The host clock's state the readers show and the latencies are marked by: the
    // read loop's clock task keeps it.
    HostClock& hostClock();
    // The session reader (its sessions and counts), for as long as the pipeline exists.
    const session::SessionReader& sessions() const;

    Channel<ArrivalTick> ppsChan{ppsChanSize};
    Channel<std::string> msgChan{msgChanSize};
    Channel<TCPFlow> tcpChan{tcpChanSize};
    Channel<std::string> statusChan{statusChanSize};
    Channel<FrameBody> sttpChan{sttpChanSize};
    // Commands, the responses the session reader reads, and a copy of each
    // direction's end marker: the session task's input, in stream order per direction.
    Channel<FrameBody> sessionChan{sessionChanSize};
    Channel<FrameBody> dataPacketChan{dataPacketChanSize};
    Channel<net::TCPData> gpTCPChan{gpTCPChanSize};
    Channel<LatencySample> latencyChan{latencyChanSize};

private:
    // Declared after the channels and the wait group so that the tasks (in impl_)
    // are joined before anything they use is destroyed; the connection table too.
    std::unique_ptr<conn::Registry> ownConnections_;
    conn::Registry* connections_;
    WaitGroup wg_;
    int interpreters_ = 0;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova
