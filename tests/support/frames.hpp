// Builders for captured frames, for tests, the simulator and benchmarks.
//
// Usage:
//   using namespace kestrova::test;
//   FrameSpec s;                        // IPv4/TCP 10.0.0.1:40000 -> 10.0.0.2:7165, ACK
//   s.seq = 1000; s.flags = tcpPSH | tcpACK;
//   s.payload = bytesOf("hello");
//   std::vector<uint8_t> frame = buildFrame(s);     // Ethernet frame, padded to 60
//
// Every field has a sensible default; the "override" fields let a test write header
// values that a well-behaved stack never would (bad IHL, short total length, bad
// data offset). Checksums (IPv4 header, TCP, UDP) are computed unless overridden.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova::test {

// TCP flag bits as they sit in the header's flag byte; tcpNS is the low bit of the
// data-offset byte and is placed there by the builder.
inline constexpr uint16_t tcpFIN = 0x001, tcpSYN = 0x002, tcpRST = 0x004, tcpPSH = 0x008, tcpACK = 0x010,
                          tcpURG = 0x020, tcpECE = 0x040, tcpCWR = 0x080, tcpNS = 0x100;

enum class Transport : uint8_t { TCP, UDP };

struct FrameSpec {
    // Ethernet
    std::array<uint8_t, 6> srcMac{0x02, 0, 0, 0, 0, 0x01};
    std::array<uint8_t, 6> dstMac{0x02, 0, 0, 0, 0, 0x02};
    // Tags written right after the MAC addresses, outermost first, as (TPID, TCI):
    // {{0x88A8, 10}, {0x8100, 100}} is a QinQ stack. Any TPID, any depth.
    std::vector<std::pair<uint16_t, uint16_t>> tags;
    std::optional<uint16_t> vlanID;   // set: an 802.1Q tag (TPID 0x8100) after `tags`, before the IP ethertype
    bool padTo60 = true;              // pad short frames with zeros to the Ethernet minimum (60 without FCS)

    // Network: IPv4 uses the first 4 bytes of the address arrays.
    bool ipv6 = false;
    std::array<uint8_t, 16> srcIP{10, 0, 0, 1};
    std::array<uint8_t, 16> dstIP{10, 0, 0, 2};
    uint8_t ttl = 64;
    uint16_t ipID = 1;
    std::vector<uint8_t> ipOptions;   // IPv4 options, zero-padded to a multiple of 4
    bool moreFragments = false;       // IPv4 MF flag
    uint16_t fragOffset = 0;          // IPv4 fragment offset, in 8-byte units
    std::optional<uint8_t> ihlOverride;          // IPv4 IHL field as written
    std::optional<uint16_t> totalLengthOverride; // IPv4 total length / IPv6 payload length as written
    std::optional<uint8_t> protocolOverride;     // IPv4 protocol / IPv6 next header as written
    // IPv6 extension headers in order, by type (0 hop-by-hop, 43 routing, 44 fragment,
    // 60 destination options), each 8 bytes and chained to the next; the last names
    // the transport.
    std::vector<uint8_t> ipv6Extensions;

    // Transport
    Transport transport = Transport::TCP;
    uint16_t srcPort = 40000;
    uint16_t dstPort = 7165;
    uint32_t seq = 0;
    uint32_t ack = 0;
    uint16_t flags = tcpACK;
    uint16_t window = 65535;
    std::vector<uint8_t> tcpOptions;  // zero-padded to a multiple of 4
    std::optional<uint8_t> dataOffsetOverride;  // TCP data offset field as written

    std::vector<uint8_t> payload;
};

// The whole Ethernet frame described by `s`.
std::vector<uint8_t> buildFrame(const FrameSpec& s);


// Address helpers for FrameSpec::srcIP/dstIP.
std::array<uint8_t, 16> ipv4Addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
std::array<uint8_t, 16> ipv6Addr(std::array<uint16_t, 8> groups);

std::vector<uint8_t> bytesOf(std::string_view s);

// One STTP-style message: 4-byte big-endian length L = 6 + payload size, response
// code, command code, 4-byte big-endian payload length, payload.
std::vector<uint8_t> sttpMessage(uint8_t responseCode, uint8_t commandCode, std::span<const uint8_t> payload);

}  // namespace kestrova::test
