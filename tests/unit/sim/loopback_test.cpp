// The simulator's publisher and subscriber over real loopback sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "tests/unit/sim/session_reader.hpp"
#include "tools/sttp-sim/sim.hpp"

namespace kestrova::sim {
namespace {

using namespace std::chrono_literals;

struct PairRun {
    Summary pub;
    Summary sub;
    Error subErr;
};

// A UDP port of this process's own choosing: bound, read back, released.
uint16_t freeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

PairRun publishAndSubscribe(PublishOptions po, uint32_t connections, std::optional<uint16_t> udpPort = std::nullopt) {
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
    so.udpPort = udpPort;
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

// A subscriber that asks for a UDP data channel gets its data packets there, several
// per datagram with a numbered BufferBlock, compact even where TSSC was configured;
// base times and everything else stay on TCP.
TEST(SimLoopbackUdp, DataPacketsOverTheDataChannel) {
    PublishOptions po;
    po.format = DataFormat::Tssc;
    po.rate = 50;
    po.points = 20;
    po.udpSplit = 4;
    po.udpPadBytes = 30000;
    po.durationS = 1;
    // A port of this process's own choosing: bound, read back, released, asked for.
    uint16_t port = 0;
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
        ::close(fd);
    }
    PairRun r = publishAndSubscribe(po, 1, port);
    expectAgree(r);
    EXPECT_GT(r.pub.udpDatagrams, 20u);
    EXPECT_EQ(r.pub.dataPackets, 4 * r.pub.udpDatagrams);
    EXPECT_EQ(r.sub.frames.at(0x88), r.pub.udpDatagrams);
    EXPECT_EQ(r.pub.measurements, r.pub.dataPackets * 5);
    EXPECT_GE(r.sub.frames.at(0x84), 1u);
}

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


// ---- the session over loopback, read by a hand-written subscriber ----

using testing_reader::be;
using testing_reader::gunzip;
using testing_reader::readCacheImage;

struct Response {
    uint8_t code = 0;
    uint8_t command = 0;
    Bytes payload;
};

// A plain TCP client that reads the publisher's responses one at a time.
class RawClient {
public:
    explicit RawClient(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(port);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    ~RawClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    bool send(const Bytes& b) { return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size()); }
    // The next response, or nullopt when none came within 5 s.
    std::optional<Response> next() {
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < until) {
            if (auto f = cutter_.next()) return Response{(*f)[4], (*f)[5], Bytes(f->begin() + 10, f->end())};
            uint8_t buf[65536];
            timeval tv{0, 100'000};
            setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n == 0) return std::nullopt;
            if (n > 0) cutter_.feed({buf, static_cast<size_t>(n)});
        }
        return std::nullopt;
    }
    // The next response with this code, counting what came before it.
    std::optional<Response> nextOf(uint8_t code, std::map<uint8_t, int>* before = nullptr) {
        while (auto r = next()) {
            if (r->code == code) return r;
            if (before) ++(*before)[r->code];
        }
        return std::nullopt;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    FrameCutter cutter_;
};

// The runtime IDs and times of a compact17 data packet.
struct Packet17 {
    uint8_t flags = 0;
    std::map<uint32_t, uint64_t> ticksById;
};
Packet17 read17(const Bytes& p) {
    Packet17 out;
    out.flags = p.at(0);
    const size_t count = be(p, 1, 4);
    EXPECT_EQ(p.size(), 5 + 17 * count);
    for (size_t i = 0; i < count && 5 + 17 * (i + 1) <= p.size(); ++i) {
        const size_t r = 5 + 17 * i;
        out.ticksById[static_cast<uint32_t>(be(p, r + 1, 4))] = be(p, r + 9, 8);
    }
    return out;
}

struct SlotCase {
    const char* name;
    DataFormat format;
    bool neverCacheIndex;
};

class SimSessionSlots : public testing::TestWithParam<SlotCase> {};

// A second Subscribe brings a cache in the other slot with new runtime IDs for the
// same signals; data packets keep the old slot and IDs until the confirm, then name
// the new slot (unless told never to) and the new IDs, the faults following the signal.
TEST_P(SimSessionSlots, SwitchOnlyOnConfirm) {
    const SlotCase& k = GetParam();
    PublishOptions po;
    po.listen = "127.0.0.1:0";
    po.format = k.format;
    po.neverCacheIndex = k.neverCacheIndex;
    po.points = 3;
    po.rate = 200;
    po.subscribeWaitMs = 60'000;
    po.lateSignal = {2, 5000};
    po.durationS = 20;  // safety net: the stop flag ends the run
    Publisher pub(po);
    ASSERT_FALSE(pub.open());
    std::atomic<bool> stop{false};
    auto pubDone = std::async(std::launch::async, [&] { return pub.run(stop); });
    struct StopAtEnd {
        std::atomic<bool>& s;
        ~StopAtEnd() { s.store(true); }
    } stopAtEnd{stop};

    RawClient c(pub.port());
    ASSERT_TRUE(c.connected());
    SubscribeOptions so;
    so.modes = {TextEncoding::Utf16LE, true, k.format == DataFormat::Tssc};
    ASSERT_TRUE(c.send(subscriberOpening(so)));

    // Modes answered, metadata compressed and in UTF-16LE with a mark, then the cache.
    auto modes = c.next();
    ASSERT_TRUE(modes);
    EXPECT_EQ(modes->code, 0x80);
    EXPECT_EQ(modes->command, 0x06);
    auto meta = c.next();
    ASSERT_TRUE(meta);
    ASSERT_EQ(meta->command, 0x01);
    const Bytes doc = gunzip(meta->payload);
    ASSERT_GE(doc.size(), 4u);
    EXPECT_EQ(Bytes(doc.begin(), doc.begin() + 4), (Bytes{0xFF, 0xFE, '<', 0}));
    auto first = c.nextOf(0x83);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->payload.at(0), 0);
    const auto img1 = readCacheImage(gunzip(Bytes(first->payload.begin() + 1, first->payload.end())));
    ASSERT_EQ(img1.entries.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(img1.entries[i].runtimeId, i + 1);
        EXPECT_EQ(img1.entries[i].source, (Bytes{'S', 0, 'I', 0, 'M', 0}));
    }

    const uint8_t base = k.format == DataFormat::Tssc ? 0x08 : 0x02;
    const uint8_t newFlags = k.neverCacheIndex ? base : static_cast<uint8_t>(base | 0x10);
    auto checkOld = [&](const Response& d) {
        EXPECT_EQ(d.payload.at(0), base);
        if (k.format != DataFormat::Tssc) {
            const Packet17 p = read17(d.payload);
            EXPECT_EQ(p.ticksById.size(), 3u);
            for (uint32_t id : {1u, 2u, 3u}) EXPECT_EQ(p.ticksById.count(id), 1u) << id;
        }
    };
    for (int i = 0; i < 5; ++i) {
        auto d = c.nextOf(0x82);
        ASSERT_TRUE(d);
        checkOld(*d);
    }

    ASSERT_TRUE(c.send(subscribeCommand(so)));
    auto second = c.nextOf(0x83);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->payload.at(0), 1) << "the new cache goes to the slot not in use";
    const auto img2 = readCacheImage(gunzip(Bytes(second->payload.begin() + 1, second->payload.end())));
    ASSERT_EQ(img2.entries.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(img2.entries[i].runtimeId, 1001 + i);
        EXPECT_EQ(img2.entries[i].signalId, img1.entries[i].signalId) << "the same signals";
    }
    // Not confirmed yet: the old slot and IDs, the new subscription's TSSC sequence from 0.
    for (int i = 0; i < 20; ++i) {
        auto d = c.nextOf(0x82);
        ASSERT_TRUE(d);
        checkOld(*d);
        if (k.format == DataFormat::Tssc) EXPECT_EQ(be(d->payload, 6, 2), static_cast<uint64_t>(i)) << i;
    }

    ASSERT_TRUE(c.send(buildCommandFrame(0x0A)));
    // Packets already under way keep the old form; the first new one starts the rest:
    // told by its IDs (compact), its flag, or the sequence restarting (TSSC, no flag).
    auto isNew = [&](const Response& r) {
        if (k.format != DataFormat::Tssc) return read17(r.payload).ticksById.count(1001) == 1;
        if (!k.neverCacheIndex) return r.payload.at(0) == newFlags;
        return be(r.payload, 6, 2) == 0;
    };
    int old = 0;
    std::optional<Response> d;
    while ((d = c.nextOf(0x82)) && !isNew(*d)) {
        checkOld(*d);
        ASSERT_LT(++old, 50) << "the cache never switched";
    }
    ASSERT_TRUE(d);
    for (int i = 0; i < 10; ++i) {
        if (i > 0) {
            d = c.nextOf(0x82);
            ASSERT_TRUE(d);
        }
        EXPECT_EQ(d->payload.at(0), newFlags) << i;
        if (k.format == DataFormat::Tssc) {
            EXPECT_EQ(be(d->payload, 6, 2), static_cast<uint64_t>(i)) << "a confirmed cache starts its sequence at 0";
            continue;
        }
        const Packet17 p = read17(d->payload);
        ASSERT_EQ(p.ticksById.size(), 3u);
        for (uint32_t id : {1001u, 1002u, 1003u}) ASSERT_EQ(p.ticksById.count(id), 1u) << id;
        // Signal 2 is the late one, under its new runtime ID.
        const int64_t lateBy = static_cast<int64_t>(p.ticksById.at(1001) - p.ticksById.at(1002));
        EXPECT_GT(lateBy, 4'900 * 10'000LL);
        EXPECT_LT(lateBy, 5'100 * 10'000LL);
    }
    stop.store(true);
    const Summary s = pubDone.get();
    EXPECT_EQ(s.frames.at(0x83), 2u);
}

INSTANTIATE_TEST_SUITE_P(Forms, SimSessionSlots,
                         testing::Values(SlotCase{"compact17", DataFormat::Compact17, false},
                                         SlotCase{"compact17_never_flag", DataFormat::Compact17, true},
                                         SlotCase{"tssc", DataFormat::Tssc, false},
                                         SlotCase{"tssc_never_flag", DataFormat::Tssc, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A client that says nothing still gets the session unasked: plain UTF-8 metadata,
// then an uncompressed cache in slot 0 whose runtime IDs are the signal numbers.
TEST(SimSession, SilentClientGetsMetadataAndCacheFirst) {
    PublishOptions po;
    po.listen = "127.0.0.1:0";
    po.points = 4;
    po.subscribeWaitMs = 0;
    po.durationS = 0.5;
    Publisher pub(po);
    ASSERT_FALSE(pub.open());
    std::atomic<bool> stop{false};
    auto pubDone = std::async(std::launch::async, [&] { return pub.run(stop); });
    RawClient c(pub.port());
    ASSERT_TRUE(c.connected());
    auto meta = c.next();
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->code, 0x80);
    EXPECT_EQ(meta->command, 0x01);
    EXPECT_EQ(std::string(meta->payload.begin(), meta->payload.begin() + 5), "<?xml");
    std::map<uint8_t, int> before;
    auto cache = c.nextOf(0x83, &before);
    ASSERT_TRUE(cache);
    EXPECT_TRUE(before.empty()) << "the cache comes right after the metadata";
    EXPECT_EQ(cache->payload.at(0), 0);
    const auto img = readCacheImage(Bytes(cache->payload.begin() + 1, cache->payload.end()));
    ASSERT_EQ(img.entries.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(img.entries[i].runtimeId, i + 1);
    auto data = c.nextOf(0x82);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->payload.at(0), 0x02);
    stop.store(true);
    pubDone.get();
}

// Reverse connection: the subscriber listens, the publisher dials out; the subscriber
// still speaks first, confirms both caches and resubscribes once.
TEST(SimSession, ReverseConnectionOverLoopback) {
    std::promise<uint16_t> listening;
    SubscribeOptions so;
    so.reverseListen = "127.0.0.1:0";
    so.onListening = [&](uint16_t port) { listening.set_value(port); };
    so.durationS = 10;  // safety net only: the publisher's close ends the run
    so.resubscribeAfterS = 0.3;
    std::atomic<bool> stop{false};
    Summary got;
    auto subDone = std::async(std::launch::async, [&] { return runSubscriber(so, stop, got); });
    auto portFuture = listening.get_future();
    ASSERT_EQ(portFuture.wait_for(10s), std::future_status::ready);

    PublishOptions po;
    po.reverseConnect = "127.0.0.1:" + std::to_string(portFuture.get());
    po.rate = 100;
    po.durationS = 1;
    Publisher pub(po);
    ASSERT_FALSE(pub.open());
    const Summary sent = pub.run(stop);
    EXPECT_FALSE(pub.error()) << pub.error().str();
    const Error subErr = subDone.get();
    EXPECT_FALSE(subErr) << subErr.str();
    EXPECT_EQ(got.toJson(), sent.toJson());
    EXPECT_EQ(sent.connections, 1u);
    EXPECT_GT(sent.dataPackets, 0u);
    EXPECT_EQ(sent.frames.at(0x83), 2u);  // the first cache and the resubscription's
    EXPECT_EQ(sent.frames.at(0x80), 4u);  // modes, metadata, subscribe twice
}

TEST(SimSession, ReverseConnectReportsNobodyListening) {
    uint16_t port = 0;
    {
        PublishOptions probe;
        probe.listen = "127.0.0.1:0";
        Publisher p(probe);
        ASSERT_FALSE(p.open());
        port = p.port();
    }
    PublishOptions po;
    po.reverseConnect = "127.0.0.1:" + std::to_string(port);
    po.connectWaitS = 0.2;
    Publisher pub(po);
    ASSERT_FALSE(pub.open());
    std::atomic<bool> stop{false};
    const Summary s = pub.run(stop);
    EXPECT_EQ(s.connections, 0u);
    const std::string err = pub.error().str();
    EXPECT_NE(err.find("cannot connect"), std::string::npos) << err;
    // And a reverse listener nobody dials gives up after its wait.
    SubscribeOptions so;
    so.reverseListen = "127.0.0.1:0";
    so.connectWaitS = 0.2;
    Summary got;
    const std::string subErr = runSubscriber(so, stop, got).str();
    EXPECT_NE(subErr.find("no publisher connected"), std::string::npos) << subErr;
}

TEST(SimLoopbackUdp, CipherKeysOnTcpAndSealedDataPacketsOnTheChannel) {
    PublishOptions po;
    po.format = DataFormat::Compact17;
    po.rate = 50;
    po.points = 20;
    po.durationS = 1;
    po.cipherKeys = true;
    PairRun r = publishAndSubscribe(po, 1, freeUdpPort());
    EXPECT_FALSE(r.subErr) << r.subErr.str();
    EXPECT_EQ(r.sub.frames.at(0x85), 1u);
    EXPECT_GT(r.pub.udpDatagrams, 20u);
    EXPECT_EQ(r.sub.udpDatagrams, r.pub.udpDatagrams);
    EXPECT_EQ(r.sub.dataPackets, r.pub.dataPackets);
    // The count behind the flags byte is encrypted: what the subscriber reads there is
    // no measurement count.
    EXPECT_NE(r.sub.measurements, r.pub.measurements);
}

}  // namespace
}  // namespace kestrova::sim
