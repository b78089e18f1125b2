// IP fragment reassembly for UDP datagrams (a subscriber's data channel): the
// fragments of a datagram, IPv4 or IPv6, in any order, made whole again.
//
// Bounded the way the kernel's own reassembly is: a datagram larger than 64 KiB, a
// fragment that overlaps another (the same bytes said twice, differently or cut
// differently), a second last fragment that disagrees with the first, or data beyond
// the end a last fragment set, drop the whole datagram; a datagram not whole within
// the timeout is given up; and all datagrams in reassembly together hold no more
// than a memory cap: a datagram that needs room pushes the oldest ones out, so a
// flood of first fragments that are never completed cannot grow memory past it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/packet.hpp"

namespace kestrova::net {

struct FragmentLimits {
    // Bytes of one datagram from its UDP header on: an IP datagram's payload never
    // exceeds 65535 bytes, and neither does what a fragment offset can reach.
    std::size_t maxDatagram = 65535;
    // A datagram not whole this long after its first fragment to arrive is given up.
    int64_t timeoutNs = 30'000'000'000;
    // Bytes held over every datagram in reassembly, their bookkeeping included. With
    // what the allocator and the rest of the path add, a flood of first fragments then
    // grows the monitor by less than 64 MiB in all.
    std::size_t memoryCap = std::size_t{48} << 20;
    // Fragments of one datagram: a 64 KiB datagram at the smallest IPv6 MTU takes 52.
    // More drop the datagram (counted as inconsistent): each fragment is checked
    // against those already held, so without a bound tiny fragments would cost a
    // square of their count.
    std::size_t maxFragments = 512;
};

struct FragmentCounters {
    uint64_t datagrams = 0;     // whole UDP datagrams handed out: unfragmented and reassembled
    uint64_t fragments = 0;     // fragments of UDP datagrams taken in
    uint64_t reassembled = 0;   // datagrams made whole from fragments
    uint64_t incomplete = 0;    // given up: timed out, or pushed out to stay within the cap
    uint64_t inconsistent = 0;  // dropped: overlapping or inconsistent fragments, too large, a bad UDP header
    uint64_t duplicates = 0;    // fragments that repeated one already held byte for byte (ignored)
    std::size_t bytesHeld = 0;  // now, over every datagram in reassembly
    std::size_t held = 0;       // datagrams now in reassembly
};

// One whole UDP datagram.
struct UdpDatagram {
    NetLayer net;  // addresses and VLAN tags
    uint16_t srcPort = 0;
    uint16_t dstPort = 0;
    // Cut at the UDP length. A view valid until the reassembler is next called: into
    // the frame for an unfragmented datagram, into the reassembler for another.
    std::span<const uint8_t> payload;
    int64_t wireNs = 0;      // when its last fragment came (its own time when unfragmented)
    uint32_t fragments = 0;  // 0: it came whole
};

class IpFragmentReassembler {
public:
    explicit IpFragmentReassembler(FragmentLimits limits = {});

    // Takes one decoded frame seen at wireNs (nanoseconds on any clock, the same for
    // every call). A whole UDP datagram is handed out at once, a fragment of a UDP
    // datagram is held until its datagram is whole; true when `out` holds a datagram.
    // Anything else (TCP, fragments of other protocols) is left alone. Datagrams
    // timed out by wireNs are given up first.
    bool take(const Packet& pkt, int64_t wireNs, UdpDatagram& out);

    // Gives up the datagrams timed out by nowNs (for a quiet capture: take() does it
    // for each frame).
    void expire(int64_t nowNs);

    const FragmentCounters& counters() const { return counters_; }
    const FragmentLimits& limits() const { return limits_; }

private:
    struct Key {
        NetKind kind = NetKind::None;
        uint8_t proto = 0;
        uint8_t vlanCount = 0;
        std::array<uint16_t, 2> vlanIds{};
        uint32_t id = 0;
        std::array<uint8_t, 16> src{};
        std::array<uint8_t, 16> dst{};
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const;
    };
    struct Piece {
        uint32_t begin;
        uint32_t end;
    };
    struct Datagram {
        Key key;
        NetLayer net;
        int64_t created = 0;
        std::vector<uint8_t> data;  // the bytes at their offsets
        std::vector<Piece> pieces;  // sorted by offset, never overlapping
        std::size_t received = 0;
        int64_t total = -1;  // the end a last fragment set; -1: none came yet
        std::size_t charged = 0;
    };
    using List = std::list<Datagram>;

    bool takeFragment(const Packet& pkt, int64_t wireNs, UdpDatagram& out);
    void drop(List::iterator it);
    std::size_t chargeOf(const Datagram& d) const;
    void recharge(Datagram& d);
    // Pushes out the oldest datagrams but `keep` until `more` bytes fit under the cap;
    // false when they cannot.
    bool makeRoom(std::size_t more, List::iterator keep);

    FragmentLimits limits_;
    FragmentCounters counters_;
    int64_t now_ = 0;
    List order_;  // oldest first
    std::unordered_map<Key, List::iterator, KeyHash> index_;
    std::vector<uint8_t> out_;  // the last reassembled datagram's bytes
};

}  // namespace kestrova::net
