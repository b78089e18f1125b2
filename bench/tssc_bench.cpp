// TSSC decoding throughput: measurements per second on a realistic stream and on a
// stream where every field changes with every measurement.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "tools/tssc-encoder/tssc_encoder.hpp"
#include "tssc/Decoder.hpp"

namespace {

using kestrova::TsscEncoder;
constexpr int64_t ticks2026 = 639028224000000000;

struct encodedSequence {
    std::vector<std::vector<uint8_t>> packets;
    int64_t measurements = 0;
    std::size_t bytes = 0;
};

// 1,000 points per packet, 60 packets per simulated second, slowly varying values,
// all measurements of a packet sharing its frame timestamp.
encodedSequence realistic(int seconds) {
    encodedSequence s;
    TsscEncoder enc;
    for (int f = 0; f < 60 * seconds; f++) {
        enc.beginPacket();
        const int64_t ts = ticks2026 + f * 166667;
        for (int i = 0; i < 1000; i++) {
            float v = 60.0f + 0.02f * std::sin(0.005f * static_cast<float>(f) + static_cast<float>(i));
            if (i % 5 == 0) v = static_cast<float>(i);  // status-like points that never change
            enc.add(i, ts, 0u, v);
            s.measurements++;
        }
        s.packets.push_back(enc.finishPacket());
        s.bytes += s.packets.back().size();
    }
    return s;
}

// Random point order, random timestamps, flags and values: long codes and wide
// operands everywhere.
encodedSequence worstCase(int packets) {
    encodedSequence s;
    TsscEncoder enc;
    std::mt19937_64 rng(42);
    for (int f = 0; f < packets; f++) {
        enc.beginPacket();
        for (int i = 0; i < 1000; i++) {
            enc.add(static_cast<int32_t>(rng() % 1000), static_cast<int64_t>(rng() >> 2), static_cast<uint32_t>(rng()),
                    static_cast<uint32_t>(rng()));
            s.measurements++;
        }
        s.packets.push_back(enc.finishPacket());
        s.bytes += s.packets.back().size();
    }
    return s;
}

void decodeAll(benchmark::State& state, const encodedSequence& seq) {
    for (auto _ : state) {
        auto dec = kestrova::tssc::NewDecoder();
        int64_t n = 0;
        int64_t sum = 0;
        for (const auto& p : seq.packets) {
            dec->SetBuffer(p);
            int32_t id;
            int64_t ts;
            uint32_t flags;
            float v;
            while (dec->TryGetMeasurement(id, ts, flags, v).more) {
                sum += ts;
                n++;
            }
        }
        benchmark::DoNotOptimize(sum);
        if (n != seq.measurements) state.SkipWithError("decoded count differs from encoded count");
    }
    state.SetItemsProcessed(state.iterations() * seq.measurements);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(seq.bytes));
    state.counters["bytes_per_measurement"] =
        static_cast<double>(seq.bytes) / static_cast<double>(seq.measurements);
}

void BM_TsscDecodeRealistic(benchmark::State& state) {
    static const encodedSequence seq = realistic(5);
    decodeAll(state, seq);
}
BENCHMARK(BM_TsscDecodeRealistic)->Unit(benchmark::kMillisecond);

void BM_TsscDecodeWorstCase(benchmark::State& state) {
    static const encodedSequence seq = worstCase(100);
    decodeAll(state, seq);
}
BENCHMARK(BM_TsscDecodeWorstCase)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
