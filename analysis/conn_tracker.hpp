// The connection state tracker: per connection direction state and flow records.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/channel.hpp"
#include "core/types.hpp"
#include "core/wait_group.hpp"
#include "net/packet.hpp"

namespace kestrova {

namespace conn {
class Registry;
}

// Nanoseconds; injected so the 100 ms rule is testable without sleeping.
using NanoClock = std::function<int64_t()>;

inline constexpr std::string_view stateOther = "OTHER";
inline constexpr std::string_view statePending = "PENDING";
inline constexpr std::string_view stateSynAck = "SYN-ACK";
inline constexpr std::string_view stateEstablished = "ESTABLISHED";
inline constexpr std::string_view stateReset = "RESET";
inline constexpr std::string_view stateClosedFin = "CLOSED (FIN)";

// Steady traffic of one direction is forwarded at most this often.
inline constexpr int64_t flowForwardInterval = 100000000;  // 100 ms in ns
// Under steady traffic the tracker takes its input in batches at most this far apart
// instead of being woken for every segment: the read loop then pays no wake-up call
// per record, and the panes it feeds change at most every 100 ms anyway.
inline constexpr std::chrono::milliseconds trackerBatchLinger{5};
// Directions remembered at once; beyond this the least recently seen are forgotten,
// so a scan or a long run cannot grow the tables without bound.
inline constexpr std::size_t maxTrackedDirections = 65536;

// The key of the direction a segment travels in, with the hash the read loop made
// for it (or, for a record made without one, hashed here).
net::DirKey connKeyOf(const net::TCPData& d);

struct connTrack {
    std::string_view state = stateOther;  // always one of the six state texts above
    bool closed = false;
};

uint32_t ipToUint32(std::span<const uint8_t> addr);
std::string tcpFlagsText(const net::TCPLayer& tcp);
// The new state text of direction `tr` for segment `tcp`; may change tr.closed but
// does not store the text.
std::string_view tcpState(const net::TCPLayer& tcp, connTrack& tr);

// Time (the tracker's clock: monotonic ns) of the last flow record forwarded per
// direction. Safe for concurrent use.
class FlowSentMap {
public:
    // 0 when the key has no entry.
    int64_t load(const net::DirKey& k) const;
    void store(const net::DirKey& k, int64_t ns);
    void erase(const net::DirKey& k);
    std::size_t size() const;
    void clear();

private:
    mutable std::mutex mu_;
    std::unordered_map<net::DirKey, int64_t, net::DirKeyHash> m_;
};
extern FlowSentMap lastTCPFlowSentMap;

// The tracker's per-item work, apart from the channels.
class ConnTracker {
public:
    // `clock` paces the flow records; empty means the monotonic clock, so a step of
    // the wall clock (an hour back) never freezes the TCP Flow pane.
    explicit ConnTracker(NanoClock clock = {}, std::size_t maxDirections = maxTrackedDirections,
                         FlowSentMap& sent = lastTCPFlowSentMap);

    struct Outcome {
        bool tracked = false;    // an IPv4 or IPv6 TCP segment
        bool forward = false;    // a flow record is due, and the state text unless refused
        // The reassembler refused what the segment claims (a RST or FIN not at its
        // place, a SYN that did not replace the live stream): the direction's state
        // is left as it was, and no state text goes out for it.
        bool refused = false;
        std::string_view state;  // the direction's state text after the segment
    };
    // Fills *flow only when the outcome is forwarded.
    Outcome step(const net::TCPData& d, TCPFlow* flow);

    std::size_t directions() const { return index_.size(); }
    bool knows(const net::DirKey& k) const { return index_.count(k) != 0; }

private:
    struct entry {
        net::DirKey key;
        connTrack track;
    };
    NanoClock clock_;
    std::size_t cap_;
    FlowSentMap& sent_;
    std::list<entry> lru_;  // most recently seen first
    std::unordered_map<net::DirKey, std::list<entry>::iterator, net::DirKeyHash> index_;
};

// Which segments may set the State pane. Once a connection direction is a real
// stream (Figures::realStream, the series gate of the metrics), only segments of a
// connection with a real stream, in either direction, change the state shown: a
// stray segment or RST from any other host with the watched port changes nothing.
// While no real stream is active (a genuine connection's first seconds, or after the
// real ones have ended or gone silent) every segment does, so the operator still sees
// a connection come up.
class StateGate {
public:
    // How often the gate reads the connection table again.
    static constexpr int64_t refreshInterval = 250000000;  // 250 ms
    // A real stream is active while its newest data packet is this recent.
    static constexpr int64_t activeWindow = 5000000000;  // 5 s

    // `registry` null: every segment passes. `clock` as the tracker's (monotonic).
    StateGate(conn::Registry* registry, NanoClock clock);
    bool shows(const net::TCPData& d);

private:
    void refresh(int64_t now);
    conn::Registry* registry_;
    NanoClock clock_;
    bool read_ = false;
    int64_t readAt_ = 0;
    bool active_ = false;
    // "publisher subscriber vlan" of every real stream kept, and the same reversed.
    std::unordered_set<std::string> real_;
};

// `registry`, when given, gates the state texts (StateGate); flow records are never gated.
void handleTCPPackets(std::stop_token ctx, WaitGroup& wg, Channel<net::TCPData>& netChan, Channel<TCPFlow>& tcpChan,
                      Channel<std::string>& statusChan, NanoClock clock = {}, conn::Registry* registry = nullptr);

}  // namespace kestrova
