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
    // The 30 named codes give their names; every other code gives its hex form, and
    // no code gives "0x0" (0x00 is named).
    int named = 0;
    std::set<std::string> seen;
    for (int c = 0; c < 256; ++c) {
        std::string s = String(ServerCommandEnum{static_cast<uint8_t>(c)});
        EXPECT_NE(s, "0x0");
        EXPECT_TRUE(seen.insert(s).second) << s;
        if (s.rfind("0x", 0) != 0) ++named;
    }
    EXPECT_EQ(named, 30);
}

TEST(CodeTables, MembersAndValues) {
    ASSERT_EQ(serverResponseMembers.size(), 28u);
    ASSERT_EQ(serverCommandMembers.size(), 30u);
    ASSERT_EQ(dataPacketFlagsMembers.size(), 5u);

    EXPECT_EQ(serverResponseMembers[0].name, "Succeeded");
    EXPECT_EQ(ServerResponse::Succeeded, 0x80);
    EXPECT_EQ(ServerResponse::Failed, 0x81);
    EXPECT_EQ(ServerResponse::DataPacket, 0x82);
    EXPECT_EQ(ServerResponse::UpdateSignalIndexCache, 0x83);
    EXPECT_EQ(ServerResponse::UpdateBaseTimes, 0x84);
    EXPECT_EQ(ServerResponse::UpdateCipherKeys, 0x85);
    EXPECT_EQ(ServerResponse::DataStartTime, 0x86);
    EXPECT_EQ(ServerResponse::ProcessingComplete, 0x87);
    EXPECT_EQ(ServerResponse::BufferBlock, 0x88);
    EXPECT_EQ(ServerResponse::Notify, 0x89);
    EXPECT_EQ(ServerResponse::ConfigurationChanged, 0x8A);
    EXPECT_EQ(ServerResponse::UserResponse00, 0xE0);
    EXPECT_EQ(ServerResponse::UserResponse09, 0xE9);
    EXPECT_EQ(ServerResponse::UserResponse15, 0xEF);
    EXPECT_EQ(ServerResponse::NoOP, 0xFF);
    EXPECT_EQ(serverResponseMembers[27].name, "NoOP");
    for (int n = 0; n < 16; ++n) {
        const auto& m = serverResponseMembers[11 + n];
        char want[32];
        std::snprintf(want, sizeof want, "UserResponse%02d", n);
        EXPECT_EQ(m.name, want);
        EXPECT_EQ(m.value, 0xE0 + n);
        const auto& c = serverCommandMembers[14 + n];
        std::snprintf(want, sizeof want, "UserCommand%02d", n);
        EXPECT_EQ(c.name, want);
        EXPECT_EQ(c.value, 0xD0 + n);
    }
    for (int i = 0; i < 14; ++i) EXPECT_EQ(serverCommandMembers[i].value, i) << serverCommandMembers[i].name;

    EXPECT_EQ(DataPacketFlags::Compact, 0x02);
    EXPECT_EQ(DataPacketFlags::CipherIndex, 0x04);
    EXPECT_EQ(DataPacketFlags::Compressed, 0x08);
    EXPECT_EQ(DataPacketFlags::CacheIndex, 0x10);
    EXPECT_EQ(DataPacketFlags::NoFlags, 0x00);
    // How the flags and the header sizes are used shows in the tests of what uses
    // them, on literal wire bytes: the framer's cuts and the timestamp decoders.
}

// Each response code is counted under one label, over every byte value: the members
// the interpreters handle each under a label of their own (the user responses under
// one), and DataPacket and every non-member under "other". The framer believes a
// header only with a member's code.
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
        bool member = false;
        for (const auto& m : serverResponseMembers) member = member || m.value == b;
        EXPECT_EQ(isServerResponse(b), member) << std::hex << code;
        const std::size_t slot = controlResponseSlot(b);
        ASSERT_LT(slot, controlResponseNames.size()) << std::hex << code;
        EXPECT_EQ(controlResponseNames[slot] == "other", !member || b == ServerResponse::DataPacket)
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
