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

// Both directions of a session on file: with --signals each signal the publisher's
// direction carried is listed by ID with the name its session's cache gives it; the
// other lines are as they always are.
TEST(Replay, SignalsAreListedWithTheirNames) {
    auto upstream = [](uint32_t seq, uint16_t flags, std::vector<uint8_t> payload) {
        FrameSpec s;
        s.srcIP = test::ipv4Addr(10, 2, 0, 2);
        s.dstIP = test::ipv4Addr(10, 2, 0, 1);
        s.srcPort = 41000;
        s.dstPort = 7165;
        s.seq = seq;
        s.flags = flags;
        s.payload = std::move(payload);
        return test::buildFrame(s);
    };
    auto be32 = [](std::vector<uint8_t>& b, uint32_t v) {
        for (int sh = 24; sh >= 0; sh -= 8) b.push_back(static_cast<uint8_t>(v >> sh));
    };
    auto command = [&](uint8_t code, const std::vector<uint8_t>& payload) {
        std::vector<uint8_t> f;
        be32(f, static_cast<uint32_t>(payload.size() + 1));
        f.push_back(code);
        f.insert(f.end(), payload.begin(), payload.end());
        return f;
    };
    // The signal index cache of slot 0: runtime IDs 1 and 2 are PPA:1 and PPA:2.
    std::vector<uint8_t> image(16, 0xEE);
    be32(image, 2);
    for (uint32_t id : {1u, 2u}) {
        be32(image, id);
        for (int i = 0; i < 16; ++i) image.push_back(static_cast<uint8_t>(i == 15 ? id : 0x10 + i));
        be32(image, 3);
        image.insert(image.end(), {'P', 'P', 'A'});
        for (int i = 0; i < 7; ++i) image.push_back(0);
        image.push_back(static_cast<uint8_t>(id));
    }
    be32(image, 0);
    std::vector<uint8_t> cache = {0x00};
    be32(cache, static_cast<uint32_t>(image.size() + 4));
    cache.insert(cache.end(), image.begin(), image.end());
    // A compact data packet of cache slot 0: one 17-byte record each for IDs 1 and 2.
    std::vector<uint8_t> data = {0x02, 0, 0, 0, 2};
    for (uint32_t id : {1u, 2u}) {
        data.push_back(0);
        be32(data, id);
        be32(data, 0);
        const uint64_t ticks = 621355968000000000ULL + 17672256000000000ULL;
        for (int sh = 56; sh >= 0; sh -= 8) data.push_back(static_cast<uint8_t>(ticks >> sh));
    }

    std::vector<std::vector<uint8_t>> frames;
    uint32_t up = 9000, down = 500;
    frames.push_back(upstream(up++, test::tcpSYN, {}));
    frames.push_back(frame(7165, 41000, down++, test::tcpSYN | test::tcpACK, {}));
    std::vector<uint8_t> cmds = command(0x06, {0, 0, 0x02, 0x02});  // DefineOperationalModes
    const auto sub = command(0x02, {0x00, 0, 0, 0, 0});                // Subscribe
    cmds.insert(cmds.end(), sub.begin(), sub.end());
    frames.push_back(upstream(up, test::tcpACK | test::tcpPSH, cmds));
    up += static_cast<uint32_t>(cmds.size());
    std::vector<uint8_t> answers = test::sttpMessage(0x83, 0x02, cache);
    const auto packet = test::sttpMessage(0x82, 0x02, data);
    answers.insert(answers.end(), packet.begin(), packet.end());
    frames.push_back(frame(7165, 41000, down, test::tcpACK | test::tcpPSH, answers));

    std::string path = std::string(testing::TempDir()) + "/kv-replay-names-" + std::to_string(getpid()) + ".pcap";
    ASSERT_EQ(test::writePcap(path, frames), "");
    std::ostringstream out;
    ReplayOptions o;
    o.path = path;
    o.port = 7165;
    o.signals = true;
    ReplayResult r;
    const Error err = runReplay(o, out, r);
    unlink(path.c_str());
    ASSERT_FALSE(err) << err.str();
    const std::string s = out.str();
    for (uint32_t id : {1u, 2u}) {
        const std::string line = "signal 10.2.0.1:7165 -> 10.2.0.2:41000 id=" + std::to_string(id) + " measurements=1 ";
        const auto at = s.find(line);
        ASSERT_NE(at, std::string::npos) << s;
        const std::string rest = s.substr(at, s.find('\n', at) - at);
        EXPECT_NE(rest.find(" name=\"PPA:" + std::to_string(id) + "\""), std::string::npos) << rest;
    }
    EXPECT_NE(s.find("resyncDrops=0"), std::string::npos) << "the commands are read, not hunted: " << s;
    // Without the option, no such line.
    ASSERT_EQ(test::writePcap(path, frames), "");
    std::ostringstream plain;
    o.signals = false;
    ASSERT_FALSE(runReplay(o, plain, r));
    unlink(path.c_str());
    EXPECT_EQ(plain.str().find("\nsignal "), std::string::npos) << plain.str();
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
