// The shape of a DataPacket, which ranks a direction before anything decodes: every
// form a publisher sends passes, and frames that only resemble one fail, at each
// boundary of the check.
#include <gtest/gtest.h>

#include <vector>

#include "sttp/data_packet.hpp"

namespace kestrova {
namespace {

using Bytes = std::vector<uint8_t>;

// A frame body: response code, in-response-to, payload length (as given, or the
// payload's own), payload.
Bytes body(const Bytes& payload, uint8_t code = 0x82, long declared = -1) {
    const uint32_t n = declared < 0 ? static_cast<uint32_t>(payload.size()) : static_cast<uint32_t>(declared);
    Bytes b = {code, 0x00, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
               static_cast<uint8_t>(n)};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// Compact: flags, a count, then `bytes` of records.
Bytes compact(uint32_t count, std::size_t bytes, uint8_t flags = 0x02) {
    Bytes p = {flags, static_cast<uint8_t>(count >> 24), static_cast<uint8_t>(count >> 16),
               static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
    p.resize(p.size() + bytes, 0x33);
    return p;
}

TEST(WellFormedDataPacket, PublishersFormsPassLookAlikesFail) {
    struct Case {
        const char* name;
        Bytes body;
        bool want;
    };
    const Case cases[] = {
        {"TSSC, any sequence number", body({0x08, 0, 0, 0, 9, 85, 0x12, 0x34, 0xAA}), true},
        {"TSSC with no measurement bytes yet", body({0x08, 0, 0, 0, 0, 85, 0, 0}), true},
        {"TSSC, cache index 1, Compact set too", body({0x1A, 0, 0, 0, 1, 85, 0, 7, 1}), true},
        {"TSSC of another version", body({0x08, 0, 0, 0, 1, 84, 0, 7, 1}), false},
        {"TSSC header one byte short", body({0x08, 0, 0, 0, 1, 85, 0}), false},
        {"compact, 11-byte records", body(compact(3, 33)), true},
        {"compact, 13-byte records", body(compact(2, 26)), true},
        {"compact, 17-byte records", body(compact(1, 17)), true},
        {"compact, a record size of no form", body(compact(2, 24)), false},
        {"compact, records that do not fill the payload", body(compact(3, 34)), false},
        {"compact, no records", body(compact(0, 0)), false},
        // 0x76276277 * 13 is 11 in 32-bit arithmetic: a product that wrapped would pass.
        {"compact, a count whose product with a record size wraps", body(compact(0x76276277u, 11)), false},
        {"neither form", body(compact(1, 11, 0x00)), false},
        {"another response code", body(compact(1, 11), 0x89), false},
        {"payload length beyond the body", body(compact(1, 11), 0x82, 17), false},
        {"payload length short of the body", body(compact(1, 11), 0x82, 15), false},
        {"a payload shorter than its flags and count", body({0x02, 0, 0, 1}), false},
        {"the response header alone", body({}), false},
    };
    for (const Case& c : cases) EXPECT_EQ(wellFormedDataPacket(c.body), c.want) << c.name;
}

}  // namespace
}  // namespace kestrova
