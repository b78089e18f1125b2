#include "core/gzip.hpp"

#include <zlib.h>

#include <array>
#include <string>

namespace kestrova {

namespace {

// One inflation, its output handed on a chunk at a time. `full` (the sink asked to
// stop) is no error.
Error inflateInto(std::span<const uint8_t> in, std::size_t maxOut,
                  const std::function<bool(std::span<const uint8_t>)>& sink) {
    z_stream z{};
    // 16 + MAX_WBITS: a GZip wrapper, not a bare zlib stream.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return Error("compressed data could not be read: out of memory");
    std::array<uint8_t, 64 * 1024> chunk;
    std::size_t produced = 0;
    Error err;
    int rc = Z_OK;
    // zlib counts its input in uInt: a larger buffer is handed over in parts.
    std::size_t fed = 0;
    for (;;) {
        if (z.avail_in == 0 && fed < in.size()) {
            const std::size_t n = std::min<std::size_t>(in.size() - fed, 1u << 30);
            z.next_in = const_cast<Bytef*>(in.data() + fed);
            z.avail_in = static_cast<uInt>(n);
            fed += n;
        }
        z.next_out = chunk.data();
        z.avail_out = static_cast<uInt>(chunk.size());
        rc = inflate(&z, Z_NO_FLUSH);
        const std::size_t got = chunk.size() - z.avail_out;
        if (got > 0) {
            if (got > maxOut - produced) {
                err = Error("compressed data larger than " + std::to_string(maxOut) + " bytes");
                break;
            }
            produced += got;
            if (!sink(std::span<const uint8_t>(chunk.data(), got))) break;
        }
        if (rc == Z_STREAM_END) break;
        if (rc == Z_BUF_ERROR && z.avail_in == 0 && fed == in.size()) {
            err = Error("compressed data truncated");
            break;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            err = Error(rc == Z_MEM_ERROR ? "compressed data could not be read: out of memory"
                                          : "compressed data corrupt");
            break;
        }
    }
    inflateEnd(&z);
    return err;
}

}  // namespace

Error gunzip(std::span<const uint8_t> in, std::size_t maxOut, std::vector<uint8_t>& out) {
    out.clear();
    return inflateInto(in, maxOut, [&out](std::span<const uint8_t> c) {
        out.insert(out.end(), c.begin(), c.end());
        return true;
    });
}

Error gunzipStream(std::span<const uint8_t> in, std::size_t maxOut,
                   const std::function<bool(std::span<const uint8_t>)>& sink) {
    return inflateInto(in, maxOut, sink);
}

}  // namespace kestrova
