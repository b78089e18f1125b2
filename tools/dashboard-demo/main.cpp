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
//   signals N LATENCY_NS [STALE]           the last conn's signals: runtime IDs 1..N, the
//                                          newest latency of each, the first STALE of them
//                                          stale (for the signals and devices views)
//   session                                the last conn's session: a signal index cache
//                                          of IDs 1..N and metadata naming them (two
//                                          devices, phasors, a signal left unnamed), a
//                                          subscription and its answer
//   clock SYNC MAXERR_NS ESTERR_NS         the host clock's state (SYNC 1 or 0), as the
//                                          monitor's clock reader would store it
//   clock unknown TEXT                     the clock's state could not be read
//   stop                                   shut down as a signal would
// Ctrl-C in the dashboard shuts the demo down too; it then exits with status 0.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "conn/connection.hpp"
#include "conn/session.hpp"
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
    std::map<uint64_t, int> demoSignals;    // signals given to each, by id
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
                    } else if (cmd == "signals" && !demoConnections.empty()) {
                        int n = 0, stale = 0;
                        int64_t latency = 0;
                        in >> n >> latency >> stale;
                        auto table = std::make_shared<conn::SignalTable>();
                        table->takenUnixNs = nowUnixNanos();
                        for (int i = 1; i <= std::clamp(n, 0, 10000); ++i) {
                            conn::SignalFigures sf;
                            sf.id = static_cast<uint32_t>(i);
                            sf.measurements = 300;
                            sf.intervalNs = 33333333;
                            sf.latencyNs = latency + i * 1000000;
                            sf.latestUnixNs = table->takenUnixNs - sf.latencyNs;
                            sf.stale = i <= stale;
                            if (i % 4 == 0) sf.missing = 30;
                            table->signals.push_back(sf);
                        }
                        demoSignals[demoConnections.back()->id] = n;
                        demoConnections.back()->figures->measure().publishSignals(table);
                    } else if (cmd == "session" && !demoConnections.empty()) {
                        const conn::Connection& c = *demoConnections.back();
                        const int n = std::max(1, demoSignals[c.id]);
                        auto cache = std::make_shared<SignalCache>();
                        auto md = std::make_shared<meta::Metadata>();
                        md->devices.push_back({"SHELBY", "Shelby 500 kV"});
                        md->devices.push_back({"CORDOVA", "Cordova 230 kV"});
                        md->phasors.push_back({"SHELBY", "Bus 1 V+", "V", "+", 1});
                        md->phasors.push_back({"CORDOVA", "Line 3 I+", "I", "+", 1});
                        for (int i = 1; i <= n; ++i) {
                            Guid g;
                            g.bytes[0] = 0x5A;
                            g.bytes[14] = static_cast<uint8_t>(i >> 8);
                            g.bytes[15] = static_cast<uint8_t>(i);
                            cache->entries.push_back({i, g, "PPA", static_cast<uint64_t>(i)});
                            if (i == n && n > 1) continue;  // the metadata does not list the last one
                            const bool shelby = i % 2 == 1;
                            meta::Measurement m;
                            m.signalId = g;
                            m.id = "PPA:" + std::to_string(i);
                            m.deviceAcronym = shelby ? "SHELBY" : "CORDOVA";
                            m.signalAcronym = i <= 2 ? "VPHM" : (i % 3 == 0 ? "FREQ" : "DFDT");
                            m.pointTag = m.deviceAcronym + ":" + m.signalAcronym + std::to_string(i);
                            m.phasorSourceIndex = i <= 2 ? 1 : 0;
                            md->measurements.push_back(m);
                        }
                        cache->index();
                        md->index();
                        auto session = std::make_shared<conn::Session>();
                        session->update([](conn::SessionFacts& f) {
                            f.modesSeen = true;
                            f.modes.tssc = f.modes.compressPayload = true;
                            f.version = 2;
                            f.encoding = TextEncoding::Utf8;
                            Subscription sub;
                            sub.compressed = true;
                            sub.filterExpression = "FILTER ActiveMeasurements WHERE SignalType <> 'STAT'";
                            sub.includeTime = true;
                            sub.throttled = false;
                            sub.software = "demo subscriber 1.0";
                            f.subscription = sub;
                            f.subscribeAccepted = true;
                            f.subscribeAnswer = "client subscribed";
                            f.metadataRequested = true;
                        });
                        session->setCache(cache);
                        session->setMetadata(md, conn::MetadataSource::Session);
                        c.figures->measure().setSession(session);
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
