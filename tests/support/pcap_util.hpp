// Reading and writing capture files for tests and the replay path.
//
//   auto r = kestrova::test::readPcap("tests/fixtures/sttp_stream.pcap");
//   if (!r.error.empty()) ...;             // open failure or unsupported link type
//   for (auto& f : r.frames) decodePacket(f.bytes, pkt);
//
// Frames are always returned as Ethernet frames: Linux cooked captures (SLL, SLL2)
// and raw IP captures get a synthetic 14-byte Ethernet header (zero MACs, the
// capture's protocol as ethertype), so the same decoder reads every file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrova::test {

struct PcapFrame {
    int64_t tsNanos = 0;         // capture time, Unix nanoseconds
    uint32_t origLen = 0;        // length on the wire (may exceed bytes.size() if the snap length cut it)
    std::vector<uint8_t> bytes;  // Ethernet frame
};

struct PcapRead {
    std::vector<PcapFrame> frames;
    int linkType = -1;  // the file's link type (DLT_*)
    std::string error;  // empty on success
};

// Reads a pcap or pcapng file.
PcapRead readPcap(const std::string& path);

// Writes Ethernet frames to a classic pcap file (microsecond time stamps, 1 ms apart
// from `startNanos` unless frames carry their own times). Returns an error text, empty
// on success.
std::string writePcap(const std::string& path, const std::vector<std::vector<uint8_t>>& frames,
                      int64_t startNanos = 1'700'000'000'000'000'000);
std::string writePcap(const std::string& path, const std::vector<PcapFrame>& frames);

}  // namespace kestrova::test
