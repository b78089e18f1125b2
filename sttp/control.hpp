// The control message interpreter: publisher control responses -> message lines.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "core/channel.hpp"
#include "core/types.hpp"
#include "core/wait_group.hpp"

namespace kestrova {

// Base times (STTP ticks) of the latest UpdateBaseTimes response; element 0 and 1.
extern std::array<std::atomic<int64_t>, 2> baseTimeOffset;

void captureBaseTimes(std::span<const uint8_t> body);

// The message line for one body handled at unixNs, or nothing. Counts dbgSttpMsgs for
// bodies of at least 2 bytes.
std::optional<std::string> interpretSTTPBody(std::span<const uint8_t> body, int64_t unixNs);

void handleSTTPPackets(std::stop_token ctx, WaitGroup& wg, Channel<FrameBody>& sttpChan, Channel<std::string>& msgChan);

}  // namespace kestrova
