// Byte-level builders for STTP frames in the framing tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace kestrova::testframes {

using Bytes = std::vector<uint8_t>;

inline void putU32(Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// A well-formed frame: length prefix, response, command, payload length, payload.
inline Bytes frame(uint8_t response, uint8_t command, const Bytes& payload = {}) {
    Bytes b;
    putU32(b, static_cast<uint32_t>(payload.size() + 6));
    b.push_back(response);
    b.push_back(command);
    putU32(b, static_cast<uint32_t>(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

inline Bytes header(uint32_t L, uint32_t P, uint8_t response = 0x80) {
    Bytes b;
    putU32(b, L);
    b.push_back(response);
    b.push_back(0x00);
    putU32(b, P);
    return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace kestrova::testframes
