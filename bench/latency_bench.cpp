// Per-packet cost of the data packet monitor's extraction: a 1,000-measurement TSSC
// packet decoded to its end (8 timestamps kept), a compact packet, and the sample;
// and the signal tracker's common path per measurement (BM_SignalTrackerRegular).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "conn/signals.hpp"
#include "latency/data_monitor.hpp"
#include "latency/timestamps.hpp"
#include "tools/sttp-sim/sim.hpp"
#include "tools/tssc-encoder/tssc_encoder.hpp"

namespace {

constexpr int64_t ticks2026 = 639028224000000000;

std::vector<std::vector<uint8_t>> tsscPayloads(int packets) {
    kestrova::TsscEncoder enc;
    std::vector<std::vector<uint8_t>> out;
    for (int f = 0; f < packets; f++) {
        enc.beginPacket();
        for (int i = 0; i < 1000; i++)
            enc.add(i, ticks2026 + f * 166667, 0u, 60.0f + 0.02f * std::sin(0.005f * static_cast<float>(f + i)));
        std::vector<uint8_t> stream = enc.finishPacket();
        const uint16_t seq = static_cast<uint16_t>(f);
        std::vector<uint8_t> p = {0x08, 0, 0, 3, 0xE8, 85, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
        p.insert(p.end(), stream.begin(), stream.end());
        out.push_back(std::move(p));
    }
    return out;
}

// Every payload through one fresh decoder pair per iteration; returns the packets done.
int64_t extractAll(benchmark::State& state, const std::vector<std::vector<uint8_t>>& payloads) {
    int64_t packets = 0;
    for (auto _ : state) {
        kestrova::DecoderPair pair;
        for (const auto& p : payloads) {
            kestrova::Extraction ex = kestrova::decodeTimestamps(p, pair, kestrova::BaseTimes{}, 8);
            if (!ex.ok) state.SkipWithError("extraction failed");
            benchmark::DoNotOptimize(ex.raw.data());
            packets++;
        }
    }
    return packets;
}

void BM_DecodeTimestampsTssc(benchmark::State& state) {
    static const auto payloads = tsscPayloads(600);
    const int64_t packets = extractAll(state, payloads);
    state.SetItemsProcessed(packets);
    state.counters["measurements_per_second"] =
        benchmark::Counter(static_cast<double>(packets) * 1000, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeTimestampsTssc)->Unit(benchmark::kMillisecond);

void BM_DecodeTimestampsCompact(benchmark::State& state) {
    std::vector<uint8_t> p = {0x02, 0, 0, 3, 0xE8};
    for (int i = 0; i < 1000; i++) {
        p.insert(p.end(), 9, 0);
        for (int b = 7; b >= 0; b--) p.push_back(static_cast<uint8_t>(static_cast<uint64_t>(ticks2026 + i) >> (8 * b)));
    }
    kestrova::DecoderPair pair;
    for (auto _ : state) {
        kestrova::Extraction ex = kestrova::decodeTimestamps(p, pair, kestrova::BaseTimes{}, 8);
        benchmark::DoNotOptimize(ex.raw.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeTimestampsCompact);

void BM_BuildLatencySample(benchmark::State& state) {
    kestrova::Extraction ex{std::vector<uint64_t>(8, static_cast<uint64_t>(ticks2026)), "", true};
    for (auto _ : state) benchmark::DoNotOptimize(kestrova::buildLatencySample(ex, 1767225601500000000));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildLatencySample);

// The simulator's own TSSC data packets (one cache index, the simulator's value
// pattern), state.range(0) points each: the per-packet decode cost that the live load
// script adds to the bare ring consumer's cost, and its growth with points per packet
// (time per packet / points should stay flat).
void BM_DecodeSimTssc(benchmark::State& state) {
    using namespace kestrova::sim;
    const auto points = static_cast<uint32_t>(state.range(0));
    PublishOptions opts;
    opts.format = DataFormat::Tssc;
    opts.points = points;
    PayloadMaker maker(opts);
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<Point> pts(points);
    std::vector<Bytes> frames;
    const int packets = 256;
    for (int f = 0; f < packets; f++) {
        for (uint32_t i = 0; i < points; ++i) {
            float v = static_cast<float>(60.0 + std::sin(f * 0.1 + i));
            pts[i].id = i + 1;
            std::memcpy(&pts[i].valueBits, &v, sizeof v);
            pts[i].ticks = static_cast<uint64_t>(ticks2026 + int64_t{f} * 20000);
        }
        frames.clear();
        maker.makeFrames(pts, frames);
        // Frame: 4-byte length, response code, command code, 4-byte payload length.
        payloads.emplace_back(frames.back().begin() + 10, frames.back().end());
    }
    const int64_t n = extractAll(state, payloads);
    state.SetItemsProcessed(n);
    // Rate inverted: seconds per (points / 1e9), that is nanoseconds per point.
    state.counters["ns_per_point"] = benchmark::Counter(static_cast<double>(n) * points / 1e9,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DecodeSimTssc)->Arg(10)->Arg(100)->Arg(1000)->Arg(4000);

}  // namespace

// The signal tracker's common path: 1,000 signals, each measurement one interval after
// its last and plausible, 1,000 packets per iteration.
void BM_SignalTrackerRegular(benchmark::State& state) {
    constexpr int64_t unix2026 = 1767225600LL * 1000000000LL;
    constexpr uint64_t interval = 333333;  // ticks
    kestrova::SignalTracker t;
    auto h = t.open();
    int64_t p = 0;
    for (auto _ : state) {
        for (int k = 0; k < 1000; ++k, ++p) {
            t.begin(*h.get(), unix2026 + p * static_cast<int64_t>(interval) * 100 + 200000000);
            auto c = t.cursor();
            const uint64_t tk = static_cast<uint64_t>(ticks2026) + static_cast<uint64_t>(p) * interval;
            for (uint32_t id = 0; id < 1000; ++id) c.measurement(id, tk, 0);
        }
    }
    state.SetItemsProcessed(state.iterations() * 1000 * 1000);
}
BENCHMARK(BM_SignalTrackerRegular);

BENCHMARK_MAIN();
