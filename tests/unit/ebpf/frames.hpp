// Minimal raw frame builder for the capture tests: only the bytes the capture
// program and the decoder look at are set, everything else is left zero or fixed.
#pragma once

#include <cstdint>
#include <vector>

namespace kestrova::testing {

struct RawFrame {
    uint16_t etherType = 0x0800;
    bool vlan = false;       // 802.1Q tag in the EtherType position
    uint8_t ihl = 5;         // IPv4 header length in 32-bit words (options are zero bytes)
    uint8_t proto = 6;       // IPv4 protocol
    bool ipv6 = false;       // IPv6 + TCP instead of IPv4
    uint16_t srcPort = 40000;
    uint16_t dstPort = 7165;
    uint8_t tcpFlags = 0x10; // ACK
    uint32_t payload = 0;    // payload bytes (0x5a each)
    uint32_t padTo = 0;      // Ethernet padding up to this frame length

    std::vector<uint8_t> build() const {
        std::vector<uint8_t> f(12, 0);
        f[0] = 0x02, f[6] = 0x02, f[11] = 1;
        auto put16 = [&f](uint16_t v) { f.push_back(v >> 8), f.push_back(v & 0xff); };
        if (vlan) put16(0x8100), put16(0x0001);
        put16(ipv6 ? 0x86dd : etherType);
        size_t l3 = f.size();
        uint32_t tcpLen = 20 + payload;
        if (ipv6) {
            f.push_back(0x60), f.push_back(0), f.push_back(0), f.push_back(0);
            put16(static_cast<uint16_t>(tcpLen));
            f.push_back(6), f.push_back(64);
            for (int i = 0; i < 32; ++i) f.push_back(i < 16 ? (i == 15 ? 1 : 0) : (i == 31 ? 2 : 0));
        } else {
            uint32_t hl = ihl * 4u;
            size_t ipLen = (hl >= 20 ? hl : 20);
            f.resize(l3 + ipLen, 0);
            f[l3] = static_cast<uint8_t>(0x40 | (ihl & 0x0f));
            uint16_t total = static_cast<uint16_t>(ipLen + tcpLen);
            f[l3 + 2] = total >> 8, f[l3 + 3] = total & 0xff;
            f[l3 + 8] = 64, f[l3 + 9] = proto;
            f[l3 + 12] = 10, f[l3 + 15] = 1, f[l3 + 16] = 10, f[l3 + 19] = 2;
        }
        put16(srcPort), put16(dstPort);
        for (int i = 0; i < 8; ++i) f.push_back(0);  // seq, ack
        f.push_back(0x50), f.push_back(tcpFlags);
        put16(0xffff), put16(0), put16(0);
        f.insert(f.end(), payload, 0x5a);
        if (f.size() < padTo) f.resize(padTo, 0);
        return f;
    }
};

}  // namespace kestrova::testing
