// Per-signal figures: what every measurement of every data packet says about its
// signal (the point ID within its connection direction): how late it is, how often it
// reports, what it skipped, whether its time went backwards, which state flags it
// carried, and whether it has stopped while its connection carries on.
//
// The tracker is fed by the timestamp extraction one measurement at a time, on the
// data packet monitor's thread, so the path per measurement is a table lookup and a
// handful of integer updates. All signals of all directions share one table of
// signalCap entries; a new signal beyond that first pushes out the least recently
// seen ones. A direction's signals go when the direction is released.
//
// A measurement time that is not plausible (sttp/ticks.hpp: zero, or more than a day
// from the packet's wire time; a device with no time source sends such) is counted and
// otherwise says nothing of its signal's timing: it enters neither the interval, nor
// the missing and backwards counts, nor the latency, and a signal whose newest time is
// such is ranked after every other (conn::sortWorstFirst), so it never reads as the
// latest signal or takes a place among the worst.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "conn/figures.hpp"
#include "sttp/ticks.hpp"

namespace kestrova {

// Signals all directions may hold together (about 120 bytes each).
inline constexpr std::size_t signalCap = 65536;
// When the table is full, this share of it (the least recently seen) goes at once,
// so the search for the oldest is paid once per that many new signals.
inline constexpr std::size_t signalEvictDivisor = 16;
// Spacings of a signal's own timestamps from which its interval is estimated (the
// median of the newest ones), and how many are needed before it is trusted.
inline constexpr int signalSpacings = 7;
inline constexpr int signalSpacingsNeeded = 3;
// A signal is stale when its connection's newest measurement arrived more than this
// many of its intervals after its own newest one.
inline constexpr int signalStaleIntervals = 3;

class SignalTracker {
public:
    struct Direction;
    // A direction's handle; releasing it (or destroying it) frees its signals.
    class Handle {
    public:
        Handle() = default;
        Handle(SignalTracker* t, Direction* d) : t_(t), d_(d) {}
        Handle(Handle&& o) noexcept : t_(o.t_), d_(o.d_) { o.d_ = nullptr; }
        Handle& operator=(Handle&& o) noexcept;
        ~Handle() { reset(); }
        void reset();
        Direction* get() const { return d_; }

    private:
        SignalTracker* t_ = nullptr;
        Direction* d_ = nullptr;
    };

    explicit SignalTracker(std::size_t cap = signalCap);
    ~SignalTracker();
    SignalTracker(const SignalTracker&) = delete;
    SignalTracker& operator=(const SignalTracker&) = delete;

    Handle open();

    // Every measurement until the next begin() belongs to `d` and arrived at
    // arrivalNs (Unix ns).
    void begin(Direction& d, int64_t arrivalNs);
    // One measurement: its point ID, its raw tick value (flag bits included) and its
    // state flags.
    inline void measurement(uint32_t id, uint64_t ticks, uint32_t flags);
    // The same for a run of measurements of the packet begun last: a decoding loop
    // keeps the cursor and calls it for each, which keeps the common path in
    // registers across the decoder's own calls.
    class Cursor;
    inline Cursor cursor();

    // Totals of a direction since it was opened.
    struct Totals {
        int64_t signals = 0;
        int64_t missing = 0;
        int64_t backwards = 0;
        int64_t flagged = 0;
        int64_t implausible = 0;
        std::array<int64_t, 32> flaggedByBit{};
    };
    Totals totals(const Direction& d) const;
    // The direction's signals now, in no particular order; the second form refills
    // `into`, keeping its memory.
    conn::SignalTable table(const Direction& d) const;
    void table(const Direction& d, conn::SignalTable& into) const;

    std::size_t size() const { return used_; }
    std::size_t capacity() const { return cap_; }
    int64_t evicted() const { return evicted_.load(std::memory_order_relaxed); }
    // The same count, for reporters on other threads.
    const std::atomic<int64_t>& evictedCount() const { return evicted_; }

    // lastTicks of a signal whose newest measurement time was implausible; no
    // plausible time is one interval on from it, so such a signal never takes the
    // common path.
    static constexpr uint64_t noTime = ~uint64_t{0};
    // What every measurement touches, apart from the rest so that the common path
    // reads and writes one small entry per signal: a timestamp one interval after
    // the last is only stored, and counted later from the timestamps themselves.
    struct alignas(32) Hot {
        uint64_t lastTicks = 0;     // newest timestamp, flag bits cleared; or noTime
        int64_t lastArrivalNs = 0;  // also what "least recently seen" goes by
        uint32_t interval = 0;      // ticks; 0 until enough spacings were seen
        uint32_t lastFlags = 0;
    };
    struct Signal {
        Direction* owner = nullptr;  // null while the slot is free
        // Measurements up to the last one that took the slow path, and its time; those
        // since then each stepped by exactly the interval.
        int64_t count = 0;
        uint64_t steppedTicks = 0;
        int64_t missing = 0;
        int64_t backwards = 0;
        int64_t flagged = 0;
        int64_t implausible = 0;  // measurements whose time was not plausible
        uint32_t id = 0;
        uint32_t flagBits = 0;
        std::array<uint32_t, signalSpacings> spacings{};
        uint8_t nSpacings = 0;
        uint8_t next = 0;
    };
    struct Direction {
        // Point ID -> slot + 1 (0: none). IDs are small and dense in practice; the
        // vector only grows while the direction's IDs stay dense, every other ID goes
        // to the map.
        std::vector<uint32_t> dense;
        std::unordered_map<uint32_t, uint32_t> sparse;
        int64_t lastArrivalNs = 0;
        Totals totals;
        uint64_t tag = 0;          // the owner's name for the direction
        bool lostSignals = false;  // signals were pushed out since takeLost()
    };
    // Directions that lost signals to the cap since the last call, each once. A
    // direction's published table must follow at once: a table that still lists
    // signals pushed out would keep their memory however full the tracker is.
    std::vector<Direction*> takeLost();

private:
    Cursor measurementSlow(uint32_t id, uint64_t ticks, uint32_t flags);
    uint32_t lookupOrCreate(Direction& d, uint32_t id);
    void flagged(uint32_t slot, Direction& d, uint32_t flags);
    void stepped(uint32_t slot, Direction& d, uint64_t ticks);
    void implausible(uint32_t slot, Direction& d);
    // Counts the measurements that took the common path since the last slow one.
    void catchUp(Hot& h, Signal& s);
    void update(Hot& h, Signal& s, Direction& d, uint64_t ticks);
    static void pushSpacing(Signal& s, uint32_t sp);
    // Measurements of the signal so far.
    static int64_t countOf(const Hot& h, const Signal& s);
    uint32_t create(Direction& d, uint32_t id);
    void forget(uint32_t slot);
    void evictOldest();
    void compact(Direction& d);
    void release(Direction* d);

    std::size_t cap_;
    std::vector<Hot> hot_;     // by slot
    std::vector<Signal> slab_;  // by slot
    std::vector<uint32_t> free_;  // free slots, besides those past slab_'s end
    std::size_t used_ = 0;
    int64_t arrival_ = 0;
    uint64_t plausibleFrom_ = 0;  // see Cursor
    uint64_t plausibleSpan_ = 0;
    Direction* cur_ = nullptr;
    std::vector<Direction*> lost_;
    std::atomic<int64_t> evicted_{0};  // written by the tracker's thread only
};

// What the common path needs, in locals of the decoding loop: the direction's index
// and the hot entries. Anything else, and any change to those tables, goes through
// the tracker, which hands back a fresh cursor.
class SignalTracker::Cursor {
public:
    Cursor() = default;
    inline void measurement(uint32_t id, uint64_t ticks, uint32_t flags) {
        const uint32_t v = id < denseSize_ ? dense_[id] : 0;
        if (v != 0) {
            Hot& h = hot_[v - 1];
            const uint64_t t = ticks & ticksValueMask;
            // The next timestamp one known interval on, no flags now or before, and
            // well inside the plausible span around the packet's wire time.
            if ((flags | h.lastFlags) == 0 && t - h.lastTicks == h.interval && h.interval != 0 &&
                t - plausibleFrom_ < plausibleSpan_) {
                h.lastArrivalNs = arrival_;
                h.lastTicks = t;
                return;
            }
        }
        if (t_) *this = t_->measurementSlow(id, ticks, flags);
    }

private:
    friend class SignalTracker;
    SignalTracker* t_ = nullptr;
    const uint32_t* dense_ = nullptr;
    std::size_t denseSize_ = 0;
    Hot* hot_ = nullptr;
    int64_t arrival_ = 0;
    // Ticks from plausibleFrom_ on, fewer than plausibleSpan_ of them, are surely
    // plausible at this arrival; the rest go the slow way, which applies the exact rule.
    uint64_t plausibleFrom_ = 0;
    uint64_t plausibleSpan_ = 0;
};

inline SignalTracker::Cursor SignalTracker::cursor() {
    Cursor c;
    if (!cur_) return c;
    c.t_ = this;
    c.dense_ = cur_->dense.data();
    c.denseSize_ = cur_->dense.size();
    c.hot_ = hot_.data();
    c.arrival_ = arrival_;
    c.plausibleFrom_ = plausibleFrom_;
    c.plausibleSpan_ = plausibleSpan_;
    return c;
}

inline void SignalTracker::measurement(uint32_t id, uint64_t ticks, uint32_t flags) { cursor().measurement(id, ticks, flags); }

// The interval a signal reports at, from spacings of its timestamps (ticks): their
// median (the lower of the two middle ones for an even count); 0 for none.
uint32_t medianSpacing(const uint32_t* spacings, int n);

}  // namespace kestrova
