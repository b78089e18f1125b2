// Per connection direction identity, shared by every stage after the reassembler.
//
// The framer of a direction makes one Connection when the direction starts and puts a
// reference to it on every frame it cuts; later stages (the data packet monitor, and
// whatever reports per connection) key their own per-connection state on it. The
// object lives while the direction is open or any of its frames is still in flight,
// so a stage that holds a weak reference learns that a direction is gone for good
// when the reference expires.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/types.hpp"
#include "net/packet.hpp"

namespace kestrova::conn {

struct Connection {
    uint64_t id = 0;         // unique for the life of the process, never 0
    std::string publisher;   // "ip:port" of the direction's sender
    std::string subscriber;  // "ip:port" of its receiver
};

// "10.0.0.1:7165", or "[2001:db8::1]:7165" for IPv6.
std::string endpointText(const net::NetLayer& net, bool source, uint16_t port);

// A new Connection for the direction of this segment (its source is the sender).
ConnRef newConnection(const net::NetLayer& net, const net::TCPLayer& tcp);

}  // namespace kestrova::conn
