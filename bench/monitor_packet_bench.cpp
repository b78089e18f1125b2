// Whole cost of one data packet in the data packet monitor (decoding, the
// connection's figures, the throttled pane values and whatever the monitor keeps per
// measurement), for packets of 100 measurements in the two forms a publisher uses:
// TSSC and compact records with 13-byte offsets. A fixed sequence of packets is fed
// in a loop through one monitor, as a live connection would, so the per-signal state
// stays warm; the time per packet is what a live link pays per packet.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <memory>
#include <vector>

#include "conn/connection.hpp"
#include "core/channel.hpp"
#include "latency/data_monitor.hpp"
#include "tools/tssc-encoder/tssc_encoder.hpp"

namespace {

using namespace kestrova;

constexpr int64_t ticks2026 = 639028224000000000;
constexpr int pointsPerPacket = 100;
constexpr int packetCount = 600;
constexpr int64_t packetSpacingTicks = 333333;  // 30 packets per second

std::vector<uint8_t> dataPacketBody(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> b = {0x82, 0x02, 0, 0, 0, 0};  // response, command, length (unread here)
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

std::vector<std::vector<uint8_t>> tsscBodies() {
    TsscEncoder enc;
    std::vector<std::vector<uint8_t>> out;
    for (int f = 0; f < packetCount; f++) {
        enc.beginPacket();
        for (int i = 0; i < pointsPerPacket; i++)
            enc.add(i + 1, ticks2026 + f * packetSpacingTicks, 0u,
                    60.0f + 0.02f * std::sin(0.005f * static_cast<float>(f + i)));
        std::vector<uint8_t> stream = enc.finishPacket();
        const uint16_t seq = static_cast<uint16_t>(f);
        std::vector<uint8_t> p = {0x08, 0, 0, 0, pointsPerPacket, 85, static_cast<uint8_t>(seq >> 8),
                                  static_cast<uint8_t>(seq)};
        p.insert(p.end(), stream.begin(), stream.end());
        out.push_back(dataPacketBody(p));
    }
    return out;
}

// Offsets in ticks from base time 0, which the loop announces once.
std::vector<std::vector<uint8_t>> compactBodies() {
    std::vector<std::vector<uint8_t>> out;
    for (int f = 0; f < packetCount; f++) {
        std::vector<uint8_t> p = {0x02, 0, 0, 0, pointsPerPacket};
        const uint32_t offset = static_cast<uint32_t>(f * packetSpacingTicks);
        for (int i = 0; i < pointsPerPacket; i++) {
            const uint32_t id = static_cast<uint32_t>(i + 1);
            p.push_back(0);
            for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<uint8_t>(id >> s));
            for (int s = 0; s < 4; s++) p.push_back(0);
            for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<uint8_t>(offset >> s));
        }
        out.push_back(dataPacketBody(p));
    }
    return out;
}

std::vector<uint8_t> baseTimesBody(int64_t base0) {
    std::vector<uint8_t> b = {0x84, 0x02, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(base0) >> s));
    for (int s = 0; s < 8; s++) b.push_back(0);
    return b;
}

void runPackets(benchmark::State& state, const std::vector<std::vector<uint8_t>>& bodies, bool compact) {
    Channel<ArrivalTick> pps(1 << 20);
    Channel<LatencySample> lat(1 << 20);
    int64_t fakeMono = 0;
    DataPacketMonitor mon(pps, lat, {[] { return int64_t{1800000000} * 1000000000; }, [&] { return fakeMono; }});
    auto c = std::make_shared<conn::Connection>();
    c->id = 1;
    c->publisher = "10.0.0.1:7165";
    c->subscriber = "10.0.0.2:40000";
    std::vector<FrameBody> frames;
    for (const auto& b : bodies) {
        FrameBody f = FrameBody::fromBytes(b);
        f.conn = c;
        frames.push_back(std::move(f));
    }
    if (compact) {
        FrameBody base = FrameBody::fromBytes(baseTimesBody(ticks2026));
        base.conn = c;
        mon.handle(base);
    }
    int64_t packets = 0;
    int64_t round = 0;
    // Every packet arrives 200 ms after its measurements in the first round (later
    // rounds repeat the timestamps at later arrivals). A first round whose samples are
    // missing, invalid or off that figure decoded nothing worth timing.
    constexpr int64_t lag = 200000000;
    std::string setupFault;
    for (auto _ : state) {
        // A TSSC sequence starts again at 0 with the first packet of every round.
        for (std::size_t i = 0; i < frames.size(); ++i) {
            fakeMono += 33333333;
            frames[i].arrivalNs = (ticks2026 - 621355968000000000) * 100 +
                                  (round * packetCount + static_cast<int64_t>(i)) * packetSpacingTicks * 100 + 200000000;
            mon.handle(frames[i]);
            ++packets;
        }
        ++round;
        state.PauseTiming();
        while (pps.tryReceive()) {
        }
        int samples = 0;
        while (auto s = lat.tryReceive()) {
            ++samples;
            if (round == 1 && setupFault.empty() && (!s->Valid || std::llabs(s->Latency - lag) > 1000000))
                setupFault = s->Valid ? "a latency off the 200 ms lag" : "an invalid latency sample: " + s->Note;
        }
        if (round == 1 && samples == 0 && setupFault.empty()) setupFault = "no latency sample";
        state.ResumeTiming();
        if (!setupFault.empty()) {
            // No timing call may follow an error: leave the loop.
            state.SkipWithError(setupFault.c_str());
            break;
        }
    }
    state.SetItemsProcessed(packets);
    state.counters["ns_per_packet"] =
        benchmark::Counter(static_cast<double>(packets) / 1e9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_MonitorTsscPacket100(benchmark::State& state) {
    static const auto bodies = tsscBodies();
    runPackets(state, bodies, false);
}
BENCHMARK(BM_MonitorTsscPacket100)->Unit(benchmark::kMicrosecond);

void BM_MonitorCompactPacket100(benchmark::State& state) {
    static const auto bodies = compactBodies();
    runPackets(state, bodies, true);
}
BENCHMARK(BM_MonitorCompactPacket100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
