// The data packet monitor: arrival ticks and latency samples from DataPacket bodies.
//
// Every connection direction has its own decoding state (DataPacketMonitor::Decoding,
// in the monitor's own table by connection id): its two TSSC decoder slots, its base
// times and its signals, so that several publishers on the watched port never disturb
// each other's TSSC sequences or base times. Bodies carry their connection; the
// monitor releases a direction's state at the direction's end marker, which the framer
// sends after its last frame, so it arrives in stream order after the last body. All
// TSSC decoders together hold at most tsscPointsBudget points.
#pragma once

#include <cstdint>
#include <functional>
#include <atomic>
#include <memory>
#include <string>
#include <stop_token>
#include <unordered_map>
#include <vector>

#include "core/channel.hpp"
#include "core/host_clock.hpp"
#include "core/types.hpp"
#include "core/wait_group.hpp"
#include "conn/signals.hpp"
#include "latency/timestamps.hpp"

namespace kestrova {

namespace conn {
class Session;
struct CipherKeys;
}

// Nanoseconds; injected so the throttles are testable without sleeping.
using NanoClock = std::function<int64_t()>;

// The TCP session a UDP data channel belongs to: the session, and the ends of its
// publisher direction ("ip:port" each), whose base times the channel's compact data
// packets are read with. A null session: none matches (yet).
struct UdpSessionMatch {
    std::shared_ptr<const conn::Session> session;
    std::string publisher;
    std::string subscriber;
};
// Finds the session of a UDP data channel (conn::Connection::udp) by its addresses
// and port; called on the monitor's thread, at most once per second per channel that
// has none yet.
using UdpSessionLookup = std::function<UdpSessionMatch(const conn::Connection& channel)>;
// How often a UDP data channel without a session looks for one again.
inline constexpr int64_t udpLookupInterval = 1000000000;  // 1 s

inline constexpr int64_t ppsTickInterval = 100000000;        // 100 ms
inline constexpr int64_t latencySampleInterval = 500000000;  // 500 ms
inline constexpr int latencySampleSize = 8;
// TSSC points that the decoders of all connections may hold together.
inline constexpr std::size_t tsscPointsBudget = 262144;
// Of those, what the decoders of directions joined without a handshake may hold
// together: a connection seen from its SYN always finds at least the other half.
inline constexpr std::size_t tsscJoinedPointsShare = tsscPointsBudget / 2;
// A connection counts as carrying data packets while its last one is this recent.
inline constexpr int64_t activeConnectionWindow = 5000000000;  // 5 s

// How often a direction's per-signal table is handed to the reporters, at most.
inline constexpr int64_t signalPublishInterval = 1000000000;  // 1 s
// Signals of an ended direction still shown (its worst), while its figures are kept.
inline constexpr std::size_t endedSignalsKept = 10;

// The notes of a UDP data channel's encrypted data packets that were not measured.
inline constexpr const char* encryptedNote = "encrypted data packets: the cipher keys were not seen in the clear";
inline constexpr const char* undecryptableNote =
    "encrypted data packets: they do not decrypt with the session's cipher keys";

// The sample's note when no timestamp of a packet was plausible.
inline constexpr const char* implausibleNote = "implausible measurement times: zero or more than a day from the wire time";

// A sample from one extraction result and the wire time (Unix ns) of the packet's
// last byte: the mean of wire time minus measurement time over the timestamps that
// are plausible (plausibleTime, sttp/ticks.hpp); the others
// are counted in Implausible. No timestamp plausible: not valid, implausibleNote.
LatencySample buildLatencySample(const Extraction& ex, int64_t wireUnixNs);

// The monitor's state and per-body work, apart from the task's channels.
class DataPacketMonitor {
public:
    struct Clocks {
        NanoClock wall;  // Unix ns; for bodies that carry no arrival time
        NanoClock mono;  // for the throttles and the recent negative latencies
        const HostClock* host;  // the host clock's state; nullptr (the default): never read
    };
    // `table`, when given, lists each direction once its first data packet came.
    DataPacketMonitor(Channel<ArrivalTick>& ppsChan, Channel<LatencySample>& latencyChan, Clocks clocks = {},
                      conn::Registry* table = nullptr);
    ~DataPacketMonitor();

    // One body from dataPacketChan: a DataPacket, a copy of an UpdateBaseTimes, or the
    // end marker of a direction.
    void handle(const FrameBody& body);

    // Directions whose state the monitor holds now, and whether it holds that of one.
    std::size_t connections() const { return live_.size(); }
    bool holds(uint64_t connectionId) const { return live_.count(connectionId) != 0; }
    const tssc::PointBudget& pointBudget() const { return *budget_; }
    const SignalTracker& signalTracker() const { return *signals_; }
    const tssc::PointBudget& joinedPointBudget() const { return *joinedBudget_; }
    // The TSSC packets it could not decode, by kind; read by reporters at any time.
    const DecodeFailureCounts& decodeFailures() const { return decodeFailures_; }

    // How a UDP data channel finds its session; set before the task starts. Without
    // one, every channel stays unattached.
    void setUdpSessionLookup(UdpSessionLookup lookup) { udpLookup_ = std::move(lookup); }
    // Data packets of UDP data channels that belong to no session (yet), and the
    // channels so held now; read by reporters at any time.
    const std::atomic<int64_t>& udpUnattachedPackets() const { return udpUnattachedPackets_; }
    const std::atomic<int64_t>& udpUnattachedChannels() const { return udpUnattachedChannels_; }
    // Encrypted data packets of UDP data channels whose session's cipher keys did not
    // decrypt them (wrong keys, or bytes that are no AES-256-CBC with PKCS#7 padding);
    // each is also in its channel's Measures::encryptedDataPackets.
    const std::atomic<int64_t>& undecryptableDataPackets() const { return undecryptable_; }

private:
    // The monitor's working state of one direction, made at the direction's first body
    // and destroyed at its end marker (or at the monitor's end), on the monitor's own
    // thread: nothing else touches it, so it needs no lock, and its decoders and
    // signals go back to the budget and the tracker the monitor owns while those
    // still exist. Only a direction that carries data packets pays for it.
    struct Decoding {
        DecoderPair decoders;
        BaseTimes base{};  // of this connection's UpdateBaseTimes, in stream order
        bool carriedData = false;
        int64_t lastDataMono = 0;
        std::string sampleSource;  // the publisher as latency samples name it
        // Per-signal figures: the direction's signals in the tracker, and when they
        // were last handed to the figures. The tables handed out last and the time
        // before; the older one is filled again in place once no reporter holds it,
        // so publishing allocates nothing.
        SignalTracker::Handle signals;
        bool signalsPublished = false;
        int64_t lastSignalsPublish = 0;
        std::shared_ptr<conn::SignalTable> published, spare;
        // A UDP data channel: whether it found its session, the TCP publisher
        // direction whose base times it reads its data packets with (0: none held),
        // and when it last looked.
        bool udp = false;
        bool attached = false;
        bool countedUnattached = false;
        uint64_t tcpId = 0;
        int64_t lastLookupMono = 0;
        bool looked = false;
        // A data packet of the channel was read as compact records: the channel is
        // plain, and a later packet is never guessed encrypted from its length alone.
        bool sawPlain = false;
    };
    // A direction the monitor holds state for: its connection (for its figures) and
    // that state.
    struct Live {
        ConnRef conn;
        Decoding state;
    };

    Decoding& stateFor(const FrameBody& body);
    // The direction ended: its decoders and signals go, its worst signals stay shown.
    void finish(const ConnRef& c);
    bool severalActive(int64_t nowMono) const;
    // The base times a UDP data channel's data packet is read with: its session's
    // publisher direction's, found (again) when needed.
    const BaseTimes& udpBase(Decoding& st, const ConnRef& c, int64_t nowMono);
    // A real stream (Figures::realStream) carried a data packet within
    // activeConnectionWindow.
    bool realActive(int64_t nowMono) const;
    // What a UDP data channel's data packet `payload` (flags byte first) is: plain, or
    // encrypted and then decrypted into clear_ (flags byte first), or encrypted and not
    // readable (note and reason in `ex`).
    enum class Cipher { Plain, Decrypted, Unread };
    Cipher udpCipher(Decoding& st, const ConnRef& c, std::span<const uint8_t> payload, Extraction& ex);
    bool decrypt(const conn::CipherKeys& keys, std::span<const uint8_t> payload);

    Channel<ArrivalTick>& ppsChan_;
    Channel<LatencySample>& latencyChan_;
    Clocks clocks_;
    conn::Registry* table_;
    std::unique_ptr<tssc::PointBudget> budget_;
    std::unique_ptr<SignalTracker> signals_;  // every measurement, per signal
    std::unique_ptr<tssc::PointBudget> joinedBudget_;  // a share of budget_
    DecodeFailureCounts decodeFailures_;
    UdpSessionLookup udpLookup_;
    std::atomic<int64_t> udpUnattachedPackets_{0};
    std::atomic<int64_t> udpUnattachedChannels_{0};
    std::atomic<int64_t> undecryptable_{0};
    // Decrypting: one cipher context and one buffer, reused for every packet.
    struct CipherCtxFree {
        void operator()(void* p) const;
    };
    std::unique_ptr<void, CipherCtxFree> cipherCtx_;
    std::vector<uint8_t> clear_;
    // The directions the monitor holds state for, by connection id, until their end
    // marker; and the one the last body belonged to, which the next body most likely
    // does too (null when that one ended).
    std::unordered_map<uint64_t, Live> live_;
    Live* last_ = nullptr;
    // The state of bodies that carry no connection (tests, tools).
    std::unique_ptr<Decoding> unowned_;
    int64_t lastPps_;
    int64_t lastLatency_;
    // The newest data packet of a real stream still held, if any.
    bool realSeen_ = false;
    int64_t lastRealMono_ = 0;
};

// Runs until ctx is cancelled; signals wg once on the way out. Empty clocks mean the
// system's real-time and monotonic clocks; a wall clock given alone serves as both.
// `table` is the connection table it lists directions in (the pipeline's).
void handleDataPackets(std::stop_token ctx, WaitGroup& wg, Channel<FrameBody>& dataPacketChan,
                       Channel<ArrivalTick>& ppsChan, Channel<LatencySample>& latencyChan, NanoClock wall = {},
                       NanoClock mono = {}, conn::Registry* table = nullptr);
// The same with a monitor its owner keeps, so that what the monitor counts can be read
// after the task ends (the pipeline's, read by the metrics until the process exits).
void handleDataPackets(std::stop_token ctx, WaitGroup& wg, Channel<FrameBody>& dataPacketChan,
                       DataPacketMonitor& monitor);

}  // namespace kestrova
