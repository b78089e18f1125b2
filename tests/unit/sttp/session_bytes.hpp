// A small builder of wire bytes for the session parsers' tests: big-endian integers,
// GUIDs as given, text in any session encoding, and GZip of what was built.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sttp/guid.hpp"
#include "sttp/session.hpp"

namespace kestrova::test {

struct Bytes {
    std::vector<uint8_t> v;
    Bytes& u8(uint8_t x) {
        v.push_back(x);
        return *this;
    }
    Bytes& be32(uint32_t x) {
        for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
        return *this;
    }
    Bytes& be64(uint64_t x) {
        for (int s = 56; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
        return *this;
    }
    Bytes& guid(const Guid& g) {
        v.insert(v.end(), g.bytes.begin(), g.bytes.end());
        return *this;
    }
    Bytes& raw(const std::vector<uint8_t>& b) {
        for (uint8_t x : b) v.push_back(x);
        return *this;
    }
    // ASCII text in an encoding (tests use ASCII wherever the encoding is the point).
    Bytes& text(std::string_view s, TextEncoding enc = TextEncoding::Utf8) { return raw(encode(s, enc)); }

    static std::vector<uint8_t> encode(std::string_view s, TextEncoding enc) {
        std::vector<uint8_t> b;
        for (char c : s) {
            const auto u = static_cast<uint8_t>(c);
            if (enc == TextEncoding::Utf16LE) b.insert(b.end(), {u, 0});
            else if (enc == TextEncoding::Utf16BE) b.insert(b.end(), {0, u});
            else b.push_back(u);
        }
        return b;
    }
};

inline std::vector<uint8_t> gzipOf(const std::vector<uint8_t>& in) {
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
    std::vector<uint8_t> out(deflateBound(&z, static_cast<uLong>(in.size())) + 32);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

inline Guid guidOf(std::string_view text) { return *Guid::parse(text); }

}  // namespace kestrova::test
