// Capture-thread hot path: frame decoding and TCP reassembly.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <random>
#include <vector>

#include "net/packet.hpp"
#include "net/reassembly.hpp"
#include "support/frames.hpp"

namespace {

using namespace kestrova;

void BM_DecodePacket(benchmark::State& state) {
    test::FrameSpec s;
    s.payload.assign(static_cast<std::size_t>(state.range(0)), 0xAB);
    const auto frame = test::buildFrame(s);
    net::Packet p;
    for (auto _ : state) {
        benchmark::DoNotOptimize(net::decodePacket(frame, p));
        benchmark::DoNotOptimize(p.tcp.Payload.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_DecodePacket)->Arg(0)->Arg(1448);

struct CountingFactory : net::StreamFactory {
    std::size_t bytes = 0;
    struct Sink : net::StreamSink {
        std::size_t* n;
        explicit Sink(std::size_t* c) : n(c) {}
        void onData(std::span<const uint8_t> b, const net::Delivery&) override { *n += b.size(); }
        void onEnd(net::EndReason) override {}
    };
    std::unique_ptr<net::StreamSink> New(const net::NetLayer&, const net::TCPLayer&) override {
        return std::make_unique<Sink>(&bytes);
    }
};

constexpr std::size_t segBytes = 1448;
constexpr std::size_t segsPerRound = 1024;

// Segments of one direction; order: 0 in order, 1 adjacent pairs swapped, 2 shuffled
// within windows of 16 (every round the stream continues where it left off).
void runAssemble(benchmark::State& state, int order) {
    std::vector<uint8_t> payload(segBytes, 0x5A);
    net::NetLayer netl;
    netl.kind = net::NetKind::IPv4;
    netl.addrLen = 4;
    netl.src = {10, 0, 0, 1};
    netl.dst = {10, 0, 0, 2};
    std::vector<std::size_t> idx(segsPerRound);
    for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    if (order == 1) {
        for (std::size_t i = 0; i + 1 < idx.size(); i += 2) std::swap(idx[i], idx[i + 1]);
    } else if (order == 2) {
        std::mt19937 rng(7);
        for (std::size_t i = 0; i < idx.size(); i += 16) std::shuffle(idx.begin() + i, idx.begin() + i + 16, rng);
    }
    CountingFactory f;
    net::Assembler a(f);
    net::TCPLayer t;
    t.SrcPort = 40000;
    t.DstPort = 7165;
    t.SYN = true;
    t.Seq = 0;
    a.assemble(netl, t);
    t.SYN = false;
    t.ACK = true;
    t.Payload = payload;
    uint32_t base = 1;
    for (auto _ : state) {
        for (std::size_t i : idx) {
            t.Seq = base + static_cast<uint32_t>(i * segBytes);
            a.assemble(netl, t);
        }
        base += static_cast<uint32_t>(segsPerRound * segBytes);
    }
    if (f.bytes != state.iterations() * segsPerRound * segBytes) state.SkipWithError("bytes lost");
    state.SetBytesProcessed(static_cast<int64_t>(f.bytes));
}

// In-order segments of one direction interleaved with the receiver's bare ACKs (one
// per two segments, as delayed ACKs come), each acknowledging all delivered so far:
// the cost of following the reverse direction's acknowledgements, per data segment.
void BM_AssembleWithAcks(benchmark::State& state) {
    std::vector<uint8_t> payload(segBytes, 0x5A);
    net::NetLayer fwd;
    fwd.kind = net::NetKind::IPv4;
    fwd.addrLen = 4;
    fwd.src = {10, 0, 0, 1};
    fwd.dst = {10, 0, 0, 2};
    net::NetLayer rev = fwd;
    std::swap(rev.src, rev.dst);
    CountingFactory f;
    net::Assembler a(f);
    net::TCPLayer t;
    t.SrcPort = 40000;
    t.DstPort = 7165;
    t.SYN = true;
    t.Seq = 0;
    t.Window = 64240;
    a.assemble(fwd, t);
    net::TCPLayer ack;
    ack.SrcPort = 7165;
    ack.DstPort = 40000;
    ack.SYN = true;
    ack.ACK = true;
    ack.Seq = 5000;
    ack.Ack = 1;
    ack.Window = 65160;
    a.assemble(rev, ack);
    ack.SYN = false;
    ack.Seq = 5001;
    ack.Window = 2000;
    t.SYN = false;
    t.ACK = true;
    t.Ack = 5001;
    t.Payload = payload;
    uint32_t base = 1;
    for (auto _ : state) {
        for (std::size_t i = 0; i < segsPerRound; ++i) {
            t.Seq = base + static_cast<uint32_t>(i * segBytes);
            a.assemble(fwd, t);
            if (i % 2) {
                ack.Ack = t.Seq + static_cast<uint32_t>(segBytes);
                a.assemble(rev, ack);
            }
        }
        base += static_cast<uint32_t>(segsPerRound * segBytes);
    }
    if (f.bytes != state.iterations() * segsPerRound * segBytes) state.SkipWithError("bytes lost");
    state.SetBytesProcessed(static_cast<int64_t>(f.bytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * segsPerRound));
}
BENCHMARK(BM_AssembleWithAcks);

void BM_AssembleInOrder(benchmark::State& state) { runAssemble(state, 0); }
void BM_AssemblePairsSwapped(benchmark::State& state) { runAssemble(state, 1); }
void BM_AssembleShuffled16(benchmark::State& state) { runAssemble(state, 2); }
BENCHMARK(BM_AssembleInOrder);
BENCHMARK(BM_AssemblePairsSwapped);
BENCHMARK(BM_AssembleShuffled16);

// Memory of half-open directions (no SYN seen, one held segment each), as a flood of
// spoofed mid-stream segments would create: heap bytes per direction, reported as a
// counter, for payloads of state.range(0) bytes.
void BM_HalfOpenFloodMemory(benchmark::State& state) {
    const std::size_t dirs = 20000;
    std::vector<uint8_t> payload(static_cast<std::size_t>(state.range(0)), 1);
    double perDir = 0;
    for (auto _ : state) {
        CountingFactory f;
        const std::size_t before = mallinfo2().uordblks;
        {
            // Room for every direction: the default cap on live directions (below the
            // 20,000 here) would evict the oldest and leave fewer to measure.
            net::Budget budget;
            budget.maxDirections = dirs;
            net::Assembler a(f, net::defaultMaxPagesPerDirection, net::defaultGapWaitNs, budget);
            net::NetLayer netl;
            netl.kind = net::NetKind::IPv4;
            netl.addrLen = 4;
            net::TCPLayer t;
            t.Payload = payload;
            for (std::size_t i = 0; i < dirs; ++i) {
                netl.src = {10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
                t.SrcPort = static_cast<uint16_t>(1024 + i % 50000);
                t.DstPort = 7165;
                t.Seq = static_cast<uint32_t>(i * 7919);
                a.assemble(netl, t);
            }
            perDir = static_cast<double>(mallinfo2().uordblks - before) / dirs;
            if (a.directions() != dirs) state.SkipWithError("directions lost");
        }
    }
    state.counters["heap_bytes_per_direction"] = perDir;
}
BENCHMARK(BM_HalfOpenFloodMemory)->Arg(1)->Arg(1448)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
