// The HTTP side of the metrics endpoint: libmicrohttpd on a thread of its own.
//
// A scrape renders on that thread from relaxed loads and a registry snapshot, so the
// capture and analysis threads never wait for a scraper; a scraper that stalls holds
// only one of a few connection slots, and only until its time-out.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "metrics/listen_address.hpp"

struct MHD_Daemon;

namespace kestrova::metrics {

struct ServerLimits {
    unsigned connections = 8;      // scrapers served at once; more wait in the backlog
    unsigned timeoutSeconds = 10;  // an idle or stalled connection is closed after this
};

class MetricsServer {
public:
    // Binds and listens on `at` at once, so a port in use is reported here, before the
    // caller does anything else; then serves GET /metrics with `render()`.
    // Returns nothing and sets `error` on failure.
    static std::unique_ptr<MetricsServer> start(const ListenAddress& at, std::function<std::string()> render,
                                                std::string& error, ServerLimits limits = {});
    ~MetricsServer();  // stops
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // Closes the listening socket and every connection; joins the server's thread.
    void stop();
    // The port actually bound (the one asked for, or the kernel's pick for port 0 in tests).
    uint16_t port() const { return port_; }

private:
    MetricsServer() = default;
    std::function<std::string()> render_;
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
