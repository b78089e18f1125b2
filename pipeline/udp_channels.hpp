// The UDP data channels the capture sees: datagrams and their IP fragments made whole,
// each datagram's responses walked, its DataPackets sent to the data packet monitor
// like the bodies a TCP framer cuts, its BufferBlocks counted.
//
// A channel is the datagrams from one publisher address to one subscriber address and
// port (the publisher sends from an ephemeral port, which may change with a new
// socket). Each has a conn::Connection of its own (Connection::udp), so the monitor
// keeps its decoding state and figures apart, as it does for a TCP direction. The
// table of channels is bounded: the one least recently heard of goes when a new one
// needs its room, and its end marker tells the monitor to release its state.
//
// Runs on the capture thread: it never waits. A body or end marker the full channel
// does not take is dropped (a body) or kept for the next turn (an end marker, a
// bounded few).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

#include "conn/process.hpp"
#include "core/channel.hpp"
#include "core/types.hpp"
#include "net/ip_fragments.hpp"
#include "net/packet.hpp"
#include "sttp/udp_datagram.hpp"

namespace kestrova {

struct UdpChannelCounts {
    uint64_t bodiesDropped = 0;   // DataPackets the full monitor channel did not take
    uint64_t channelsEnded = 0;   // channels pushed out of the table for a new one
    uint64_t markersPending = 0;  // end markers waiting for room in the channel now
};

class UdpChannels {
public:
    static constexpr std::size_t defaultCapacity = 1024;
    // End markers kept for a full channel; past that the oldest is given up (the
    // monitor then keeps that channel's state until it ends itself).
    static constexpr std::size_t maxPendingMarkers = 4096;

    explicit UdpChannels(Channel<FrameBody>& out, std::size_t capacity = defaultCapacity,
                         net::FragmentLimits limits = {});
    ~UdpChannels();
    UdpChannels(const UdpChannels&) = delete;
    UdpChannels& operator=(const UdpChannels&) = delete;

    // One UDP datagram or fragment (Packet::isUDP or isFragment), read at `at`.
    void take(const net::Packet& pkt, CaptureTime at);
    // Gives up fragments waited on too long, and sends end markers still pending.
    void expire(CaptureTime now);
    // Ends every channel (end of a capture file, shutdown).
    void endAll(int64_t monoNs);

    std::size_t channels() const { return lru_.size(); }
    const net::FragmentCounters& fragments() const { return reassembler_.counters(); }
    const UdpDatagramCounters& walk() const { return walk_; }
    const UdpChannelCounts& counts() const { return counts_; }
    // The same counts for readers on other threads.
    const conn::UdpFigures& figures() const { return figures_; }

private:
    void publish();
    conn::UdpFigures figures_;
    struct Key {
        uint8_t addrLen = 0;
        uint8_t vlanCount = 0;
        uint16_t dstPort = 0;
        std::array<uint16_t, 2> vlanIds{};
        std::array<uint8_t, 16> src{};
        std::array<uint8_t, 16> dst{};
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const;
    };
    struct Flow {
        Key key;
        ConnRef conn;
        // BufferBlock sequence numbers seen: the highest, and a bit for each of the
        // 64 up to it (bit 0: the highest itself).
        bool anyBlock = false;
        uint32_t highestBlock = 0;
        uint64_t blocksSeen = 0;
    };
    using List = std::list<Flow>;

    Flow& flowOf(const net::UdpDatagram& d, int64_t monoNs);
    void bufferBlock(Flow& f, const UdpResponse& r);
    void endFlow(Flow& f, int64_t monoNs);
    void flushMarkers();

    Channel<FrameBody>& out_;
    std::size_t capacity_;
    net::IpFragmentReassembler reassembler_;
    UdpDatagramCounters walk_;
    UdpChannelCounts counts_;
    List lru_;  // most recently heard of first
    std::unordered_map<Key, List::iterator, KeyHash> index_;
    std::vector<FrameBody> pending_;  // end markers the channel had no room for
};

}  // namespace kestrova
