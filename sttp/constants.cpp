/*
 * Spells out the STTP code tables as name and value pairs and answers questions about single wire
 * bytes by linear scans. Command naming and the response membership test read the member tables
 * defined here, while the counter slot comes from the label ranges in the header. The tables are
 * constant and the functions keep no state, so calls may come in any order.
 */
#include "sttp/constants.hpp"

#include <fmt/core.h>

namespace kestrova {

// Stringizes the member's own identifier, so KV_MEMBER(ServerCommand, Subscribe) gives
// {"Subscribe", ServerCommand::Subscribe} and the text cannot drift from the constant.
#define KV_MEMBER(table, name) {#name, table::name}

// 11 protocol responses, 16 user responses and NoOP make 28. Keep the size in step with the
// entries: a spare slot would be zero-filled, and isServerResponse would then accept 0x00.
const std::array<CodeMember<ServerResponseEnum>, 28> serverResponseMembers{{
    KV_MEMBER(ServerResponse, Succeeded),
    KV_MEMBER(ServerResponse, Failed),
    KV_MEMBER(ServerResponse, DataPacket),
    KV_MEMBER(ServerResponse, UpdateSignalIndexCache),
    KV_MEMBER(ServerResponse, UpdateBaseTimes),
    KV_MEMBER(ServerResponse, UpdateCipherKeys),
    KV_MEMBER(ServerResponse, DataStartTime),
    KV_MEMBER(ServerResponse, ProcessingComplete),
    KV_MEMBER(ServerResponse, BufferBlock),
    KV_MEMBER(ServerResponse, Notify),
    KV_MEMBER(ServerResponse, ConfigurationChanged),
    KV_MEMBER(ServerResponse, UserResponse00),
    KV_MEMBER(ServerResponse, UserResponse01),
    KV_MEMBER(ServerResponse, UserResponse02),
    KV_MEMBER(ServerResponse, UserResponse03),
    KV_MEMBER(ServerResponse, UserResponse04),
    KV_MEMBER(ServerResponse, UserResponse05),
    KV_MEMBER(ServerResponse, UserResponse06),
    KV_MEMBER(ServerResponse, UserResponse07),
    KV_MEMBER(ServerResponse, UserResponse08),
    KV_MEMBER(ServerResponse, UserResponse09),
    KV_MEMBER(ServerResponse, UserResponse10),
    KV_MEMBER(ServerResponse, UserResponse11),
    KV_MEMBER(ServerResponse, UserResponse12),
    KV_MEMBER(ServerResponse, UserResponse13),
    KV_MEMBER(ServerResponse, UserResponse14),
    KV_MEMBER(ServerResponse, UserResponse15),
    KV_MEMBER(ServerResponse, NoOP),
}};

// A command left out of this table still compiles, but String prints it as hex.
const std::array<CodeMember<ServerCommandEnum>, 30> serverCommandMembers{{
    KV_MEMBER(ServerCommand, Connect),
    KV_MEMBER(ServerCommand, MetadataRefresh),
    KV_MEMBER(ServerCommand, Subscribe),
    KV_MEMBER(ServerCommand, Unsubscribe),
    KV_MEMBER(ServerCommand, RotateCipherKeys),
    KV_MEMBER(ServerCommand, UpdateProcessingInterval),
    KV_MEMBER(ServerCommand, DefineOperationalModes),
    KV_MEMBER(ServerCommand, ConfirmNotification),
    KV_MEMBER(ServerCommand, ConfirmBufferBlock),
    KV_MEMBER(ServerCommand, ConfirmUpdateBaseTimes),
    KV_MEMBER(ServerCommand, ConfirmUpdateSignalIndexCache),
    KV_MEMBER(ServerCommand, ConfirmUpdateCipherKeys),
    KV_MEMBER(ServerCommand, GetPrimaryMetadataSchema),
    KV_MEMBER(ServerCommand, GetSignalSelectionSchema),
    KV_MEMBER(ServerCommand, UserCommand00),
    KV_MEMBER(ServerCommand, UserCommand01),
    KV_MEMBER(ServerCommand, UserCommand02),
    KV_MEMBER(ServerCommand, UserCommand03),
    KV_MEMBER(ServerCommand, UserCommand04),
    KV_MEMBER(ServerCommand, UserCommand05),
    KV_MEMBER(ServerCommand, UserCommand06),
    KV_MEMBER(ServerCommand, UserCommand07),
    KV_MEMBER(ServerCommand, UserCommand08),
    KV_MEMBER(ServerCommand, UserCommand09),
    KV_MEMBER(ServerCommand, UserCommand10),
    KV_MEMBER(ServerCommand, UserCommand11),
    KV_MEMBER(ServerCommand, UserCommand12),
    KV_MEMBER(ServerCommand, UserCommand13),
    KV_MEMBER(ServerCommand, UserCommand14),
    KV_MEMBER(ServerCommand, UserCommand15),
}};

// NoFlags is zero, so no mask test can detect it; the other four are single bits.
const std::array<CodeMember<DataPacketFlagsEnum>, 5> dataPacketFlagsMembers{{
    KV_MEMBER(DataPacketFlags, Compact),
    KV_MEMBER(DataPacketFlags, CipherIndex),
    KV_MEMBER(DataPacketFlags, Compressed),
    KV_MEMBER(DataPacketFlags, CacheIndex),
    KV_MEMBER(DataPacketFlags, NoFlags),
}};

#undef KV_MEMBER

std::string String(ServerCommandEnum c) {
    for (const auto& m : serverCommandMembers) {
        if (m.value == c) return std::string(m.name);
    }
    // The cast gives fmt a plain integer for the hex format: 0x0E, just past the last named
    // command below the user range, prints as "0xe".
    return fmt::format("0x{:x}", static_cast<unsigned>(c));
}

// Accepts 0x80-0x8A, 0xE0-0xEF and 0xFF; the gaps between them are refused.
bool isServerResponse(uint8_t code) {
    for (const auto& m : serverResponseMembers)
        if (m.value == code) return true;
    return false;
}

// Both range ends are inclusive and no ranges overlap, so at most one label matches: 0xE5 falls in
// 0xE0-0xEF and gives slot 10.
std::size_t controlResponseSlot(uint8_t code) {
    for (std::size_t i = 0; i < controlResponseLabels.size(); ++i)
        if (code >= controlResponseLabels[i].first && code <= controlResponseLabels[i].last) return i;
    // One past the last label, 12, is the index of "other" in controlResponseNames; 0x82 ends
    // here. It is out of bounds for controlResponseLabels itself.
    return controlResponseLabels.size();
}

}  // namespace kestrova
