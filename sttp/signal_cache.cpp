// Reading the signal index cache. The image is walked once to check its frame and
// gather each source's raw bytes; only then is the sources' encoding settled (when
// the session's is unknown, from all of them at once: one short source says little)
// and the sources decoded. Nothing is reserved from a count a peer claims beyond
// what the bytes present can hold.
#include "sttp/signal_cache.hpp"

#include <string>
#include <vector>

#include "core/gzip.hpp"

namespace kestrova {

namespace {

const std::string Truncated = "signal index cache truncated";
const std::string Corrupt = "signal index cache corrupt";

// The smallest entry: runtime ID, signal ID, source length 0, point number.
constexpr std::size_t MinEntryBytes = 4 + 16 + 4 + 8;
// Image length, subscriber ID, entry count.
constexpr std::size_t HeaderBytes = 4 + 16 + 4;

struct Reader {
    std::span<const uint8_t> b;
    std::size_t pos = 0;
    std::size_t left() const { return b.size() - pos; }
    bool has(std::size_t n) const { return n <= left(); }
    uint32_t u32() {
        const uint32_t v = (uint32_t(b[pos]) << 24) | (uint32_t(b[pos + 1]) << 16) | (uint32_t(b[pos + 2]) << 8) | b[pos + 3];
        pos += 4;
        return v;
    }
    int32_t i32() { return static_cast<int32_t>(u32()); }
    uint64_t u64() {
        const uint64_t hi = u32();
        return (hi << 32) | u32();
    }
    Guid guid() {
        Guid g;
        for (std::size_t i = 0; i < 16; ++i) g.bytes[i] = b[pos + i];
        pos += 16;
        return g;
    }
};

int32_t be32s(std::span<const uint8_t> b) {
    return static_cast<int32_t>((uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3]);
}

// Version 2 from the bytes alone: a slot byte of 0 or 1, then a GZip stream or an
// image whose length names exactly the rest. A version-1 image starts with its own
// length, whose first byte is 0 as well, but the next four bytes are then no length
// of the rest.
bool looksVersion2(std::span<const uint8_t> p) {
    if (p.empty() || p[0] > 1) return false;
    const auto rest = p.subspan(1);
    if (rest.size() >= 2 && rest[0] == 0x1F && rest[1] == 0x8B) return true;
    return rest.size() >= 4 && be32s(rest) >= 0 && static_cast<std::size_t>(be32s(rest)) == rest.size();
}

SignalCacheResult fail(std::string note) { return {nullptr, std::move(note)}; }

}  // namespace

SignalCacheResult parseSignalIndexCache(std::span<const uint8_t> payload, int protocolVersion, TextEncoding enc,
                                        const SignalCacheLimits& limits) {
    auto cache = std::make_shared<SignalCache>();
    const bool v2 = protocolVersion >= 2 || (protocolVersion <= 0 && looksVersion2(payload));
    cache->version = v2 ? 2 : 1;
    if (v2) {
        if (payload.empty()) return fail(Truncated);
        if (payload[0] > 1) return fail("signal index cache slot " + std::to_string(payload[0]) + " is neither 0 nor 1");
        cache->slot = payload[0];
        payload = payload.subspan(1);
    }

    std::vector<uint8_t> inflated;
    std::span<const uint8_t> image = payload;
    const std::string tooLarge = "signal index cache larger than " + std::to_string(limits.maxImageBytes) + " bytes";
    if (isGzip(payload)) {
        cache->compressed = true;
        if (Error e = gunzip(payload, limits.maxImageBytes, inflated)) {
            if (e.text.find("larger") != std::string::npos) return fail(tooLarge);
            if (e.text.find("truncated") != std::string::npos) return fail(Truncated);
            return fail(Corrupt);
        }
        image = inflated;
    } else if (payload.size() > limits.maxImageBytes) {
        return fail(tooLarge);
    }

    if (image.size() < 4) return fail(Truncated);
    const int32_t claimed = be32s(image);
    if (claimed < static_cast<int32_t>(HeaderBytes)) return fail(Corrupt);
    if (static_cast<std::size_t>(claimed) > image.size()) return fail(Truncated);
    // A claim smaller than the bytes present: the image ends where it says, and what
    // follows is not read. The fields must then fit inside the claim; running past it
    // is a corrupt image, not a truncated one (the bytes were there).
    const bool shortClaim = static_cast<std::size_t>(claimed) < image.size();
    const std::string& outOfBytes = shortClaim ? Corrupt : Truncated;
    Reader r{image.first(static_cast<std::size_t>(claimed)), 4};

    if (!r.has(20)) return fail(outOfBytes);
    cache->subscriberId = r.guid();
    const int32_t count = r.i32();
    if (count < 0) return fail("signal index cache has a negative entry count");
    if (static_cast<std::size_t>(count) > limits.maxEntries)
        return fail("signal index cache has more than " + std::to_string(limits.maxEntries) + " entries");

    const std::size_t canHold = r.left() / MinEntryBytes;
    cache->entries.reserve(static_cast<std::size_t>(count) < canHold ? static_cast<std::size_t>(count) : canHold);
    // Each source's raw bytes, in the entries' source fields until they are decoded.
    for (int32_t i = 0; i < count; ++i) {
        if (!r.has(4 + 16 + 4)) return fail(outOfBytes);
        SignalCacheEntry e;
        e.runtimeId = r.i32();
        e.signalId = r.guid();
        const int32_t n = r.i32();
        if (n < 0) return fail(Corrupt);
        if (static_cast<std::size_t>(n) > limits.maxSourceBytes)
            return fail("signal index cache source longer than " + std::to_string(limits.maxSourceBytes) + " bytes");
        if (!r.has(static_cast<std::size_t>(n) + 8)) return fail(outOfBytes);
        e.source.assign(reinterpret_cast<const char*>(r.b.data() + r.pos), static_cast<std::size_t>(n));
        r.pos += static_cast<std::size_t>(n);
        e.pointNumber = r.u64();
        cache->entries.push_back(std::move(e));
    }
    // The unauthorized signals: some peers end the image after the entries.
    if (r.left() > 0) {
        if (!r.has(4)) return fail(outOfBytes);
        const int32_t k = r.i32();
        if (k < 0) return fail(Corrupt);
        if (static_cast<uint64_t>(k) * 16 > r.left()) return fail(outOfBytes);
        cache->unauthorized = static_cast<std::size_t>(k);
        r.pos += static_cast<std::size_t>(k) * 16;
    }

    auto raw = [](const std::string& s) {
        return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    };
    if (enc == TextEncoding::Unknown) {
        bool any = false, utf16 = true;
        for (const SignalCacheEntry& e : cache->entries) {
            if (e.source.empty()) continue;
            any = true;
            if (!looksLikeUtf16LE(raw(e.source))) {
                utf16 = false;
                break;
            }
        }
        if (any) enc = utf16 ? TextEncoding::Utf16LE : TextEncoding::Utf8;
    }
    cache->encoding = enc;
    for (SignalCacheEntry& e : cache->entries)
        if (!e.source.empty()) e.source = decodeText(raw(e.source), enc, limits.maxSourceBytes);
    cache->index();
    return {std::move(cache), {}};
}

}  // namespace kestrova
