// Offline replay: drives the monitor's own per-record work and analysis pipeline from a
// capture file, without the kernel, the dashboard or root.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace kestrova {

struct ReplayOptions {
    std::string path;    // pcap or pcapng
    uint16_t port = 0;   // the watched port: only TCP segments from or to it are used
    std::vector<uint16_t> ports;  // several watched ports; when empty, `port` alone
    bool flows = false;  // also print flow records and state texts
    // Complete every open stream at the end of the file, so data a mid-stream capture
    // still held is delivered (skipping gaps) instead of silently kept back.
    bool flushAtEnd = true;
    // At the end, print every signal each direction still shows (one "signal" line
    // each, by ID) with the name its session gives it.
    bool signals = false;
};

struct ReplayResult {
    uint64_t frames = 0;     // frames read from the file
    uint64_t portFrames = 0; // frames of the watched port handed to the per-record work
};

// The kernel program's own choice of frames, applied to a file's frames: the VLAN
// tags it reads, IPv4 with the TCP header reached through the IHL (no lower bound) or
// IPv6 with its extension headers, and either port one of `ports`.
bool kernelWouldCapture(std::span<const uint8_t> frame, const std::vector<uint16_t>& ports);

// Prints message lines, latency samples (and flows if asked) as they come, then (if
// asked) the signals of each direction, then the final counters as a STATS line. A file that cannot be opened or read is an error;
// what was read before a read error still went through the pipeline.
Error runReplay(const ReplayOptions& opts, std::ostream& out, ReplayResult& result);

}  // namespace kestrova
