// The signal index cache is outside bytes, often compressed: any payload must give a
// cache or a note starting "signal index cache", and small caps keep a GZip bomb, a
// huge count or a long source cheap.
//
// Input: byte 0 picks the protocol version (0, 1 or 2: low two bits, 3 read as 2) and
// the encoding told (the next two bits); the rest is the payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "sttp/signal_cache.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrova;
    if (size == 0) return 0;
    const int version = (data[0] & 3) == 3 ? 2 : data[0] & 3;
    const auto enc = static_cast<TextEncoding>((data[0] >> 2) & 3);
    const SignalCacheLimits limits{.maxEntries = 512, .maxSourceBytes = 64, .maxImageBytes = 256 * 1024};
    const auto r = parseSignalIndexCache(std::span<const uint8_t>(data + 1, size - 1), version, enc, limits);
    if (!r.cache) {
        if (r.note.rfind("signal index cache", 0) != 0) std::abort();
        return 0;
    }
    const SignalCache& c = *r.cache;
    if (!r.note.empty() || c.entries.size() > limits.maxEntries || c.slot < 0 || c.slot > 1) std::abort();
    if (c.version != 1 && c.version != 2) std::abort();
    for (const SignalCacheEntry& e : c.entries) {
        // Decoded text: at most three bytes (U+FFFD) per raw byte.
        if (e.source.size() > limits.maxSourceBytes * 3) std::abort();
        if (c.find(e.runtimeId) == nullptr) std::abort();
    }
    if (c.byRuntimeId.size() > c.entries.size()) std::abort();
    (void)c.bytes();
    return 0;
}
