// The wire time of a captured frame, in Unix nanoseconds (UTC).
//
// The kernel program stamps every ring record with CLOCK_TAI as it sees the frame.
// CLOCK_TAI is the real-time clock plus the kernel's TAI-UTC offset: every step and
// slew of the wall clock moves both together, and the offset is a whole number of
// seconds that changes only when a time daemon sets it (a leap second, or its first
// start; 0 on a host where none did). So a stamp minus the offset in force when it was
// taken is exactly what the wall clock read when the frame reached the hook, however
// long the record then waited in the ring.
//
// The offset is read (a reading: CLOCK_TAI, the offset and CLOCK_MONOTONIC at one
// moment) at start, with every idle check, as soon as the clock is set or the offset
// changes (ClockSetWatch), and whenever a record was stamped after the newest reading,
// so every stamp mapped lies before some reading. A change of the offset therefore
// always falls between two readings, and only stamps taken between those two are in
// doubt. They are placed by what the change did to the clocks:
//   - a time daemon setting the offset moves CLOCK_TAI by the step while the monotonic
//     clock runs on: a stamp read under the old offset must fall at most at the later
//     reading on the monotonic clock, under the new one after the earlier reading, and
//     with readings closer together than the step only one of them can;
//   - a leap second leaves CLOCK_TAI alone and moves the real-time clock: the kernel
//     applies it where the real-time clock passes midnight UTC, so a stamp is before it
//     when, under the old offset, it reads before that midnight.
// Only a reading gap longer than the step itself (the loop held off the CPU for
// seconds) leaves stamps in doubt; they take the new offset.
#pragma once

#include <cstdint>
#include <functional>

namespace kestrova {

class WireClock {
public:
    struct Reading {
        int64_t taiNs = 0;     // CLOCK_TAI
        int64_t offsetNs = 0;  // TAI - UTC, whole seconds
        int64_t monoNs = 0;    // CLOCK_MONOTONIC
    };
    using Source = std::function<Reading()>;

    // Readings from the kernel's clocks (read()), or from `source` (tests).
    WireClock();
    explicit WireClock(Source source);

    // Takes a reading now.
    void refresh();
    // The same from a reading.
    void update(const Reading& r);
    // A reading whose monotonic clock ran with the real-time clock.
    void update(int64_t taiNowNs, int64_t offsetNs) { update(Reading{taiNowNs, offsetNs, taiNowNs - offsetNs}); }

    // Unix nanoseconds of a CLOCK_TAI stamp, as the read loop maps each record: a stamp
    // taken after the newest reading first brings a new one.
    int64_t map(uint64_t taiNs) {
        if (static_cast<int64_t>(taiNs) > last_.taiNs) refresh();
        return toUnix(taiNs);
    }
    // The same from the readings so far.
    int64_t toUnix(uint64_t taiNs) const {
        const auto t = static_cast<int64_t>(taiNs);
        if (!changed_ || t > inDoubtUntil_) return t - last_.offsetNs;
        return t - (stampedBefore(t) ? before_.offsetNs : after_.offsetNs);
    }
    int64_t offsetNs() const { return last_.offsetNs; }
    // CLOCK_TAI at the newest reading.
    int64_t lastReadingTai() const { return last_.taiNs; }

    // The offset as the kernel has it now: round(CLOCK_TAI - CLOCK_REALTIME).
    // `taiNow` receives the CLOCK_TAI reading.
    static int64_t sampleOffset(int64_t& taiNow);
    // A reading of the kernel's clocks now.
    static Reading read();

private:
    // Whether a stamp at or before after_.taiNs was taken under before_'s offset.
    bool stampedBefore(int64_t t) const;

    Source source_;
    bool have_ = false;
    Reading last_{};
    // The readings either side of the newest change of the offset.
    bool changed_ = false;
    Reading before_{}, after_{};
    // The newest stamp that may have been taken under before_'s offset: the later
    // reading, or further on by the step where the offset went down (CLOCK_TAI went
    // back, so stamps taken before the change read later than some taken after it).
    int64_t inDoubtUntil_ = 0;
};

// Tells the read loop the moment the wall clock is set or the TAI-UTC offset changes
// (a timer on CLOCK_REALTIME that the kernel cancels then), so that the offset is read
// again at once instead of at the next idle check. Without a timer (fd() < 0), the
// readings the records bring still place every stamp.
class ClockSetWatch {
public:
    ClockSetWatch();
    ~ClockSetWatch();
    ClockSetWatch(const ClockSetWatch&) = delete;
    ClockSetWatch& operator=(const ClockSetWatch&) = delete;

    // Readable once the clock was set.
    int fd() const { return fd_; }
    // Whether the clock was set since the last call; watches again either way.
    bool fired();

private:
    bool arm();
    int fd_ = -1;
};

}  // namespace kestrova
