#include "tools/sttp-sim/sim.hpp"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "core/bytes.hpp"

namespace kestrova::sim {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Must stay below one second: setSendTimeout puts it wholly into the microseconds field and leaves
// the seconds at 0.
constexpr auto sendPollStep = 200ms;
// A peer that takes nothing for this long is treated as gone.
constexpr auto sendGiveUp = 10s;
constexpr auto closeDrainLimit = 1s;

// Zero or a negative duration means no limit, expressed as the largest time point so that callers
// can compare and take minimums without a special case.
Clock::time_point deadlineFor(double seconds, Clock::time_point start) {
    if (seconds <= 0) return Clock::time_point::max();
    return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

int64_t wallNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Makes a blocked send return with EAGAIN after sendPollStep. sendAll depends on this: without the
// timeout it could hang in send() and see neither the stop flag nor its own time limit.
void setSendTimeout(int fd) {
    timeval tv{0, static_cast<suseconds_t>(std::chrono::microseconds(sendPollStep).count())};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Sends every byte unless the peer vanishes, we are told to stop, or the peer
// accepts nothing for `sendGiveUp`. `sent` reports how many bytes went out.
bool sendAll(int fd, std::span<const uint8_t> data, const std::atomic<bool>& stop, size_t& sent) {
    // After a false return, `sent` may be part of a frame. The stream is then cut in the middle of
    // that frame, so nothing more may be sent on it.
    sent = 0;
    auto lastProgress = Clock::now();
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            // The limit runs from the last accepted byte, not from the start, so a slow peer that
            // keeps reading is never given up on.
            lastProgress = Clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The stop flag is looked at only when a send has timed out. As long as the peer keeps
            // taking data, a frame already begun is finished even after a stop.
            if (stop.load() || Clock::now() - lastProgress > sendGiveUp) return false;
            continue;
        }
        return false;
    }
    return true;
}

// `sinceDataMs`: how long this connection has been sending data packets.
void makePoints(const PublishOptions& opts, uint64_t packetNo, int64_t sinceDataMs, std::vector<Point>& out) {
    const int64_t now = wallNanos();
    uint64_t ticks = unixNanosToTicks(now - opts.lagMs * 1'000'000);
    out.clear();
    // Signals of the silent device: its run of signal numbers, as makeCatalogue spreads
    // the points over the devices (the first ones take one more each).
    uint32_t silentFrom = 0, silentTo = 0;
    if (opts.stopDevice.id != 0 && sinceDataMs >= opts.stopDevice.value) {
        const uint32_t devices = std::max<uint32_t>(1, std::min(opts.devices, std::max<uint32_t>(1, opts.points)));
        const uint32_t per = opts.points / devices, rest = opts.points % devices;
        const uint32_t d = std::min(opts.stopDevice.id, devices) - 1;
        silentFrom = 1 + d * per + std::min(d, rest);
        silentTo = silentFrom + per + (d < rest ? 1 : 0);
    }
    for (uint32_t i = 0; i < opts.points; ++i) {
        const uint32_t id = i + 1;
        if (id >= silentFrom && id < silentTo) continue;
        if (id == opts.skipSignal.id && opts.skipSignal.value > 0 &&
            packetNo % static_cast<uint64_t>(opts.skipSignal.value) == static_cast<uint64_t>(opts.skipSignal.value - 1))
            continue;
        if (id == opts.stopSignal.id && sinceDataMs >= opts.stopSignal.value) continue;
        float v = static_cast<float>(60.0 + std::sin(static_cast<double>(packetNo) * 0.1 + i));
        Point p;
        p.id = id;
        std::memcpy(&p.valueBits, &v, sizeof v);
        p.ticks = id == opts.lateSignal.id ? unixNanosToTicks(now - (opts.lagMs + opts.lateSignal.value) * 1'000'000) : ticks;
        if (id == opts.flagSignal.id) p.stateFlags = static_cast<uint8_t>(opts.flagSignal.value);
        out.push_back(p);
    }
}

// Runtime IDs of one signal index cache: signal n is `base + n`; each new cache of a
// connection takes fresh IDs so a receiver can tell the two caches' data apart.
struct CacheInUse {
    uint32_t slot = 0;
    uint32_t base = 0;
};

// The UDP port a Subscribe's connection string asks data packets on
// (dataChannel={localport=N}), whatever its encoding: the bytes are read as ASCII with
// the zero bytes of UTF-16 left out.
std::optional<uint16_t> udpPortAsked(const Bytes& payload) {
    std::string text;
    for (uint8_t b : payload)
        if (b != 0) text += static_cast<char>(b);
    const std::size_t at = text.find("localport=");
    if (at == std::string::npos) return std::nullopt;
    uint32_t port = 0;
    std::size_t i = at + 10, digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 6; ++i, ++digits)
        port = port * 10 + static_cast<uint32_t>(text[i] - '0');
    if (digits == 0 || port == 0 || port > 65535) return std::nullopt;
    return static_cast<uint16_t>(port);
}

// A UDP socket from the TCP connection's own address to the peer's address, port
// `port`; -1 when it cannot be made.
int openDataChannel(int tcpFd, uint16_t port) {
    sockaddr_storage local{}, peer{};
    socklen_t localLen = sizeof local, peerLen = sizeof peer;
    if (::getsockname(tcpFd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
        ::getpeername(tcpFd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0)
        return -1;
    const int fd = ::socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The port field sits at the same place in both families.
    reinterpret_cast<sockaddr_in*>(&local)->sin_port = 0;
    reinterpret_cast<sockaddr_in*>(&peer)->sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), localLen) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&peer), peerLen) != 0) {
        ::close(fd);
        return -1;
    }
    int buf = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    return fd;
}

Summary serveConnection(int fd, const PublishOptions& opts, const SimCatalogue& cat, const std::atomic<bool>& stop,
                        Clock::time_point deadline) {
    Summary sum;
    sum.connections = 1;
    auto maker = std::make_unique<PayloadMaker>(opts);
    CommandCutter commands;
    bool alive = true;
    auto sendFrame = [&](const Bytes& frame) {
        if (!alive) return;
        size_t n = 0;
        bool ok = sendAll(fd, frame, stop, n);
        sum.bytes += n;
        if (ok)
            sum.countFrame(frame);
        else
            alive = false;
    };

    // Until the subscriber defines its modes: the configured encoding, nothing compressed.
    SessionModes session;
    session.encoding = opts.encoding;
    const auto text = [&](const std::string& t) { return encodeText(t, session.encoding); };
    const Guid subscriberId = simGuid(3, 1);
    const uint32_t idStride = (static_cast<uint32_t>(cat.signals.size()) / 1000 + 1) * 1000;
    uint32_t cachesSent = 0;
    std::optional<CacheInUse> active;   // what data packets refer to
    std::optional<CacheInUse> pending;  // sent, not yet confirmed

    const auto connectedAt = Clock::now();
    bool subscribed = false;
    bool sentMetadata = false;
    Clock::time_point nextData{};
    const auto period = opts.rate > 0 ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / opts.rate))
                                      : Clock::duration::zero();
    uint64_t packetNo = 0;
    uint64_t extraTurn = 0;
    uint64_t firstDataTicks = 0;
    Clock::time_point firstData{};
    std::vector<Point> points;
    std::vector<Bytes> frames;
    // The UDP data channel the subscription asked for, if any, and what its payload
    // maker is told: compact where TSSC was configured.
    int udpFd = -1;
    std::optional<uint16_t> udpAsked;
    PublishOptions udpOpts = opts;
    if (udpOpts.format == DataFormat::Tssc) udpOpts.format = DataFormat::Compact13;
    uint32_t blockSequence = 0;
    std::optional<CipherKeySets> keys;  // the data channel's, when it is encrypted
    int keySets = 0;
    const auto& dataOpts = [&]() -> const PublishOptions& { return udpFd >= 0 ? udpOpts : opts; };

    auto sendMetadata = [&] {
        sendFrame(buildResponseFrame(code::Succeeded, code::MetadataRefresh,
                                     metadataDocument(cat, session.encoding, opts.utf16Bom,
                                                      session.compressMetadata && !opts.noGzip)));
        sentMetadata = true;
    };

    auto startSubscription = [&](bool solicited) {
        if (!solicited && !sentMetadata) sendMetadata();
        // A new cache goes to the slot not in use; it replaces the old one only once
        // the subscriber confirms it, while the very first is in use at once.
        CacheInUse next;
        next.slot = active ? (active->slot ^ 1) : 0;
        next.base = cachesSent * idStride;
        ++cachesSent;
        const Bytes image = cacheImage(cat, next.base, subscriberId, session.encoding, opts.mixedEndianGuids);
        sendFrame(buildResponseFrame(code::UpdateSignalIndexCache, code::Subscribe,
                                     cachePayload(next.slot, image, session.compressCache && !opts.noGzip)));
        if (active)
            pending = next;
        else
            active = next;
        if (udpAsked && udpFd < 0) udpFd = openDataChannel(fd, *udpAsked);
        keys.reset();
        if (opts.cipherKeys && udpFd >= 0) {
            CipherKeySets k;
            k.active = static_cast<uint8_t>(keySets++ & 1);
            if (randomCipherKeys(k)) {
                sendFrame(buildResponseFrame(code::UpdateCipherKeys, code::Subscribe, cipherKeysPayload(k)));
                keys = k;
            }
        }
        const char* form = dataOpts().format == DataFormat::Tssc ? "TSSC" : "compact";
        const std::string over = udpFd >= 0 ? "UDP port " + std::to_string(*udpAsked) : std::string("TCP");
        sendFrame(buildResponseFrame(code::Succeeded, code::Subscribe,
                                     text("Client subscribed as " + std::string(form) + " over " + over + " to " +
                                          std::to_string(opts.points) + " signals.")));
        // A new subscription starts the data afresh: TSSC sequences at 0, new base times.
        maker = std::make_unique<PayloadMaker>(dataOpts());
        firstDataTicks = unixNanosToTicks(wallNanos() - opts.lagMs * 1'000'000);
        sendFrame(buildResponseFrame(code::UpdateBaseTimes, code::Subscribe, maker->initialBaseTimes(firstDataTicks)));
        if (!subscribed) nextData = Clock::now() + std::chrono::milliseconds(opts.startDelayMs);
        subscribed = true;
    };

    auto confirmCache = [&] {
        if (!pending) return;
        active = pending;
        pending.reset();
        // The slot a packet names is the TSSC state it belongs to; where that does not
        // change with the cache, the sequence restarts at 0 for the new runtime IDs.
        if (dataOpts().format == DataFormat::Tssc && (opts.neverCacheIndex || opts.cacheIndex != CacheIndexMode::Active))
            maker = std::make_unique<PayloadMaker>(dataOpts());
    };

    auto handleCommand = [&](uint8_t command, const Bytes& payload) {
        switch (command) {
        case code::DefineOperationalModes:
            if (payload.size() >= 4) {
                session = sessionModesOf(readBE32(payload.data()));
                sendFrame(buildResponseFrame(code::Succeeded, code::DefineOperationalModes,
                                             text("Operational modes defined.")));
            } else {
                sendFrame(buildResponseFrame(code::Failed, code::DefineOperationalModes,
                                             text("Operational modes need a 4-byte word.")));
            }
            break;
        case code::MetadataRefresh: sendMetadata(); break;
        case code::Subscribe:
            udpAsked = udpPortAsked(payload);
            if (!udpAsked && udpFd >= 0) {
                ::close(udpFd);
                udpFd = -1;
            }
            startSubscription(true);
            break;
        case code::ConfirmUpdateSignalIndexCache: confirmCache(); break;
        default: break;  // everything else a subscriber may send needs no answer here
        }
    };

    auto sendExtra = [&] {
        switch (extraTurn++ % 4) {
        case 0: {
            Bytes payload;
            putU32(payload, static_cast<uint32_t>(packetNo));
            auto t = text("Simulated notification after " + std::to_string(packetNo) + " data packets");
            payload.insert(payload.end(), t.begin(), t.end());
            sendFrame(buildResponseFrame(code::Notify, code::Subscribe, payload));
            break;
        }
        case 1: sendFrame(buildResponseFrame(code::ConfigurationChanged, code::Subscribe)); break;
        case 2: sendFrame(buildResponseFrame(code::NoOP, code::Subscribe)); break;
        default: {
            Bytes payload;
            putU64(payload, firstDataTicks);
            sendFrame(buildResponseFrame(code::DataStartTime, code::Subscribe, payload));
            break;
        }
        }
    };

    uint8_t rbuf[4096];
    while (alive && !stop.load()) {
        auto now = Clock::now();
        if (now >= deadline) break;
        Clock::duration wait = 100ms;
        if (!subscribed)
            wait = std::min(wait, connectedAt + std::chrono::milliseconds(opts.subscribeWaitMs) - now);
        else if (opts.burst && now >= nextData)
            wait = Clock::duration::zero();
        else
            wait = std::min(wait, nextData - now);
        wait = std::min(wait, deadline - now);
        int timeoutMs = static_cast<int>(std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(wait).count()));

        pollfd pfd{fd, POLLIN, 0};
        int pr = ::poll(&pfd, 1, timeoutMs);
        if (pr < 0 && errno != EINTR) break;
        if (pr > 0 && (pfd.revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = ::recv(fd, rbuf, sizeof rbuf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                alive = false;
                break;
            }
            if (n > 0) {
                commands.feed({rbuf, static_cast<size_t>(n)});
                while (auto cmd = commands.next()) handleCommand(cmd->first, cmd->second);
            }
        }

        now = Clock::now();
        if (!subscribed && now >= connectedAt + std::chrono::milliseconds(opts.subscribeWaitMs)) startSubscription(false);
        if (!subscribed || now < nextData || now >= deadline) continue;

        if (packetNo == 0) firstData = now;
        makePoints(opts, packetNo, std::chrono::duration_cast<std::chrono::milliseconds>(now - firstData).count(), points);
        // The faults follow the signal; the packet names it by the cache in use.
        for (Point& p : points) p.id += active->base;
        frames.clear();
        const uint32_t slot = opts.neverCacheIndex ? 0 : active->slot;
        if (udpFd < 0) {
            maker->makeFrames(points, frames, slot);
            for (const Bytes& f : frames) sendFrame(f);
        } else {
            // The turn's points over udpSplit data packets; base times on TCP, the
            // data packets (without their TCP length prefix) in one datagram.
            const std::size_t parts = std::clamp<std::size_t>(opts.udpSplit, 1, std::max<std::size_t>(1, points.size()));
            const std::size_t per = (points.size() + parts - 1) / parts;
            for (std::size_t from = 0; from < points.size(); from += per)
                maker->makeFrames(std::span<const Point>(points).subspan(from, std::min(per, points.size() - from)),
                                  frames, slot);
            Bytes datagram;
            for (const Bytes& f : frames) {
                if (f.size() > 10 && f[4] == code::DataPacket && keys) {
                    const Bytes sealed = sealDataPacket(std::span<const uint8_t>(f).subspan(10), *keys);
                    const Bytes frame = buildResponseFrame(code::DataPacket, f[5], sealed);
                    datagram.insert(datagram.end(), frame.begin() + 4, frame.end());
                    sum.countFrame(f);
                } else if (f.size() > 4 && f[4] == code::DataPacket) {
                    datagram.insert(datagram.end(), f.begin() + 4, f.end());
                    sum.countFrame(f);
                } else {
                    sendFrame(f);
                }
            }
            if (opts.udpPadBytes > 0) {
                Bytes block;
                putU32(block, blockSequence++);
                block.push_back(0x00);  // flags
                putU32(block, 0);       // runtime ID
                block.resize(std::max<std::size_t>(block.size(), opts.udpPadBytes), 0x5A);
                const Bytes frame = buildResponseFrame(code::BufferBlock, code::Subscribe, block);
                datagram.insert(datagram.end(), frame.begin() + 4, frame.end());
                sum.countFrame(frame);
            }
            if (::send(udpFd, datagram.data(), datagram.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(datagram.size())) {
                ++sum.udpDatagrams;
                sum.bytes += datagram.size();
            }
        }
        ++packetNo;
        if (opts.extrasEvery > 0 && packetNo % opts.extrasEvery == 0) sendExtra();
        if (!opts.burst) {
            nextData += period;
            // After a stall, carry on at the rate instead of sending a catch-up burst.
            if (nextData + 1s < now) nextData = now;
        }
    }

    // Half-close and read until the peer closes too: closing with unread input
    // would reset the connection and could destroy data still in flight.
    ::shutdown(fd, SHUT_WR);
    auto drainUntil = Clock::now() + closeDrainLimit;
    while (!stop.load() && Clock::now() < drainUntil) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 50) < 0 && errno != EINTR) break;
        if (!(pfd.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(fd, rbuf, sizeof rbuf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    }
    ::close(fd);
    if (udpFd >= 0) ::close(udpFd);
    return sum;
}

}  // namespace

// Accepts an IPv4 address, "localhost", or an empty host or "*" for all interfaces. The address
// comes back in network byte order but the port in host order, so callers still apply htons. The
// outputs are written only on success.
Error parseEndpoint(const std::string& text, uint32_t& addrBE, uint16_t& port) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return Error("expected ADDR:PORT, got \"" + text + "\"");
    std::string host = text.substr(0, colon);
    std::string portText = text.substr(colon + 1);
    // At most five digits reach stoul, so it can neither throw nor overflow. A text such as 99999
    // passes here and is stopped by the range check. Port 0 is valid.
    if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
        return Error("invalid port in \"" + text + "\"");
    unsigned long p = std::stoul(portText);
    if (p > 65535) return Error("invalid port in \"" + text + "\"");
    in_addr a{};
    if (host.empty() || host == "*") {
        a.s_addr = htonl(INADDR_ANY);
    } else if (host == "localhost") {
        a.s_addr = htonl(INADDR_LOOPBACK);
    } else if (inet_pton(AF_INET, host.c_str(), &a) != 1) {
        return Error("invalid IPv4 address in \"" + text + "\"");
    }
    addrBE = a.s_addr;
    port = static_cast<uint16_t>(p);
    return {};
}

// Picks the family by the first character: '[' means IPv6, anything else goes to parseEndpoint as
// IPv4. `len` receives the size of the structure actually filled, which bind() and connect() need.
Error parseSocketEndpoint(const std::string& text, sockaddr_storage& ss, socklen_t& len) {
    ss = {};
    if (!text.empty() && text[0] == '[') {
        const auto close = text.find("]:");
        in6_addr a{};
        if (close == std::string::npos || inet_pton(AF_INET6, text.substr(1, close - 1).c_str(), &a) != 1)
            return Error("invalid IPv6 endpoint \"" + text + "\"");
        uint32_t ignored = 0;
        uint16_t port = 0;
        // Reuses the port checks by passing an empty host, whose address is dropped. With "]:" at
        // index 4, the host is the 3 characters from index 1 and the port text starts at index 6.
        if (Error e = parseEndpoint(":" + text.substr(close + 2), ignored, port)) return e;
        auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
        sa->sin6_family = AF_INET6;
        sa->sin6_addr = a;
        sa->sin6_port = htons(port);
        len = sizeof(sockaddr_in6);
        return {};
    }
    uint32_t addr = 0;
    uint16_t port = 0;
    if (Error e = parseEndpoint(text, addr, port)) return e;
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_addr.s_addr = addr;
    sa->sin_port = htons(port);
    len = sizeof(sockaddr_in);
    return {};
}

namespace {

// A connected socket in `fd`, or the last error. Refusals and unreachable routes
// (nobody listening yet, an address still being set up) are tried again until `until`
// or a stop; any other error ends the attempts at once.
Error connectWithRetry(const sockaddr_storage& ss, socklen_t ssLen, Clock::time_point until,
                       const std::atomic<bool>& stop, int& fd) {
    // Makes at least one attempt, even if `until` has already passed. Each attempt gets a new
    // socket, since the state of a socket after a failed connect is unspecified.
    for (;;) {
        fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return Error::fromErrno("", errno);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), ssLen) == 0) return {};
        // Saved before the close, which may change errno.
        const int e = errno;
        ::close(fd);
        fd = -1;
        const bool transient = e == ECONNREFUSED || e == ENETUNREACH || e == EHOSTUNREACH || e == EINTR;
        // Gives up now if the 50 ms pause would reach `until`, so the wait does not run past it.
        if (!transient || stop.load() || Clock::now() + std::chrono::milliseconds(50) >= until)
            return Error::fromErrno("", e);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

Clock::time_point waitUntil(double waitS, Clock::time_point deadline) {
    return std::min(deadline, Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(waitS)));
}

// A listening socket on `endpoint`, its bound port in `port`.
Error listenOn(const std::string& endpoint, int& fdOut, uint16_t& port) {
    sockaddr_storage ss{};
    socklen_t ssLen = 0;
    if (Error e = parseSocketEndpoint(endpoint, ss, ssLen)) return e;
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error(std::string("socket: ") + std::strerror(errno));
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), ssLen) < 0 || ::listen(fd, 64) < 0) {
        Error e("cannot listen on " + endpoint + ": " + std::strerror(errno));
        ::close(fd);
        return e;
    }
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    // The port field sits at the same place in both families.
    port = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    fdOut = fd;
    return {};
}

void tuneConnected(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setSendTimeout(fd);
}

}  // namespace

SimCatalogue catalogueFor(const PublishOptions& opts) {
    const auto fps = static_cast<uint32_t>(std::clamp(std::lround(opts.rate), 1L, 1'000'000L));
    return makeCatalogue(opts.points, opts.devices, fps);
}

Publisher::Publisher(PublishOptions opts) : opts_(std::move(opts)), catalogue_(catalogueFor(opts_)) {}

Publisher::~Publisher() {
    if (listenFd_ >= 0) ::close(listenFd_);
}

Error Publisher::open() {
    if (!opts_.reverseConnect.empty()) {
        sockaddr_storage ss{};
        socklen_t len = 0;
        return parseSocketEndpoint(opts_.reverseConnect, ss, len);
    }
    return listenOn(opts_.listen, listenFd_, port_);
}

Summary Publisher::run(const std::atomic<bool>& stop) {
    const auto deadline = deadlineFor(opts_.durationS, Clock::now());
    if (!opts_.reverseConnect.empty()) {
        sockaddr_storage ss{};
        socklen_t ssLen = 0;
        if (Error e = parseSocketEndpoint(opts_.reverseConnect, ss, ssLen)) {
            error_ = e;
            return {};
        }
        int fd = -1;
        if (Error e = connectWithRetry(ss, ssLen, waitUntil(opts_.connectWaitS, deadline), stop, fd)) {
            error_ = Error::wrap("cannot connect to " + opts_.reverseConnect, e);
            return {};
        }
        tuneConnected(fd);
        return serveConnection(fd, opts_, catalogue_, stop, deadline);
    }
    std::mutex mu;
    Summary total;
    std::vector<std::thread> workers;
    while (!stop.load() && Clock::now() < deadline) {
        pollfd pfd{listenFd_, POLLIN, 0};
        int pr = ::poll(&pfd, 1, 100);
        if (pr <= 0) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        tuneConnected(fd);
        workers.emplace_back([&, fd] {
            Summary s = serveConnection(fd, opts_, catalogue_, stop, deadline);
            std::lock_guard lock(mu);
            total.merge(s);
        });
    }
    ::close(listenFd_);
    listenFd_ = -1;
    for (auto& w : workers) w.join();
    return total;
}

Bytes subscribeCommand(const SubscribeOptions& opts) {
    return buildCommandFrame(code::Subscribe,
                             subscribePayload(opts.modes.tssc, connectionString(opts.udpPort), opts.modes.encoding));
}

Bytes subscriberOpening(const SubscribeOptions& opts) {
    Bytes out = buildCommandFrame(code::DefineOperationalModes, modesPayload(modesWord(opts.modes)));
    if (opts.metadata) {
        const Bytes refresh =
            buildCommandFrame(code::MetadataRefresh, metadataRefreshPayload(opts.metadataFilter, opts.modes.encoding));
        out.insert(out.end(), refresh.begin(), refresh.end());
    }
    const Bytes subscribe = subscribeCommand(opts);
    out.insert(out.end(), subscribe.begin(), subscribe.end());
    return out;
}

namespace {

// One subscriber connection: speaks first, confirms every cache, resubscribes once
// when asked, and tallies what arrives until the publisher closes or time is up.
Summary subscribeOn(int fd, const SubscribeOptions& opts, const std::atomic<bool>& stop, Clock::time_point deadline) {
    Summary sum;
    sum.connections = 1;
    setSendTimeout(fd);
    size_t sent = 0;
    bool ok = sendAll(fd, subscriberOpening(opts), stop, sent);
    const auto resubscribeAt =
        opts.resubscribeAfterS > 0 ? waitUntil(opts.resubscribeAfterS, Clock::time_point::max()) : Clock::time_point::max();
    bool resubscribed = false;
    const Bytes confirm = buildCommandFrame(code::ConfirmUpdateSignalIndexCache);
    FrameCutter cutter;
    uint8_t buf[65536];
    while (ok && !stop.load() && Clock::now() < deadline) {
        if (!resubscribed && Clock::now() >= resubscribeAt) {
            resubscribed = true;
            ok = sendAll(fd, subscribeCommand(opts), stop, sent);
            if (!ok) break;
        }
        pollfd pfd{fd, POLLIN, 0};
        int pr = ::poll(&pfd, 1, 100);
        if (pr < 0 && errno != EINTR) break;
        if (pr <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            break;
        }
        sum.bytes += static_cast<uint64_t>(n);
        cutter.feed({buf, static_cast<size_t>(n)});
        while (auto frame = cutter.next()) {
            sum.countFrame(*frame);
            if ((*frame)[4] == code::UpdateSignalIndexCache && ok) ok = sendAll(fd, confirm, stop, sent);
        }
    }
    ::close(fd);
    return sum;
}

}  // namespace

namespace {

// The subscriber's end of its UDP data channel: bound to the port its Subscribe names,
// every datagram counted and its responses tallied as frames, until `done`.
class DataChannelReceiver {
public:
    Error open(uint16_t port, int family) {
        fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return Error(std::string("socket: ") + std::strerror(errno));
        int buf = 8 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
        sockaddr_storage ss{};
        socklen_t len = 0;
        if (family == AF_INET6) {
            auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
            sa->sin6_family = AF_INET6;
            sa->sin6_addr = in6addr_any;
            sa->sin6_port = htons(port);
            len = sizeof *sa;
        } else {
            auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
            sa->sin_family = AF_INET;
            sa->sin_addr.s_addr = htonl(INADDR_ANY);
            sa->sin_port = htons(port);
            len = sizeof *sa;
        }
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0)
            return Error("cannot bind UDP port " + std::to_string(port) + ": " + std::strerror(errno));
        thread_ = std::thread([this] { run(); });
        return {};
    }
    // Stops and gives what came.
    Summary finish() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return sum_;
    }
    ~DataChannelReceiver() { finish(); }

private:
    void run() {
        std::vector<uint8_t> buf(65536);
        while (!done_.load()) {
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n <= 0) continue;
            ++sum_.udpDatagrams;
            sum_.bytes += static_cast<uint64_t>(n);
            // Each response as a TCP frame would hold it, to count it the same way.
            std::size_t at = 0;
            const auto size = static_cast<std::size_t>(n);
            while (size - at >= 6) {
                const uint32_t len = readBE32(buf.data() + at + 2);
                if (len > size - at - 6) break;
                Bytes frame;
                putU32(frame, 6 + len);
                frame.insert(frame.end(), buf.begin() + static_cast<std::ptrdiff_t>(at),
                             buf.begin() + static_cast<std::ptrdiff_t>(at + 6 + len));
                sum_.countFrame(frame);
                at += 6 + len;
            }
        }
    }
    int fd_ = -1;
    std::atomic<bool> done_{false};
    std::thread thread_;
    Summary sum_;
};

}  // namespace

Error runSubscriber(const SubscribeOptions& opts, const std::atomic<bool>& stop, Summary& received) {
    received = {};
    // The data channel's port is bound before the Subscribe that names it goes out.
    DataChannelReceiver udp;
    if (opts.udpPort) {
        const bool v6 = !opts.reverseListen.empty() ? opts.reverseListen[0] == '[' : opts.connect[0] == '[';
        if (Error e = udp.open(*opts.udpPort, v6 ? AF_INET6 : AF_INET)) return e;
    }
    const auto deadline = deadlineFor(opts.durationS, Clock::now());
    const uint32_t wanted = std::max<uint32_t>(1, opts.connections);
    std::mutex mu;
    Summary total;
    Error firstError;
    // Outlive the workers, which use them until they are joined below.
    sockaddr_storage ss{};
    socklen_t ssLen = 0;
    Clock::time_point connectUntil{};
    std::vector<std::thread> workers;
    auto serve = [&](int fd) {
        Summary sum = subscribeOn(fd, opts, stop, deadline);
        std::lock_guard lock(mu);
        total.merge(sum);
    };

    if (!opts.reverseListen.empty()) {
        int lfd = -1;
        uint16_t port = 0;
        if (Error e = listenOn(opts.reverseListen, lfd, port)) return e;
        if (opts.onListening) opts.onListening(port);
        // Each publisher may take connectWaitS to dial in, counted from the last one.
        auto acceptUntil = waitUntil(opts.connectWaitS, deadline);
        uint32_t accepted = 0;
        while (accepted < wanted && !stop.load() && Clock::now() < acceptUntil) {
            pollfd pfd{lfd, POLLIN, 0};
            if (::poll(&pfd, 1, 50) <= 0) continue;
            int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            tuneConnected(fd);
            ++accepted;
            acceptUntil = waitUntil(opts.connectWaitS, deadline);
            workers.emplace_back(serve, fd);
        }
        ::close(lfd);
        if (accepted == 0) firstError = Error("no publisher connected to " + opts.reverseListen);
    } else {
        if (Error e = parseSocketEndpoint(opts.connect, ss, ssLen)) return e;
        connectUntil = waitUntil(opts.connectWaitS, deadline);
        for (uint32_t i = 0; i < wanted; ++i) {
            workers.emplace_back([&] {
                int fd = -1;
                if (Error e = connectWithRetry(ss, ssLen, connectUntil, stop, fd)) {
                    std::lock_guard lock(mu);
                    if (!firstError) firstError = Error::wrap("cannot connect to " + opts.connect, e);
                    return;
                }
                serve(fd);
            });
        }
    }
    for (auto& w : workers) w.join();
    if (opts.udpPort) {
        // Datagrams still on their way when the TCP connections ended.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        total.merge(udp.finish());
    }
    received = total;
    if (total.connections == 0) return firstError ? firstError : Error("no connection");
    return {};
}

}  // namespace kestrova::sim
