// The HTTP side of the metrics endpoint: libmicrohttpd on a thread of its own.
//
// A scrape renders on that thread from relaxed loads and a registry snapshot, so the
// capture and analysis threads never wait for a scraper; a scraper that stalls holds
// only one of a few connection slots, and only until its time-out.
#pragma once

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
    unsigned connections = 8;      // scrapers served at once; more wait in the backlog
    unsigned timeoutSeconds = 10;  // an idle or stalled connection is closed after this
    // Connections one client address may hold at once; more are refused, so one
    // address never takes more than half of the slots.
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
    // Open connections: their socket and, while no request is under way, when its
    // header is due (time_point::max() while one is).
    struct Pending {
        int fd = -1;
        std::chrono::steady_clock::time_point due;
    };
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
