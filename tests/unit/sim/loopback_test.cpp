// The simulator's publisher and subscriber over real loopback sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "tools/sttp-sim/sim.hpp"

namespace kestrova::sim {
namespace {

using namespace std::chrono_literals;

struct PairRun {
    Summary pub;
    Summary sub;
    Error subErr;
};

PairRun publishAndSubscribe(PublishOptions po, uint32_t connections) {
    po.listen = "127.0.0.1:0";
    Publisher pub(po);
    const Error err = pub.open();
    EXPECT_FALSE(err) << err.str();
    std::atomic<bool> stop{false};
    auto pubDone = std::async(std::launch::async, [&] { return pub.run(stop); });
    SubscribeOptions so;
    so.connect = "127.0.0.1:" + std::to_string(pub.port());
    so.connections = connections;
    so.durationS = 10;  // safety net only: the publisher's close ends the run
    PairRun r;
    r.subErr = runSubscriber(so, stop, r.sub);
    r.pub = pubDone.get();
    return r;
}

void expectAgree(const PairRun& r) {
    EXPECT_FALSE(r.subErr) << r.subErr.str();
    EXPECT_EQ(r.sub.toJson(), r.pub.toJson());
    EXPECT_GT(r.pub.dataPackets, 0u);
    EXPECT_GT(r.pub.bytes, 0u);
}

struct FormatCase {
    const char* name;
    DataFormat format;
    CacheIndexMode cacheIndex;
};

class SimLoopback : public testing::TestWithParam<FormatCase> {};

TEST_P(SimLoopback, BothSummariesAgree) {
    PublishOptions po;
    po.format = GetParam().format;
    po.cacheIndex = GetParam().cacheIndex;
    po.resetEvery = 7;
    po.rate = 200;
    po.points = 12;
    po.lagMs = 200;
    po.extrasEvery = 5;
    po.durationS = 1;
    PairRun r = publishAndSubscribe(po, 2);
    expectAgree(r);
    EXPECT_EQ(r.pub.connections, 2u);
    EXPECT_EQ(r.pub.measurements, r.pub.dataPackets * 12);
    // Both connections went through the whole handshake.
    EXPECT_EQ(r.sub.frames.at(0x80), 6u);  // modes + metadata + subscribe, twice
    EXPECT_EQ(r.sub.frames.at(0x83), 2u);
    EXPECT_GE(r.sub.frames.at(0x84), 2u);
    for (uint8_t extra : {0x89, 0x8A, 0xFF, 0x86}) EXPECT_GT(r.sub.frames.count(extra), 0u) << int(extra);
}

INSTANTIATE_TEST_SUITE_P(Formats, SimLoopback,
                         testing::Values(FormatCase{"compact11", DataFormat::Compact11, CacheIndexMode::Zero},
                                         FormatCase{"compact13", DataFormat::Compact13, CacheIndexMode::Zero},
                                         FormatCase{"compact17", DataFormat::Compact17, CacheIndexMode::Zero},
                                         FormatCase{"tssc_alt", DataFormat::Tssc, CacheIndexMode::Alternate}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimLoopbackBurst, AgreesWithoutRateLimit) {
    PublishOptions po;
    po.burst = true;
    po.rate = 10;  // ignored in burst mode: at most 5 packets would fit in 0.5 s
    po.points = 50;
    po.durationS = 0.5;
    PairRun r = publishAndSubscribe(po, 1);
    expectAgree(r);
    EXPECT_GT(r.pub.dataPackets, 20u) << "burst must not be held to --rate";
}

// A subscriber that connects and vanishes must not take the publisher down
// (no SIGPIPE, no stuck send), and other work goes on.
TEST(SimLoopbackRobust, PeerVanishesDuringBurst) {
    PublishOptions po;
    po.listen = "127.0.0.1:0";
    po.burst = true;
    po.points = 200;
    po.subscribeWaitMs = 0;
    po.durationS = 1.5;
    Publisher pub(po);
    const Error err = pub.open();
    ASSERT_FALSE(err) << err.str();
    std::atomic<bool> stop{false};
    auto pubDone = std::async(std::launch::async, [&] { return pub.run(stop); });

    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(pub.port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    uint8_t buf[1000];
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);  // data is flowing
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);  // close with a reset
    ::close(fd);

    Summary s = pubDone.get();
    EXPECT_EQ(s.connections, 1u);
    EXPECT_GT(s.bytes, 0u);
}

// Whether an established TCP connection has `port` as its local port, as the kernel
// lists them in /proc/net/tcp; polled until the deadline.
bool waitEstablished(uint16_t port, std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    do {
        std::ifstream tcp("/proc/net/tcp");
        std::string line;
        std::getline(tcp, line);  // header
        while (std::getline(tcp, line)) {
            std::istringstream in(line);
            std::string slot, local, remote, state;
            in >> slot >> local >> remote >> state;
            if (state == "01" && local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0) return true;
        }
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

TEST(SimLoopbackRobust, StopFlagEndsBothRoles) {
    PublishOptions po;
    po.listen = "127.0.0.1:0";
    Publisher pub(po);
    const Error err = pub.open();
    ASSERT_FALSE(err) << err.str();
    std::atomic<bool> stop{false};
    auto pubDone = std::async(std::launch::async, [&] { return pub.run(stop); });
    SubscribeOptions so;
    so.connect = "127.0.0.1:" + std::to_string(pub.port());
    auto subDone = std::async(std::launch::async, [&] {
        Summary got;
        (void)runSubscriber(so, stop, got);
        return got;
    });
    // The flag is set only once the subscriber's connection stands, so it is the flag
    // that ends a connected subscriber, not a connect that never happened.
    ASSERT_TRUE(waitEstablished(pub.port(), 30s)) << "the subscriber never connected";
    stop.store(true);
    // Neither role has a duration: only the flag can end them.
    ASSERT_EQ(pubDone.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(subDone.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(subDone.get().connections, 1u);
}

TEST(SimEndpoints, Parse) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t addrHost;
        uint16_t port;
    };
    const Case cases[] = {
        {"127.0.0.1:7165", true, 0x7F000001, 7165}, {":80", true, 0, 80},
        {"10.200.0.1:0", true, 0x0AC80001, 0},      {"localhost:1", true, 0x7F000001, 1},
        {"127.0.0.1", false, 0, 0},                 {"127.0.0.1:65536", false, 0, 0},
        {"1.2.3:5", false, 0, 0},                   {"1.2.3.4:-1", false, 0, 0},
        {"1.2.3.4:", false, 0, 0},
    };
    // Both families as socket addresses.
    struct SockCase {
        const char* text;
        bool ok;
        int family;
        uint16_t port;
    };
    const SockCase sockCases[] = {
        {"10.0.0.1:7165", true, AF_INET, 7165}, {"[fd00::1]:7175", true, AF_INET6, 7175},
        {"[::]:1", true, AF_INET6, 1},          {"[fd00::1]", false, 0, 0},
        {"[10.0.0.1]:80", false, 0, 0},         {"[fd00::1]:70000", false, 0, 0},
        {"fd00::1:80", false, 0, 0},
    };
    for (const auto& c : sockCases) {
        sockaddr_storage ss{};
        socklen_t len = 0;
        EXPECT_EQ(!parseSocketEndpoint(c.text, ss, len), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(ss.ss_family, c.family) << c.text;
        EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port), c.port) << c.text;
    }
    for (const auto& c : cases) {
        uint32_t a = 0;
        uint16_t p = 0;
        const Error err = parseEndpoint(c.text, a, p);
        EXPECT_EQ(!err, c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(ntohl(a), c.addrHost) << c.text;
            EXPECT_EQ(p, c.port) << c.text;
        } else {
            EXPECT_FALSE(err.str().empty()) << c.text;
        }
    }
}

TEST(SimEndpoints, SubscriberReportsRefusedConnection) {
    // Find a port nobody listens on by binding and releasing it.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    SubscribeOptions so;
    so.connect = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    so.connectWaitS = 0.3;
    std::atomic<bool> stop{false};
    Summary s;
    const std::string err = runSubscriber(so, stop, s).str();
    EXPECT_EQ(s.connections, 0u);
    EXPECT_NE(err.find("cannot connect"), std::string::npos) << err;
    EXPECT_NE(err.find("refused"), std::string::npos) << err;
}

// A subscriber started before its publisher listens keeps trying and gets through once
// the publisher is up, so scripts need not guess how long a publisher takes to start.
TEST(SimEndpoints, SubscriberWaitsForALateListener) {
    PublishOptions po;
    po.listen = "127.0.0.1:0";
    po.durationS = 0.5;
    po.rate = 100;
    Error err;
    uint16_t port = 0;
    {
        // A free port: a listener opened and closed again, so connects are refused.
        Publisher probe(po);
        err = probe.open();
        ASSERT_FALSE(err) << err.str();
        port = probe.port();
    }
    po.listen = "127.0.0.1:" + std::to_string(port);
    std::atomic<bool> stop{false};
    SubscribeOptions so;
    so.connect = po.listen;
    so.durationS = 10;
    so.connectWaitS = 10;
    Summary got;
    auto subDone = std::async(std::launch::async, [&] { return runSubscriber(so, stop, got); });
    // The subscriber's first attempts are refused: nothing listens yet.
    ASSERT_EQ(subDone.wait_for(300ms), std::future_status::timeout);
    Publisher pub(po);
    err = pub.open();
    ASSERT_FALSE(err) << err.str();
    const Summary sent = pub.run(stop);
    const Error subErr = subDone.get();
    EXPECT_FALSE(subErr) << subErr.str();
    EXPECT_EQ(got.connections, 1u);
    EXPECT_GT(sent.dataPackets, 0u);
    EXPECT_EQ(got.toJson(), sent.toJson());
}

}  // namespace
}  // namespace kestrova::sim
