// A 16-byte GUID as it travels on the wire.
//
// Signal IDs in the signal index cache and in the metadata are GUIDs. Most peers write
// them in RFC 4122 order (the bytes in the order of the text form); a few write the
// mixed-endian order of another platform, where the first three groups are
// little-endian. The two orders are told apart by matching cache signal IDs against
// metadata signal IDs, so the value keeps its bytes as read and can give the other
// order on request.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

struct Guid {
    std::array<uint8_t, 16> bytes{};

    friend bool operator==(const Guid&, const Guid&) = default;
    bool isNull() const {
        for (uint8_t b : bytes)
            if (b) return false;
        return true;
    }
    // The same value with the first three groups byte-swapped (RFC 4122 order <->
    // mixed-endian order).
    Guid swapped() const {
        Guid g = *this;
        std::swap(g.bytes[0], g.bytes[3]);
        std::swap(g.bytes[1], g.bytes[2]);
        std::swap(g.bytes[4], g.bytes[5]);
        std::swap(g.bytes[6], g.bytes[7]);
        return g;
    }
    // "01234567-89ab-cdef-0123-456789abcdef", lower case, the bytes in their order.
    std::string text() const {
        static constexpr char hex[] = "0123456789abcdef";
        std::string s;
        s.reserve(36);
        for (std::size_t i = 0; i < 16; ++i) {
            if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
            s += hex[bytes[i] >> 4];
            s += hex[bytes[i] & 15];
        }
        return s;
    }
    // Parses the text form (either case, optional braces around it); nothing for
    // anything else.
    static std::optional<Guid> parse(std::string_view t) {
        if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
        if (t.size() != 36) return std::nullopt;
        Guid g;
        std::size_t n = 0;
        for (std::size_t i = 0; i < t.size(); ++i) {
            if (i == 8 || i == 13 || i == 18 || i == 23) {
                if (t[i] != '-') return std::nullopt;
                continue;
            }
            const char c = t[i];
            int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (v < 0) return std::nullopt;
            if (n % 2 == 0) g.bytes[n / 2] = static_cast<uint8_t>(v << 4);
            else g.bytes[n / 2] |= static_cast<uint8_t>(v);
            ++n;
        }
        return g;
    }
};

struct GuidHash {
    std::size_t operator()(const Guid& g) const noexcept {
        uint64_t a = 0, b = 0;
        for (int i = 0; i < 8; ++i) a = (a << 8) | g.bytes[i];
        for (int i = 8; i < 16; ++i) b = (b << 8) | g.bytes[i];
        return std::hash<uint64_t>{}(a ^ (b * 0x9E3779B97F4A7C15ULL));
    }
};

}  // namespace kestrova
