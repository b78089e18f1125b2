#include "metrics/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrova::metrics {

Reply answer(std::string_view method, std::string_view path, const std::function<std::string()>& render) {
    if (method != "GET" && method != "HEAD") return {405, "text/plain; charset=utf-8", "only GET and HEAD\n"};
    if (path == "/metrics") return {200, expositionContentType, render()};
    if (path == "/") return {200, "text/plain; charset=utf-8", "kestrova: figures at /metrics\n"};
    return {404, "text/plain; charset=utf-8", "not found; figures at /metrics\n"};
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point busy = Clock::time_point::max();

}  // namespace

template <class Pred>
bool MetricsServer::closeOldestIdle(MHD_Connection* except, Pred candidates) {
    Pending* oldest = nullptr;
    for (auto& [conn, p] : pending_) {
        if (conn == except || p.fd < 0 || p.idleSince == busy || !candidates(p)) continue;
        if (!oldest || p.idleSince < oldest->idleSince) oldest = &p;
    }
    if (!oldest) return false;
    // Shutting the socket down (not closing it: it is the library's) makes the library
    // see the end of the connection and release its slot in its own thread.
    ::shutdown(oldest->fd, SHUT_RDWR);
    oldest->fd = -1;
    return true;
}

void MetricsServer::admit(MHD_Connection* c) {
    Pending& newcomer = pending_.at(c);
    if (limits_.perClient > 0) {
        unsigned fromClient = 0;
        for (const auto& [conn, p] : pending_) fromClient += p.fd >= 0 && p.client == newcomer.client;
        if (fromClient > limits_.perClient) {
            const ClientAddress client = newcomer.client;
            if (!closeOldestIdle(c, [&](const Pending& p) { return p.client == client; })) {
                // Every connection of this address is busy with a request: the newcomer
                // waits for none of them, and takes no slot from other addresses.
                ::shutdown(newcomer.fd, SHUT_RDWR);
                newcomer.fd = -1;
            }
            return;
        }
    }
    unsigned live = 0;
    for (const auto& [conn, p] : pending_) live += p.fd >= 0;
    // The library takes no one in while every slot is held: free one now, so whoever
    // comes next is accepted and not left in the backlog behind idle connections.
    if (live >= limits_.connections) closeOldestIdle(c, [](const Pending&) { return true; });
}

struct MetricsServer::Handler {
    // The header is complete: the request is under way, no deadline until it is answered.
    static void requestStarted(MetricsServer* self, MHD_Connection* connection) {
        std::lock_guard lk(self->pendingMu_);
        if (auto it = self->pending_.find(connection); it != self->pending_.end()) it->second.idleSince = busy;
    }

    static ClientAddress clientOf(MHD_Connection* connection) {
        ClientAddress a;
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        if (!info || !info->client_addr) return a;
        a.family = info->client_addr->sa_family;
        if (a.family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(info->client_addr);
            std::memcpy(a.bytes.data(), &in->sin_addr, sizeof in->sin_addr);
        } else if (a.family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(info->client_addr);
            std::memcpy(a.bytes.data(), &in6->sin6_addr, sizeof in6->sin6_addr);
        }
        return a;
    }

    static void onConnection(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
        auto* self = static_cast<MetricsServer*>(cls);
        std::lock_guard lk(self->pendingMu_);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            if (!info) return;
            self->pending_[connection] = Pending{info->connect_fd, clientOf(connection), Clock::now()};
            self->admit(connection);
        } else {
            // Told before the library closes the socket, so neither the watchdog nor a
            // newcomer's admission ever touches a descriptor that has been closed (and
            // perhaps reused).
            self->pending_.erase(connection);
        }
    }

    // The response has gone: the next request on a kept-alive connection is due in time.
    static void onCompleted(void* cls, MHD_Connection* connection, void**, MHD_RequestTerminationCode) {
        auto* self = static_cast<MetricsServer*>(cls);
        std::lock_guard lk(self->pendingMu_);
        if (auto it = self->pending_.find(connection); it != self->pending_.end()) it->second.idleSince = Clock::now();
    }

    static MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                const char*, const char*, size_t* uploadSize, void**) {
        auto* self = static_cast<MetricsServer*>(cls);
        requestStarted(self, connection);
        // A request body is never wanted: take it and drop it.
        if (*uploadSize != 0) {
            *uploadSize = 0;
            return MHD_YES;
        }
        Reply r = answer(method, url, self->render_);
        MHD_Response* resp =
            MHD_create_response_from_buffer(r.body.size(), r.body.data(), MHD_RESPMEM_MUST_COPY);
        if (!resp) return MHD_NO;
        MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, r.contentType.c_str());
        if (r.status == 405) MHD_add_response_header(resp, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
        MHD_Result ret = MHD_queue_response(connection, r.status, resp);
        MHD_destroy_response(resp);
        return ret;
    }
};

Error MetricsServer::start(const ListenAddress& at, std::function<std::string()> render,
                           std::unique_ptr<MetricsServer>& out, ServerLimits limits) {
    const std::string where = listenAddressText(at);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (at.ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(at.port);
        if (inet_pton(AF_INET6, at.host.c_str(), &a->sin6_addr) != 1) {
            return Error("metrics address " + where + ": not an IPv6 address");
        }
        len = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(at.port);
        if (inet_pton(AF_INET, at.host.c_str(), &a->sin_addr) != 1) {
            return Error("metrics address " + where + ": not an IPv4 address");
        }
        len = sizeof(sockaddr_in);
    }

    // Our own socket, so a port in use is reported with the kernel's reason.
    int fd = ::socket(at.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return Error("metrics endpoint " + where + ": socket: " + std::strerror(errno));
    }
    // A restart may bind while old connections linger in TIME_WAIT; a live listener
    // on the port still makes the bind fail.
    int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 16) != 0) {
        Error e("metrics endpoint " + where + ": " + std::strerror(errno));
        ::close(fd);
        return e;
    }
    sockaddr_storage bound{};
    socklen_t blen = sizeof bound;
    uint16_t port = at.port;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen) == 0)
        port = ntohs(at.ipv6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                             : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

    std::unique_ptr<MetricsServer> s(new MetricsServer());
    s->render_ = std::move(render);
    s->limits_ = limits;
    s->listenFd_ = fd;
    s->port_ = port;
    // The share of one client address is kept by admit(), not by the library, which
    // would refuse a newcomer even where an idle connection could give way.
    // No error log flag: the library must never write to a terminal the dashboard owns.
    // ITC lets stop() take the listening socket back before the daemon ends.
    unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD | MHD_USE_ITC;
    if (at.ipv6) flags |= MHD_USE_IPv6;
    s->daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &Handler::onRequest, s.get(),
                                  MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(fd),
                                  MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(limits.connections),
                                  MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(limits.timeoutSeconds),
                                  MHD_OPTION_NOTIFY_CONNECTION, &Handler::onConnection, s.get(),
                                  MHD_OPTION_NOTIFY_COMPLETED, &Handler::onCompleted, s.get(), MHD_OPTION_END);
    if (!s->daemon_) {
        ::close(fd);
        s->listenFd_ = -1;
        return Error("metrics endpoint " + where + ": could not start the HTTP server");
    }
    if (limits.requestSeconds > 0)
        s->watchdog_ = std::jthread([self = s.get()](std::stop_token stop) { self->watchRequests(stop); });
    out = std::move(s);
    return {};
}

void MetricsServer::watchRequests(std::stop_token stop) {
    const auto allowed = std::chrono::seconds(limits_.requestSeconds);
    std::unique_lock lk(pendingMu_);
    while (!stop.stop_requested()) {
        const auto now = Clock::now();
        for (auto& [conn, p] : pending_) {
            if (p.fd >= 0 && p.idleSince != busy && now - p.idleSince >= allowed) {
                // Shut down, not closed: the socket is the library's (see closeOldestIdle).
                ::shutdown(p.fd, SHUT_RDWR);
                p.fd = -1;
            }
        }
        pendingCv_.wait_for(lk, stop, std::chrono::milliseconds(250), [] { return false; });
    }
}

void MetricsServer::stop() {
    if (watchdog_.joinable()) {
        watchdog_.request_stop();
        watchdog_.join();
    }
    if (!daemon_) return;
    // Quiescing hands the listening socket back to us (to close once the daemon's
    // thread is gone); if it cannot, the daemon closes the socket itself.
    const MHD_socket back = MHD_quiesce_daemon(daemon_);
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    if (back != MHD_INVALID_SOCKET) ::close(back);
    listenFd_ = -1;
}

MetricsServer::~MetricsServer() { stop(); }

}  // namespace kestrova::metrics
