/*
 * Implements both ends of a simulated STTP session over TCP. The publisher accepts connections and
 * gives each a thread, which answers commands, starts a subscription and sends data packets at a
 * set rate; the subscriber opens one or more connections, asks for data and counts the frames that
 * arrive. Publisher::open() has to succeed before run(). Threads keep their own Summary and merge
 * it under a mutex when they finish, and the totals are read after all threads are joined. Waits
 * are kept short so that the shared stop flag and the deadline are noticed soon.
 */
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

Bytes textBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Lists signals 1 to `points`, the same IDs that makePoints and signalIndexCachePayload use. The
// three have to agree, or data would arrive for signals never described.
Bytes metadataPayload(uint32_t points) {
    std::string xml = "<?xml version=\"1.0\"?><Metadata><DeviceDetail Acronym=\"SIMDEV\" Name=\"Simulated device\"/>";
    for (uint32_t i = 1; i <= points; ++i)
        xml += "<MeasurementDetail PointTag=\"SIM:" + std::to_string(i) + "\" SignalID=\"" + std::to_string(i) + "\"/>";
    xml += "</Metadata>";
    return textBytes(xml);
}

// The count comes first, then the IDs: 3 points give 3, 1, 2, 3.
Bytes signalIndexCachePayload(uint32_t points) {
    Bytes out;
    putU32(out, points);
    for (uint32_t i = 1; i <= points; ++i) putU32(out, i);
    return out;
}

// `sinceDataMs`: how long this connection has been sending data packets.
void makePoints(const PublishOptions& opts, uint64_t packetNo, int64_t sinceDataMs, std::vector<Point>& out) {
    // Read once per packet, so all signals share one time apart from the one chosen by
    // --late-signal.
    const int64_t now = wallNanos();
    uint64_t ticks = unixNanosToTicks(now - opts.lagMs * 1'000'000);
    out.clear();
    for (uint32_t i = 0; i < opts.points; ++i) {
        const uint32_t id = i + 1;
        // packetNo counts from 0, so with N = 3 packets 2, 5 and 8 lack the signal. The test for a
        // value above 0 comes first and keeps the modulo from dividing by zero.
        if (id == opts.skipSignal.id && opts.skipSignal.value > 0 &&
            packetNo % static_cast<uint64_t>(opts.skipSignal.value) == static_cast<uint64_t>(opts.skipSignal.value - 1))
            continue;
        // sinceDataMs is 0 for the first packet, so a value of 0 leaves the signal out from the
        // start.
        if (id == opts.stopSignal.id && sinceDataMs >= opts.stopSignal.value) continue;
        // Values swing between 59 and 61. Adding i shifts each signal by one radian, so neighbours
        // differ within a packet.
        float v = static_cast<float>(60.0 + std::sin(static_cast<double>(packetNo) * 0.1 + i));
        Point p;
        p.id = id;
        // Copies the float's bit pattern; an assignment would convert 60.0 to the integer 60.
        std::memcpy(&p.valueBits, &v, sizeof v);
        // The extra delay adds to the general one: a lag of 100 ms and a late value of 250 put
        // this signal 350 ms behind the clock.
        p.ticks = id == opts.lateSignal.id ? unixNanosToTicks(now - (opts.lagMs + opts.lateSignal.value) * 1'000'000) : ticks;
        if (id == opts.flagSignal.id) p.stateFlags = static_cast<uint8_t>(opts.flagSignal.value);
        out.push_back(p);
    }
}

// Runs one connection from accept to close on its own thread. It owns fd and closes it before
// returning. A single loop reads commands and sends data, so a send that blocks also delays the
// answers to commands.
Summary serveConnection(int fd, const PublishOptions& opts, const std::atomic<bool>& stop,
                        Clock::time_point deadline) {
    Summary sum;
    sum.connections = 1;
    PayloadMaker maker(opts);
    CommandCutter commands;
    bool alive = true;
    // After the first failure, `alive` turns false and later calls do nothing, so callers can
    // queue several frames without checking each. Bytes of a partly sent frame are counted, but
    // the frame itself is not.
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

    const auto connectedAt = Clock::now();
    bool subscribed = false;
    bool sentMetadata = false;
    // Has no meaning until startSubscription sets it; the loop looks at it only once `subscribed`
    // is true.
    Clock::time_point nextData{};
    const auto period = opts.rate > 0 ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / opts.rate))
                                      : Clock::duration::zero();
    uint64_t packetNo = 0;
    uint64_t extraTurn = 0;
    uint64_t firstDataTicks = 0;
    Clock::time_point firstData{};
    std::vector<Point> points;
    std::vector<Bytes> frames;

    // The order matters to the receiver: confirmation, then the signal index cache, then base
    // times, and only then data. An unasked start sends the metadata first if it has not gone out
    // yet. A further Subscribe command repeats the sequence and the start delay, while packetNo
    // runs on.
    auto startSubscription = [&](bool solicited) {
        if (!solicited && !sentMetadata) {
            sendFrame(buildResponseFrame(code::Succeeded, code::MetadataRefresh, metadataPayload(opts.points)));
            sentMetadata = true;
        }
        sendFrame(buildResponseFrame(code::Succeeded, code::Subscribe,
                                     textBytes("Client subscribed to " + std::to_string(opts.points) + " signals.")));
        sendFrame(buildResponseFrame(code::UpdateSignalIndexCache, code::Subscribe, signalIndexCachePayload(opts.points)));
        firstDataTicks = unixNanosToTicks(wallNanos() - opts.lagMs * 1'000'000);
        sendFrame(buildResponseFrame(code::UpdateBaseTimes, code::Subscribe, maker.initialBaseTimes(firstDataTicks)));
        subscribed = true;
        nextData = Clock::now() + std::chrono::milliseconds(opts.startDelayMs);
    };

    // Sends one extra frame per call and rotates through four kinds. With --extras-every 10,
    // Notify follows packet 10, ConfigurationChanged 20, NoOP 30, DataStartTime 40, and Notify
    // comes again after 50.
    auto sendExtra = [&] {
        switch (extraTurn++ % 4) {
        case 0: {
            Bytes payload;
            putU32(payload, static_cast<uint32_t>(packetNo));
            auto text = textBytes("Simulated notification after " + std::to_string(packetNo) + " data packets");
            payload.insert(payload.end(), text.begin(), text.end());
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
        // Upper limit for one poll, so a stop is noticed within about 100 ms even when nothing is
        // due.
        Clock::duration wait = 100ms;
        if (!subscribed)
            wait = std::min(wait, connectedAt + std::chrono::milliseconds(opts.subscribeWaitMs) - now);
        else if (opts.burst && now >= nextData)
            wait = Clock::duration::zero();
        else
            wait = std::min(wait, nextData - now);
        wait = std::min(wait, deadline - now);
        // Rounds up: with 0.4 ms left, rounding down would give a timeout of 0 and spin until the
        // time came. Times already past give a negative wait, which max turns into 0, as poll()
        // takes a negative timeout to mean forever.
        int timeoutMs = static_cast<int>(std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(wait).count()));

        pollfd pfd{fd, POLLIN, 0};
        int pr = ::poll(&pfd, 1, timeoutMs);
        if (pr < 0 && errno != EINTR) break;
        if (pr > 0 && (pfd.revents & (POLLIN | POLLHUP | POLLERR))) {
            // Does not block even if poll's report no longer holds; the EAGAIN that follows is
            // ignored below. A result of 0 means that the peer has closed its side.
            ssize_t n = ::recv(fd, rbuf, sizeof rbuf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                alive = false;
                break;
            }
            if (n > 0) {
                commands.feed({rbuf, static_cast<size_t>(n)});
                // One read may hold several commands or only part of one, so this drains what is
                // complete; an unfinished command waits in the cutter for later bytes.
                while (auto cmd = commands.next()) {
                    if (cmd->first == code::MetadataRefresh) {
                        sendFrame(buildResponseFrame(code::Succeeded, code::MetadataRefresh, metadataPayload(opts.points)));
                        sentMetadata = true;
                    } else if (cmd->first == code::Subscribe) {
                        startSubscription(true);
                    }
                    // Everything else a subscriber may send needs no answer here.
                }
            }
        }

        // Taken again because the poll and the answers to commands may have used up time since the
        // top of the loop.
        now = Clock::now();
        if (!subscribed && now >= connectedAt + std::chrono::milliseconds(opts.subscribeWaitMs)) startSubscription(false);
        // The deadline is tested here too, so that no packet goes out when it passed during the
        // poll.
        if (!subscribed || now < nextData || now >= deadline) continue;

        // Starts the clock for --stop-signal at the first data packet, not at the connection or
        // the subscription.
        if (packetNo == 0) firstData = now;
        makePoints(opts, packetNo, std::chrono::duration_cast<std::chrono::milliseconds>(now - firstData).count(), points);
        frames.clear();
        maker.makeFrames(points, frames);
        for (const Bytes& f : frames) sendFrame(f);
        ++packetNo;
        // Tested after the increment, so the first extra follows N packets instead of preceding
        // the first one.
        if (opts.extrasEvery > 0 && packetNo % opts.extrasEvery == 0) sendExtra();
        if (!opts.burst) {
            // Counts from the planned time, not from now, so small delays do not add up: at 30
            // packets per second the plan advances 33.3 ms each time, and a packet 5 ms late
            // leaves the next one where it was. In burst mode nextData stays put, so a packet is
            // always due.
            nextData += period;
            // After a stall, carry on at the rate instead of sending a catch-up burst.
            if (nextData + 1s < now) nextData = now;
        }
    }

    // Half-close and read until the peer closes too: closing with unread input
    // would reset the connection and could destroy data still in flight.
    ::shutdown(fd, SHUT_WR);
    // Input read from here on is thrown away. The time limit keeps a peer that never closes from
    // holding up the join in Publisher::run().
    auto drainUntil = Clock::now() + closeDrainLimit;
    while (!stop.load() && Clock::now() < drainUntil) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 50) < 0 && errno != EINTR) break;
        if (!(pfd.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(fd, rbuf, sizeof rbuf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    }
    ::close(fd);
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

Publisher::~Publisher() {
    if (listenFd_ >= 0) ::close(listenFd_);
}

// Binds and listens, but stores the socket in listenFd_ only after everything has succeeded, so a
// failed call leaves the object without a socket.
Error Publisher::open() {
    sockaddr_storage ss{};
    socklen_t ssLen = 0;
    if (Error e = parseSocketEndpoint(opts_.listen, ss, ssLen)) return e;
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error(std::string("socket: ") + std::strerror(errno));
    int one = 1;
    // Lets a restarted publisher bind its port again while old connections still linger in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), ssLen) < 0 || ::listen(fd, 64) < 0) {
        // The message is built before the close, which could overwrite errno.
        Error e("cannot listen on " + opts_.listen + ": " + std::strerror(errno));
        ::close(fd);
        return e;
    }
    // Reads the bound address back into ss, because with port 0 the system picks the port and the
    // option text does not tell which.
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    // The port field sits at the same place in both families.
    port_ = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    listenFd_ = fd;
    return {};
}

// Needs an open() that succeeded. It closes the listening socket at the end, so another run needs
// another open().
Summary Publisher::run(const std::atomic<bool>& stop) {
    const auto deadline = deadlineFor(opts_.durationS, Clock::now());
    std::mutex mu;
    Summary total;
    std::vector<std::thread> workers;
    while (!stop.load() && Clock::now() < deadline) {
        pollfd pfd{listenFd_, POLLIN, 0};
        int pr = ::poll(&pfd, 1, 100);
        // Covers both a timeout and an interrupted poll; going round again checks the stop flag
        // and the deadline.
        if (pr <= 0) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        // Sends small frames at once instead of letting Nagle's algorithm hold them back, which
        // would distort the packet timing.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setSendTimeout(fd);
        // fd is captured by value because it changes with the next accept. The rest is captured by
        // reference, which holds because the threads are joined before these locals go away.
        workers.emplace_back([&, fd] {
            Summary s = serveConnection(fd, opts_, stop, deadline);
            std::lock_guard lock(mu);
            total.merge(s);
        });
    }
    ::close(listenFd_);
    listenFd_ = -1;
    // After the joins no thread can touch `total`, so it is read without the lock.
    for (auto& w : workers) w.join();
    return total;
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

}  // namespace

// Opens the connections in parallel and blocks until all have ended. It fails only if none could
// connect; when some succeed, the errors of the others are dropped and the result counts as
// success.
Error runSubscriber(const SubscribeOptions& opts, const std::atomic<bool>& stop, Summary& received) {
    received = {};
    sockaddr_storage ss{};
    socklen_t ssLen = 0;
    if (Error e = parseSocketEndpoint(opts.connect, ss, ssLen)) return e;
    const auto deadline = deadlineFor(opts.durationS, Clock::now());
    // Retries stop at the connect wait or at the overall deadline, whichever comes first. The
    // deadline runs from before connecting, so time spent on retries shortens the time left for
    // receiving.
    const auto connectUntil = std::min(deadline, Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                                    std::chrono::duration<double>(opts.connectWaitS)));
    // Guards `total` and `firstError`, the two things the threads write in common.
    std::mutex mu;
    Summary total;
    Error firstError;
    std::vector<std::thread> workers;
    // A count of 0 is treated as 1.
    for (uint32_t i = 0; i < std::max<uint32_t>(1, opts.connections); ++i) {
        workers.emplace_back([&] {
            Summary sum;
            int fd = -1;
            if (Error e = connectWithRetry(ss, ssLen, connectUntil, stop, fd)) {
                std::lock_guard lock(mu);
                if (!firstError) firstError = Error::wrap("cannot connect to " + opts.connect, e);
                return;
            }
            sum.connections = 1;
            setSendTimeout(fd);
            // What a subscriber says first: ask for metadata, then subscribe.
            Bytes subscribe;
            // The Subscribe payload is one flag byte, then the length of the connection string,
            // then its text without a terminator.
            subscribe.push_back(code::FlagCompact);
            std::string conn = "includeTime=true;filterExpression={FILTER ActiveMeasurements WHERE True}";
            putU32(subscribe, static_cast<uint32_t>(conn.size()));
            subscribe.insert(subscribe.end(), conn.begin(), conn.end());
            size_t sent = 0;
            // If the first command fails, the second is not sent and the read loop is skipped, yet
            // the connection still counts in the summary because it was made.
            bool ok = sendAll(fd, buildCommandFrame(code::MetadataRefresh), stop, sent) &&
                      sendAll(fd, buildCommandFrame(code::Subscribe, subscribe), stop, sent);
            FrameCutter cutter;
            uint8_t buf[65536];
            while (ok && !stop.load() && Clock::now() < deadline) {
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
                // Counts raw bytes, so an incomplete frame at the end adds to the bytes but not to
                // the frame counts.
                sum.bytes += static_cast<uint64_t>(n);
                cutter.feed({buf, static_cast<size_t>(n)});
                while (auto frame = cutter.next()) sum.countFrame(*frame);
            }
            ::close(fd);
            std::lock_guard lock(mu);
            total.merge(sum);
        });
    }
    for (auto& w : workers) w.join();
    received = total;
    // Workers that never connected return without merging, so a total of 0 connections means that
    // all of them failed.
    if (total.connections == 0) return firstError ? firstError : Error("no connection");
    return {};
}

}  // namespace kestrova::sim
