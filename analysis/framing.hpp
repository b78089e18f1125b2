// STTP framing of reassembled TCP streams, and the frame router.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "core/channel.hpp"
#include "core/types.hpp"
#include "conn/figures.hpp"
#include "core/wait_group.hpp"
#include "net/reassembly.hpp"
#include "tls/handshake.hpp"

namespace kestrova {

class TlsDirection;
namespace conn {
class Registry;
}

inline constexpr uint32_t maxSTTPFrame = 67108864;  // 64 MiB
// The largest command frame a subscriber direction may carry. Commands are small (the
// largest, a Subscribe, carries a connection string); the bound keeps the weak check of
// a command header (a length and one code byte) from waiting on garbage for long.
inline constexpr uint32_t maxCommandFrame = 1048576;  // 1 MiB
// The largest command frame that decides an undecided direction is a command one. A
// subscriber's first commands are a few bytes (DefineOperationalModes is five); the
// tighter bound keeps a response direction that starts with stray bytes from waiting
// on what only looks like a long command.
inline constexpr uint32_t commandProbeFrame = 4096;
// The legacy predecessor protocol's frame marker, followed by a 4-byte little-endian
// length: such a direction is labelled, never framed.
inline constexpr std::array<uint8_t, 4> legacyMarker = {0xAA, 0xBB, 0xCC, 0xDD};
inline constexpr std::size_t legacyHeaderSize = 8;
using net::streamReadSize;

using FrameChannel = Channel<Frame>;

// Bytes that each frame channel (packetChan, and after the router sttpChan and
// dataPacketChan) may hold on top of its count bound: 16384 slots of up to 64 MiB
// would otherwise let frames in flight take gigabytes. A frame larger than this still
// passes through an empty channel.
inline constexpr std::size_t frameChannelBytes = std::size_t{8} << 20;
// The channel counts a value's bytes through channelBytes(), found by name lookup; a
// frame type without that overload would count as 0 bytes and the bound would hold
// nothing back.
static_assert(channel_detail::HasBytes<Frame> && channel_detail::HasBytes<FrameBody>,
              "frames must be counted by the frame channels' byte bound");

// Process-wide channel of whole frames (length prefix included), capacity 16384,
// never closed.
FrameChannel& packetChan();

struct FrameCut {
    std::span<const uint8_t> frame;  // empty when more bytes are needed
    std::span<const uint8_t> rest;
    bool ok = false;
    bool command = false;  // the frame is a command (length, code, payload)
};

// Cuts the first frame out of acc, dropping (and counting in dbgResyncDrops) bytes
// that cannot begin a frame, one at a time. A response direction's frames.
FrameCut nextSTTPFrame(std::span<const uint8_t> acc);

// The same for a direction of the given kind. A direction still Undecided takes the
// kind of its first believable frame, and `kind` says so from then on: a response
// header (a valid length, a matching payload length, a response code), or a whole
// command frame (a length of 1 to commandProbeFrame and a command code,
// isCommandCode) followed by another believable command header (at `streamStart`,
// the direction's first byte with nothing dropped yet, a command header alone); while
// such a candidate waits for its tail, a believable response header within it decides
// for responses. Responses are cut as
// by nextSTTPFrame; commands as a length, a code and length - 1 bytes of payload,
// bytes that cannot begin one dropped. (Legacy is never framed here.)
FrameCut nextFrame(std::span<const uint8_t> acc, conn::Framing& kind, bool streamStart = false);

// Whether a segment that begins with these bytes begins with a believable frame
// header: a valid length, a matching payload length and a known response code.
bool plausibleFrameStart(std::span<const uint8_t> bytes);
// The same for a command direction: a length of 1 to maxCommandFrame and a command
// code; when the bytes go on past that frame, they go on with another such header.
bool plausibleCommandStart(std::span<const uint8_t> bytes, uint32_t cap = maxCommandFrame);
// The bytes (a segment) are whole command frames end to end, each of at most `cap`:
// what a direction still undecided aligns on as a command one.
bool wholeCommandsSegment(std::span<const uint8_t> bytes, uint32_t cap = commandProbeFrame);
// The bytes begin with the legacy marker and its length field.
bool legacyFrameStart(std::span<const uint8_t> bytes);

// After this many segment starts without a believable header, a framer that lost
// its footing stops waiting for one and resynchronises byte by byte (a sender that
// never starts a segment with a message still gets measured).
inline constexpr int maxUnalignedSegments = 32;

// A framer whose buffer grew beyond this for a large frame gives the memory back once
// the frame is cut, so one large frame does not pin its size for the rest of the stream.
inline constexpr std::size_t framerKeepCapacity = 256 * 1024;

// The per-direction stream reader, driven by the reassembler on the capture thread:
// bytes arrive in chunks of at most 4096, frames are cut from `acc`, each frame is
// copied once into a buffer of its exact length and sent on `out` (packetChan in
// production) with the direction's connection and the capture time of the bytes
// that completed it, waiting while `out` is full but giving way to `stop` (the frame
// is then dropped) so the capture loop can always end.
//
// A direction joined after its start, or one whose reassembler gave up on a gap, may
// continue inside a frame. Cutting frames byte by byte from there can take the middle
// of a frame for a header and emit a false message, so the framer first drops the
// partial frame it holds and then waits for a segment that begins with a believable
// header (publishers write one message per send, so nearly every message starts a
// segment); only after maxUnalignedSegments segment starts without one does it fall
// back to the byte-by-byte scan. Dropped bytes count as resynchronisation drops.
//
// A direction's kind is decided at its first believable frame (nextFrame): the
// publisher's responses or the subscriber's commands (Frame::command), whichever
// side opened the connection; from then on it is cut as that kind, and a direction
// joined mid-stream aligns on a segment that begins with a header of its kind (either
// kind while undecided; an undecided one takes a segment of commands for its footing
// only when it is whole commands end to end). A direction whose first bytes (or,
// joined, the first segment it aligns on) begin with the legacy marker is the legacy predecessor protocol: it is
// marked (Figures::framing) and listed in the connection table like a TLS direction,
// and its bytes count as stream bytes, never as resync drops; no frame is cut.
//
// A direction whose first bytes are a TLS handshake record is never framed: an STTP
// frame can never begin that way (its length would exceed maxSTTPFrame), and cutting
// ciphertext would only count resync drops and risk false messages. Its bytes go to a
// TLS handshake reader instead (see TlsDirection), and still count as stream bytes.
// So are the bytes of a direction joined after its start whose first segment begins
// with a protected TLS record (a TLS connection the monitor joined after its
// handshake): nothing of it can be read, but it is shown as TLS, not as resync drops.
class STTPFramer final : public net::StreamSink {
public:
    // `table` is the connection table that TLS directions join (null: none; a TLS
    // direction then keeps its facts to itself).
    STTPFramer(FrameChannel& out, std::stop_token stop, ConnRef conn = {}, conn::Registry* table = nullptr);
    ~STTPFramer() override;
    // The bytes alone, and a plain finish: for callers that feed a framer by hand.
    void onData(std::span<const uint8_t> bytes);
    void onData(std::span<const uint8_t> bytes, const net::Delivery& how) override;
    void onGap() override;
    void onEnd();
    void onEnd(net::EndReason why) override;
    // The memory acc takes (its capacity, not only the bytes pending: at most about
    // twice the bytes that have arrived, whatever a frame header declares), and what
    // a TLS direction's reader holds.
    std::size_t held() const override;
    // Frames were cut, or the direction is TLS and both directions of its connection
    // have shown they are one (see TlsDirection::proven): a lone ClientHello is three
    // forged segments, no evidence of a connection.
    bool carriedMessages() const override;
    // The direction carried a well-formed data packet (wellFormedDataPacket): a TSSC
    // stream joined between two sequence starts decodes nothing for a long while, yet
    // it is the live stream the monitor is there for, and must rank above directions
    // of control messages alone.
    bool carriedData() const override { return dataPackets_ > 0; }
    // Well-formed data packets cut so far.
    int64_t wellFormedDataPackets() const { return dataPackets_; }
    // The direction's losses are counted into its connection's figures.
    net::StreamLosses* losses() override;
    std::size_t pending() const;  // bytes held in acc
    bool synced() const { return synced_; }
    // What the direction carries, as far as decided.
    conn::Framing kind() const { return kind_; }
    // The direction began with a TLS handshake; its reader, or null.
    const TlsDirection* tls() const { return tls_.get(); }

private:
    void consume(std::span<const uint8_t> chunk, int64_t arrivalNs);
    // Makes room for n more bytes, growing with what has arrived.
    void growFor(std::size_t n);
    // Gives back what a large frame left once it is cut.
    void trimAfterCut();
    FrameChannel& out_;
    std::stop_token stop_;
    ConnRef conn_;
    conn::Registry* table_;
    std::vector<uint8_t> acc_;
    std::size_t head_ = 0;  // consumed prefix of acc_
    bool ended_ = false;
    bool synced_ = true;
    int unalignedSegments_ = 0;
    int64_t framesCut_ = 0;
    int64_t dataPackets_ = 0;  // well-formed ones
    conn::Framing kind_ = conn::Framing::Undecided;
    // No byte of the direction has been dropped or cut yet: its first bytes are still
    // the stream's first, where the legacy marker is looked for.
    bool atStart_ = true;
    // Nothing of the direction has been dropped, cut or lost yet: the next byte is
    // its first, where a frame begins.
    bool streamStart_ = true;
    void decided(conn::Framing before);
    void markLegacy();

    // ---- TLS recognition ----
    // The first bytes of the direction decide, once, whether it is TLS. Fewer than
    // tls::startProbeBytes that still look like a TLS start are held back until the
    // next bytes come.
    enum class Start : uint8_t { Undecided, Sttp, Tls };
    // Whether the bytes were taken here (held, or given to the TLS reader).
    bool takenAsTls(std::span<const uint8_t> bytes, const net::Delivery& how);
    Start start_ = Start::Undecided;
    std::array<uint8_t, tls::startProbeBytes> startHeld_{};
    std::size_t startHeldLen_ = 0;
    net::Delivery startHow_{};
    bool joined_ = false;  // a gap came before the direction's first bytes
    std::unique_ptr<TlsDirection> tls_;
};

class tcpStreamFactory final : public net::StreamFactory {
public:
    tcpStreamFactory(FrameChannel& out, std::stop_token stop, conn::Registry* table = nullptr)
        : out_(out), stop_(stop), table_(table) {}
    // Starts a framer and a new connection identity for the direction.
    std::unique_ptr<net::StreamSink> New(const net::NetLayer& net, const net::TCPLayer& tcp) override;

private:
    FrameChannel& out_;
    std::stop_token stop_;
    conn::Registry* table_;
};

// Under steady traffic the router takes frames in batches at most this far apart, so
// a stream of data packets costs one wake-up of the router and of the data packet
// monitor per batch instead of per frame. A sparse stream (frames further apart than
// this) is routed as each frame comes; a frame waits at most this long.
inline constexpr std::chrono::microseconds routerBatchLinger{1000};

// The frame router task: packetChan (the framers' frames: the pipeline's channel,
// packetChan() unless it was given its own) -> dataPacketChan (DataPacket bodies) /
// sessionChan (commands, and the responses whose code `toSession` accepts: the ones
// the session reader reads, session::readsResponse in the pipeline) / sttpChan (every other response). The session task hands
// the responses it read on to sttpChan, so each still gets its message line. A
// direction's end marker goes to dataPacketChan after its last body and, as a copy,
// to sessionChan. UpdateBaseTimes bodies go to sttpChan for their message line and, as
// a copy, to dataPacketChan too: the data packet monitor applies a connection's base
// times in stream order with that connection's data packets, which parallel
// interpreters could not guarantee. One router keeps each channel in stream order
// per direction.
using ResponseFilter = bool (*)(uint8_t responseCode);
void handleASMTCPPackets(std::stop_token ctx, WaitGroup& wg, FrameChannel& packetChan, Channel<FrameBody>& sttpChan,
                         Channel<FrameBody>& dataPacketChan, Channel<FrameBody>& sessionChan,
                         ResponseFilter toSession);

}  // namespace kestrova
