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

struct ProcessSources {
    const net::DirectionCounts* directions = nullptr;
    const ControlResponseCounts* controlResponses = nullptr;
    const DecodeFailureCounts* decodeFailures = nullptr;
    const std::atomic<int64_t>* signalsEvicted = nullptr;
    const std::atomic<int64_t>* dashboardUpdatesDropped = nullptr;
    const HostClock* clock = nullptr;
};

}  // namespace kestrova::conn
