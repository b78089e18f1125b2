// The wire time of a captured frame, in Unix nanoseconds (UTC).
//
// The kernel program stamps every ring record with CLOCK_TAI as it sees the frame.
// CLOCK_TAI is the real-time clock plus the kernel's TAI-UTC offset: every step and
// slew of the wall clock moves both together, and the offset is a whole number of
// seconds that changes only when a time daemon sets it (a leap second, or its first
// start; 0 on a host where none did). So a stamp minus the offset is exactly what the
// wall clock read when the frame reached the hook, however long the record then
// waited in the ring; boot time with a sampled offset would instead be off by every
// step or slew between the stamp and the sample.
//
// The read loop samples the offset at start and every 100 ms (refresh). Should it
// change, stamps taken up to the last sample under the old offset keep that one, so
// what waited in the ring across the change is mapped as it was stamped; only the
// records stamped between that sample and the change (at most the 100 ms between
// samples) take the new offset.
#pragma once

#include <cstdint>

namespace kestrova {

class WireClock {
public:
    // Samples the offset now (CLOCK_TAI against CLOCK_REALTIME, rounded to whole
    // seconds; a reading that a clock step or preemption split is taken again).
    void refresh();
    // The same from a reading: CLOCK_TAI now and the offset (TAI - UTC) in ns.
    void update(int64_t taiNowNs, int64_t offsetNs);

    // Unix nanoseconds of a CLOCK_TAI stamp.
    int64_t toUnix(uint64_t taiNs) const {
        const auto t = static_cast<int64_t>(taiNs);
        return t <= oldUntil_ ? t - oldOffset_ : t - offset_;
    }
    int64_t offsetNs() const { return offset_; }

    // The offset as the kernel has it now: round(CLOCK_TAI - CLOCK_REALTIME).
    // `taiNow` receives the CLOCK_TAI reading.
    static int64_t sampleOffset(int64_t& taiNow);

private:
    bool have_ = false;
    int64_t offset_ = 0;
    int64_t oldOffset_ = 0;
    int64_t oldUntil_ = INT64_MIN;  // stamps up to here keep oldOffset_
    int64_t lastTai_ = INT64_MIN;   // CLOCK_TAI at the last sample
};

}  // namespace kestrova
