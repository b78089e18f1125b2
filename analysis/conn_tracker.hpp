// The connection state tracker: per connection direction state and flow records.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>

#include "core/channel.hpp"
#include "core/types.hpp"
#include "core/wait_group.hpp"
#include "net/packet.hpp"

namespace kestrova {

// Unix nanoseconds; injected so the 100 ms rule is testable without sleeping.
using NanoClock = std::function<int64_t()>;

uint32_t ipToUint32(std::span<const uint8_t> addr);
std::string tcpFlagsText(const net::TCPLayer& tcp);

void handleTCPPackets(std::stop_token ctx, WaitGroup& wg, Channel<net::TCPData>& netChan, Channel<TCPFlow>& tcpChan,
                      Channel<std::string>& statusChan, NanoClock clock = {});

}  // namespace kestrova
