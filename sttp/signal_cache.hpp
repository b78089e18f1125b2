// The signal index cache (UpdateSignalIndexCache): runtime ID -> signal ID and the
// SOURCE:n key, read from either slot's payload, version 1 (no slot byte) or 2,
// plain or GZip, its sources in the session encoding.
//
// Bounded: the entries, each source's length and the decompressed image have caps,
// and a truncated image or a GZip stream that would inflate past the cap ends the
// reading with a note; what was read before is not kept (a partial cache would name
// some signals and leave others unnamed for no reason the operator can see).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "sttp/guid.hpp"
#include "sttp/session.hpp"

namespace kestrova {

struct SignalCacheEntry {
    int32_t runtimeId = 0;
    Guid signalId;
    std::string source;  // UTF-8, e.g. "PPA"
    uint64_t pointNumber = 0;
    std::string key() const { return source + ":" + std::to_string(pointNumber); }
};

struct SignalCache {
    int slot = 0;  // 0 or 1; version-1 caches (no slot byte) read as slot 0
    int version = 2;  // the form it was read in: 1 or 2
    bool compressed = false;  // it came GZip-compressed
    TextEncoding encoding = TextEncoding::Unknown;  // of its sources, as read
    Guid subscriberId;
    std::vector<SignalCacheEntry> entries;  // in wire order
    std::size_t unauthorized = 0;
    // runtime ID -> index in entries
    std::unordered_map<int32_t, uint32_t> byRuntimeId;

    const SignalCacheEntry* find(int32_t runtimeId) const {
        auto it = byRuntimeId.find(runtimeId);
        return it == byRuntimeId.end() ? nullptr : &entries[it->second];
    }
    // Heap it holds, roughly: what the monitor's budget of names charges for it.
    std::size_t bytes() const {
        std::size_t n = sizeof *this + entries.capacity() * sizeof(SignalCacheEntry) +
                        byRuntimeId.size() * (sizeof(std::pair<int32_t, uint32_t>) + 2 * sizeof(void*));
        for (const SignalCacheEntry& e : entries)
            if (e.source.capacity() > 15) n += e.source.capacity() + 1;
        return n;
    }
    // Indexes entries by runtime ID (the first of a repeated ID wins).
    void index() {
        byRuntimeId.clear();
        byRuntimeId.reserve(entries.size());
        for (uint32_t i = 0; i < entries.size(); ++i) byRuntimeId.emplace(entries[i].runtimeId, i);
    }
};

struct SignalCacheLimits {
    std::size_t maxEntries = 1000000;
    std::size_t maxSourceBytes = 1024;
    std::size_t maxImageBytes = std::size_t{64} << 20;  // decompressed
};

// The protocol version as far as known (0: the modes were not seen) decides whether
// a slot byte leads; unknown, it is told from the bytes (0 or 1 followed by a GZip
// start or by an image length that matches the rest: version 2; else version 1). The
// encoding, when unknown, is told from the sources (every other byte 0: UTF-16LE).
struct SignalCacheResult {
    std::shared_ptr<const SignalCache> cache;  // null when the payload could not be read
    std::string note;  // why not, for people: "signal index cache truncated", ...
};
SignalCacheResult parseSignalIndexCache(std::span<const uint8_t> payload, int protocolVersion, TextEncoding enc,
                                        const SignalCacheLimits& limits = {});

}  // namespace kestrova
