// Runs the dashboard on channels fed from a command file or fifo, so the screen can be
// looked at and driven without capturing anything.
//
//   dashboard-demo [COMMAND-FILE]
//
// One command per line ("\t" in a text stands for a tab):
//   flow SRCIP SRCPORT DSTIP DSTPORT FLAGS
//   status STATE
//   msg LINE
//   pps
//   lat LATENCY_NS COUNT MEAS_UNIX_NS      a valid latency sample
//   note TEXT                              a sample without latency
//   conn PUB SUB PACKETS LATENCY_NS|- [NOTE]  a connection direction for the connections
//                                          view (the latest latency, or - for none;
//                                          marked when the clock below is not synchronised)
//   figures GAP DUP OOO NEG MOSTNEG_NS|- BAD  the last conn's losses (gap bytes, duplicate
//                                          bytes, out-of-order segments), its negative
//                                          latencies (count, most negative) and its
//                                          implausible timestamps
//   clock SYNC MAXERR_NS ESTERR_NS         the host clock's state (SYNC 1 or 0), as the
//                                          monitor's clock reader would store it
//   clock unknown TEXT                     the clock's state could not be read
//   stop                                   shut down as a signal would
// Ctrl-C in the dashboard shuts the demo down too; it then exits with status 0.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "conn/connection.hpp"
#include "core/host_clock.hpp"
#include "core/channel.hpp"
#include "core/context.hpp"
#include "core/timefmt.hpp"
#include "core/types.hpp"
#include "dashboard/dashboard.hpp"

using namespace kestrova;

namespace {

std::string unescape(std::string s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 't') {
            out += '\t';
            ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string restOf(std::istringstream& in) {
    std::string rest;
    std::getline(in, rest);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    return unescape(rest);
}

}  // namespace

int main(int argc, char** argv) {
    Context root, tuiCtx;
    Channel<TCPFlow> tcpChan(1000);
    Channel<std::string> statusChan(10);
    Channel<std::string> msgChan(10);
    Channel<ArrivalTick> ppsChan(1000);
    Channel<LatencySample> latencyChan(10);
    std::vector<ConnRef> demoConnections;  // kept open while the demo runs
    // The dashboard's connection table; never destroyed, as the process ends with
    // the command reader still running.
    auto* connections = new conn::Registry();
    // The host clock the dashboard shows, handed over with the table as the pipeline
    // does; never destroyed either.
    auto* hostClock = new HostClock();
    conn::ProcessSources sources;
    sources.clock = hostClock;
    connections->attach(sources);

    // Stands in for the pipeline's dashboard waiter: once the root context ends, the
    // dashboard context follows.
    std::thread([&] {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lk(m);
        cv.wait(lk, root.token(), [] { return false; });
        tuiCtx.cancel();
    }).detach();

    if (argc > 1) {
        std::string path = argv[1];
        std::thread([&, path] {
            // Read-write, so opening a fifo never waits for a writer and the last
            // writer closing it is no end of input.
            int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return;
            std::string buf;
            char chunk[4096];
            for (;;) {
                ssize_t n = read(fd, chunk, sizeof chunk);
                if (n <= 0) return;
                buf.append(chunk, static_cast<size_t>(n));
                size_t nl;
                while ((nl = buf.find('\n')) != std::string::npos) {
                    std::string line = buf.substr(0, nl);
                    buf.erase(0, nl + 1);
                    std::istringstream in(line);
                    std::string cmd;
                    in >> cmd;
                    if (cmd == "flow") {
                        TCPFlow f;
                        unsigned sp = 0, dp = 0;
                        in >> f.SrcIP >> sp >> f.DstIP >> dp >> f.Flags;
                        f.SrcPort = static_cast<uint16_t>(sp);
                        f.DstPort = static_cast<uint16_t>(dp);
                        tcpChan.send(std::move(f));
                    } else if (cmd == "status") {
                        statusChan.send(restOf(in));
                    } else if (cmd == "msg") {
                        msgChan.send(restOf(in));
                    } else if (cmd == "pps") {
                        ppsChan.send(ArrivalTick{});
                    } else if (cmd == "lat") {
                        LatencySample s;
                        s.Valid = true;
                        in >> s.Latency >> s.Count >> s.MeasTime;
                        latencyChan.send(s);
                    } else if (cmd == "note") {
                        LatencySample s;
                        s.Note = restOf(in);
                        latencyChan.send(s);
                    } else if (cmd == "conn") {
                        auto c = std::make_shared<conn::Connection>();
                        static uint64_t nextId = 1000000;
                        c->id = nextId++;
                        std::string latency;
                        int64_t packets = 0;
                        in >> c->publisher >> c->subscriber >> packets >> latency;
                        conn::Measures& f = c->figures->measure();
                        f.dataPackets = packets;
                        f.lastDataUnixNs = nowUnixNanos() - static_cast<int64_t>(nextId % 1000) * 1000000;
                        if (latency != "-") {
                            f.latencyNs = std::stoll(latency);
                            f.latencyValid = true;
                            f.latencyMeasured = true;
                            f.latencyUnsynced = hostClock->untrusted();
                            f.observeLatency(f.latencyNs, nowMonoNanos());
                        }
                        f.setNote(restOf(in));
                        connections->add(*c);
                        demoConnections.push_back(std::move(c));
                    } else if (cmd == "figures" && !demoConnections.empty()) {
                        conn::Figures& fig = *demoConnections.back()->figures;
                        conn::Measures& f = fig.measure();
                        int64_t gap = 0, dup = 0, ooo = 0, neg = 0, bad = 0;
                        std::string most;
                        in >> gap >> dup >> ooo >> neg >> most >> bad;
                        fig.losses.gapBytes = gap;
                        fig.losses.duplicateBytes = dup;
                        fig.losses.outOfOrderSegments = ooo;
                        if (most != "-" && !most.empty()) {
                            // The most negative first; the others make up the count.
                            f.observeLatency(std::stoll(most), nowMonoNanos());
                            for (int64_t i = 1; i < neg; ++i) f.observeLatency(-1, nowMonoNanos());
                        }
                        f.implausibleTimestamps = bad;
                    } else if (cmd == "clock") {
                        ClockReading r;
                        std::string sync;
                        in >> sync;
                        if (sync == "unknown") {
                            r.error = restOf(in);
                        } else {
                            r.ok = true;
                            r.synchronised = sync == "1";
                            in >> r.maxErrorNs >> r.estErrorNs;
                        }
                        hostClock->set(r);
                    } else if (cmd == "stop") {
                        root.cancel();
                    }
                }
            }
        }).detach();
    }

    PaneBoard board(PaneCount);
    const Error failed = runPacketParseTUI(tuiCtx.token(), root.cancelFunc(), tcpChan, statusChan, msgChan, ppsChan,
                                           latencyChan, *connections, board);
    if (failed) std::fprintf(stderr, "%s\n", failed.str().c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    // The command reader may still sit in read(); nothing of ours must run after this.
    std::_Exit(failed ? 1 : 0);
}
