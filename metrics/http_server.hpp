// The HTTP side of the metrics endpoint: libmicrohttpd on a thread of its own.
//
// A scrape renders on that thread from relaxed loads and a registry snapshot, so the
// capture and analysis threads never wait for a scraper. Connections that hold a
// slot without a request under way give way to newcomers, oldest first, so no client
// that merely keeps connections open can lock a scraper out; one that stalls inside
// a request holds its slot only until the time-out.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "metrics/listen_address.hpp"

struct MHD_Daemon;
struct MHD_Connection;

namespace kestrova::metrics {

struct ServerLimits {
    // Connections held at once. When a newcomer takes the last free one, the connection
    // idle longest (no request under way) is closed, so the next newcomer finds a slot
    // too; only when every connection is busy with a request do newcomers wait in the
    // backlog.
    unsigned connections = 8;
    unsigned timeoutSeconds = 10;  // an idle or stalled connection is closed after this
    // Connections one client address may hold at once (0: no limit). A newcomer beyond
    // it closes that address's connection idle longest, or is refused at once when
    // they are all busy, so one address never takes more than its share from others.
    unsigned perClient = 4;
    // A request's header must be complete within this of the connection's start (or of
    // the previous response): a client that trickles a byte now and then, always
    // inside the idle time-out, is still closed. 0 turns the deadline off.
    unsigned requestSeconds = 10;
};

class MetricsServer {
public:
    // Binds and listens on `at` at once, so a port in use is reported here, before the
    // caller does anything else; then serves GET /metrics with `render()`.
    // The running server goes to `out`.
    static Error start(const ListenAddress& at, std::function<std::string()> render,
                       std::unique_ptr<MetricsServer>& out, ServerLimits limits = {});
    ~MetricsServer();  // stops
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // Closes the listening socket and every connection; joins the server's thread.
    void stop();
    // The port actually bound (the one asked for, or the kernel's pick for port 0 in tests).
    uint16_t port() const { return port_; }

private:
    MetricsServer() = default;
    // Closes connections whose request header is overdue; runs until stop().
    void watchRequests(std::stop_token stop);
    std::function<std::string()> render_;
    ServerLimits limits_;
    // An open connection: its socket (-1 once it has been closed from here and waits
    // for the library to notice), its client's address, and since when it has been
    // idle (time_point::max() while a request is under way).
    struct ClientAddress {
        int family = 0;
        std::array<unsigned char, 16> bytes{};
        bool operator==(const ClientAddress&) const = default;
    };
    struct Pending {
        int fd = -1;
        ClientAddress client;
        std::chrono::steady_clock::time_point idleSince;
    };
    // Makes room for the newcomer `c` (in pending_, pendingMu_ held): see ServerLimits.
    void admit(MHD_Connection* c);
    // Closes the connection of `candidates` idle longest, other than `except`; false
    // when none of them is idle.
    template <class Pred>
    bool closeOldestIdle(MHD_Connection* except, Pred candidates);
    std::mutex pendingMu_;
    std::condition_variable_any pendingCv_;
    std::unordered_map<MHD_Connection*, Pending> pending_;
    std::jthread watchdog_;
    MHD_Daemon* daemon_ = nullptr;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    struct Handler;
};

// What the endpoint answers, without a socket: status code, content type and body
// for a method and a path.
struct Reply {
    unsigned status = 200;
    std::string contentType;
    std::string body;
};
Reply answer(std::string_view method, std::string_view path, const std::function<std::string()>& render);

inline constexpr const char* expositionContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace kestrova::metrics
