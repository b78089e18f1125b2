#include "sttp/constants.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kestrova {
namespace {

TEST(CommandName, NamesAndHexFallback) {
    struct Case {
        uint8_t code;
        const char* want;
    };
    const Case cases[] = {
        {0x00, "Connect"},
        {0x01, "MetadataRefresh"},
        {0x02, "Subscribe"},
        {0x06, "DefineOperationalModes"},
        {0x09, "ConfirmUpdateBaseTimes"},
        {0x0A, "ConfirmUpdateSignalIndexCache"},
        {0x0D, "GetSignalSelectionSchema"},
        {0xD0, "UserCommand00"},
        {0xD5, "UserCommand05"},
        {0xDA, "UserCommand10"},
        {0xDF, "UserCommand15"},
        // Not members: lower-case hex without leading zeros.
        {0x0E, "0xe"},
        {0x0F, "0xf"},
        {0x42, "0x42"},
        {0xCF, "0xcf"},
        {0xE0, "0xe0"},
        {0xFF, "0xff"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(String(ServerCommandEnum{c.code}), c.want) << "code " << int(c.code);
    }
}

TEST(CommandName, EveryCodeHasExactlyOneText) {
    // The command codes on the wire, 0x00-0x0D and the user commands 0xD0-0xDF, give
    // their names; every other code gives its hex form, and no code gives "0x0"
    // (0x00 is named).
    std::set<std::string> seen;
    for (int c = 0; c < 256; ++c) {
        std::string s = String(ServerCommandEnum{static_cast<uint8_t>(c)});
        EXPECT_NE(s, "0x0");
        EXPECT_TRUE(seen.insert(s).second) << s;
        const bool command = c <= 0x0D || (c >= 0xD0 && c <= 0xDF);
        EXPECT_EQ(s.rfind("0x", 0) != 0, command) << std::hex << c << ": " << s;
    }
}

// Each response code is counted under one label, over every byte value: the members
// the interpreters handle each under a label of their own (the user responses under
// one), and DataPacket and every non-member under "other". The framer believes a
// header only with a member's code. The codes are written out as the wire has them,
// so a wrong value in the code tables shows here and in the decoders' tests on
// literal bytes (the data packet flags among them).
TEST(CodeTables, EveryResponseCodeHasOneLabel) {
    struct Case {
        uint8_t code;
        const char* label;
    };
    const Case cases[] = {
        {0x80, "succeeded"},
        {0x81, "failed"},
        {0x82, "other"},
        {0x83, "update_signal_index_cache"},
        {0x84, "update_base_times"},
        {0x85, "update_cipher_keys"},
        {0x86, "data_start_time"},
        {0x87, "processing_complete"},
        {0x88, "buffer_block"},
        {0x89, "notify"},
        {0x8A, "configuration_changed"},
        {0x8B, "other"},
        {0x7F, "other"},
        {0xDF, "other"},
        {0xE0, "user_response"},
        {0xE7, "user_response"},
        {0xEF, "user_response"},
        {0xF0, "other"},
        {0xFE, "other"},
        {0xFF, "no_op"},
        {0x00, "other"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(controlResponseNames.at(controlResponseSlot(c.code)), c.label) << std::hex << int{c.code};

    std::set<std::size_t> slots;
    for (int code = 0; code < 256; ++code) {
        const auto b = static_cast<uint8_t>(code);
        // The response codes on the wire: 0x80-0x8A, the user responses 0xE0-0xEF
        // and NoOP 0xFF.
        const bool member = (b >= 0x80 && b <= 0x8A) || (b >= 0xE0 && b <= 0xEF) || b == 0xFF;
        EXPECT_EQ(isServerResponse(b), member) << std::hex << code;
        const std::size_t slot = controlResponseSlot(b);
        ASSERT_LT(slot, controlResponseNames.size()) << std::hex << code;
        EXPECT_EQ(controlResponseNames[slot] == "other", !member || b == 0x82)
            << std::hex << code;
        slots.insert(slot);
    }
    // Every label counts some code, and no two labels share a name.
    EXPECT_EQ(slots.size(), controlResponseNames.size());
    EXPECT_EQ(std::set<std::string_view>(controlResponseNames.begin(), controlResponseNames.end()).size(),
              controlResponseNames.size());
}

}  // namespace
}  // namespace kestrova
