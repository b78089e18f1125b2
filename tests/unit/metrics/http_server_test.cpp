// The metrics endpoint over real loopback sockets: what it answers, a port already
// taken, and scrapers that stall.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "metrics/http_server.hpp"

namespace kestrova::metrics {
namespace {

// From 127.0.0.1, or from another loopback address given as its last byte.
int connectTo(uint16_t port, uint8_t fromLast = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fromLast != 0) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7F000000u | fromLast);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Connections waiting in the accept queue of the IPv4 listener on `port`, as the
// kernel lists it in /proc/net/tcp (a listener's receive queue); -1 when not found.
int acceptQueue(uint16_t port) {
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state, queues;
        in >> slot >> local >> remote >> state >> queues;
        if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0)
            return static_cast<int>(std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16));
    }
    return -1;
}

// Polls until the server has taken every connection made so far off its accept queue.
bool waitAccepted(uint16_t port) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (acceptQueue(port) != 0) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The whole response to one request, or "" when the server closed without one.
std::string roundTrip(uint16_t port, const std::string& request) {
    int fd = connectTo(port);
    if (fd < 0) return "";
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

std::string get(uint16_t port, const std::string& path, const std::string& method = "GET") {
    return roundTrip(port, method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

ListenAddress anyLoopbackPort() { return ListenAddress{"127.0.0.1", 0, false}; }

TEST(MetricsServer, AnswersByMethodAndPath) {
    std::atomic<int> renders{0};
    Error err;
    std::unique_ptr<MetricsServer> s;
    err = MetricsServer::start(anyLoopbackPort(), [&] {
        ++renders;
        return std::string("kestrova_up 1\n");
    }, s);
    ASSERT_TRUE(s) << err.str();
    struct Case {
        const char* method;
        const char* path;
        const char* status;
        const char* fragment;
    };
    const Case cases[] = {
        {"GET", "/metrics", "HTTP/1.1 200", "kestrova_up 1\n"},
        {"GET", "/metrics", "HTTP/1.1 200", "Content-Type: text/plain; version=0.0.4; charset=utf-8"},
        {"HEAD", "/metrics", "HTTP/1.1 200", "Content-Type: text/plain; version=0.0.4"},
        {"GET", "/", "HTTP/1.1 200", "/metrics"},
        {"GET", "/other", "HTTP/1.1 404", "not found"},
        {"POST", "/metrics", "HTTP/1.1 405", "Allow: GET, HEAD"},
    };
    for (const Case& c : cases) {
        const std::string r = get(s->port(), c.path, c.method);
        EXPECT_EQ(r.rfind(c.status, 0), 0u) << c.method << " " << c.path << ":\n" << r;
        EXPECT_NE(r.find(c.fragment), std::string::npos) << c.method << " " << c.path << ":\n" << r;
    }
    EXPECT_EQ(get(s->port(), "/metrics", "HEAD").find("kestrova_up"), std::string::npos);
    EXPECT_EQ(renders.load(), 4);  // only the /metrics requests render
}

TEST(MetricsServer, PortInUseIsReportedAtStart) {
    Error err;
    std::unique_ptr<MetricsServer> first;
    err = MetricsServer::start(anyLoopbackPort(), [] { return std::string(); }, first);
    ASSERT_TRUE(first) << err.str();
    const ListenAddress taken{"127.0.0.1", first->port(), false};
    std::unique_ptr<MetricsServer> second;
    err = MetricsServer::start(taken, [] { return std::string(); }, second);
    EXPECT_FALSE(second);
    EXPECT_EQ(err.str(), "metrics endpoint 127.0.0.1:" + std::to_string(first->port()) + ": Address already in use");
    // The first one is undisturbed, and once stopped its port is free again.
    EXPECT_NE(get(first->port(), "/").find("200"), std::string::npos);
    first->stop();
    std::unique_ptr<MetricsServer> again;
    err = MetricsServer::start(taken, [] { return std::string("ok\n"); }, again);
    ASSERT_TRUE(again) << err.str();
    EXPECT_NE(get(again->port(), "/metrics").find("ok\n"), std::string::npos);
}

// A scraper that sends half a request and never reads holds one connection slot, and
// only until the time-out; others are served meanwhile as long as a slot is free.
TEST(MetricsServer, StalledScrapersHoldASlotOnlyUntilTheTimeout) {
    Error err;
    ServerLimits limits;
    limits.connections = 2;
    limits.timeoutSeconds = 1;
    std::unique_ptr<MetricsServer> s;
    err = MetricsServer::start(anyLoopbackPort(), [] { return std::string("kestrova_up 1\n"); }, s, limits);
    ASSERT_TRUE(s) << err.str();

    int stalled = connectTo(s->port());
    ASSERT_GE(stalled, 0);
    (void)!::send(stalled, "GET /metr", 9, MSG_NOSIGNAL);
    EXPECT_NE(get(s->port(), "/metrics").find("kestrova_up 1"), std::string::npos);

    // Both slots taken: a further scraper waits in the backlog...
    int stalled2 = connectTo(s->port());
    ASSERT_GE(stalled2, 0);
    (void)!::send(stalled2, "GET /", 5, MSG_NOSIGNAL);
    ASSERT_TRUE(waitAccepted(s->port())) << "the second stalled scraper was never taken into a slot";
    int waiting = connectTo(s->port());
    ASSERT_GE(waiting, 0);
    const std::string req = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    (void)!::send(waiting, req.data(), req.size(), MSG_NOSIGNAL);
    timeval shortWait{0, 300000};
    ::setsockopt(waiting, SOL_SOCKET, SO_RCVTIMEO, &shortWait, sizeof shortWait);
    char buf[4096];
    EXPECT_LT(::recv(waiting, buf, sizeof buf, 0), 0);

    // ...until the time-out closes the stalled ones and frees the slots.
    char c;
    EXPECT_EQ(::recv(stalled, &c, 1, 0), 0);
    EXPECT_EQ(::recv(stalled2, &c, 1, 0), 0);
    ::close(stalled);
    ::close(stalled2);
    timeval longWait{5, 0};
    ::setsockopt(waiting, SOL_SOCKET, SO_RCVTIMEO, &longWait, sizeof longWait);
    std::string got;
    for (ssize_t n; (n = ::recv(waiting, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(waiting);
    EXPECT_NE(got.find("kestrova_up 1"), std::string::npos);

}

// Stopping with a stalled scraper attached does not wait for its time-out: with a
// time-out of a minute, stop() returns long before it.
TEST(MetricsServer, StopDoesNotWaitForAStalledScraper) {
    Error err;
    ServerLimits limits;
    limits.timeoutSeconds = 60;
    std::unique_ptr<MetricsServer> s;
    err = MetricsServer::start(anyLoopbackPort(), [] { return std::string("kestrova_up 1\n"); }, s, limits);
    ASSERT_TRUE(s) << err.str();
    int stalled = connectTo(s->port());
    ASSERT_GE(stalled, 0);
    (void)!::send(stalled, "G", 1, MSG_NOSIGNAL);
    ASSERT_TRUE(waitAccepted(s->port()));
    auto stopped = std::async(std::launch::async, [&] { s->stop(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    stopped.wait();
    ::close(stalled);
}

// Whether the server ended the connection (EOF or reset) before `wait` passed.
bool closedByServer(int fd, std::chrono::milliseconds wait) {
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) return true;
        if (n < 0) return errno == ECONNRESET;
    }
}

// A client that sends its header a byte at a time, each inside the idle time-out,
// is still closed once its header is overdue; and one client address holds only its
// share of the connection slots, while another address is still served.
TEST(MetricsServer, TricklingClientsAreClosedAndOneAddressHoldsOnlyItsShare) {
    Error err;
    ServerLimits limits;
    limits.connections = 8;
    limits.timeoutSeconds = 4;
    limits.perClient = 2;
    limits.requestSeconds = 1;
    std::unique_ptr<MetricsServer> s;
    err = MetricsServer::start(anyLoopbackPort(), [] { return std::string("kestrova_up 1\n"); }, s, limits);
    ASSERT_TRUE(s) << err.str();

    int trickler = connectTo(s->port());
    ASSERT_GE(trickler, 0);
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        const std::string req = "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: ";
        for (std::size_t i = 0; !stop && i < 40; ++i) {
            (void)!::send(trickler, req.data() + (i % req.size()), 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    // 40 bytes, 200 ms apart: 8 s of trickling, every gap well inside the 4 s idle
    // time-out; only the 1 s header deadline can end it.
    EXPECT_TRUE(closedByServer(trickler, std::chrono::milliseconds(6000)));
    stop = true;
    trickle.join();
    ::close(trickler);

    // Two stalled connections from 127.0.0.1 fill its share: a third from it is turned
    // away at once, one from 127.0.0.2 is answered.
    int a = connectTo(s->port()), b = connectTo(s->port());
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    (void)!::send(a, "GET /", 5, MSG_NOSIGNAL);
    (void)!::send(b, "GET /", 5, MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int third = connectTo(s->port());
    ASSERT_GE(third, 0);
    EXPECT_TRUE(closedByServer(third, std::chrono::milliseconds(500)));
    ::close(third);
    int other = connectTo(s->port(), 2);
    ASSERT_GE(other, 0);
    const std::string req = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    (void)!::send(other, req.data(), req.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::recv(other, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(other);
    EXPECT_NE(got.find("kestrova_up 1"), std::string::npos);
    ::close(a);
    ::close(b);
}

}  // namespace
}  // namespace kestrova::metrics
