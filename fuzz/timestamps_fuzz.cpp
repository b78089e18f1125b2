// Hostile DataPacket payloads through timestamp extraction, both forms, with one
// decoder pair kept across inputs as the data packet monitor keeps it. The first
// input byte picks a payload header (compact, or TSSC on either slot with a small
// sequence number) so TSSC streams get past the sequence check often; the rest is
// taken as it comes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "latency/data_monitor.hpp"
#include "conn/signals.hpp"
#include "latency/timestamps.hpp"
#include "sttp/control.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kestrova::DecoderPair decoders;
    // Every measurement also goes to the per-signal figures, under a small cap so the
    // eviction runs often; the table is kept across inputs as the monitor keeps it.
    static kestrova::SignalTracker signals(64);
    static kestrova::SignalTracker::Handle direction = signals.open();
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    std::vector<uint8_t> payload;
    kestrova::BaseTimes base{};
    if (mode < 0x40) {
        // Raw payload as given.
        payload.assign(data + 1, data + size);
    } else if (mode < 0x80) {
        // Compact form with known base times from the input's shape.
        base = {mode & 1 ? 639028224000000000 : 0, mode & 2 ? 639028224000000000 : -1};
        payload = {0x02, 0, 0, 0, static_cast<uint8_t>(mode & 0x1F)};
        payload.insert(payload.end(), data + 1, data + size);
    } else {
        // TSSC form: slot from bit 6, sequence number 0..3 from the low bits.
        payload = {static_cast<uint8_t>(0x08 | (mode & 0x40 ? 0x10 : 0)), 0, 0, 0, 0, 85, 0,
                   static_cast<uint8_t>(mode & 3)};
        payload.insert(payload.end(), data + 1, data + size);
    }
    static int64_t arrival = 1767225600000000000;
    signals.begin(*direction.get(), arrival += 1000000);
    kestrova::Extraction ex = kestrova::decodeTimestamps(payload, decoders, base, 8, &signals);
    if (signals.size() > signals.capacity()) __builtin_trap();
    (void)signals.table(*direction.get());
    if (ex.raw.size() > 8 || (!ex.ok && !ex.raw.empty()) || (ex.ok && !ex.note.empty())) __builtin_trap();
    (void)kestrova::buildLatencySample(ex, 1767225600000000000);
    return 0;
}
