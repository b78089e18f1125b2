#include "latency/data_monitor.hpp"

#include <limits>

#include "core/timefmt.hpp"
#include "diag/debug.hpp"

namespace kestrova {

LatencySample buildLatencySample(const Extraction& ex, int64_t nowUnixNs) {
    LatencySample s;
    if (!ex.ok) {
        s.Note = ex.note;
        return s;
    }
    if (ex.raw.empty()) {
        s.Note = "no timestamps decoded";
        return s;
    }
    // Each difference is exact in 128 bits and then limited to the 64-bit range.
    // The mean is taken over the exact 128-bit sum: a 64-bit sum would wrap when
    // timestamps are centuries off and show a plainly wrong latency.
    constexpr __int128 lo = std::numeric_limits<int64_t>::min();
    constexpr __int128 hi = std::numeric_limits<int64_t>::max();
    __int128 sum = 0;
    for (uint64_t r : ex.raw) {
        __int128 d = static_cast<__int128>(nowUnixNs) - ticksToTime(r);
        if (d < lo) d = lo;
        if (d > hi) d = hi;
        sum += d;
    }
    __int128 mean = sum / static_cast<__int128>(ex.raw.size());  // truncates toward zero
    if (mean < lo) mean = lo;
    if (mean > hi) mean = hi;
    s.Valid = true;
    s.Latency = static_cast<int64_t>(mean);
    s.MeasTime = ticksToTime(ex.raw.front());
    s.Count = static_cast<int>(ex.raw.size());
    return s;
}

namespace {
// Differences in two's complement: a clock far from the last send must not trap.
int64_t since(int64_t now, int64_t last) {
    return static_cast<int64_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(last));
}
}  // namespace

void handleDataPackets(std::stop_token ctx, WaitGroup& wg, Channel<FrameBody>& dataPacketChan,
                       Channel<ArrivalTick>& ppsChan, Channel<LatencySample>& latencyChan, NanoClock clock) {
    WaitGroupDone done(wg);
    if (!clock) clock = nowUnixNanos;

    DecoderPair decoders;
    int64_t lastPps = 0;
    int64_t lastLatency = 0;

    for (;;) {
        std::optional<FrameBody> body = dataPacketChan.receive(ctx);
        if (!body) return;  // cancelled, or the channel was closed at shutdown
        std::span<const uint8_t> bytes = body->bytes();
        if (bytes.size() <= 6) continue;
        dbgAdd(dbgDataPackets);

        const int64_t nowNano = clock();
        if (since(nowNano, lastPps) >= ppsTickInterval) {
            // A full channel drops the tick; the next body tries again.
            if (ppsChan.trySend(ArrivalTick{})) lastPps = nowNano;
        }

        // Every packet is decoded so the TSSC decoders follow the whole sequence.
        Extraction ex = decodeTimestamps(bytes.subspan(6), decoders, latencySampleSize);

        if (since(nowNano, lastLatency) >= latencySampleInterval) {
            latencyChan.trySend(buildLatencySample(ex, nowNano));
            lastLatency = nowNano;
        }
    }
}

}  // namespace kestrova
