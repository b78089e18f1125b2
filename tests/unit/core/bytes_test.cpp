// Network-order reads: every decoder of outside bytes takes its fields through these,
// at whatever offset a field falls.
#include "core/bytes.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace kestrova {
namespace {

// Each width at every offset 0..7 of a buffer (so at every alignment), over bytes with
// the top bit set, so a sign extension or a swapped pair shows.
TEST(Bytes, ReadsNetworkOrderAtEveryOffset) {
    const std::array<uint8_t, 8> field = {0xF1, 0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8};
    for (std::size_t at = 0; at < 8; ++at) {
        std::array<uint8_t, 16> buf{};
        std::copy(field.begin(), field.end(), buf.begin() + static_cast<std::ptrdiff_t>(at));
        const uint8_t* p = buf.data() + at;
        EXPECT_EQ(readBE16(p), 0xF182u) << at;
        EXPECT_EQ(readBE24(p), 0xF18293u) << at;
        EXPECT_EQ(readBE32(p), 0xF18293A4u) << at;
        EXPECT_EQ(readBE64(p), 0xF18293A4B5C6D7E8ull) << at;
    }
}

}  // namespace
}  // namespace kestrova
