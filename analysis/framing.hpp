// STTP framing of reassembled TCP streams, and the frame router.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "core/channel.hpp"
#include "core/types.hpp"
#include "core/wait_group.hpp"
#include "net/reassembly.hpp"

namespace kestrova {

inline constexpr uint32_t maxSTTPFrame = 67108864;  // 64 MiB
inline constexpr std::size_t streamReadSize = 4096;

// Process-wide channel of whole frames (length prefix included), capacity 16384,
// never closed.
Channel<std::vector<uint8_t>>& packetChan();

struct FrameCut {
    std::span<const uint8_t> frame;  // empty when more bytes are needed
    std::span<const uint8_t> rest;
    bool ok = false;
};

// Cuts the first frame out of acc, dropping (and counting in dbgResyncDrops) bytes
// that cannot begin a frame, one at a time.
FrameCut nextSTTPFrame(std::span<const uint8_t> acc);

// The per-direction stream reader, driven by the reassembler on the capture thread:
// bytes arrive in chunks of at most 4096, frames are cut from `acc`, each frame is
// copied once into a buffer of its exact length and sent on `out` (packetChan in
// production), waiting while it is full but giving way to `stop` (the frame is then
// dropped) so the capture loop can always end.
class STTPFramer final : public net::StreamSink {
public:
    STTPFramer(Channel<std::vector<uint8_t>>& out, std::stop_token stop);
    void onData(std::span<const uint8_t> bytes) override;
    void onEnd() override;
    std::size_t pending() const;  // bytes held in acc

private:
    void consume(std::span<const uint8_t> chunk);
    Channel<std::vector<uint8_t>>& out_;
    std::stop_token stop_;
    std::vector<uint8_t> acc_;
    std::size_t head_ = 0;  // consumed prefix of acc_
    bool ended_ = false;
};

class tcpStreamFactory final : public net::StreamFactory {
public:
    tcpStreamFactory(Channel<std::vector<uint8_t>>& out, std::stop_token stop) : out_(out), stop_(stop) {}
    std::unique_ptr<net::StreamSink> New(const net::NetLayer&, const net::TCPLayer&) override;

private:
    Channel<std::vector<uint8_t>>& out_;
    std::stop_token stop_;
};

// The frame router task: packetChan -> dataPacketChan (DataPacket bodies) / sttpChan.
void handleASMTCPPackets(std::stop_token ctx, WaitGroup& wg, Channel<FrameBody>& sttpChan,
                         Channel<FrameBody>& dataPacketChan);
// Same, reading from a given channel (tests).
// Under steady traffic the router takes frames in batches at most this far apart, so
// a stream of data packets costs one wake-up of the router and of the data packet
// monitor per batch instead of per frame. A sparse stream (frames further apart than
// this) is routed as each frame comes; a frame waits at most this long.
inline constexpr std::chrono::microseconds routerBatchLinger{1000};

void handleASMTCPPacketsFrom(std::stop_token ctx, WaitGroup& wg, Channel<std::vector<uint8_t>>& in,
                             Channel<FrameBody>& sttpChan, Channel<FrameBody>& dataPacketChan);

}  // namespace kestrova
