// The responses a UDP data channel's datagram carries, and the BufferBlock's header.
//
// A datagram holds one response or several back to back, each as a TCP frame's body
// holds it but without the frame's 4-byte length: response code, the command code
// answered, a 4-byte payload length, the payload. Only DataPacket and BufferBlock are
// sent this way; anything else is told apart and left to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrova {

enum class UdpResponseKind : uint8_t { DataPacket, BufferBlock, Other };

struct UdpResponse {
    UdpResponseKind kind = UdpResponseKind::Other;
    uint8_t code = 0;     // response code
    uint8_t command = 0;  // command code answered
    // The whole response (code, command, length, payload): what a TCP frame's body
    // holds, so whatever reads one reads the other.
    std::span<const uint8_t> bytes;
    std::span<const uint8_t> payload;
};

struct UdpDatagramCounters {
    uint64_t datagrams = 0;     // walked to their end (or to an overrun)
    uint64_t dataPackets = 0;
    uint64_t bufferBlocks = 0;
    uint64_t other = 0;         // responses of any other code
    uint64_t overruns = 0;      // walks stopped by a length past the datagram's end or a header cut short
};

// Walks one datagram's responses in order. A response whose payload length runs past
// the datagram's end, or a header cut short after the last whole response, ends the
// walk: nothing after it can be found again, and it is counted as an overrun.
class UdpResponseWalk {
public:
    // `counters`, when given, count each response yielded and, once the walk ends,
    // the datagram and its overrun.
    explicit UdpResponseWalk(std::span<const uint8_t> datagram, UdpDatagramCounters* counters = nullptr)
        : rest_(datagram), counters_(counters) {}

    // The next response; false at the datagram's end or at an overrun.
    bool next(UdpResponse& out);

    bool overrun() const { return overrun_; }
    // Bytes not walked: 0 after a walk to the end.
    std::size_t unread() const { return rest_.size(); }

private:
    void finish();

    std::span<const uint8_t> rest_;
    UdpDatagramCounters* counters_;
    bool overrun_ = false;
    bool done_ = false;
};

// A BufferBlock's payload: 4-byte sequence number, a flags byte (left out by older
// peers), 4-byte runtime ID, then the block's own bytes.
struct BufferBlockFlags {
    static constexpr uint8_t ConfirmationWanted = 0x01;
    static constexpr uint8_t KeyIndex = 0x04;
    static constexpr uint8_t GZip = 0x08;
    static constexpr uint8_t CacheSlot = 0x10;
    static constexpr uint8_t Known = ConfirmationWanted | KeyIndex | GZip | CacheSlot;
};

// Which form a peer sends, when it is known (a session that saw one); Unknown lets
// the payload decide.
enum class BufferBlockForm : uint8_t { Unknown, WithFlags, WithoutFlags };

struct BufferBlock {
    uint32_t sequence = 0;
    bool hasFlags = false;
    uint8_t flags = 0;  // 0 without a flags byte
    uint32_t runtimeId = 0;
    std::span<const uint8_t> data;  // what follows the runtime ID

    bool confirmationWanted() const { return flags & BufferBlockFlags::ConfirmationWanted; }
    bool keyIndex() const { return flags & BufferBlockFlags::KeyIndex; }
    bool gzip() const { return flags & BufferBlockFlags::GZip; }
    bool cacheSlot() const { return flags & BufferBlockFlags::CacheSlot; }
};

// Reads a BufferBlock's payload (the response's payload, past its 6-byte header).
// False when it is too short for the form: 8 bytes without a flags byte, 9 with.
// With the form Unknown the length decides first: 8 bytes can only be the older
// form (sequence and runtime ID, no data). A longer payload fits either, and then
// the fifth byte decides: a flags byte sets only the defined bits, so a byte with any
// other bit set is the older form's runtime ID; a byte that could be either is taken
// as flags, the form every current peer sends. A caller that knows its peer's form
// passes it and is never guessed for.
bool parseBufferBlock(std::span<const uint8_t> payload, BufferBlock& out,
                      BufferBlockForm form = BufferBlockForm::Unknown);

}  // namespace kestrova
