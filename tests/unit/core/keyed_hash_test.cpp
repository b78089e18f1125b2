#include "core/keyed_hash.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace kestrova {
namespace {

// The published SipHash-2-4 vectors (key 00 01 .. 0f, message 00 01 .. n-1) check the
// rounds, the word order and the tail handling that SipHash-1-3 shares with it.
TEST(KeyedHash, MatchesTheReferenceVectors) {
    const HashKey key{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
    struct Case {
        std::size_t len;
        uint64_t want;
    };
    const Case cases[] = {
        {0, 0x726fdb47dd0e0e31ull},
        {1, 0x74f839c593dc67fdull},
        {7, 0xab0200f58b01d137ull},
        {8, 0x93f5f5799a932462ull},
        {15, 0xa129ca6149be45e5ull},
    };
    std::vector<uint8_t> msg;
    for (const Case& c : cases) {
        msg.clear();
        for (std::size_t i = 0; i < c.len; ++i) msg.push_back(static_cast<uint8_t>(i));
        EXPECT_EQ(sipHash(msg, key, 2, 4), c.want) << c.len;
    }
}

TEST(KeyedHash, DependsOnTheKeyAndEveryByte) {
    std::vector<uint8_t> a(36, 0);
    std::set<uint64_t> seen;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto b = a;
        b[i] = 1;
        seen.insert(keyedHash(b));
    }
    EXPECT_EQ(seen.size(), a.size());
    EXPECT_NE(sipHash(a, HashKey{1, 2}, 1, 3), sipHash(a, HashKey{1, 3}, 1, 3));
    EXPECT_EQ(keyedHash(a), keyedHash(a));
}

}  // namespace
}  // namespace kestrova
