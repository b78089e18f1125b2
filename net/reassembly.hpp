// TCP stream reassembly: per connection direction, in-order delivery of payload bytes
// to that direction's stream sink.
//
// Contract:
//  - wrap-safe 32-bit sequence arithmetic; retransmitted and overlapping bytes are
//    delivered once;
//  - a direction whose SYN was not seen, or that has a gap, holds its segments until
//    the missing bytes arrive or until maxPagesPerDirection pages are held (a page
//    holds up to 1900 payload bytes of one segment: a segment of n bytes takes
//    ceil(n/1900) pages); it then skips to the earliest held segment and delivers all
//    that is contiguous from there;
//  - FIN or RST reached in sequence completes the direction: the sink sees onEnd(),
//    and a later segment of the same endpoints starts a new stream;
//  - nothing is flushed by age;
//  - delivery is a direct call: assemble() returns only after the sink has consumed
//    the bytes, so a sink that blocks holds up the caller (the capture loop).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "net/packet.hpp"

namespace kestrova::net {

class StreamSink {
public:
    virtual ~StreamSink() = default;
    // In-order bytes of the direction. The span is valid only during the call.
    virtual void onData(std::span<const uint8_t> bytes) = 0;
    // The direction is complete; no further call follows.
    virtual void onEnd() = 0;
};

class StreamFactory {
public:
    virtual ~StreamFactory() = default;
    // Called once for each new direction (network + transport endpoints).
    virtual std::unique_ptr<StreamSink> New(const NetLayer& net, const TCPLayer& tcp) = 0;
};

inline constexpr std::size_t reassemblyPageSize = 1900;
inline constexpr std::size_t defaultMaxPagesPerDirection = 4096;

class Assembler {
public:
    explicit Assembler(StreamFactory& factory, std::size_t maxPagesPerDirection = defaultMaxPagesPerDirection);
    ~Assembler();
    Assembler(const Assembler&) = delete;
    Assembler& operator=(const Assembler&) = delete;

    void assemble(const NetLayer& net, const TCPLayer& tcp);

    // Completes every open direction (sinks see onEnd); used at shutdown and by replay.
    void flushAll();

    std::size_t directions() const;   // live directions
    std::size_t heldPages() const;    // pages held across all directions
    std::size_t heldBytes() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::net
