// The data packet monitor: arrival ticks and latency samples from DataPacket bodies.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>

#include "core/channel.hpp"
#include "core/types.hpp"
#include "core/wait_group.hpp"
#include "latency/timestamps.hpp"

namespace kestrova {

// Unix nanoseconds; injected so the throttles are testable without sleeping.
using NanoClock = std::function<int64_t()>;

inline constexpr int64_t ppsTickInterval = 100000000;        // 100 ms
inline constexpr int64_t latencySampleInterval = 500000000;  // 500 ms
inline constexpr int latencySampleSize = 8;

// A sample from one extraction result and the wall clock (Unix ns) at handling time.
LatencySample buildLatencySample(const Extraction& ex, int64_t nowUnixNs);

// Runs until ctx is cancelled; signals wg once on the way out. An empty clock means
// the system's real-time clock.
void handleDataPackets(std::stop_token ctx, WaitGroup& wg, Channel<FrameBody>& dataPacketChan,
                       Channel<ArrivalTick>& ppsChan, Channel<LatencySample>& latencyChan, NanoClock clock = {});

}  // namespace kestrova
