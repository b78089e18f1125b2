// A connection direction, the one owner of everything the system keeps per direction.
//
// Who makes it and who ends it: the framer of a direction (analysis/framing) makes one
// when the reassembler starts the direction and puts a reference to it on every frame
// it cuts; when the direction ends (FIN, RST, eviction, idle limit) the framer ends its
// figures and sends an end marker after its last frame, which reaches the data packet
// monitor in stream order. The object lives while any frame of it is in flight.
//
// What it holds:
// - identity: id, endpoints, VLAN ids, how it started;
// - figures (conn/figures.hpp): lifecycle and end state, data packets, latency, losses,
//   per-signal figures, TLS facts; shared with the connection table, which keeps them
//   for a while after the end.
//
// Where it is listed: the connection table (Registry below), owned by the pipeline and
// handed to the readers. Each task keeps its own working state of a direction in a
// table of its own: the TCP reassembler and the connection state tracker by the
// direction's key (net/dir_key.hpp), the data packet monitor (its TSSC decoders, base
// times and signals) by the connection id until the direction's end marker.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "conn/figures.hpp"
#include "conn/process.hpp"
#include "conn/signals.hpp"
#include "core/types.hpp"
#include "net/packet.hpp"
#include "sttp/control.hpp"

namespace kestrova::conn {

struct Connection {
    uint64_t id = 0;         // unique for the life of the process, never 0
    std::string publisher;   // "ip:port" of the direction's sender
    std::string subscriber;  // "ip:port" of its receiver
    std::shared_ptr<Figures> figures = std::make_shared<Figures>();

    // How the direction started: seen from its SYN, or joined mid-stream. Directions
    // joined without a handshake (the monitor started late, or a sender spoofing
    // segments) get only a share of the connection table and of the TSSC point budget,
    // so a connection seen from its SYN always finds room.
    bool fromHandshake = false;
    // The direction's first segment was a SYN without ACK: its sender opened the
    // connection. Which side is the subscriber is told by content (the direction that
    // carries commands); a publisher direction that opened is a reverse connection.
    bool opener = false;

    // The frame router told the session reader of this direction (its first data
    // packet), so the reader hands it its session even when no other frame of the
    // session comes. Touched by the router's thread only.
    mutable bool sessionAnnounced = false;

    // Link identity: the VLAN ids its frames carried ("100", or "10.100" outer.inner),
    // empty when untagged. The same endpoints on two VLANs are two connections.
    std::string vlan;

    // A UDP data channel rather than a TCP direction: the datagrams from one publisher
    // address to one subscriber address and port (the publisher's source port is
    // ephemeral, so `publisher` names the one its first datagram came from).
    bool udp = false;
};

// "10.0.0.1:7165", or "[2001:db8::1]:7165" for IPv6.
std::string endpointText(const net::NetLayer& net, bool source, uint16_t port);

// A new Connection for the direction of this segment (its source is the sender).
ConnRef newConnection(const net::NetLayer& net, const net::TCPLayer& tcp);

// The table of live and recently ended connection directions: the pipeline owns one
// and hands it to every reader (metrics, the connections and signals views), so
// nothing reaches a process-wide table. It holds the directions that have carried
// data packets, and TLS directions, for reporters. The data packet monitor adds a
// direction when its first data packet comes, a TLS direction is added when it is
// recognised; an ended one is kept for `endedRetention`, then forgotten.
//
// At most `capacity` are kept, and room is kept for directions seen from their
// handshake: TLS directions and directions joined without a handshake together take
// at most half (a direction of the legacy framing counts as TLS does: nothing in it is
// read, and it costs a forger as little). A new one beyond either bound pushes out the one that ended first or
// else an open one that has not yet shown it is a real stream (TLS ones first, then
// joined ones, then the others; the oldest first), but only one of its own kind or a
// weaker one (TLS < joined < seen from its handshake). When none can go, it is not
// kept at all (counted in `refused`).
//
// snapshot() gives only the directions that have shown they are real streams
// (Figures::realStream): every per-connection series comes from it, so a flood of
// short-lived directions adds none. snapshotAll() gives every kept direction, for
// the operator's own screen.
class Registry {
public:
    static constexpr int64_t endedRetention = 300000000000;  // 5 minutes
    explicit Registry(std::size_t capacity = 4096) : capacity_(capacity) {}

    void add(const Connection& c);

    struct Entry {
        uint64_t id = 0;
        std::string publisher;
        std::string subscriber;
        std::shared_ptr<const Figures> figures;
        bool fromHandshake = false;
        std::string vlan;  // as Connection::vlan
        bool udp = false;  // as Connection::udp
    };
    // The real streams kept at monoNow, oldest first.
    std::vector<Entry> snapshot(int64_t monoNow);
    // Every direction kept at monoNow, oldest first.
    std::vector<Entry> snapshotAll(int64_t monoNow);
    int64_t refused() const { return refused_.load(std::memory_order_relaxed); }

    // The owners of the process figures, handed to the readers with this table: the
    // pipeline attaches them when it builds them (a reader may already be reading).
    void attach(const ProcessSources& sources);
    ProcessSources process() const;
    // The monitor stops: every direction still open ends as DirState::Shutdown.
    void shutdown(int64_t monoNow);

    // Marks the direction as TLS and gives it the session of its connection: the one
    // the reverse direction holds while that is open, else a new one. Called once per
    // direction, from the thread that feeds it; leaveTls when it ends.
    void joinTls(const Connection& c);
    void leaveTls(const Connection& c);

private:
    void pruneLocked(int64_t monoNow);
    std::size_t capacity_;
    mutable std::mutex mu_;
    // The directions kept, oldest first, with their figures writable: readers get
    // them read-only (Entry), the table itself ends the open ones at shutdown.
    std::vector<Connection> kept_;
    std::atomic<int64_t> refused_{0};
    ProcessSources process_;  // under mu_
    // The sessions of TLS connections with at least one open direction, by their pair
    // of endpoints in either order and their VLAN ids. An entry goes when its last
    // direction ends, so a later connection between the same endpoints starts afresh.
    std::mutex tlsMu_;
    std::unordered_map<std::string, std::shared_ptr<TlsSession>> tlsOpen_;
};

}  // namespace kestrova::conn
