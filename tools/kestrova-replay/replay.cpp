#include "tools/kestrova-replay/replay.hpp"

#include <fmt/printf.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <ostream>
#include <span>
#include <thread>
#include <vector>

#include "analysis/framing.hpp"
#include "conn/session.hpp"
#include "conn/snapshot.hpp"
#include "core/bytes.hpp"
#include "core/timefmt.hpp"
#include "diag/debug.hpp"
#include "pipeline/pipeline.hpp"
#include "record/record.hpp"
#include "net/packet.hpp"

namespace kestrova {
namespace {

// Linux cooked (SLL, SLL2) and raw IP captures get a synthetic Ethernet header, so the
// frame decoder of the live path reads every file. The frame goes into `rec` behind
// room for the record header; `ifindex` is the interface it arrived on where the file
// records it (SLL2), so a frame captured on a bridge port and again on the bridge
// counts once, as live.
bool toEthernet(int linkType, const uint8_t* data, uint32_t len, std::vector<uint8_t>& rec, uint32_t& ifindex) {
    constexpr std::size_t h = TCP_EVENT_HEADER_SIZE;
    const uint8_t* l3 = nullptr;
    uint32_t l3len = 0;
    uint16_t etherType = 0;
    ifindex = 0;
    switch (linkType) {
        case DLT_EN10MB:
            rec.assign(h, 0);
            rec.insert(rec.end(), data, data + len);
            return true;
        case DLT_LINUX_SLL:
            if (len < 16) return false;
            etherType = readBE16(data + 14);
            l3 = data + 16;
            l3len = len - 16;
            break;
        case DLT_LINUX_SLL2:
            if (len < 20) return false;
            etherType = readBE16(data);
            ifindex = readBE32(data + 4);
            l3 = data + 20;
            l3len = len - 20;
            break;
        case DLT_RAW:
            if (len < 1) return false;
            etherType = (data[0] >> 4) == 6 ? 0x86DD : 0x0800;
            l3 = data;
            l3len = len;
            break;
        default:
            return false;
    }
    rec.assign(h + 14 + l3len, 0);
    rec[h + 12] = static_cast<uint8_t>(etherType >> 8);
    rec[h + 13] = static_cast<uint8_t>(etherType & 0xFF);
    std::memcpy(rec.data() + h + 14, l3, l3len);
    return true;
}

// "10.0.0.1:7165", or "[fd00::1]:7165" for IPv6.
std::string endpoint(const std::string& ip, int port) {
    return ip.find(':') == std::string::npos ? fmt::sprintf("%s:%d", ip, port) : fmt::sprintf("[%s]:%d", ip, port);
}

// One signal's line: its figures by ID, then the name its session gives it: the label
// (point tag, signal reference or the cache's key) in quotes, its kind and device when
// known, or why it has none.
std::string signalLine(const conn::DirectionSnapshot& d, const conn::SignalFigures& s, const conn::SignalNames& names) {
    std::string line = fmt::sprintf("signal %s -> %s id=%u measurements=%lld latency=%.3fms", d.publisher,
                                    d.subscriber, s.id, static_cast<long long>(s.measurements),
                                    static_cast<double>(s.latencyNs) / 1e6);
    const conn::SignalName n = names.name(s.id);
    if (n.label.empty()) {
        line += fmt::sprintf(" name=- (%s)", std::string(conn::nameWhyText(n.why)));
        return line;
    }
    line += fmt::sprintf(" name=\"%s\"", n.label);
    if (!n.kind.empty()) line += " kind=" + n.kind;
    if (!n.device.empty()) line += fmt::sprintf(" device=\"%s\"", n.device);
    if (n.why != conn::NameWhy::Named) line += fmt::sprintf(" (%s)", std::string(conn::nameWhyText(n.why)));
    return line;
}

bool watched(const std::vector<uint16_t>& ports, uint16_t p) {
    return std::find(ports.begin(), ports.end(), p) != ports.end();
}

}  // namespace

bool kernelWouldCapture(std::span<const uint8_t> f, const std::vector<uint16_t>& ports) {
    net::LinkLayer link;
    if (!net::decodeLink(f, link)) return false;
    const std::size_t l3 = link.netOffset;
    if (link.etherType == 0x0800) {
        if (f.size() < l3 + 20 || f[l3 + 9] != 6) return false;
        const std::size_t tcp = l3 + static_cast<std::size_t>(f[l3] & 0x0F) * 4;
        if (tcp + 20 > f.size()) return false;
        return watched(ports, readBE16(f.data() + tcp)) || watched(ports, readBE16(f.data() + tcp + 2));
    }
    if (link.etherType == 0x86DD) {
        net::Packet pkt;
        if (!net::decodePacket(f, pkt)) return false;
        return watched(ports, pkt.tcp.SrcPort) || watched(ports, pkt.tcp.DstPort);
    }
    return false;
}

Error runReplay(const ReplayOptions& opts, std::ostream& out, ReplayResult& res) {
    res = {};
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t* pc = pcap_open_offline(opts.path.c_str(), errbuf);
    if (!pc) return Error(errbuf);
    int linkType = pcap_datalink(pc);
    if (linkType != DLT_EN10MB && linkType != DLT_LINUX_SLL && linkType != DLT_LINUX_SLL2 && linkType != DLT_RAW) {
        pcap_close(pc);
        return Error("unsupported link type " + std::to_string(linkType));
    }

    Context root;
    PipelineOptions po;
    Pipeline pipe(root, root.cancelFunc(), po);

    std::mutex outMu;
    auto print = [&](const std::string& line) {
        std::lock_guard lk(outMu);
        out << line << '\n';
    };
    auto tok = root.token();
    std::vector<std::jthread> consumers;
    consumers.emplace_back([&] {
        while (auto m = pipe.msgChan.receive(tok)) print("msg " + *m);
    });
    consumers.emplace_back([&] {
        while (auto s = pipe.latencyChan.receive(tok)) {
            print(latencyDebugLine(*s));
        }
    });
    consumers.emplace_back([&] {
        while (auto f = pipe.tcpChan.receive(tok))
            if (opts.flows)
                print(fmt::sprintf("flow %s -> %s %s%s", endpoint(f->SrcIP, f->SrcPort), endpoint(f->DstIP, f->DstPort),
                                   f->Flags, f->Vlan.empty() ? std::string() : " vlan " + f->Vlan));
    });
    consumers.emplace_back([&] {
        while (auto s = pipe.statusChan.receive(tok))
            if (opts.flows) print("state " + *s);
    });
    consumers.emplace_back([&] {
        while (pipe.ppsChan.receive(tok)) {
        }
    });

    const std::vector<uint16_t> ports = opts.ports.empty() ? std::vector<uint16_t>{opts.port} : opts.ports;
    DuplicateFilter duplicates;
    std::vector<uint8_t> rec;
    rec.reserve(65536 + TCP_EVENT_HEADER_SIZE);
    struct pcap_pkthdr* hdr = nullptr;
    const u_char* data = nullptr;
    int rc;
    while ((rc = pcap_next_ex(pc, &hdr, &data)) == 1) {
        ++res.frames;
        uint32_t ifindex = 0;
        if (!toEthernet(linkType, data, hdr->caplen, rec, ifindex)) continue;
        if (!kernelWouldCapture(std::span<const uint8_t>(rec).subspan(TCP_EVENT_HEADER_SIZE), ports)) continue;
        // The kernel copies at most this much of a frame.
        if (rec.size() > TCP_EVENT_HEADER_SIZE + MAX_PACKET_SIZE) rec.resize(TCP_EVENT_HEADER_SIZE + MAX_PACKET_SIZE);
        ++res.portFrames;
        // The capture's own clock: gap waits and latencies follow the recorded
        // timeline, not how fast the file is read. The pcap timestamp is the frame's
        // wire time; it is Unix time already, so it goes into the record as it is.
        const int64_t ts = static_cast<int64_t>(hdr->ts.tv_sec) * 1000000000 + static_cast<int64_t>(hdr->ts.tv_usec) * 1000;
        writeRecordHeader(rec, static_cast<uint32_t>(rec.size() - TCP_EVENT_HEADER_SIZE),
                          RecordStamp{.ifindex = ifindex, .wireNs = static_cast<uint64_t>(ts)});
        processRecord(rec, pipe, CaptureTime{ts, ts}, &duplicates);
    }
    Error readFailed;
    if (rc == PCAP_ERROR) readFailed = Error(pcap_geterr(pc));
    pcap_close(pc);

    if (opts.flushAtEnd) pipe.flushStreams();

    // Let the analysis tasks take everything queued before stopping them: wait until
    // the queues are empty and the counters have stood still for a moment.
    auto snapshot = [] {
        return dbgFramesFwd.load() + dbgSttpMsgs.load() + dbgDataPackets.load() + dbgFramesEmitted.load();
    };
    int64_t last = -1;
    int still = 0;
    for (int i = 0; i < 3000 && still < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        bool empty = packetChan().size() == 0 && pipe.sttpChan.size() == 0 && pipe.dataPacketChan.size() == 0 &&
                     pipe.sessionChan.size() == 0 && pipe.msgChan.size() == 0 && pipe.latencyChan.size() == 0;
        int64_t now = snapshot();
        still = (empty && now == last) ? still + 1 : 0;
        last = now;
    }
    if (opts.signals) {
        const int64_t now = nowMonoNanos();
        for (const conn::DirectionSnapshot& d : conn::readDirections(pipe.connections().snapshotAll(now), now)) {
            if (!d.signalTable) continue;
            std::vector<conn::SignalFigures> signals = d.signalTable->signals;
            std::sort(signals.begin(), signals.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
            const conn::SignalNames names = d.session ? d.session->names(d.dataCacheSlot) : conn::SignalNames();
            for (const conn::SignalFigures& sf : signals) print(signalLine(d, sf, names));
        }
    }
    root.cancel();
    pipe.closeChannels();
    consumers.clear();
    print(dbgStatsLine());
    if (const std::string dups = dbgDuplicatesLine(); !dups.empty()) print(dups);
    return readFailed;
}

}  // namespace kestrova
