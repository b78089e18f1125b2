// The shape of a DataPacket, judged without decoding it.
//
// A direction's rank in the reassembler and its standing in the connection table rest
// on evidence that it carries a real stream. Packets that decode are the strongest
// such evidence, but a TSSC stream joined between two sequence starts decodes nothing
// until its publisher starts a new sequence (often only at a resubscribe), while a
// forger can send frames of any response code for free. What tells them apart cheaply
// is the packet's shape: a publisher's packets always have it, random or made-up
// frames rarely do, and checking it costs a few comparisons per frame.
#pragma once

#include <cstdint>
#include <span>

#include "core/bytes.hpp"
#include "sttp/constants.hpp"

namespace kestrova {

// The TSSC encoding version a compressed payload names at offset 5.
inline constexpr uint8_t tsscVersion = 85;

// Whether a frame body (from the response code on: code, in-response-to, payload
// length, payload) is a DataPacket of a form whose timestamps the monitor reads:
//  - the response code is DataPacket and the payload length is what the body holds;
//  - the flags pick a form: Compressed (TSSC, whatever the other bits), else Compact;
//  - TSSC: the sequence header is there in full (count, version 85, sequence number);
//  - compact: a non-zero count of records of one of the three record sizes, filling
//    the payload exactly.
// Whether the timestamps then decode (a TSSC sequence in step, base times known) is
// not asked: that is the data packet monitor's business.
inline bool wellFormedDataPacket(std::span<const uint8_t> body) {
    if (body.size() < ResponseHeaderSize + 5 || body[0] != ServerResponse::DataPacket) return false;
    const std::span<const uint8_t> payload = body.subspan(ResponseHeaderSize);
    if (readBE32(body.data() + 2) != payload.size()) return false;
    const uint8_t flags = payload[0];
    if (flags & DataPacketFlags::Compressed) return payload.size() >= 8 && payload[5] == tsscVersion;
    if (!(flags & DataPacketFlags::Compact)) return false;
    const uint64_t count = readBE32(payload.data() + 1);
    const uint64_t bytes = payload.size() - 5;
    return count != 0 && (bytes == count * 11 || bytes == count * 13 || bytes == count * 17);
}

}  // namespace kestrova
