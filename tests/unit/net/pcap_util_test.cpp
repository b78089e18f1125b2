/*
 * Checks the pcap helpers by passing capture files through the temp directory and comparing what
 * readPcap returns. One test writes with writePcap and expects the same frames and times back. The
 * others build files through libpcap directly, so link types other than Ethernet can be fed in.
 * Each test removes its file right after reading it, before the checks that could return early.
 */
#include "support/pcap_util.hpp"

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "net/packet.hpp"
#include "support/frames.hpp"

namespace kestrova::test {
namespace {

// The process id keeps test processes running at the same time from overwriting each other's
// files.
std::string tempPath(const char* name) { return "/tmp/kvC-" + std::to_string(getpid()) + "-" + name; }

// Writes records with an arbitrary link type, the way other capture tools would.
void writeRaw(const std::string& path, int link, const std::vector<std::vector<uint8_t>>& recs) {
    pcap_t* dead = pcap_open_dead(link, 65535);
    pcap_dumper_t* d = pcap_dump_open(dead, path.c_str());
    // A failed ASSERT returns from this helper at once, so the handle has to be closed before it;
    // the calling test still carries on.
    if (d == nullptr) pcap_close(dead);
    ASSERT_NE(d, nullptr) << "link type " << link;
    for (const auto& r : recs) {
        pcap_pkthdr h{};
        h.caplen = h.len = static_cast<bpf_u_int32>(r.size());
        pcap_dump(reinterpret_cast<u_char*>(d), &h, r.data());
    }
    pcap_dump_close(d);
    pcap_close(dead);
}

TEST(PcapUtil, RoundTripKeepsFramesAndTimes) {
    FrameSpec s;
    s.payload = bytesOf("round trip");
    std::vector<std::vector<uint8_t>> frames{buildFrame(s), buildFrame(FrameSpec{})};
    const auto path = tempPath("rt.pcap");
    ASSERT_EQ(writePcap(path, frames, 1'700'000'000'123'456'000), "");
    const auto r = readPcap(path);
    unlink(path.c_str());
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.linkType, 1);
    ASSERT_EQ(r.frames.size(), 2u);
    EXPECT_EQ(r.frames[0].bytes, frames[0]);
    EXPECT_EQ(r.frames[1].bytes, frames[1]);
    EXPECT_EQ(r.frames[0].tsNanos, 1'700'000'000'123'456'000);
    // The second frame is expected 1 ms after the first: 124'456'000 - 123'456'000 = 1'000'000 ns.
    EXPECT_EQ(r.frames[1].tsNanos, 1'700'000'000'124'456'000);
}

TEST(PcapUtil, CookedAndRawCapturesBecomeEthernet) {
    FrameSpec s;
    s.payload = bytesOf("cooked");
    // With no padding, everything past the 14-byte Ethernet header is packet data, and no filler
    // is copied into the records below.
    s.padTo60 = false;
    const auto eth = buildFrame(s);
    const std::vector<uint8_t> ip(eth.begin() + 14, eth.end());

    std::vector<uint8_t> sll(16, 0);
    sll[14] = 0x08;  // protocol 0x0800 at the end of the 16-byte header
    sll.insert(sll.end(), ip.begin(), ip.end());
    std::vector<uint8_t> sll2(20, 0);
    sll2[0] = 0x08;  // protocol 0x0800 at the start of the 20-byte header
    sll2.insert(sll2.end(), ip.begin(), ip.end());

    struct Case {
        const char* name;
        int link;
        std::vector<uint8_t> rec;
    };
    const Case cases[] = {{"SLL", 113, sll}, {"SLL2", 276, sll2}, {"raw IP", DLT_RAW, ip}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = tempPath("cooked.pcap");
        writeRaw(path, c.link, {c.rec, {0x01}});  // the second record is too short for SLL: skipped
        const auto r = readPcap(path);
        unlink(path.c_str());
        ASSERT_EQ(r.error, "");
        // At least one, not exactly one: what becomes of the one-byte record is left open for the
        // other link types.
        ASSERT_GE(r.frames.size(), 1u);
        net::Packet p;
        ASSERT_TRUE(net::decodePacket(r.frames[0].bytes, p));
        EXPECT_EQ(std::string(p.tcp.Payload.begin(), p.tcp.Payload.end()), "cooked");
    }
}

TEST(PcapUtil, ErrorsAreReported) {
    EXPECT_NE(readPcap("/nonexistent/kvC.pcap").error, "");
    const auto path = tempPath("unsupported.pcap");
    writeRaw(path, 105 /* 802.11 */, {{1, 2, 3}});
    const auto r = readPcap(path);
    unlink(path.c_str());
    // An unsupported link type must give a message naming the cause and no frames, not a partial
    // result.
    EXPECT_NE(r.error.find("unsupported link type"), std::string::npos);
    EXPECT_TRUE(r.frames.empty());
}

}  // namespace
}  // namespace kestrova::test
