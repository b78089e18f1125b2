// The replay tool's core: a capture file through the same per-record work and
// pipeline as the live monitor.
#include "tools/kestrova-replay/replay.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <unistd.h>

#include "support/capture_frames.hpp"
#include "support/frames.hpp"
#include "support/pcap_util.hpp"

using namespace kestrova;
using test::FrameSpec;

namespace {
std::vector<uint8_t> frame(uint16_t sport, uint16_t dport, uint32_t seq, uint16_t flags, std::vector<uint8_t> payload) {
    FrameSpec s;
    s.srcIP = test::ipv4Addr(10, 2, 0, 1);
    s.dstIP = test::ipv4Addr(10, 2, 0, 2);
    s.srcPort = sport;
    s.dstPort = dport;
    s.seq = seq;
    s.flags = flags;
    s.payload = std::move(payload);
    return test::buildFrame(s);
}
}  // namespace

TEST(Replay, CaptureFileGivesMessagesSamplesAndCounters) {
    std::vector<std::vector<uint8_t>> frames;
    uint32_t seq = 500;
    frames.push_back(frame(7165, 41000, seq++, test::tcpSYN | test::tcpACK, {}));
    // Two control responses split across segments at an awkward point, and one
    // 10-byte DataPacket with an empty payload beyond its flags.
    std::vector<uint8_t> stream = test::sttpMessage(0x80, 0x02, {});
    auto notify = test::sttpMessage(0x89, 0x00, test::bytesOf("hi"));
    stream.insert(stream.end(), notify.begin(), notify.end());
    auto data = test::sttpMessage(0x82, 0x02, std::vector<uint8_t>{0x00, 0, 0, 0, 0});
    stream.insert(stream.end(), data.begin(), data.end());
    std::vector<uint8_t> a(stream.begin(), stream.begin() + 7), b(stream.begin() + 7, stream.end());
    frames.push_back(frame(7165, 41000, seq, test::tcpACK, a));
    seq += static_cast<uint32_t>(a.size());
    // Noise on another port never reaches the pipeline.
    frames.push_back(frame(80, 41001, 1, test::tcpACK, test::sttpMessage(0x89, 0, {})));
    frames.push_back(frame(7165, 41000, seq, test::tcpACK | test::tcpPSH, b));

    std::string path = std::string(testing::TempDir()) + "/kv-replay-" + std::to_string(getpid()) + ".pcap";
    ASSERT_EQ(test::writePcap(path, frames), "");

    std::ostringstream out;
    ReplayOptions o;
    o.path = path;
    o.port = 7165;
    o.flows = true;
    ReplayResult r;
    const Error err = runReplay(o, out, r);
    unlink(path.c_str());
    ASSERT_FALSE(err) << err.str();
    EXPECT_EQ(r.frames, 4u);
    EXPECT_EQ(r.portFrames, 3u);
    std::string s = out.str();
    EXPECT_NE(s.find("\tReceived success code in response to command 'Subscribe'"), std::string::npos) << s;
    EXPECT_NE(s.find("\tNotification"), std::string::npos) << s;
    EXPECT_NE(s.find("latency unavailable: non-compact payload"), std::string::npos) << s;
    EXPECT_NE(s.find("flow 10.2.0.1:7165 -> 10.2.0.2:41000 SYN|ACK"), std::string::npos) << s;
    EXPECT_NE(s.find("STATS ring=3 withPayload=2 payloadBytes=" + std::to_string(stream.size()) +
                     " ringDrops=0 | streamBytes=" + std::to_string(stream.size()) +
                     " framesEmitted=3 resyncDrops=0 | framesFwd=3 sttpMsgs=2 dataPackets=1"),
              std::string::npos)
        << s;
}

// The replay tool takes from a file exactly the frames the kernel program would have
// copied into the ring (the same table runs through the program itself, as root).
TEST(Replay, CaptureRuleTakesWhatTheKernelProgramTakes) {
    const std::vector<uint16_t> ports = {test::captureTablePort};
    for (const auto& c : test::captureFrameCases())
        EXPECT_EQ(kernelWouldCapture(c.frame, ports), c.captured) << c.name;
    // The rule is the port set's: another watched port takes none of the table's frames
    // but those whose other port it is.
    EXPECT_FALSE(kernelWouldCapture(test::captureFrameCases().front().frame, {7175}));
}

TEST(Replay, MissingOrForeignFilesAreErrors) {
    std::ostringstream out;
    ReplayOptions o;
    o.path = "/nonexistent/kv.pcap";
    o.port = 7165;
    ReplayResult r;
    EXPECT_TRUE(runReplay(o, out, r));
}
