// The simulator's two roles over real TCP sockets: a publisher that serves any
// number of subscribers with control responses and data packets, and a
// subscriber that asks for data and tallies what it receives.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "tools/sttp-sim/session_wire.hpp"
#include "tools/sttp-sim/wire.hpp"

namespace kestrova::sim {

enum class DataFormat { Compact11, Compact13, Compact17, Tssc };

struct PublishOptions {
    std::string listen = "127.0.0.1:7165";
    DataFormat format = DataFormat::Compact13;
    double rate = 30;          // data packets per second per connection
    uint32_t points = 10;      // measurements per data packet
    uint32_t devices = 1;      // the points are spread over this many devices
    int64_t lagMs = 0;         // measurement time = now - lag
    CacheIndexMode cacheIndex = CacheIndexMode::Active;
    uint32_t resetEvery = 0;   // 0: never restart the TSSC sequence
    uint32_t extrasEvery = 0;  // 0: no Notify/ConfigurationChanged/NoOP/DataStartTime
    bool burst = false;
    double durationS = 0;      // 0: until stopped
    int64_t startDelayMs = 0;
    // Compact 11/13: the first base time lies this far before the first measurement.
    int64_t baseLeadMs = 0;
    // How long a new connection waits for a Subscribe command before the
    // publisher starts on its own (lets plain TCP clients see data too).
    int64_t subscribeWaitMs = 1000;

    // The session: texts, metadata and cache sources are written in the encoding the
    // subscriber's modes ask for; `encoding` holds for one that defines no modes.
    TextEncoding encoding = TextEncoding::Utf8;
    bool noGzip = false;            // never compress, whatever the subscriber allows
    bool utf16Bom = true;           // UTF-16 metadata starts with a byte-order mark
    bool mixedEndianGuids = false;  // cache GUIDs in the other platform's byte order
    bool neverCacheIndex = false;   // data packets never name the cache slot
    // Non-empty: dial out to a subscriber listening at this ADDR:PORT (a reverse
    // connection) instead of listening; a refused dial is tried again for connectWaitS.
    std::string reverseConnect;
    double connectWaitS = 10;

    // One signal (point ID, 0: none) that misbehaves, for monitors that judge
    // signals one by one: `value` is what the option says (see the usage text).
    struct SignalFault {
        uint32_t id = 0;
        int64_t value = 0;
    };
    SignalFault lateSignal;  // its times lag value ms more than the others'
    SignalFault skipSignal;  // it is left out of every value-th data packet
    SignalFault flagSignal;  // it carries state flags value
    SignalFault stopSignal;  // it is left out once data has flowed value ms
    SignalFault stopDevice;  // every signal of device `id` (1..devices) is left out likewise

    // A subscriber that asks for a UDP data channel gets its data packets there, in
    // compact form (TSSC is turned off on UDP), its base times and everything else on
    // TCP. Each turn's measurements are split over `udpSplit` data packets in one
    // datagram, and `udpPadBytes` > 0 adds a BufferBlock of about that many bytes to
    // each datagram (numbered, so a receiver can tell repeats), which makes it
    // fragment on a 1500-byte MTU.
    uint32_t udpSplit = 1;
    uint32_t udpPadBytes = 0;
    // With a UDP data channel: UpdateCipherKeys (random keys) on TCP after the signal
    // index cache, and the channel's data packets encrypted with the active set; each
    // new subscription of the connection gets new keys, the other set active.
    bool cipherKeys = false;
};

struct SubscribeOptions {
    std::string connect = "127.0.0.1:7165";
    uint32_t connections = 1;
    double durationS = 0;  // 0: until the publisher closes or we are stopped
    // A refused or unreachable connect is tried again every 50 ms for this long, so a
    // subscriber may be started together with its publisher instead of after a guess
    // at how long the publisher takes to listen. 0: one attempt.
    double connectWaitS = 10;

    SubscriberModes modes;       // the DefineOperationalModes word; modes.tssc also asks TSSC in Subscribe
    bool metadata = true;        // send MetadataRefresh
    std::string metadataFilter;  // its filter text (none when empty)
    std::optional<uint16_t> udpPort;  // a data channel request in the connection string
    double resubscribeAfterS = 0;     // > 0: subscribe a second time after this long
    // Non-empty: listen here and let the publisher dial in (a reverse connection);
    // `connections` publishers are waited for, each for up to connectWaitS.
    std::string reverseListen;
    std::function<void(uint16_t)> onListening;  // the port actually bound, once listening
};

// What the subscriber sends as soon as a connection stands: DefineOperationalModes,
// MetadataRefresh (unless turned off), Subscribe, each a whole command frame.
Bytes subscriberOpening(const SubscribeOptions& opts);
// The Subscribe command frame alone (sent again to resubscribe).
Bytes subscribeCommand(const SubscribeOptions& opts);

// Makes the DataPacket payloads of one connection in the chosen form.
class PayloadMaker {
public:
    explicit PayloadMaker(const PublishOptions& opts);
    ~PayloadMaker();
    PayloadMaker(const PayloadMaker&) = delete;
    PayloadMaker& operator=(const PayloadMaker&) = delete;

    // Appends to `frames` every frame the packet needs: an UpdateBaseTimes
    // response first when the compact base times rotate, then the DataPacket.
    // `cacheSlot` is the slot the packet names (CacheIndexMode::Active for TSSC).
    void makeFrames(std::span<const Point> points, std::vector<Bytes>& frames, uint32_t cacheSlot = 0);
    // The base times announced after subscription.
    Bytes initialBaseTimes(uint64_t firstTicks);

private:
    struct Tssc;
    DataFormat format_;
    CompactEncoder compact_;
    std::unique_ptr<Tssc> tssc_;
};

// Parses "ADDR:PORT" (ADDR may be empty for any address). The error gives the reason
// when the text is not an IPv4 endpoint.
Error parseEndpoint(const std::string& text, uint32_t& addrBE, uint16_t& port);

// "ADDR:PORT" as above, or "[IPv6]:PORT", as a socket address of either family.
Error parseSocketEndpoint(const std::string& text, sockaddr_storage& sa, socklen_t& len);

// The signals a publisher with these options serves.
SimCatalogue catalogueFor(const PublishOptions& opts);

class Publisher {
public:
    explicit Publisher(PublishOptions opts);
    ~Publisher();
    // Listens, or for a reverse connection only checks the address to dial.
    Error open();
    uint16_t port() const { return port_; }
    // Serves until `stop` is set or the duration ends; then closes every
    // connection cleanly and returns what was sent. A reverse connection serves the
    // one connection it dials; error() says why when the dial failed.
    Summary run(const std::atomic<bool>& stop);
    const Error& error() const { return error_; }

private:
    PublishOptions opts_;
    SimCatalogue catalogue_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    Error error_;
};

// What the subscriber received over all its connections goes to `received`; the error
// says why when not even one connection could be made.
Error runSubscriber(const SubscribeOptions& opts, const std::atomic<bool>& stop, Summary& received);

}  // namespace kestrova::sim
