// Where the readers (the dashboard, the metrics) find the system's own process
// figures. Each is counted by the object that does the counting: the reassembler its
// directions, the control message interpreters the responses they saw, the data
// packet monitor its TSSC decode failures and (through its signal tracker) the
// signals it had to forget, the dashboard's pane board the values its terminal never
// took; the host clock is the pipeline's own. The pipeline owns all of them for as
// long as it exists and hands this to the readers with the connection table
// (Registry::attach). A source not given (null: no pipeline, or no dashboard) reads
// as zero, the clock as never read.
//
// The debug counters of diag/debug.hpp are not here: they are the process's
// documented debug counters, read where they are.
#pragma once

#include <atomic>
#include <cstdint>

namespace kestrova {
class HostClock;
struct ControlResponseCounts;
struct DecodeFailureCounts;
namespace net {
struct DirectionCounts;
}
}  // namespace kestrova

namespace kestrova::conn {

// What the UDP data channels' path counted, published for the readers with relaxed
// stores after each datagram or fragment the capture thread handled (its own counters
// are plain integers on that thread).
struct UdpFigures {
    std::atomic<int64_t> datagrams{0};     // whole datagrams: unfragmented and reassembled
    std::atomic<int64_t> fragments{0};     // fragments taken in
    std::atomic<int64_t> reassembled{0};   // datagrams made whole from fragments
    std::atomic<int64_t> incomplete{0};    // given up: timed out, or pushed out by the memory cap
    std::atomic<int64_t> inconsistent{0};  // dropped: overlapping or inconsistent fragments
    std::atomic<int64_t> duplicates{0};    // fragments repeated byte for byte
    std::atomic<int64_t> bytesHeld{0};     // in reassembly now
    std::atomic<int64_t> overruns{0};      // datagrams whose responses ran past their end
    std::atomic<int64_t> dropped{0};       // data packets the full monitor channel did not take
};

struct ProcessSources {
    const net::DirectionCounts* directions = nullptr;
    const ControlResponseCounts* controlResponses = nullptr;
    const DecodeFailureCounts* decodeFailures = nullptr;
    const std::atomic<int64_t>* signalsEvicted = nullptr;
    const std::atomic<int64_t>* dashboardUpdatesDropped = nullptr;
    const HostClock* clock = nullptr;
    const UdpFigures* udp = nullptr;
    // Data packets of UDP channels that belong to no session seen.
    const std::atomic<int64_t>* udpUnattachedPackets = nullptr;
};

}  // namespace kestrova::conn
