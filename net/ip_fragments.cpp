#include "net/ip_fragments.hpp"

#include <algorithm>
#include <cstring>

#include "core/bytes.hpp"

namespace kestrova::net {
namespace {

constexpr uint8_t protoUDP = 17;
constexpr std::size_t udpHeader = 8;
// What a datagram in reassembly costs besides its bytes: its list node, its index
// entry and their allocations. Charged so that a flood of tiny first fragments is
// held to the cap like one of large ones.
constexpr std::size_t datagramOverhead = 256;

}  // namespace

std::size_t IpFragmentReassembler::KeyHash::operator()(const Key& k) const {
    // FNV-1a over the identifying bytes; the id varies fastest, so it goes in first.
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const uint8_t* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    };
    mix(reinterpret_cast<const uint8_t*>(&k.id), sizeof k.id);
    const std::size_t alen = k.kind == NetKind::IPv6 ? 16 : 4;
    mix(k.src.data(), alen);
    mix(k.dst.data(), alen);
    const uint8_t rest[] = {static_cast<uint8_t>(k.kind), k.proto, k.vlanCount, static_cast<uint8_t>(k.vlanIds[0]),
                            static_cast<uint8_t>(k.vlanIds[0] >> 8), static_cast<uint8_t>(k.vlanIds[1]),
                            static_cast<uint8_t>(k.vlanIds[1] >> 8)};
    mix(rest, sizeof rest);
    return static_cast<std::size_t>(h);
}

IpFragmentReassembler::IpFragmentReassembler(FragmentLimits limits) : limits_(limits) {}

bool IpFragmentReassembler::take(const Packet& pkt, int64_t wireNs, UdpDatagram& out) {
    if (!pkt.hasNet) return false;
    if (pkt.isUDP) {
        // Unfragmented: nothing to hold. Expiry waits for the next fragment or the
        // caller's expire(): a run of whole datagrams should not pay for it.
        out.net = pkt.net;
        out.srcPort = pkt.udp.SrcPort;
        out.dstPort = pkt.udp.DstPort;
        out.payload = pkt.udp.Payload;
        out.wireNs = wireNs;
        out.fragments = 0;
        ++counters_.datagrams;
        return true;
    }
    if (!pkt.isFragment || pkt.frag.protocol != protoUDP) return false;
    expire(wireNs);
    return takeFragment(pkt, wireNs, out);
}

void IpFragmentReassembler::expire(int64_t nowNs) {
    now_ = std::max(now_, nowNs);
    while (!order_.empty() && now_ - order_.front().created > limits_.timeoutNs) {
        ++counters_.incomplete;
        drop(order_.begin());
    }
}

void IpFragmentReassembler::drop(List::iterator it) {
    counters_.bytesHeld -= it->charged;
    --counters_.held;
    index_.erase(it->key);
    order_.erase(it);
}

std::size_t IpFragmentReassembler::chargeOf(const Datagram& d) const {
    return datagramOverhead + d.data.capacity() + d.pieces.capacity() * sizeof(Piece);
}

void IpFragmentReassembler::recharge(Datagram& d) {
    const std::size_t c = chargeOf(d);
    counters_.bytesHeld = counters_.bytesHeld - d.charged + c;
    d.charged = c;
}

bool IpFragmentReassembler::makeRoom(std::size_t more, List::iterator keep) {
    auto it = order_.begin();
    while (counters_.bytesHeld + more > limits_.memoryCap && it != order_.end()) {
        if (it == keep) {
            ++it;
            continue;
        }
        auto victim = it++;
        ++counters_.incomplete;
        drop(victim);
    }
    return counters_.bytesHeld + more <= limits_.memoryCap;
}

bool IpFragmentReassembler::takeFragment(const Packet& pkt, int64_t wireNs, UdpDatagram& out) {
    ++counters_.fragments;
    const IPFragment& f = pkt.frag;

    Key key;
    key.kind = pkt.net.kind;
    key.proto = f.protocol;
    key.vlanCount = pkt.net.vlanCount;
    key.vlanIds = pkt.net.vlanIds;
    key.id = f.id;
    key.src = pkt.net.src;
    key.dst = pkt.net.dst;

    auto found = index_.find(key);
    List::iterator it;
    if (found == index_.end()) {
        // Room for the bookkeeping first; its bytes are charged below with the rest.
        if (!makeRoom(datagramOverhead, order_.end())) {
            ++counters_.incomplete;  // a cap below one datagram's bookkeeping: nothing is held
            return false;
        }
        order_.emplace_back();
        it = std::prev(order_.end());
        it->key = key;
        it->net = pkt.net;
        it->created = wireNs;
        index_.emplace(key, it);
        ++counters_.held;
        recharge(*it);
    } else {
        it = found->second;
    }
    Datagram& d = *it;

    const std::size_t begin = f.offset;
    const std::size_t n = f.Payload.size();
    const std::size_t end = begin + n;
    const auto inconsistent = [&] {
        ++counters_.inconsistent;
        drop(it);
        return false;
    };

    // Empty fragments, data past 64 KiB, a fragment other than the last whose length
    // is not a whole number of 8-byte units (the next one's offset could not follow
    // it), and more fragments than a datagram needs.
    if (n == 0 || end > limits_.maxDatagram || (f.moreFragments && n % 8 != 0)) return inconsistent();

    // The same bytes again, exactly as held: a duplicate, ignored. Any other overlap
    // with what is held drops the datagram: which copy is right cannot be known.
    auto next = std::lower_bound(d.pieces.begin(), d.pieces.end(), begin,
                                 [](const Piece& p, std::size_t at) { return p.begin < at; });
    const std::size_t at = static_cast<std::size_t>(next - d.pieces.begin());  // reserve() below moves the pieces
    const bool overlapsNext = next != d.pieces.end() && next->begin < end;
    const bool overlapsPrev = next != d.pieces.begin() && std::prev(next)->end > begin;
    if (overlapsNext || overlapsPrev) {
        if (overlapsNext && !overlapsPrev && next->begin == begin && next->end == end &&
            std::memcmp(d.data.data() + begin, f.Payload.data(), n) == 0 &&
            (f.moreFragments ? d.total != static_cast<int64_t>(end) : d.total == static_cast<int64_t>(end))) {
            ++counters_.duplicates;
            return false;
        }
        return inconsistent();
    }

    // The end of the datagram: set once by the last fragment, and nothing beyond it.
    if (!f.moreFragments) {
        if (d.total >= 0 && d.total != static_cast<int64_t>(end)) return inconsistent();
        if (!d.pieces.empty() && d.pieces.back().end > end) return inconsistent();
        d.total = static_cast<int64_t>(end);
    } else if (d.total >= 0 && static_cast<int64_t>(end) > d.total) {
        return inconsistent();
    }
    if (d.pieces.size() >= limits_.maxFragments) return inconsistent();

    // Room for the bytes: the buffer grows in steps (as a vector does, up to the
    // largest datagram), and what it takes is charged before it is taken.
    if (end > d.data.size()) {
        std::size_t cap = d.data.capacity();
        if (end > cap) {
            cap = std::min(std::max(end, 2 * cap), limits_.maxDatagram);
            const std::size_t grow = cap - d.data.capacity();
            if (!makeRoom(grow, it)) {
                ++counters_.incomplete;
                drop(it);
                return false;
            }
            d.data.reserve(cap);
            recharge(d);  // before the next reservation asks for room
        }
        d.data.resize(end);
    }
    if (d.pieces.size() == d.pieces.capacity()) {
        const std::size_t cap = std::max<std::size_t>(4, 2 * d.pieces.capacity());
        if (!makeRoom((cap - d.pieces.capacity()) * sizeof(Piece), it)) {
            ++counters_.incomplete;
            drop(it);
            return false;
        }
        d.pieces.reserve(cap);
        recharge(d);
    }
    std::memcpy(d.data.data() + begin, f.Payload.data(), n);
    d.pieces.insert(d.pieces.begin() + static_cast<std::ptrdiff_t>(at), Piece{static_cast<uint32_t>(begin), static_cast<uint32_t>(end)});
    d.received += n;

    if (d.total < 0 || d.received != static_cast<std::size_t>(d.total)) return false;

    // Whole: its UDP header must fit the bytes that came.
    if (d.data.size() < udpHeader) return inconsistent();
    const std::size_t udpLen = readBE16(d.data.data() + 4);
    if (udpLen < udpHeader || udpLen > d.data.size()) return inconsistent();

    out_.swap(d.data);
    out.net = d.net;
    out.srcPort = readBE16(out_.data());
    out.dstPort = readBE16(out_.data() + 2);
    out.payload = std::span<const uint8_t>(out_).subspan(udpHeader, udpLen - udpHeader);
    out.wireNs = wireNs;
    out.fragments = static_cast<uint32_t>(d.pieces.size());
    ++counters_.reassembled;
    ++counters_.datagrams;
    drop(it);
    return true;
}

}  // namespace kestrova::net
