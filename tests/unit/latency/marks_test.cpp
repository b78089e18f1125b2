// Every mark the data packet monitor sets on a direction or one of its signals goes
// again when its cause goes: no latency, its note and reason; the unsynchronised-clock
// mark; a recent negative latency; a stale signal; a signal whose newest time was
// implausible; a signal's current state flags. One direction lives through the steps
// in order, each step sets one mark and the next takes its cause away, and every step
// checks every mark, so a mark that stuck shows at the step after the one that set it
// and at every step after that.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "conn/connection.hpp"
#include "conn/signals.hpp"
#include "core/host_clock.hpp"
#include "latency/data_monitor.hpp"
#include "payloads.hpp"

namespace kestrova {
namespace {

using namespace testpayload;
constexpr int64_t ms = 1000000;
constexpr int64_t interval = 33333300;  // 30 per second, in ns: a whole number of ticks

// What the readers see of the direction and its two signals.
struct Marks {
    bool valid = true;
    std::string note;
    LatencyReason reason = LatencyReason::None;
    bool unsynced = false;
    bool negativeRecent = false;
    bool stale2 = false;            // signal 2
    bool timeImplausible = false;   // both signals
    uint32_t lastFlags2 = 0;        // signal 2
};

std::string show(const Marks& m) {
    return std::string("valid=") + (m.valid ? "1" : "0") + " note='" + m.note + "' reason=" +
           std::string(latencyReasonLabel(m.reason)) + " unsynced=" + (m.unsynced ? "1" : "0") +
           " negativeRecent=" + (m.negativeRecent ? "1" : "0") + " stale2=" + (m.stale2 ? "1" : "0") +
           " timeImplausible=" + (m.timeImplausible ? "1" : "0") + " lastFlags2=" + std::to_string(m.lastFlags2);
}

// The conditions a step's packets are sent under.
struct Conditions {
    bool synchronised = true;      // the host clock
    int64_t latencyNs = 20 * ms;   // wire time minus measurement time
    bool zeroTimes = false;        // no time source: every time is zero
    bool compact = true;           // false: a payload the decoder does not take
    bool signal2 = true;           // signal 2 reports
    uint8_t flags2 = 0;            // signal 2's compact state flags
    int64_t monoJump = 0;          // added to the monotonic clock before the step
};

struct Step {
    const char* name;
    int packets;
    Conditions when;
    Marks want;
};

std::vector<uint8_t> record17(uint8_t flags, uint32_t id, uint64_t ticks) {
    std::vector<uint8_t> r = {flags};
    putBE(r, id, 4);
    putBE(r, 0, 4);
    putBE(r, ticks, 8);
    return r;
}

FrameBody dataPacket(const std::vector<uint8_t>& payload, const ConnRef& c, int64_t arrivalNs) {
    std::vector<uint8_t> b = {0x82, 0x00};
    putBE(b, payload.size(), 4);
    b.insert(b.end(), payload.begin(), payload.end());
    FrameBody f = FrameBody::fromBytes(std::move(b));
    f.conn = c;
    f.arrivalNs = arrivalNs;
    return f;
}

TEST(Marks, EachClearsWhenItsCauseGoes) {
    const Marks clear;
    Marks invalid;
    invalid.valid = false;
    invalid.note = "non-compact payload";
    invalid.reason = LatencyReason::NotCompact;
    Marks implausible;
    implausible.valid = false;
    implausible.note = implausibleNote;
    implausible.reason = LatencyReason::Implausible;
    implausible.timeImplausible = true;
    Marks unsynced;
    unsynced.unsynced = true;
    Marks negative;
    negative.negativeRecent = true;
    Marks stale;
    stale.stale2 = true;
    Marks flagged;
    flagged.lastFlags2 = 0x05;
    // Past two windows of negative latencies, so none of them is recent any more.
    const int64_t windowsOn = 2 * conn::negativeLatencyWindow + 1000 * ms;

    const Step steps[] = {
        {"regular packets", 10, {}, clear},
        {"the host clock unsynchronised", 1, {.synchronised = false}, unsynced},
        {"synchronised again", 1, {}, clear},
        {"no time source", 2, {.zeroTimes = true}, implausible},
        {"times again", 1, {}, clear},
        {"a payload the decoder does not take", 1, {.compact = false}, invalid},
        {"compact again", 1, {}, clear},
        {"signal 2 flagged", 1, {.flags2 = 0x05}, flagged},
        {"its flags gone", 1, {}, clear},
        {"signal 2 silent for four intervals", 4, {.signal2 = false}, stale},
        {"signal 2 back", 1, {}, clear},
        {"the publisher's clock ahead", 1, {.latencyNs = -50 * ms}, negative},
        {"behind again, within the window", 1, {}, negative},
        {"two windows on", 1, {.monoJump = windowsOn}, clear},
        // Once more each, now that every mark has been set and cleared before.
        {"no time source again", 1, {.zeroTimes = true}, implausible},
        {"times once more", 1, {}, clear},
        {"signal 2 silent again", 4, {.signal2 = false}, stale},
        {"all well", 1, {}, clear},
    };

    HostClock hostClockState;
    const auto setClock = [&](bool synchronised) {
        ClockReading r;
        r.ok = true;
        r.synchronised = synchronised;
        r.maxErrorNs = synchronised ? 1 * ms : 16000 * ms;
        hostClockState.set(r);
    };
    setClock(true);
    Channel<ArrivalTick> pps(1 << 12);
    Channel<LatencySample> lat(1 << 12);
    int64_t mono = 1000 * ms;
    DataPacketMonitor m(pps, lat, {[] { return unix2026; }, [&] { return mono; }, &hostClockState});

    auto c = std::make_shared<conn::Connection>();
    c->id = 1;
    c->publisher = "10.0.0.1:7165";
    c->subscriber = "10.0.0.2:40000";

    int64_t arrival = unix2026;
    for (const Step& st : steps) {
        SCOPED_TRACE(st.name);
        const Conditions& w = st.when;
        setClock(w.synchronised);
        mono += w.monoJump;
        for (int p = 0; p < st.packets; ++p) {
            // A second apart on the monotonic clock, so every packet publishes its
            // signals; one interval apart on the wire.
            mono += signalPublishInterval;
            arrival += interval;
            const uint64_t ticks =
                w.zeroTimes ? 0 : static_cast<uint64_t>((arrival - w.latencyNs) / 100 + ticksUnixBaseOffset);
            std::vector<uint8_t> recs = record17(0, 1, ticks);
            if (w.signal2) {
                const auto r2 = record17(w.flags2, 2, ticks);
                recs.insert(recs.end(), r2.begin(), r2.end());
            }
            const uint32_t n = w.signal2 ? 2 : 1;
            m.handle(dataPacket(compact(n, recs, w.compact ? 0x02 : 0x00), c, arrival));
        }
        while (pps.tryReceive()) {
        }
        while (lat.tryReceive()) {
        }

        ASSERT_TRUE(c->figures->measures()) << "a data packet made the direction's measurement part";
        const conn::Measures& f = *c->figures->measures();
        Marks got;
        got.valid = f.latencyValid.load();
        got.note = f.note();
        got.reason = f.reason();
        got.unsynced = f.latencyUnsynced.load();
        got.negativeRecent = f.mostNegativeRecent(mono).has_value();
        const auto table = f.signalTable();
        ASSERT_TRUE(table);
        ASSERT_EQ(table->signals.size(), 2u);
        bool implausibleAll = true, implausibleAny = false;
        for (const conn::SignalFigures& s : table->signals) {
            implausibleAll = implausibleAll && s.timeImplausible;
            implausibleAny = implausibleAny || s.timeImplausible;
            if (s.id == 2) {
                got.stale2 = s.stale;
                got.lastFlags2 = s.lastFlags;
            } else {
                EXPECT_FALSE(s.stale) << "signal 1 reports throughout";
                EXPECT_EQ(s.lastFlags, 0u) << "signal 1 is never flagged";
            }
        }
        EXPECT_EQ(implausibleAll, implausibleAny) << "both signals carry the same times";
        got.timeImplausible = implausibleAny;
        EXPECT_EQ(show(got), show(st.want));
    }
}

}  // namespace
}  // namespace kestrova
