#include "cmd/entry.hpp"

#include <gtest/gtest.h>

using namespace kestrova;

TEST(ParsePort, Table) {
    struct Case {
        std::string in;
        bool ok;
        uint16_t port;
    } cases[] = {
        {"80", true, 80},         {"65535", true, 65535},  {"1", true, 1},         {"080", true, 80},
        {" 80", true, 80},        {"\t 80", true, 80},     {"443abc", true, 443},  {"80x", true, 80},
        {"7165 9", true, 7165},   {"0", false, 0},         {"00000", false, 0},    {"65536", false, 0},
        {"-1", false, 0},         {"+80", false, 0},       {"", false, 0},         {"   ", false, 0},
        {"0x50", false, 0},       {"abc", false, 0},       {"\n80", false, 0},     {"\v80", false, 0},
        // Digit runs too long for 64 bits must be rejected, never wrap into range.
        {"18446744073709551696", false, 0},
        {"000000000000000000000000000000000000000080", true, 80},
        {"99999999999999999999999999999999999999999999", false, 0},
    };
    for (const auto& c : cases) {
        uint16_t p = 0;
        EXPECT_EQ(tryParsePort(c.in, p), c.ok) << "'" << c.in << "'";
        if (c.ok) {
            EXPECT_EQ(p, c.port) << c.in;
        }
    }
}

TEST(ParsePortDeathTest, InvalidPortEndsWithStatus1AndTheWholeText) {
    EXPECT_EXIT(parsePort("0x50"), testing::ExitedWithCode(1), "Invalid port: 0x50");
    EXPECT_EXIT(parsePort(""), testing::ExitedWithCode(1), "Invalid port: \\s*$");
    EXPECT_EXIT(parsePort("65536"), testing::ExitedWithCode(1), "Invalid port: 65536");
}
