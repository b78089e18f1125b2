// The metrics endpoint over real loopback sockets: what it answers, a port already
// taken, scrapers that stall, and clients that hold connections to lock others out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "metrics/http_server.hpp"

namespace kestrova::metrics {
namespace {

// From 127.0.0.1, or from another loopback address given as its last byte. A
// receive buffer (`rcvbuf` > 0) is set before the connection, so the window the
// client offers stays that small.
int connectTo(uint16_t port, uint8_t fromLast = 0, int rcvbuf = 0) {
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
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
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
std::string roundTrip(uint16_t port, const std::string& request, uint8_t fromLast = 0) {
    int fd = connectTo(port, fromLast);
    if (fd < 0) return "";
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

std::string get(uint16_t port, const std::string& path, const std::string& method = "GET", uint8_t fromLast = 0) {
    return roundTrip(port, method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", fromLast);
}

// One whole response on a kept-alive connection: the header and a body of its
// Content-Length; "" when the connection ends (or stays silent) before it is complete.
std::string readResponse(int fd) {
    std::string out;
    char buf[65536];
    std::size_t need = std::string::npos;
    for (;;) {
        if (need == std::string::npos) {
            const std::size_t end = out.find("\r\n\r\n");
            if (end != std::string::npos) {
                const std::size_t at = out.find("Content-Length: ");
                if (at == std::string::npos || at > end) return "";
                need = end + 4 + std::stoul(out.substr(at + 16));
            }
        }
        if (need != std::string::npos && out.size() >= need) return out;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return "";
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// A body larger than the kernel lets a sender queue on one socket (the last figure of
// tcp_wmem), so a client that does not read keeps its request under way.
std::string bodyThatStalls() {
    std::size_t most = 4u << 20;
    std::ifstream wmem("/proc/sys/net/ipv4/tcp_wmem");
    std::size_t least = 0, usual = 0, largest = 0;
    if (wmem >> least >> usual >> largest) most = largest;
    std::string body = "kestrova_up 1\n";
    body.resize(most + (2u << 20), '#');
    body.back() = '\n';
    return body;
}

// A scraper that asks for /metrics (a bodyThatStalls) and reads nothing of the answer
// but its first byte, which shows the request is under way; -1 on failure.
int busyScrape(uint16_t port, uint8_t fromLast = 0) {
    int fd = connectTo(port, fromLast, 4096);
    if (fd < 0) return -1;
    const std::string req = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    char c;
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()) ||
        ::recv(fd, &c, 1, MSG_PEEK) != 1) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// How long a check waits for the server to end a connection it must end. The wait
// stops as soon as it does, so only a failing check pays for the margin, which a
// loaded machine may need.
constexpr std::chrono::milliseconds closeWait{30000};

// Whether the server ended the connection (EOF or reset) before `wait` passed.
bool closedByServer(int fd, std::chrono::milliseconds wait = closeWait) {
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) return true;
        if (n < 0) return errno == ECONNRESET;
    }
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

// A scraper that asks and never reads what it is sent holds its slot while its request
// is under way, and only until the time-out: with every slot busy so, a further one
// waits in the backlog and is served once the time-out frees a slot.
TEST(MetricsServer, StalledScrapersHoldASlotOnlyUntilTheTimeout) {
    Error err;
    ServerLimits limits;
    limits.connections = 2;
    limits.timeoutSeconds = 3;
    const std::string body = bodyThatStalls();
    std::unique_ptr<MetricsServer> s;
    err = MetricsServer::start(anyLoopbackPort(), [&] { return body; }, s, limits);
    ASSERT_TRUE(s) << err.str();

    // The time-out runs from the stalled scrapers' last progress, so no answer may
    // come before it has passed since they started (less a second: the server's
    // clock may count whole seconds).
    const auto started = std::chrono::steady_clock::now();
    int stalled = busyScrape(s->port());
    ASSERT_GE(stalled, 0);
    int stalled2 = busyScrape(s->port(), 2);
    ASSERT_GE(stalled2, 0);
    int waiting = connectTo(s->port());
    ASSERT_GE(waiting, 0);
    const std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    (void)!::send(waiting, req.data(), req.size(), MSG_NOSIGNAL);

    // The time-out ends the stalled ones and the waiting scraper is served; its first
    // byte is judged by when it came, so a slow machine cannot turn a late but proper
    // answer into a failure.
    timeval longWait{30, 0};
    ::setsockopt(waiting, SOL_SOCKET, SO_RCVTIMEO, &longWait, sizeof longWait);
    char buf[4096];
    std::string got;
    for (ssize_t n; (n = ::recv(waiting, buf, sizeof buf, 0)) > 0;) {
        if (got.empty()) {
            EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(limits.timeoutSeconds - 1))
                << "a busy connection gave way before its time-out";
        }
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(waiting);
    // ...while what the stalled ones were sent arrives cut short.
    EXPECT_EQ(readResponse(stalled), "");
    EXPECT_EQ(readResponse(stalled2), "");
    ::close(stalled);
    ::close(stalled2);
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
}

// A connection held open without a request under way: silent, or with half a request
// header sent; -1 on failure. (A connection cannot be held idle after a response:
// the server closes it once the response has gone.)
int holdIdle(uint16_t port, uint8_t fromLast, bool halfAHeader) {
    int fd = connectTo(port, fromLast);
    if (fd >= 0 && halfAHeader) (void)!::send(fd, "GET /metr", 9, MSG_NOSIGNAL);
    return fd;
}

// Whether the server has ended the connection, judged at once: nothing pending to
// read and no end seen means it is still open.
bool endedNow(int fd) {
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Connections held open without a request (silent, or with half a header) give way to a fresh scrape, the one idle longest first, whether they fill
// the share of the scraper's own address (a local user against the local Prometheus)
// or every slot. The time-outs are a minute: only giving way can let the scrape in.
TEST(MetricsServer, IdleConnectionsGiveWayToAFreshScrape) {
    struct Case {
        const char* what;
        std::vector<uint8_t> holders;  // the last address byte of each, in the order they connect
        uint8_t scraper;
        std::vector<std::size_t> cut;  // the holders closed by the end
    } cases[] = {
        // The fifth from 127.0.0.1 is over its share: its own oldest idle one goes.
        {"the share of 127.0.0.1", {1, 1, 1, 1}, 1, {0}},
        // The eighth takes the last slot and the oldest goes, so the scrape is taken in
        // and the next oldest goes for it in turn.
        {"every slot", {1, 1, 1, 1, 2, 2, 2, 2}, 3, {0, 1}},
        // The eighth pushes out the oldest; the scrape is over its address's share, so
        // the oldest of that address goes, not the oldest of all.
        {"every slot, the scraper's address among them", {2, 2, 2, 2, 1, 1, 1, 1}, 1, {0, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServerLimits limits;
        limits.timeoutSeconds = 60;
        limits.requestSeconds = 60;
        std::unique_ptr<MetricsServer> s;
        Error err = MetricsServer::start(anyLoopbackPort(), [] { return std::string("kestrova_up 1\n"); }, s, limits);
        ASSERT_TRUE(s) << err.str();
        ASSERT_EQ(limits.connections, 8u);
        ASSERT_EQ(limits.perClient, 4u);
        std::vector<int> held;
        for (std::size_t i = 0; i < c.holders.size(); ++i) {
            held.push_back(holdIdle(s->port(), c.holders[i], i % 2 == 1));
            ASSERT_GE(held.back(), 0) << "holder " << i;
            // Each is taken in before the next connects, so their order is known.
            ASSERT_TRUE(waitAccepted(s->port()));
        }
        const std::string r = get(s->port(), "/metrics", "GET", c.scraper);
        EXPECT_EQ(r.rfind("HTTP/1.1 200", 0), 0u) << r;
        EXPECT_NE(r.find("kestrova_up 1\n"), std::string::npos) << r;
        for (std::size_t i = 0; i < held.size(); ++i) {
            if (std::find(c.cut.begin(), c.cut.end(), i) != c.cut.end())
                EXPECT_TRUE(closedByServer(held[i])) << "holder " << i;
            else
                EXPECT_FALSE(endedNow(held[i])) << "holder " << i;
            ::close(held[i]);
        }
    }
}

// A scraper reading a large answer slowly is busy, never idle: newcomers push out
// idle connections around it, and it still gets its whole answer. Over the share of
// its address, and over every slot.
TEST(MetricsServer, ASlowButActiveScraperIsNotTheOneCut) {
    struct Case {
        const char* what;
        unsigned connections, perClient;
        std::size_t idle;  // held from 127.0.0.1 after the slow one
    } cases[] = {
        {"the share of its address", 8, 2, 1},
        {"every slot", 3, 0, 2},
    };
    const std::string body = bodyThatStalls();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServerLimits limits;
        limits.connections = c.connections;
        limits.perClient = c.perClient;
        limits.timeoutSeconds = 60;
        limits.requestSeconds = 60;
        std::unique_ptr<MetricsServer> s;
        Error err = MetricsServer::start(anyLoopbackPort(), [&] { return body; }, s, limits);
        ASSERT_TRUE(s) << err.str();
        // The slow one connects first: it is the oldest connection of all.
        int slow = busyScrape(s->port());
        ASSERT_GE(slow, 0);
        std::vector<int> held;
        for (std::size_t i = 0; i < c.idle; ++i) {
            held.push_back(holdIdle(s->port(), 1, false));
            ASSERT_GE(held.back(), 0);
            ASSERT_TRUE(waitAccepted(s->port()));
        }
        const std::string r = get(s->port(), "/", "GET", 1);
        EXPECT_EQ(r.rfind("HTTP/1.1 200", 0), 0u) << r;
        EXPECT_TRUE(closedByServer(held.front()));
        for (int fd : held) ::close(fd);
        const std::string whole = readResponse(slow);
        ASSERT_NE(whole.find("\r\n\r\n"), std::string::npos);
        EXPECT_EQ(whole.substr(whole.find("\r\n\r\n") + 4), body);
        ::close(slow);
    }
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

// A client that sends its header a byte at a time, each inside the idle time-out,
// is still closed once its header is overdue; and one client address holds only its
// share of the connection slots, while another address is still served.
TEST(MetricsServer, TricklingClientsAreClosedAndOneAddressHoldsOnlyItsShare) {
    Error err;
    ServerLimits limits;
    limits.connections = 8;
    limits.timeoutSeconds = 60;
    limits.perClient = 2;
    limits.requestSeconds = 1;
    const std::string body = bodyThatStalls();
    std::unique_ptr<MetricsServer> s;
    err = MetricsServer::start(anyLoopbackPort(), [&] { return body; }, s, limits);
    ASSERT_TRUE(s) << err.str();

    int trickler = connectTo(s->port());
    ASSERT_GE(trickler, 0);
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        const std::string req = "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: ";
        for (std::size_t i = 0; !stop && i < 300; ++i) {
            (void)!::send(trickler, req.data() + (i % req.size()), 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    // A byte every 200 ms for up to a minute, every gap far inside the minute's idle
    // time-out: only the 1 s header deadline can end it before the wait does.
    EXPECT_TRUE(closedByServer(trickler));
    stop = true;
    trickle.join();
    ::close(trickler);

    // Two connections from 127.0.0.1 busy with requests fill its share: a third from it
    // is turned away at once (no busy one is cut for it), one from 127.0.0.2 is answered.
    int a = busyScrape(s->port()), b = busyScrape(s->port());
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    int third = connectTo(s->port());
    ASSERT_GE(third, 0);
    EXPECT_TRUE(closedByServer(third));
    ::close(third);
    const std::string other = get(s->port(), "/", "GET", 2);
    EXPECT_EQ(other.rfind("HTTP/1.1 200", 0), 0u) << other;
    // Both busy ones still get their whole answer.
    for (int fd : {a, b}) {
        const std::string r = readResponse(fd);
        EXPECT_EQ(r.size() - r.find("\r\n\r\n") - 4, body.size());
        ::close(fd);
    }
}

}  // namespace
}  // namespace kestrova::metrics
