// The state of this host's own clock, as the kernel keeps it for NTP (adjtimex):
// whether it is synchronised, and the largest and the estimated error of its time.
//
// Latency is the wire time (this host's wall clock when the frame arrived) minus the
// publisher's measurement time, so it is off by however far this clock is off. The
// monitor reads the kernel's view at start and every 10 s and says so: on the
// dashboard (the banner's title row, quiet while the clock is synchronised with a
// maximum error under 10 ms), in the metrics, and by marking in the connections view
// the latencies taken while it was not synchronised.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>

namespace kestrova {

// One reading of the kernel's clock state.
struct ClockReading {
    bool ok = false;            // the kernel answered; otherwise `error` says why not
    std::string error;
    bool synchronised = false;  // STA_UNSYNC clear and the call did not return TIME_ERROR
    int64_t maxErrorNs = 0;     // the kernel's maximum error (16 s once unsynchronised)
    int64_t estErrorNs = 0;     // its estimated error
};
using ClockReader = std::function<ClockReading()>;

// adjtimex with no modes: only reads, needs no privilege (a seccomp filter that
// denies the @clock system calls, such as systemd's ProtectClock=, refuses it).
ClockReading readKernelClock();

inline constexpr int64_t clockReadInterval = 10000000000;  // 10 s
// A synchronised clock whose maximum error stays below this is not mentioned.
inline constexpr int64_t clockQuietMaxError = 10000000;  // 10 ms

// "16 s", "1.5 s", "25 ms", "0.3 ms".
std::string clockErrorText(int64_t ns);
// What the dashboard shows of a reading; empty when there is nothing to say.
std::string clockStateText(const ClockReading& r);

// The latest reading, shared by the reader task and everyone who reports it: the
// pipeline owns one, the read loop's clock task sets it, and the readers get it with
// the connection table.
class HostClock {
public:
    void set(const ClockReading& r);
    bool read() const { return read_.load(std::memory_order_acquire); }  // a reading was stored
    ClockReading reading() const;
    // A reading was stored and says the clock cannot be trusted to be right: not
    // synchronised, or its state could not be read. One relaxed load: read for every
    // data packet.
    bool untrusted() const { return untrusted_.load(std::memory_order_relaxed); }
    // Bumped with every stored reading whose text differs from the one before.
    uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
    // Back to "never read" (tests).
    void reset();

private:
    mutable std::mutex mu_;
    ClockReading r_;
    std::string text_;
    std::atomic<bool> read_{false};
    std::atomic<bool> untrusted_{false};
    std::atomic<uint64_t> generation_{0};
};

// Stores one reading at once, then one every clockReadInterval until ctx is
// cancelled. Empty reader: the kernel's.
void runHostClock(std::stop_token ctx, HostClock& into, ClockReader reader = {});

}  // namespace kestrova
