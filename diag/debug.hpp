// Optional debug log and the pipeline counters.
//
// The counters are always counted (one relaxed atomic add each, no lock, no test of
// the log state); the log file is written only when KV_DEBUG is non-empty.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>

#include "core/types.hpp"

namespace kestrova {

extern std::atomic<int64_t> dbgRingPackets;
extern std::atomic<int64_t> dbgWithPayload;
extern std::atomic<int64_t> dbgPayloadBytes;
extern std::atomic<int64_t> dbgStreamBytes;
extern std::atomic<int64_t> dbgFramesEmitted;
extern std::atomic<int64_t> dbgResyncDrops;
extern std::atomic<int64_t> dbgFramesFwd;
extern std::atomic<int64_t> dbgSttpMsgs;
extern std::atomic<int64_t> dbgDataPackets;
// A gauge, not a counter: TSSC points the decoders of all connections hold now.
extern std::atomic<int64_t> dbgTsscPointsHeld;
extern std::atomic<int64_t> dbgSampledFrames;
// Records skipped as a second capture of a frame (a bridge port and the bridge).
extern std::atomic<int64_t> dbgDuplicateRecords;

inline constexpr int dbgMaxSampleFrames = 10;
inline constexpr const char* dbgLogPath = "/tmp/kestrova-debug.log";

inline void dbgAdd(std::atomic<int64_t>& c, int64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }

// Where the log goes: KV_DEBUG_LOG when it is set and non-empty, else dbgLogPath.
// Several monitors at once (tests running side by side) each keep their own log.
std::string dbgLogFile();
// Switches the log on when KV_DEBUG is non-empty and the file opens safely.
void initDebug();
// Same, on a given path (tests).
void initDebugAt(const std::string& path);
bool dbgIsEnabled();

// printf-style; one line, one unbuffered write under the log mutex.
void dbgLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

void dbgSampleFrame(std::span<const uint8_t> frame);
// The debug-log line written for each latency sample, by the dashboard's latency pane
// or, without a dashboard, by whoever drains the latency channel.
std::string latencyDebugLine(const LatencySample& s);
void dbgStatsLoop(std::stop_token ctx);
// One STATS line, always in its fixed format, then (only where the host captured
// frames twice) a line "duplicateRecords=N" of its own.
void dbgStats();
std::string dbgStatsLine();
// "duplicateRecords=N", or empty while no record has been skipped as a copy.
std::string dbgDuplicatesLine();

// Kernel ring drops. The capture driver publishes a reader of the drop map once the
// BPF objects are loaded, and withdraws it (keeping a last reading) before it closes
// them, so the stats task never reads a closed or reused descriptor.
// The reading never goes backwards: a failed lookup keeps the last one.
uint64_t dbgReadRingDrops();
void dbgPublishDropReader(std::function<bool(uint64_t&)> reader);
void dbgUnpublishDropReader();
// Forgets the reader and the last reading (tests).
void dbgResetRingDrops();

}  // namespace kestrova
