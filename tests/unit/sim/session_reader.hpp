// Small readers written here from the wire layouts of the session (GZip streams,
// the signal index cache), so the simulator's bytes are checked against the layout
// and not against the code that wrote them.
#pragma once

#include <zlib.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/sttp-sim/wire.hpp"

namespace kestrova::sim::testing_reader {

inline uint64_t be(const Bytes& b, size_t off, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | b.at(off + i);
    return v;
}

// Inflates a whole RFC 1952 stream; throws when it is not one or does not end.
inline Bytes gunzip(const Bytes& in) {
    if (in.size() < 3 || in[0] != 0x1F || in[1] != 0x8B || in[2] != 0x08) throw std::runtime_error("no gzip header");
    z_stream zs{};
    if (inflateInit2(&zs, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2");
    Bytes out;
    uint8_t buf[16384];
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = buf;
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.insert(out.end(), buf, buf + (sizeof buf - zs.avail_out));
    }
    const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
    inflateEnd(&zs);
    if (!whole) throw std::runtime_error("gzip stream corrupt or with trailing bytes");
    return out;
}

struct CacheEntry {
    uint32_t runtimeId = 0;
    std::array<uint8_t, 16> signalId{};
    Bytes source;
    uint64_t point = 0;
};
struct CacheImage {
    std::array<uint8_t, 16> subscriber{};
    std::vector<CacheEntry> entries;
    uint32_t unauthorized = 0;
};

// Reads a cache image, checking its length field and that nothing follows.
inline CacheImage readCacheImage(const Bytes& b) {
    CacheImage img;
    size_t p = 0;
    auto need = [&](size_t n) {
        if (p + n > b.size()) throw std::runtime_error("cache image truncated at " + std::to_string(p));
    };
    auto u32 = [&] {
        need(4);
        auto v = static_cast<uint32_t>(be(b, p, 4));
        p += 4;
        return v;
    };
    auto guid = [&] {
        need(16);
        std::array<uint8_t, 16> g{};
        for (size_t i = 0; i < 16; ++i) g[i] = b[p + i];
        p += 16;
        return g;
    };
    if (u32() != b.size()) throw std::runtime_error("image length field disagrees with the image");
    img.subscriber = guid();
    const uint32_t count = u32();
    for (uint32_t i = 0; i < count; ++i) {
        CacheEntry e;
        e.runtimeId = u32();
        e.signalId = guid();
        const uint32_t n = u32();
        need(n);
        e.source.assign(b.begin() + static_cast<std::ptrdiff_t>(p), b.begin() + static_cast<std::ptrdiff_t>(p + n));
        p += n;
        need(8);
        e.point = be(b, p, 8);
        p += 8;
        img.entries.push_back(std::move(e));
    }
    img.unauthorized = u32();
    if (img.unauthorized != 0 || p != b.size()) throw std::runtime_error("unexpected bytes after the entries");
    return img;
}

}  // namespace kestrova::sim::testing_reader
