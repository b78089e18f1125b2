// Stream reader cost: framing of a continuous stream, the same stream after TCP
// reassembly in order and with reordering, one 64 MiB frame arriving in 1460-byte
// pieces, and a stream of pure garbage. The last two guard the accumulator: a
// compaction that moved the held bytes on every piece, or a resync that rescanned
// them, would turn these from linear into quadratic time.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <random>
#include <stop_token>
#include <vector>

#include "analysis/framing.hpp"
#include "conn/figures.hpp"
#include "net/reassembly.hpp"
#include "sttp/data_packet.hpp"
#include "support/frames.hpp"

namespace {

using namespace kestrova;

constexpr std::size_t pieceBytes = 1460;

// `frames` data packet frames of `payloadBytes` each, back to back; with `tssc`, each
// payload opens with a TSSC sequence header, as a publisher's packets do (the framer
// then checks every one in full for its direction's rank).
std::vector<uint8_t> frameStream(int frames, std::size_t payloadBytes, bool tssc = false) {
    std::vector<uint8_t> payload(payloadBytes);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 31);
    if (tssc) {
        const uint8_t head[] = {0x08, 0, 0, 0, 100, 85, 0x01, 0x00};
        std::copy(std::begin(head), std::end(head), payload.begin());
    }
    const auto one = test::sttpMessage(0x82, 0x00, payload);
    std::vector<uint8_t> s;
    s.reserve(one.size() * static_cast<std::size_t>(frames));
    for (int i = 0; i < frames; ++i) s.insert(s.end(), one.begin(), one.end());
    return s;
}

std::size_t drain(FrameChannel& ch) {
    std::size_t n = 0;
    while (ch.tryReceive()) ++n;
    return n;
}

// The framer alone, fed 1460-byte pieces of a stream of 2,000-byte frames (range 0:
// 1 when they are well-formed TSSC data packets).
void BM_FramingStream(benchmark::State& state) {
    static const auto plain = frameStream(512, 2000), tssc = frameStream(512, 2000, true);
    const auto& stream = state.range(0) ? tssc : plain;
    FrameChannel out(1024);
    std::stop_source stop;
    STTPFramer f(out, stop.get_token());
    std::size_t frames = 0;
    for (auto _ : state) {
        // Frames are taken as they come, like a router that keeps pace: a batch of
        // hundreds freed at once would measure the allocator giving the heap top back
        // to the kernel rather than the framer.
        for (std::size_t off = 0; off < stream.size(); off += pieceBytes) {
            f.onData(std::span<const uint8_t>(stream).subspan(off, std::min(pieceBytes, stream.size() - off)));
            frames += drain(out);
        }
    }
    if (frames != static_cast<std::size_t>(state.iterations()) * 512) state.SkipWithError("frames lost");
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
    state.SetItemsProcessed(static_cast<int64_t>(frames));
}
BENCHMARK(BM_FramingStream)->Arg(0)->Arg(1);

// The shape check alone, as the framer runs it on every data packet it cuts: a TSSC
// packet and a compact one (the longest path: count, size and three products).
void BM_WellFormedDataPacket(benchmark::State& state) {
    static const auto tssc = frameStream(1, 2000, true);
    std::vector<uint8_t> compact = {0x82, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 100};
    compact.resize(6 + 5 + 17 * 100, 0x44);
    compact[4] = static_cast<uint8_t>((5 + 17 * 100) >> 8);
    compact[5] = static_cast<uint8_t>(5 + 17 * 100);
    const std::span<const uint8_t> body =
        state.range(0) ? std::span<const uint8_t>(compact) : std::span<const uint8_t>(tssc).subspan(PayloadHeaderSize);
    int64_t ok = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(body.data());
        ok += wellFormedDataPacket(body);
    }
    if (ok != state.iterations()) state.SkipWithError("a well-formed packet failed the check");
}
BENCHMARK(BM_WellFormedDataPacket)->Arg(0)->Arg(1);

// Reassembly and framing together, as the capture thread runs them: 1460-byte
// segments of one direction, 0 in order, 1 adjacent pairs swapped, 2 shuffled within
// windows of 16.
void runAssembleAndFrame(benchmark::State& state, int order) {
    static const auto stream = frameStream(512, 2000);
    const std::size_t segs = (stream.size() + pieceBytes - 1) / pieceBytes;
    std::vector<std::size_t> idx(segs);
    for (std::size_t i = 0; i < segs; ++i) idx[i] = i;
    if (order == 1) {
        for (std::size_t i = 0; i + 1 < segs; i += 2) std::swap(idx[i], idx[i + 1]);
    } else if (order == 2) {
        std::mt19937 rng(7);
        for (std::size_t i = 0; i + 16 <= segs; i += 16) std::shuffle(idx.begin() + i, idx.begin() + i + 16, rng);
    }
    FrameChannel out(1024);
    std::stop_source stop;
    tcpStreamFactory factory(out, stop.get_token());
    net::Assembler a(factory);
    net::NetLayer netl;
    netl.kind = net::NetKind::IPv4;
    netl.addrLen = 4;
    netl.src = {10, 0, 0, 1};
    netl.dst = {10, 0, 0, 2};
    net::TCPLayer t;
    t.SrcPort = 7165;
    t.DstPort = 40000;
    t.SYN = true;
    t.Seq = 0;
    a.assemble(netl, t);
    t.SYN = false;
    t.ACK = true;
    uint32_t base = 1;
    std::size_t frames = 0;
    for (auto _ : state) {
        for (std::size_t i : idx) {
            const std::size_t off = i * pieceBytes;
            t.Seq = base + static_cast<uint32_t>(off);
            t.Payload = std::span<const uint8_t>(stream).subspan(off, std::min(pieceBytes, stream.size() - off));
            a.assemble(netl, t);
            frames += drain(out);
        }
        base += static_cast<uint32_t>(stream.size());
    }
    if (frames != static_cast<std::size_t>(state.iterations()) * 512) state.SkipWithError("frames lost");
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
    state.SetItemsProcessed(static_cast<int64_t>(frames));
}
void BM_AssembleFrameInOrder(benchmark::State& state) { runAssembleAndFrame(state, 0); }
void BM_AssembleFramePairsSwapped(benchmark::State& state) { runAssembleAndFrame(state, 1); }
void BM_AssembleFrameShuffled16(benchmark::State& state) { runAssembleAndFrame(state, 2); }
BENCHMARK(BM_AssembleFrameInOrder);
BENCHMARK(BM_AssembleFramePairsSwapped);
BENCHMARK(BM_AssembleFrameShuffled16);

// One large frame (16 MiB, and the largest accepted length), held back until its last
// piece: MB/s must not fall as the frame grows.
void BM_FramingOneLargeFrame(benchmark::State& state) {
    const auto L = static_cast<uint32_t>(state.range(0)), P = L - 6;
    std::vector<uint8_t> stream(std::size_t{L} + 4, 0x5A);
    for (int i = 0; i < 4; ++i) {
        stream[static_cast<std::size_t>(i)] = static_cast<uint8_t>(L >> (24 - 8 * i));
        stream[static_cast<std::size_t>(6 + i)] = static_cast<uint8_t>(P >> (24 - 8 * i));
    }
    stream[4] = 0x82;
    for (auto _ : state) {
        FrameChannel out(4);
        std::stop_source stop;
        STTPFramer f(out, stop.get_token());
        for (std::size_t off = 0; off < stream.size(); off += pieceBytes)
            f.onData(std::span<const uint8_t>(stream).subspan(off, std::min(pieceBytes, stream.size() - off)));
        auto got = out.tryReceive();
        if (!got || got->bytes.size() != stream.size()) state.SkipWithError("frame not cut");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_FramingOneLargeFrame)->Arg(16 << 20)->Arg(maxSTTPFrame)->Unit(benchmark::kMillisecond);

// Bytes that never begin a frame: 0 random bytes, 1 lengths that pass the first
// check and fail the second (the costlier drop): a response code whose payload length
// disagrees. (A run of 00 00 00 08 would be a stream of 12-byte commands with code
// 0x00, which a direction may well carry.)
void runGarbage(benchmark::State& state, int kind) {
    std::vector<uint8_t> stream(4 << 20);
    if (kind == 0) {
        std::mt19937 rng(3);
        for (auto& b : stream) b = static_cast<uint8_t>(rng());
    } else {
        const uint8_t nearMiss[10] = {0x00, 0x00, 0x00, 0x08, 0x85, 0x00, 0x00, 0x00, 0x00, 0x00};
        // Whole periods: the stream is fed again and again, and a period cut short
        // where it starts over would make headers of its own.
        stream.resize(stream.size() - stream.size() % 10);
        for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = nearMiss[i % 10];
    }
    FrameChannel out(1024);
    std::stop_source stop;
    STTPFramer f(out, stop.get_token());
    for (auto _ : state) {
        for (std::size_t off = 0; off < stream.size(); off += pieceBytes)
            f.onData(std::span<const uint8_t>(stream).subspan(off, std::min(pieceBytes, stream.size() - off)));
        drain(out);
        if (f.pending() > 4096) state.SkipWithError("garbage held back");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}
void BM_FramingGarbageRandom(benchmark::State& state) { runGarbage(state, 0); }
void BM_FramingGarbageNearMiss(benchmark::State& state) { runGarbage(state, 1); }
BENCHMARK(BM_FramingGarbageRandom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FramingGarbageNearMiss)->Unit(benchmark::kMillisecond);

// Memory of a flood of one-segment directions through the real reassembler and
// framer, as spoofed mid-stream segments from many sources would create them: each
// gets its framer, its connection and that connection's figures, and never carries a
// whole message. Heap bytes per direction (with a 1-byte payload), and the size of the
// figures every direction has.
void BM_FloodDirectionMemory(benchmark::State& state) {
    const std::size_t dirs = 20000;
    const uint8_t payload[1] = {0x42};
    double perDir = 0;
    for (auto _ : state) {
        FrameChannel out(1024);
        std::stop_source stop;
        tcpStreamFactory factory(out, stop.get_token());
        const std::size_t before = mallinfo2().uordblks;
        {
            // Room for every direction: the default cap on live directions would
            // evict the oldest and leave fewer to measure.
            net::Budget budget;
            budget.maxDirections = dirs;
            net::Assembler a(factory, net::defaultMaxPagesPerDirection, net::defaultGapWaitNs, budget);
            net::NetLayer netl;
            netl.kind = net::NetKind::IPv4;
            netl.addrLen = 4;
            netl.dst = {10, 0, 0, 2};
            net::TCPLayer t;
            t.ACK = true;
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
            if (drain(out) != 0) state.SkipWithError("a one-byte direction cut a frame");
        }
    }
    state.counters["heap_bytes_per_direction"] = perDir;
    state.counters["figures_bytes"] = static_cast<double>(sizeof(conn::Figures));
}
BENCHMARK(BM_FloodDirectionMemory)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
