// Per-device figures: a direction's signals grouped by the device the session's
// metadata names for each, for the devices view and the per-device metrics. Pure over
// snapshots, taken when shown, so the data path never pays for names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "conn/session.hpp"
#include "conn/snapshot.hpp"

namespace kestrova::conn {

struct DeviceFigures {
    std::string device;         // its name (else its acronym); "" for signals no device names
    std::string deviceAcronym;  // as the metadata names it
    std::string publisher, subscriber;  // the direction it was seen in
    uint64_t directionId = 0;
    int64_t signals = 0;
    int64_t stale = 0;
    int64_t measurements = 0;
    int64_t missing = 0;
    double missingPercent = 0;  // missing of measurements + missing, in percent
    int64_t worstLatencyNs = 0;   // of its signals with a plausible newest time
    int64_t medianLatencyNs = 0;  // the lower middle one for an even count
    bool latencyKnown = false;    // some signal had a plausible newest time
    uint32_t flagBits = 0;        // every state flag bit its signals carried
    std::vector<std::string> phasors;  // labels of its phasors seen, in first-seen order
};

// The devices of the given directions, worst first: most stale signals, then the
// highest missing share, then the worst latency; ties by device name. Signals whose
// session names no device are grouped per direction under device "".
std::vector<DeviceFigures> deviceFigures(const std::vector<DirectionSnapshot>& directions);

}  // namespace kestrova::conn
