// The UDP data channel's user-space path: decoding fragments, reassembling datagrams
// (cost per datagram and per fragment, in order, reversed, and under a flood of first
// fragments that never complete), and walking a datagram's responses.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "net/ip_fragments.hpp"
#include "net/packet.hpp"
#include "sttp/udp_datagram.hpp"
#include "support/capture_frames.hpp"
#include "support/frames.hpp"

namespace {

using namespace kestrova;

// A datagram of `bytes` payload cut at a 1500-byte MTU (1480 bytes of datagram per
// IPv4 fragment), decoded once: the loop measures reassembly alone.
struct Fragments {
    std::vector<std::vector<uint8_t>> frames;
    std::vector<net::Packet> packets;
    Fragments(std::size_t bytes, bool ipv6) {
        test::FragmentSpec s;
        s.ipv6 = ipv6;
        if (ipv6) s.srcIP = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, s.dstIP = {0xfd, 1};
        const std::vector<uint8_t> payload(bytes, 0x5A);
        frames = test::fragmentFrames(s, test::udpDatagram(40000, 7170, payload), ipv6 ? 1448 : 1480);
        for (const auto& f : frames) {
            net::Packet p;
            net::decodePacket(f, p);
            packets.push_back(p);
        }
    }
};

void runReassemble(benchmark::State& state, bool reversed, bool ipv6) {
    Fragments fr(static_cast<std::size_t>(state.range(0)), ipv6);
    if (reversed) std::reverse(fr.packets.begin(), fr.packets.end());
    net::IpFragmentReassembler r;
    net::UdpDatagram d;
    int64_t now = 0;
    uint32_t id = 0;
    std::size_t whole = 0;
    for (auto _ : state) {
        ++id;
        for (net::Packet& p : fr.packets) {
            p.frag.id = id;
            whole += r.take(p, ++now, d);
        }
        benchmark::DoNotOptimize(d.payload.data());
    }
    if (whole != static_cast<std::size_t>(state.iterations())) state.SkipWithError("a datagram was not reassembled");
    const auto n = static_cast<int64_t>(fr.packets.size());
    state.SetItemsProcessed(state.iterations());  // datagrams
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.counters["fragments"] = static_cast<double>(n);
    state.counters["ns_per_fragment"] =
        benchmark::Counter(static_cast<double>(state.iterations() * n), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ReassembleInOrder(benchmark::State& s) { runReassemble(s, false, false); }
void BM_ReassembleReversed(benchmark::State& s) { runReassemble(s, true, false); }
void BM_ReassembleInOrderIPv6(benchmark::State& s) { runReassemble(s, false, true); }
BENCHMARK(BM_ReassembleInOrder)->Arg(4096)->Arg(32768)->Arg(65000);
BENCHMARK(BM_ReassembleReversed)->Arg(32768);
BENCHMARK(BM_ReassembleInOrderIPv6)->Arg(32768);

// A whole datagram through the reassembler: the path of every datagram that fits one
// frame.
void BM_UnfragmentedDatagram(benchmark::State& state) {
    test::FrameSpec s;
    s.transport = test::Transport::UDP;
    s.payload.assign(1200, 0x11);
    const auto frame = test::buildFrame(s);
    net::Packet p;
    net::decodePacket(frame, p);
    net::IpFragmentReassembler r;
    net::UdpDatagram d;
    int64_t now = 0;
    for (auto _ : state) benchmark::DoNotOptimize(r.take(p, ++now, d));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnfragmentedDatagram);

// Decoding one fragment frame (IPv4, IPv6).
void BM_DecodeFragment(benchmark::State& state) {
    Fragments fr(4096, state.range(0) != 0);
    net::Packet p;
    for (auto _ : state) {
        benchmark::DoNotOptimize(net::decodePacket(fr.frames[1], p));
        benchmark::DoNotOptimize(p.frag.Payload.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeFragment)->Arg(0)->Arg(1);

// First fragments that never complete, with the cap full: each one pushes out the
// oldest. The cost of a flood, per fragment, once memory is at its cap.
void BM_FirstFragmentFlood(benchmark::State& state) {
    Fragments fr(4096, false);
    net::Packet first = fr.packets[0];
    net::FragmentLimits l;
    l.memoryCap = std::size_t{8} << 20;
    net::IpFragmentReassembler r(l);
    net::UdpDatagram d;
    uint32_t id = 0;
    int64_t now = 0;
    for (int i = 0; i < 20000; ++i) {  // fill up to the cap first
        first.frag.id = ++id;
        r.take(first, ++now, d);
    }
    for (auto _ : state) {
        first.frag.id = ++id;
        benchmark::DoNotOptimize(r.take(first, ++now, d));
    }
    if (r.counters().bytesHeld > l.memoryCap) state.SkipWithError("held more than the cap");
    state.SetItemsProcessed(state.iterations());
    state.counters["held"] = static_cast<double>(r.counters().held);
}
BENCHMARK(BM_FirstFragmentFlood);

// Walking a datagram of `n` compact data packets of 100 bytes each.
void BM_WalkDatagram(benchmark::State& state) {
    std::vector<uint8_t> d;
    for (int i = 0; i < state.range(0); ++i) {
        std::vector<uint8_t> payload(100, 0x02);
        auto m = test::sttpMessage(0x82, 0x02, payload);
        d.insert(d.end(), m.begin() + 4, m.end());  // without the frame length
    }
    UdpDatagramCounters k;
    for (auto _ : state) {
        UdpResponseWalk w(d, &k);
        UdpResponse r;
        while (w.next(r)) benchmark::DoNotOptimize(r.payload.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WalkDatagram)->Arg(1)->Arg(300);

}  // namespace

BENCHMARK_MAIN();
