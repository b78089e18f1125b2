#include "conn/connection.hpp"

#include <atomic>

namespace kestrova::conn {

std::string endpointText(const net::NetLayer& net, bool source, uint16_t port) {
    std::string addr = source ? net.srcText() : net.dstText();
    if (net.addrLen == 16) addr = "[" + addr + "]";
    return addr + ":" + std::to_string(port);
}

ConnRef newConnection(const net::NetLayer& net, const net::TCPLayer& tcp) {
    static std::atomic<uint64_t> lastId{0};
    auto c = std::make_shared<Connection>();
    c->id = lastId.fetch_add(1, std::memory_order_relaxed) + 1;
    c->publisher = endpointText(net, true, tcp.SrcPort);
    c->subscriber = endpointText(net, false, tcp.DstPort);
    return c;
}

}  // namespace kestrova::conn
