// ring-drain <port> [seconds]: the bare reference consumer for the live load script.
//
// Loads the monitor's own XDP program, attaches it exactly as the monitor does (every
// interface that is up and not a loopback, generic mode) and drains the capture ring
// with the ring library's own poll loop, only counting records. Whatever the monitor
// spends beyond this is the cost of its analysis. Ends after `seconds` or on
// SIGINT/SIGTERM and prints one JSON line: records, frame bytes, the largest frame,
// the largest record as the ring stored it, kernel ring drops, and its own CPU seconds.
// A record takes only its frame: the last two tell whether the veth's super-frames
// came whole and whether records are sized to them.
#include <bpf/libbpf.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "eBPF/bpf_bpfel.hpp"
#include "record/capture_event.h"
#include "eBPF/ebpf.hpp"

namespace {

std::atomic<bool> gStop{false};
void onSignal(int) { gStop.store(true); }

struct Counts {
    uint64_t records = 0;
    uint64_t bytes = 0;
    uint64_t maxFrame = 0;
    uint64_t maxRecord = 0;
};

int onRecord(void* ctx, void* data, size_t size) {
    auto* c = static_cast<Counts*>(ctx);
    uint32_t pktLen = 0;
    if (size >= TCP_EVENT_HEADER_SIZE)
        std::memcpy(&pktLen, static_cast<const uint8_t*>(data) + offsetof(tcp_event_hdr, pkt_len), sizeof pktLen);
    c->records++;
    c->bytes += pktLen;
    if (pktLen > c->maxFrame) c->maxFrame = pktLen;
    if (size > c->maxRecord) c->maxRecord = size;
    return 0;
}

double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

[[noreturn]] void die(const char* what, const kestrova::Error& e) {
    std::fprintf(stderr, "ring-drain: %s: %s\n", what, e.str().c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrova;
    if (argc < 2) {
        std::fprintf(stderr, "Usage: %s <port> [seconds]\n", argv[0]);
        return 1;
    }
    const long port = std::strtol(argv[1], nullptr, 10);
    const double seconds = argc > 2 ? std::strtod(argv[2], nullptr) : 0;
    if (port < 1 || port > 65535) {
        std::fprintf(stderr, "Invalid port: %s\n", argv[1]);
        return 1;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    if (Error e = removeMemlock()) die("memlock", e);
    bpfObjects objs;
    if (Error e = loadBpfObjects(objs)) die("load", e);
    const uint16_t p16[] = {static_cast<uint16_t>(port)};
    if (Error e = setFilterPorts(objs.maps.FilterPorts, p16)) die("filter port", e);
    std::vector<NetInterface> ifaces;
    if (Error e = listInterfaces(ifaces)) die("interfaces", e);
    std::vector<BpfFd> links;
    for (const NetInterface& ni : ifaces) {
        if (ni.loopback || !ni.up) continue;
        BpfFd link;
        if (Error e = attachXDPGeneric(objs.programs.XdpSttpCapture, ni.index, link)) continue;
        links.push_back(std::move(link));
        std::fprintf(stderr, "Attached XDP to %s\n", ni.name.c_str());
    }

    Counts counts;
    ring_buffer* rb = ring_buffer__new(objs.maps.SttpEvents.fd, onRecord, &counts, nullptr);
    if (!rb) die("ringbuf", Error("ring_buffer__new failed"));
    const double cpu0 = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    while (!gStop.load()) {
        // Blocks until records are ready, then drains all of them; the timeout only
        // lets the loop see the stop flag and the deadline.
        int r = ring_buffer__poll(rb, 200);
        if (r < 0 && r != -EINTR) break;
        if (seconds > 0 &&
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= seconds)
            break;
    }
    const double cpu = cpuSeconds() - cpu0;
    ring_buffer__free(rb);
    uint64_t drops = 0;
    (void)objs.maps.DropCount.LookupPerCPUSum(0, drops);
    for (BpfFd& l : links) (void)l.Close();
    (void)objs.Close();
    std::printf(
        "{\"records\": %llu, \"bytes\": %llu, \"maxFrame\": %llu, \"maxRecord\": %llu, \"ringDrops\": %llu, "
        "\"cpuSeconds\": %.3f}\n",
        static_cast<unsigned long long>(counts.records), static_cast<unsigned long long>(counts.bytes),
        static_cast<unsigned long long>(counts.maxFrame), static_cast<unsigned long long>(counts.maxRecord),
        static_cast<unsigned long long>(drops), cpu);
    return 0;
}
