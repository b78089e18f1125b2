// Ethernet (with up to two VLAN tags) / IPv4 / IPv6 / TCP and UDP decoding, and the
// IP fragments of datagrams, as views over the frame bytes. No allocation:
// the read loop decodes every captured frame on the capture thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "net/dir_key.hpp"

namespace kestrova::net {

enum class NetKind : uint8_t { None = 0, IPv4, IPv6 };

struct NetLayer {
    NetKind kind = NetKind::None;
    uint8_t addrLen = 0;  // 4 or 16
    std::array<uint8_t, 16> src{};
    std::array<uint8_t, 16> dst{};
    // VLAN tags the frame carried, outermost first: 0 (untagged), 1 (802.1Q) or 2
    // (an 802.1ad or 0x9100 service tag over an 802.1Q tag). The ids are part of a
    // connection's identity: the same addresses on two VLANs are two connections.
    uint8_t vlanCount = 0;
    std::array<uint16_t, 2> vlanIds{};  // 12-bit VLAN ids

    std::span<const uint8_t> srcAddr() const { return {src.data(), addrLen}; }
    std::span<const uint8_t> dstAddr() const { return {dst.data(), addrLen}; }
    // Dotted decimal for IPv4, RFC 5952 text for IPv6.
    std::string srcText() const;
    std::string dstText() const;
    // "" when untagged, "100" for one tag, "10.100" (outer.inner) for two.
    std::string vlanText() const;
};

// What lies in front of the network header.
struct LinkLayer {
    uint16_t etherType = 0;     // of the network header
    std::size_t netOffset = 0;  // where the network header starts
    uint8_t vlanCount = 0;
    std::array<uint16_t, 2> vlanIds{};
};

// Reads the Ethernet header and its tags: none, one 802.1Q tag (0x8100), or an
// 802.1ad (0x88A8) or 0x9100 tag directly followed by an 802.1Q tag. False for a
// frame cut inside a tag, a service tag over anything but an 802.1Q tag, and a third
// tag, exactly the frames the capture program leaves alone.
bool decodeLink(std::span<const uint8_t> frame, LinkLayer& out);

struct TCPLayer {
    uint16_t SrcPort = 0;
    uint16_t DstPort = 0;
    uint32_t Seq = 0;
    uint32_t Ack = 0;
    uint16_t Window = 0;
    uint8_t DataOffset = 0;  // in 32-bit words
    // The window scale option's shift (0..14, larger values read as 14) on a SYN
    // segment; -1 on a SYN without the option and on every other segment.
    int8_t WindowScale = -1;
    bool FIN = false, SYN = false, RST = false, PSH = false, ACK = false, URG = false, ECE = false, CWR = false,
         NS = false;
    // The TCP payload, cut at the IPv4 total length (or IPv6 payload length) so that
    // Ethernet padding never becomes payload. A view into the decoded frame: valid
    // only while that frame's bytes are.
    std::span<const uint8_t> Payload;
};

struct UDPLayer {
    uint16_t SrcPort = 0;
    uint16_t DstPort = 0;
    uint16_t Length = 0;  // header and payload, as the header gives it (8 or more)
    // The payload, cut at the UDP length (and at the bytes present when the frame was
    // captured short). A view into the decoded frame.
    std::span<const uint8_t> Payload;
};

// One piece of a fragmented IP datagram: an IPv4 packet with MF set or a non-zero
// offset, or an IPv6 packet with a fragment header (an atomic fragment, offset 0 and
// no more to come, included). Only the piece at offset 0 carries the transport
// header; no transport layer is decoded from any of them.
struct IPFragment {
    uint32_t id = 0;         // IPv4 identification (16 bits) or the IPv6 fragment header's 32 bits
    uint32_t offset = 0;     // in bytes from the start of the datagram's transport header
    bool moreFragments = false;
    uint8_t protocol = 0;    // of the datagram: IPv4 protocol, the header after the IPv6 fragment header
    // The fragment's bytes of the datagram: the IP payload (past the IPv6 fragment
    // header), cut like a transport payload at the IP length. A view into the frame.
    std::span<const uint8_t> Payload;
};

struct Packet {
    bool hasNet = false;        // an IPv4 or IPv6 layer was decoded
    NetLayer net;
    bool hasTransport = false;  // some transport layer follows the network layer
    bool isTCP = false;         // ... and it decoded as TCP
    bool isUDP = false;         // a whole (unfragmented) UDP datagram with a valid length
    bool isFragment = false;    // a piece of a fragmented datagram
    TCPLayer tcp;
    // Read udp only when isUDP is set and frag only when isFragment is: the decoder
    // writes every field of the one it sets and leaves the other as the last frame
    // left it, so a TCP segment costs no more to decode than before they were added.
    UDPLayer udp;
    IPFragment frag;
};

// Decodes from the Ethernet layer. Never reads outside `frame`. Returns out.hasNet &&
// out.isTCP for convenience. Fragments (MF set or offset != 0, an IPv6 fragment
// header) and rejected headers (IHL < 5, total length < header, TCP data offset < 5
// or beyond the bytes) give no TCP layer; a fragment gives out.frag instead. IPv6
// hop-by-hop, routing and destination options headers and a fragment header, up to
// four of them in all, are passed over to reach the transport. A UDP header whose
// length is below 8 gives hasTransport but not isUDP.
bool decodePacket(std::span<const uint8_t> frame, Packet& out);

// What the reassembler made of one segment, as far as the segment claims to open or
// end its direction (SYN, FIN, RST): the state shown for a connection must agree with
// the stream the monitor follows, so a reset or FIN forged at a sequence number the
// receiving host would refuse ends nothing on screen either.
enum class SegmentVerdict : uint8_t {
    // No direction of these endpoints was live when it came (or nothing judged it):
    // there is no stream it could end or replace, and it is shown as it claims.
    Unknown,
    // Taken as what it carries: a RST at exactly the next byte, a FIN at its place
    // with every byte before it delivered, a SYN that starts the direction anew, or a
    // segment inside the window that claims neither.
    Taken,
    // A live direction's segment the reassembler did not take as what it claims:
    // outside the window, a RST not at the next byte, a FIN not (yet) at its place, a
    // SYN with a new ISN only noted while the old stream goes on.
    Refused,
};

// What the read loop hands to the connection state tracker: the hash of the
// direction's key as the read loop made it for the reassembler (the tracker makes the
// same key from the layers without hashing again: the hash alone keeps the record
// small on its way), the decoded layers without the payload view (the tracker runs on
// another thread), and what the reassembler made of the segment.
struct TCPData {
    std::size_t keyHash = 0;  // dirKeyOf(...).hash; 0: not made (the tracker hashes)
    NetLayer netLayer;
    bool hasTCP = false;
    TCPLayer tcpLayer;  // Payload is always empty here
    SegmentVerdict verdict = SegmentVerdict::Unknown;
};

}  // namespace kestrova::net
