// Ethernet (and VLAN tags) / IPv4 / IPv6 / TCP decoding over the captured bytes.
//
// Every field is read with explicit bounds checks against the frame span; the
// decoder never allocates and never reads past the end, whatever the bytes say.
// Rules that matter to the rest of the pipeline:
//  - the IP payload ends at the IPv4 total length (IPv6: 40 + payload length), so
//    Ethernet padding of short frames never turns into TCP payload;
//  - when the header claims more bytes than were captured we cut at the bytes
//    present instead of dropping the packet (a truncated capture still yields the
//    segment's leading payload, as capture libraries do);
//  - fragments and malformed headers give no TCP layer; a fragment's piece of its
//    datagram is described for the fragment reassembler instead.
#include "net/packet.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "core/bytes.hpp"

namespace kestrova::net {
namespace {

constexpr std::size_t ethHeaderLen = 14;
constexpr uint16_t etherTypeIPv4 = 0x0800;
constexpr uint16_t etherTypeIPv6 = 0x86DD;
constexpr uint16_t etherTypeVLAN = 0x8100;
constexpr uint16_t etherTypeQinQ = 0x88A8;
constexpr uint16_t etherTypeQinQOld = 0x9100;
constexpr std::size_t vlanTagLen = 4;
constexpr int ipv6MaxExtensions = 4;
constexpr std::size_t ipv4MinHeader = 20;
constexpr std::size_t ipv6Header = 40;
constexpr std::size_t tcpMinHeader = 20;
constexpr std::size_t udpHeader = 8;
constexpr std::size_t ipv6FragmentHeader = 8;
constexpr uint8_t ipv6NextFragment = 44;
constexpr uint8_t protoTCP = 6;
constexpr uint8_t protoUDP = 17;


// The shift of the window scale option among a SYN's options, or -1. A malformed
// option list ends the search: what follows it cannot be read reliably.
int8_t windowScaleOf(std::span<const uint8_t> opts) {
    constexpr uint8_t optEnd = 0, optNop = 1, optWindowScale = 3;
    std::size_t i = 0;
    while (i < opts.size()) {
        const uint8_t kind = opts[i];
        if (kind == optEnd) break;
        if (kind == optNop) {
            ++i;
            continue;
        }
        if (i + 1 >= opts.size()) break;
        const uint8_t len = opts[i + 1];
        if (len < 2 || i + len > opts.size()) break;
        if (kind == optWindowScale && len == 3) return static_cast<int8_t>(std::min<uint8_t>(opts[i + 2], 14));
        i += len;
    }
    return -1;
}

// Decodes the TCP header at the start of `seg` (the IP payload, already cut to the
// length the IP header allows). Returns false for a header we reject.
bool decodeTCP(std::span<const uint8_t> seg, TCPLayer& t) {
    if (seg.size() < tcpMinHeader) return false;
    const uint8_t* p = seg.data();
    const uint8_t dataOffset = p[12] >> 4;
    const std::size_t hdrLen = std::size_t{dataOffset} * 4;
    if (dataOffset < 5 || hdrLen > seg.size()) return false;
    t.SrcPort = readBE16(p);
    t.DstPort = readBE16(p + 2);
    t.Seq = readBE32(p + 4);
    t.Ack = readBE32(p + 8);
    t.DataOffset = dataOffset;
    t.NS = (p[12] & 0x01) != 0;
    const uint8_t f = p[13];
    t.FIN = (f & 0x01) != 0;
    t.SYN = (f & 0x02) != 0;
    t.RST = (f & 0x04) != 0;
    t.PSH = (f & 0x08) != 0;
    t.ACK = (f & 0x10) != 0;
    t.URG = (f & 0x20) != 0;
    t.ECE = (f & 0x40) != 0;
    t.CWR = (f & 0x80) != 0;
    t.Window = readBE16(p + 14);
    t.WindowScale = t.SYN ? windowScaleOf(seg.subspan(tcpMinHeader, hdrLen - tcpMinHeader)) : int8_t{-1};
    t.Payload = seg.subspan(hdrLen);
    return true;
}

// A UDP header of at least 8 bytes: recognised as a transport; read when its length
// is valid.
void decodeUDP(std::span<const uint8_t> ipPayload, Packet& out) {
    out.hasTransport = true;
    const uint8_t* p = ipPayload.data();
    const std::size_t len = readBE16(p + 4);
    if (len < udpHeader) return;
    out.isUDP = true;
    out.udp.SrcPort = readBE16(p);
    out.udp.DstPort = readBE16(p + 2);
    out.udp.Length = static_cast<uint16_t>(len);
    const std::size_t end = len < ipPayload.size() ? len : ipPayload.size();
    out.udp.Payload = ipPayload.subspan(udpHeader, end - udpHeader);
}

void decodeTransport(uint8_t proto, std::span<const uint8_t> ipPayload, Packet& out) {
    if (proto == protoTCP) {
        if (decodeTCP(ipPayload, out.tcp)) {
            out.hasTransport = true;
            out.isTCP = true;
        }
        return;
    }
    // Other transports are recognised only so that callers can tell "not TCP" from
    // "nothing decodable"; of them only UDP is read.
    if (proto == protoUDP && ipPayload.size() >= udpHeader) decodeUDP(ipPayload, out);
}

void setFragment(Packet& out, uint32_t id, uint32_t offset, bool more, uint8_t proto, std::span<const uint8_t> bytes) {
    out.isFragment = true;
    out.frag.id = id;
    out.frag.offset = offset;
    out.frag.moreFragments = more;
    out.frag.protocol = proto;
    out.frag.Payload = bytes;
}

void decodeIPv4(std::span<const uint8_t> b, Packet& out) {
    if (b.size() < ipv4MinHeader) return;
    const uint8_t* p = b.data();
    if ((p[0] >> 4) != 4) return;
    const std::size_t hdrLen = std::size_t{static_cast<uint8_t>(p[0] & 0x0F)} * 4;
    if (hdrLen < ipv4MinHeader || hdrLen > b.size()) return;
    const std::size_t totalLen = readBE16(p + 2);
    if (totalLen < hdrLen) return;

    out.hasNet = true;
    out.net.kind = NetKind::IPv4;
    out.net.addrLen = 4;
    for (int i = 0; i < 4; ++i) {
        out.net.src[i] = p[12 + i];
        out.net.dst[i] = p[16 + i];
    }

    const uint16_t frag = readBE16(p + 6);
    const bool moreFragments = (frag & 0x2000) != 0;
    const uint16_t fragOffset = frag & 0x1FFF;
    const std::size_t end = totalLen < b.size() ? totalLen : b.size();
    if (moreFragments || fragOffset != 0) {  // a piece of a datagram: no transport
        setFragment(out, readBE16(p + 4), uint32_t{fragOffset} * 8, moreFragments, p[9],
                    b.subspan(hdrLen, end - hdrLen));
        return;
    }
    decodeTransport(p[9], b.subspan(hdrLen, end - hdrLen), out);
}

void decodeIPv6(std::span<const uint8_t> b, Packet& out) {
    if (b.size() < ipv6Header) return;
    const uint8_t* p = b.data();
    if ((p[0] >> 4) != 6) return;
    out.hasNet = true;
    out.net.kind = NetKind::IPv6;
    out.net.addrLen = 16;
    for (int i = 0; i < 16; ++i) {
        out.net.src[i] = p[8 + i];
        out.net.dst[i] = p[24 + i];
    }
    const std::size_t payloadLen = readBE16(p + 4);
    const std::size_t avail = b.size() - ipv6Header;
    const std::size_t len = payloadLen < avail ? payloadLen : avail;
    auto rest = b.subspan(ipv6Header, len);
    // The extension headers the capture program passes over, in the same bound; a
    // fragment header ends the walk with the fragment, any other next header or a
    // header cut short with no transport, which the read loop skips like any non-TCP
    // frame.
    uint8_t next = p[6];
    for (int i = 0; i < ipv6MaxExtensions && (next == 0 || next == 43 || next == 60 || next == ipv6NextFragment);
         ++i) {
        if (next == ipv6NextFragment) {
            if (rest.size() < ipv6FragmentHeader) return;
            const uint16_t offMore = readBE16(rest.data() + 2);
            setFragment(out, readBE32(rest.data() + 4), uint32_t{static_cast<uint16_t>(offMore & 0xFFF8)},
                        (offMore & 1) != 0, rest[0], rest.subspan(ipv6FragmentHeader));
            return;
        }
        if (rest.size() < 2) return;
        const std::size_t extLen = (std::size_t{rest[1]} + 1) * 8;
        if (extLen > rest.size()) return;
        next = rest[0];
        rest = rest.subspan(extLen);
    }
    decodeTransport(next, rest, out);
}

// Dotted decimal, written out without printf: a flood of new endpoints asks for two
// of these per segment (the flow record) and two more per direction (its connection),
// and through printf they were about a third of such a segment's cost.
std::string ipv4Text(const std::array<uint8_t, 16>& a, std::size_t off = 0) {
    char buf[16];
    char* p = buf;
    for (std::size_t i = 0; i < 4; ++i) {
        if (i > 0) *p++ = '.';
        p = std::to_chars(p, buf + sizeof buf, a[off + i]).ptr;
    }
    return std::string(buf, p);
}

// Canonical IPv6 text: lower-case hex without leading zeros, the longest run of two
// or more zero groups (the first of equal runs) written as "::", and IPv4-mapped
// addresses with their last 32 bits in dotted decimal.
std::string ipv6Text(const std::array<uint8_t, 16>& a) {
    uint16_t g[8];
    for (int i = 0; i < 8; ++i) g[i] = readBE16(a.data() + 2 * i);

    const bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xFFFF;
    if (mapped) return "::ffff:" + ipv4Text(a, 12);

    int bestStart = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
        if (g[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && g[j] == 0) ++j;
        if (j - i > bestLen) {
            bestStart = i;
            bestLen = j - i;
        }
        i = j;
    }
    if (bestLen < 2) bestStart = -1;

    std::string s;
    s.reserve(40);
    char buf[8];
    for (int i = 0; i < 8;) {
        if (i == bestStart) {
            s += "::";
            i += bestLen;
            continue;
        }
        if (!s.empty() && s.back() != ':') s += ':';
        std::snprintf(buf, sizeof buf, "%x", g[i]);
        s += buf;
        ++i;
    }
    return s;
}

std::string addrText(NetKind kind, const std::array<uint8_t, 16>& a) {
    switch (kind) {
        case NetKind::IPv4: return ipv4Text(a);
        case NetKind::IPv6: return ipv6Text(a);
        case NetKind::None: break;
    }
    return {};
}

}  // namespace

std::string NetLayer::srcText() const { return addrText(kind, src); }
std::string NetLayer::vlanText() const {
    if (vlanCount == 0) return {};
    if (vlanCount == 1) return std::to_string(vlanIds[0]);
    return std::to_string(vlanIds[0]) + "." + std::to_string(vlanIds[1]);
}

bool decodeLink(std::span<const uint8_t> frame, LinkLayer& out) {
    out = LinkLayer{};
    if (frame.size() < ethHeaderLen) return false;
    uint16_t type = readBE16(frame.data() + 12);
    std::size_t off = ethHeaderLen;
    // One tag: its id, then the next EtherType.
    auto tag = [&]() {
        if (frame.size() < off + vlanTagLen) return false;
        out.vlanIds[out.vlanCount++] = readBE16(frame.data() + off) & 0x0FFF;
        type = readBE16(frame.data() + off + 2);
        off += vlanTagLen;
        return true;
    };
    if (type == etherTypeQinQ || type == etherTypeQinQOld) {
        if (!tag() || type != etherTypeVLAN) return false;
    }
    if (type == etherTypeVLAN) {
        if (!tag()) return false;
    }
    out.etherType = type;
    out.netOffset = off;
    return true;
}
std::string NetLayer::dstText() const { return addrText(kind, dst); }

bool decodePacket(std::span<const uint8_t> frame, Packet& out) {
    // The flags and the layers in front of udp and frag; those two are written whole
    // whenever their flag is set.
    out.hasNet = false;
    out.net = NetLayer{};
    out.hasTransport = out.isTCP = out.isUDP = out.isFragment = false;
    out.tcp = TCPLayer{};
    if (frame.size() < ethHeaderLen) return false;
    // Untagged frames, the common case, go straight to their network layer.
    uint16_t etherType = readBE16(frame.data() + 12);
    std::size_t netOffset = ethHeaderLen;
    if (etherType != etherTypeIPv4 && etherType != etherTypeIPv6) {
        LinkLayer link;
        if (!decodeLink(frame, link)) return false;
        etherType = link.etherType;
        netOffset = link.netOffset;
        out.net.vlanCount = link.vlanCount;
        out.net.vlanIds = link.vlanIds;
    }
    const auto rest = frame.subspan(netOffset);
    if (etherType == etherTypeIPv4) {
        decodeIPv4(rest, out);
    } else if (etherType == etherTypeIPv6) {
        decodeIPv6(rest, out);
    }
    return out.hasNet && out.isTCP;
}

}  // namespace kestrova::net
