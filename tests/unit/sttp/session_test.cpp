#include <gtest/gtest.h>

#include "sttp/session.hpp"
#include "sttp/signal_cache.hpp"

using namespace kestrova;

TEST(SessionSmoke, ModesAndCommandText) {
    const uint8_t modes[] = {0xE0, 0x00, 0x02, 0x62};
    EXPECT_EQ(commandText(0x06, modes, TextEncoding::Unknown), "DefineOperationalModes: version 2, UTF-8, GZip, TSSC");
    auto cs = parseConnectionString("a=1; b={x=2;y=3}");
    ASSERT_TRUE(cs);
    EXPECT_EQ(cs->get("B").value_or(""), "x=2;y=3");
}
