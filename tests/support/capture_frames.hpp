// One table of frames that decide what the capture takes, read by every reader of
// frames: the kernel program (as root, through a test run), the replay tool's copy of
// its rule, and the user-space decoder. Each reader is checked against the same
// cases, so none of them can drift from the others unnoticed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace kestrova::test {

// The port the table's frames are captured on.
inline constexpr uint16_t captureTablePort = 7165;

struct CaptureFrameCase {
    const char* name;
    std::vector<uint8_t> frame;
    // Taken by the kernel program watching captureTablePort, and so by the replay
    // tool's rule.
    bool captured;
    // A TCP segment to the user-space decoder, whatever its ports.
    bool decoded;
    // What the decoder reads of the tags, when it decodes the frame.
    uint8_t vlanCount = 0;
    std::array<uint16_t, 2> vlanIds{};
};

const std::vector<CaptureFrameCase>& captureFrameCases();

// UDP frames and IP fragments, each read on its own (a program with no datagram
// remembered), with captureTablePort watched for TCP and for UDP.
struct UdpFrameCase {
    const char* name;
    std::vector<uint8_t> frame;
    bool captured;  // by the kernel program
    bool udp;       // a whole UDP datagram to the decoder
    bool fragment;  // a fragment to the decoder
};

const std::vector<UdpFrameCase>& udpFrameCases();

// One host pair and datagram id for IP fragments of UDP datagrams.
struct FragmentSpec {
    bool ipv6 = false;
    std::array<uint8_t, 16> srcIP{10, 0, 0, 1};
    std::array<uint8_t, 16> dstIP{10, 0, 0, 2};
    uint32_t id = 0x1234;  // IPv4 takes the low 16 bits
    uint8_t protocol = 17;
    std::vector<std::pair<uint16_t, uint16_t>> tags;  // (TPID, TCI), outermost first
    // IPv6 extension headers (0, 43, 60) before the fragment header.
    std::vector<uint8_t> ipv6Extensions;
};

// The frame of one fragment carrying `bytes` of the datagram at byte `offset` (a
// multiple of 8 unless a test wants otherwise), with more fragments to come or not.
std::vector<uint8_t> fragmentFrame(const FragmentSpec& s, uint32_t offset, bool more, std::span<const uint8_t> bytes);

// The UDP datagram (8-byte header, then payload; checksum left 0) from srcPort to
// dstPort as the bytes fragments carry.
std::vector<uint8_t> udpDatagram(uint16_t srcPort, uint16_t dstPort, std::span<const uint8_t> payload);

// A datagram cut into fragments of `chunk` bytes (a multiple of 8; the last one
// shorter), in order, as frames.
std::vector<std::vector<uint8_t>> fragmentFrames(const FragmentSpec& s, std::span<const uint8_t> datagram,
                                                 std::size_t chunk);

}  // namespace kestrova::test
