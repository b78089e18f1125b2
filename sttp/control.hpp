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
#include "sttp/constants.hpp"

namespace kestrova {

// The two base times (STTP ticks) that compact measurement times of one connection
// are relative to, element 0 and element 1; 0 or less means not known yet.
using BaseTimes = std::array<int64_t, 2>;

// The base times an UpdateBaseTimes body announces, or nothing when the body is too
// short to hold both (its actual length decides, not the payload length it claims).
std::optional<BaseTimes> captureBaseTimes(std::span<const uint8_t> body);

// Control responses the interpreters saw, by the label of controlResponseSlot: one
// relaxed add per body, read by the reporters. The interpreters of one pipeline share
// one.
struct ControlResponseCounts {
    std::array<std::atomic<int64_t>, controlResponseNames.size()> byResponse{};
    void count(uint8_t responseCode) {
        byResponse[controlResponseSlot(responseCode)].fetch_add(1, std::memory_order_relaxed);
    }
};

// The message line for one body handled at unixNs, or nothing. Counts dbgSttpMsgs for
// bodies of at least 2 bytes, and their response in `counts` when given.
std::optional<std::string> interpretSTTPBody(std::span<const uint8_t> body, int64_t unixNs,
                                             ControlResponseCounts* counts = nullptr);

// `counts`: where the interpreter counts the responses it sees (null: nowhere).
void handleSTTPPackets(std::stop_token ctx, WaitGroup& wg, Channel<FrameBody>& sttpChan, Channel<std::string>& msgChan,
                       ControlResponseCounts* counts = nullptr);

}  // namespace kestrova
