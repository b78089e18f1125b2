#include "conn/signals.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <limits>

namespace kestrova {

SignalTracker::Handle& SignalTracker::Handle::operator=(Handle&& o) noexcept {
    if (this != &o) {
        reset();
        t_ = o.t_;
        d_ = o.d_;
        o.d_ = nullptr;
    }
    return *this;
}

void SignalTracker::Handle::reset() {
    if (d_ && t_) t_->release(d_);
    d_ = nullptr;
}

uint32_t medianSpacing(const uint32_t* spacings, int n) {
    if (n <= 0) return 0;
    std::array<uint32_t, signalSpacings> a{};
    n = std::min(n, signalSpacings);
    std::copy(spacings, spacings + n, a.begin());
    std::sort(a.begin(), a.begin() + n);
    return a[static_cast<std::size_t>((n - 1) / 2)];
}

SignalTracker::SignalTracker(std::size_t cap) : cap_(std::max<std::size_t>(cap, 1)) {}

SignalTracker::~SignalTracker() = default;

SignalTracker::Handle SignalTracker::open() { return Handle(this, new Direction()); }

void SignalTracker::release(Direction* d) {
    auto drop = [&](uint32_t slot) {
        slab_[slot].owner = nullptr;
        free_.push_back(slot);
        --used_;
    };
    for (uint32_t v : d->dense)
        if (v) drop(v - 1);
    for (const auto& [id, slot] : d->sparse) drop(slot);
    if (cur_ == d) cur_ = nullptr;
    if (d->lostSignals) std::erase(lost_, d);
    delete d;
}

void SignalTracker::begin(Direction& d, int64_t arrivalNs) {
    cur_ = &d;
    arrival_ = arrivalNs;
    d.lastArrivalNs = arrivalNs;
    // The span of ticks the common path takes as plausible without the exact rule: a
    // tick short of a day either side of the arrival, so rounding the arrival down to
    // whole ticks can never admit a time the rule refuses. Around the Unix epoch
    // (a host clock never set) nothing is taken on trust.
    constexpr int64_t dayTicks = implausibleLatency / 100 - 1;
    const int64_t arrivalTicks = (arrivalNs >= 0 ? arrivalNs / 100 : (arrivalNs - 99) / 100) + ticksUnixBaseOffset;
    plausibleFrom_ = static_cast<uint64_t>(arrivalTicks - dayTicks);
    plausibleSpan_ = arrivalNs / 100 > 2 * dayTicks || arrivalNs / 100 < -2 * dayTicks ? 2 * dayTicks : 0;
}

void SignalTracker::forget(uint32_t slot) {
    Signal& s = slab_[slot];
    Direction& d = *s.owner;
    if (s.id < d.dense.size() && d.dense[s.id] == slot + 1)
        d.dense[s.id] = 0;
    else
        d.sparse.erase(s.id);
    --d.totals.signals;
    if (!d.lostSignals) {
        d.lostSignals = true;
        lost_.push_back(&d);
    }
    s.owner = nullptr;
    free_.push_back(slot);
    --used_;
    evicted_.fetch_add(1, std::memory_order_relaxed);
}

std::vector<SignalTracker::Direction*> SignalTracker::takeLost() {
    std::vector<Direction*> out;
    out.swap(lost_);
    for (Direction* d : out) {
        d->lostSignals = false;
        compact(*d);
    }
    return out;
}

// A direction that lost signals gives back the index it no longer needs: the dense
// table shrinks to the bound its remaining signals allow (IDs above it move to the
// map), so what a direction keeps follows what it holds, not what it once held.
void SignalTracker::compact(Direction& d) {
    const std::size_t bound = 2 * static_cast<std::size_t>(d.totals.signals) + 256;
    if (d.dense.size() > bound) {
        for (std::size_t id = bound; id < d.dense.size(); ++id)
            if (d.dense[id]) d.sparse.emplace(static_cast<uint32_t>(id), d.dense[id] - 1);
        d.dense.resize(bound);
        d.dense.shrink_to_fit();
    }
    if (d.sparse.empty()) d.sparse.rehash(0);
}

void SignalTracker::evictOldest() {
    std::vector<std::pair<int64_t, uint32_t>> byAge;
    byAge.reserve(used_);
    for (uint32_t i = 0; i < slab_.size(); ++i)
        if (slab_[i].owner) byAge.emplace_back(hot_[i].lastArrivalNs, i);
    const std::size_t n = std::clamp<std::size_t>(cap_ / signalEvictDivisor, 1, byAge.size());
    std::nth_element(byAge.begin(), byAge.begin() + static_cast<std::ptrdiff_t>(n - 1), byAge.end());
    for (std::size_t i = 0; i < n; ++i) forget(byAge[i].second);
}

uint32_t SignalTracker::create(Direction& d, uint32_t id) {
    if (used_ >= cap_) evictOldest();
    uint32_t slot;
    if (!free_.empty()) {
        slot = free_.back();
        free_.pop_back();
        slab_[slot] = Signal{};
        hot_[slot] = Hot{};
    } else {
        slot = static_cast<uint32_t>(slab_.size());
        slab_.emplace_back();
        hot_.emplace_back();
    }
    ++used_;
    Signal& s = slab_[slot];
    s.owner = &d;
    s.id = id;
    ++d.totals.signals;
    // The dense table may cover twice the direction's signals and a little more, so a
    // hostile ID can never make it large.
    const std::size_t bound = 2 * static_cast<std::size_t>(d.totals.signals) + 256;
    if (id < d.dense.size()) {
        d.dense[id] = slot + 1;
    } else if (id < bound) {
        d.dense.resize(std::min<std::size_t>(std::max<std::size_t>(id + 1, d.dense.size() * 2), bound), 0);
        d.dense[id] = slot + 1;
    } else {
        d.sparse.emplace(id, slot);
    }
    return slot;
}

SignalTracker::Cursor SignalTracker::measurementSlow(uint32_t id, uint64_t ticks, uint32_t flags) {
    Direction* d = cur_;
    if (!d) return Cursor();
    const uint32_t v = id < d->dense.size() ? d->dense[id] : 0;
    const uint32_t slot = v != 0 ? v - 1 : lookupOrCreate(*d, id);
    Hot& h = hot_[slot];
    h.lastArrivalNs = arrival_;
    if ((flags | h.lastFlags) != 0) flagged(slot, *d, flags);
    if (!plausibleTime(ticks, arrival_)) {
        implausible(slot, *d);
        return cursor();
    }
    ticks &= ticksValueMask;
    if (ticks - h.lastTicks == h.interval && h.interval != 0)
        h.lastTicks = ticks;
    else
        stepped(slot, *d, ticks);
    return cursor();
}

uint32_t SignalTracker::lookupOrCreate(Direction& d, uint32_t id) {
    if (!d.sparse.empty())
        if (auto it = d.sparse.find(id); it != d.sparse.end()) return it->second;
    return create(d, id);
}

// Flags now or the last time: the common path with none at all stays one compare.
void SignalTracker::flagged(uint32_t slot, Direction& d, uint32_t flags) {
    hot_[slot].lastFlags = flags;
    if (flags == 0) return;
    Signal& s = slab_[slot];
    ++s.flagged;
    s.flagBits |= flags;
    ++d.totals.flagged;
    for (uint32_t f = flags; f != 0; f &= f - 1) ++d.totals.flaggedByBit[static_cast<std::size_t>(std::countr_zero(f))];
}

// Everything but the next timestamp exactly one known interval on. The count already
// includes this measurement.
void SignalTracker::stepped(uint32_t slot, Direction& d, uint64_t ticks) {
    Hot& h = hot_[slot];
    Signal& s = slab_[slot];
    catchUp(h, s);
    ++s.count;
    update(h, s, d, ticks);
    s.steppedTicks = h.lastTicks;
}

// The measurements that took the inline path since the last slow one each stepped by
// exactly the estimate: they are counted, and their spacings enter the ring, only
// now, so the common path is a compare and two stores, and the median is the same as
// if every spacing had gone in as it came. (After noTime, steppedTicks is noTime too:
// none.)
void SignalTracker::catchUp(Hot& h, Signal& s) {
    const int64_t regular = h.interval != 0 ? static_cast<int64_t>((h.lastTicks - s.steppedTicks) / h.interval) : 0;
    s.count += regular;
    for (int64_t i = 0; i < std::min<int64_t>(regular, signalSpacings); ++i) pushSpacing(s, h.interval);
}

// A measurement whose time is not plausible: counted, and the signal's timing goes on
// afresh from its next plausible time, so a device that loses its time source and
// finds it again is neither counted as skipping nor as going back across the gap.
void SignalTracker::implausible(uint32_t slot, Direction& d) {
    Hot& h = hot_[slot];
    Signal& s = slab_[slot];
    catchUp(h, s);
    ++s.count;
    ++s.implausible;
    ++d.totals.implausible;
    h.lastTicks = noTime;
    s.steppedTicks = noTime;
}

void SignalTracker::update(Hot& h, Signal& s, Direction& d, uint64_t ticks) {
    if (s.count == 1 || h.lastTicks == noTime) {
        h.lastTicks = ticks;
        return;
    }
    if (ticks <= h.lastTicks) {
        // Back or the same again: counted, and the signal goes on from there, so a
        // publisher that restarted its clock is followed instead of counted forever.
        ++s.backwards;
        ++d.totals.backwards;
        h.lastTicks = ticks;
        return;
    }
    const uint64_t step = ticks - h.lastTicks;
    h.lastTicks = ticks;
    if (h.interval != 0 && 2 * step > 3 * static_cast<uint64_t>(h.interval)) {
        // Rounded to whole intervals: a step of 2 intervals skipped one measurement.
        const uint64_t skipped = (step + h.interval / 2) / h.interval - 1;
        const int64_t add = skipped > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
                                ? std::numeric_limits<int32_t>::max()
                                : static_cast<int64_t>(skipped);
        s.missing += add;
        d.totals.missing += add;
    }
    pushSpacing(s, step > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                                : static_cast<uint32_t>(step));
    if (s.nSpacings >= signalSpacingsNeeded) h.interval = medianSpacing(s.spacings.data(), s.nSpacings);
}

int64_t SignalTracker::countOf(const Hot& h, const Signal& s) {
    if (h.interval == 0 || h.lastTicks == noTime) return s.count;
    // In doubles: a whole number of intervals, exact far beyond any real count, and
    // much cheaper than a 64-bit division for every signal of every table.
    return s.count + static_cast<int64_t>(static_cast<double>(h.lastTicks - s.steppedTicks) / h.interval + 0.5);
}

void SignalTracker::pushSpacing(Signal& s, uint32_t sp) {
    s.spacings[s.next] = sp;
    s.next = static_cast<uint8_t>(s.next + 1 == signalSpacings ? 0 : s.next + 1);
    if (s.nSpacings < signalSpacings) ++s.nSpacings;
}

SignalTracker::Totals SignalTracker::totals(const Direction& d) const { return d.totals; }


conn::SignalTable SignalTracker::table(const Direction& d) const {
    conn::SignalTable t;
    table(d, t);
    return t;
}

void SignalTracker::table(const Direction& d, conn::SignalTable& t) const {
    t.takenUnixNs = d.lastArrivalNs;
    t.signals.clear();
    t.signals.reserve(static_cast<std::size_t>(d.totals.signals));
    auto add = [&](uint32_t slot) {
        const Hot& h = hot_[slot];
        const Signal& s = slab_[slot];
        conn::SignalFigures f;
        f.id = s.id;
        f.measurements = countOf(h, s);
        // The newest time was plausible against its own arrival, so the difference is
        // within a day and cannot wrap.
        f.timeImplausible = h.lastTicks == noTime;
        if (!f.timeImplausible) {
            f.latestUnixNs = ticksToTime(h.lastTicks);
            f.latencyNs = h.lastArrivalNs - f.latestUnixNs;
        }
        f.implausible = s.implausible;
        f.intervalNs = static_cast<int64_t>(h.interval) * 100;
        f.missing = s.missing;
        f.backwards = s.backwards;
        f.flagged = s.flagged;
        f.flagBits = s.flagBits;
        f.lastFlags = h.lastFlags;
        f.stale = h.interval != 0 && d.lastArrivalNs - h.lastArrivalNs > signalStaleIntervals * f.intervalNs;
        t.signals.push_back(f);
    };
    for (uint32_t v : d.dense)
        if (v) add(v - 1);
    for (const auto& [id, slot] : d.sparse) add(slot);
}

}  // namespace kestrova
