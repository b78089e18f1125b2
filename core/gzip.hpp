// GZip (RFC 1952) inflation with a cap on what comes out, for payloads a peer
// compressed: a small stream that would inflate past the cap (a GZip bomb) stops at
// the cap with an error instead of taking the memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace kestrova {

// Whether the bytes begin a GZip stream (1F 8B 08).
inline bool isGzip(std::span<const uint8_t> b) { return b.size() >= 3 && b[0] == 0x1F && b[1] == 0x8B && b[2] == 0x08; }

// Inflates `in` whole into `out` (replaced). Errors: "compressed data larger than N
// bytes" past maxOut, "compressed data truncated", "compressed data corrupt".
Error gunzip(std::span<const uint8_t> in, std::size_t maxOut, std::vector<uint8_t>& out);

// The same, handing the output on in chunks as it comes (a streaming reader), so the
// whole inflated text is never held at once; `sink` returning false stops it (no
// error). Stops with the same errors.
Error gunzipStream(std::span<const uint8_t> in, std::size_t maxOut,
                   const std::function<bool(std::span<const uint8_t>)>& sink);

}  // namespace kestrova
