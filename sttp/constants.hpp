// The one-byte STTP codes that the monitor recognises in captured traffic, and the
// two header sizes of the framing.
//
// Each code type is its own unscoped enum over uint8_t: distinct types (so a command
// code has a name operation and a response code does not), yet they compare with and
// mask wire bytes directly, which is all the decoders do with them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrova {

enum ServerResponseEnum : uint8_t {};
enum ServerCommandEnum : uint8_t {};
enum DataPacketFlagsEnum : uint8_t {};

struct ServerResponse {
    static constexpr ServerResponseEnum Succeeded{0x80};
    static constexpr ServerResponseEnum Failed{0x81};
    static constexpr ServerResponseEnum DataPacket{0x82};
    static constexpr ServerResponseEnum UpdateSignalIndexCache{0x83};
    static constexpr ServerResponseEnum UpdateBaseTimes{0x84};
    static constexpr ServerResponseEnum UpdateCipherKeys{0x85};
    static constexpr ServerResponseEnum DataStartTime{0x86};
    static constexpr ServerResponseEnum ProcessingComplete{0x87};
    static constexpr ServerResponseEnum BufferBlock{0x88};
    static constexpr ServerResponseEnum Notify{0x89};
    static constexpr ServerResponseEnum ConfigurationChanged{0x8A};
    static constexpr ServerResponseEnum UserResponse00{0xE0};
    static constexpr ServerResponseEnum UserResponse01{0xE1};
    static constexpr ServerResponseEnum UserResponse02{0xE2};
    static constexpr ServerResponseEnum UserResponse03{0xE3};
    static constexpr ServerResponseEnum UserResponse04{0xE4};
    static constexpr ServerResponseEnum UserResponse05{0xE5};
    static constexpr ServerResponseEnum UserResponse06{0xE6};
    static constexpr ServerResponseEnum UserResponse07{0xE7};
    static constexpr ServerResponseEnum UserResponse08{0xE8};
    static constexpr ServerResponseEnum UserResponse09{0xE9};
    static constexpr ServerResponseEnum UserResponse10{0xEA};
    static constexpr ServerResponseEnum UserResponse11{0xEB};
    static constexpr ServerResponseEnum UserResponse12{0xEC};
    static constexpr ServerResponseEnum UserResponse13{0xED};
    static constexpr ServerResponseEnum UserResponse14{0xEE};
    static constexpr ServerResponseEnum UserResponse15{0xEF};
    static constexpr ServerResponseEnum NoOP{0xFF};
};

struct ServerCommand {
    static constexpr ServerCommandEnum Connect{0x00};
    static constexpr ServerCommandEnum MetadataRefresh{0x01};
    static constexpr ServerCommandEnum Subscribe{0x02};
    static constexpr ServerCommandEnum Unsubscribe{0x03};
    static constexpr ServerCommandEnum RotateCipherKeys{0x04};
    static constexpr ServerCommandEnum UpdateProcessingInterval{0x05};
    static constexpr ServerCommandEnum DefineOperationalModes{0x06};
    static constexpr ServerCommandEnum ConfirmNotification{0x07};
    static constexpr ServerCommandEnum ConfirmBufferBlock{0x08};
    static constexpr ServerCommandEnum ConfirmUpdateBaseTimes{0x09};
    static constexpr ServerCommandEnum ConfirmUpdateSignalIndexCache{0x0A};
    static constexpr ServerCommandEnum ConfirmUpdateCipherKeys{0x0B};
    static constexpr ServerCommandEnum GetPrimaryMetadataSchema{0x0C};
    static constexpr ServerCommandEnum GetSignalSelectionSchema{0x0D};
    static constexpr ServerCommandEnum UserCommand00{0xD0};
    static constexpr ServerCommandEnum UserCommand01{0xD1};
    static constexpr ServerCommandEnum UserCommand02{0xD2};
    static constexpr ServerCommandEnum UserCommand03{0xD3};
    static constexpr ServerCommandEnum UserCommand04{0xD4};
    static constexpr ServerCommandEnum UserCommand05{0xD5};
    static constexpr ServerCommandEnum UserCommand06{0xD6};
    static constexpr ServerCommandEnum UserCommand07{0xD7};
    static constexpr ServerCommandEnum UserCommand08{0xD8};
    static constexpr ServerCommandEnum UserCommand09{0xD9};
    static constexpr ServerCommandEnum UserCommand10{0xDA};
    static constexpr ServerCommandEnum UserCommand11{0xDB};
    static constexpr ServerCommandEnum UserCommand12{0xDC};
    static constexpr ServerCommandEnum UserCommand13{0xDD};
    static constexpr ServerCommandEnum UserCommand14{0xDE};
    static constexpr ServerCommandEnum UserCommand15{0xDF};
};

struct DataPacketFlags {
    static constexpr DataPacketFlagsEnum Compact{0x02};
    static constexpr DataPacketFlagsEnum CipherIndex{0x04};
    static constexpr DataPacketFlagsEnum Compressed{0x08};
    static constexpr DataPacketFlagsEnum CacheIndex{0x10};
    static constexpr DataPacketFlagsEnum NoFlags{0x00};
};

// Size of the length prefix in front of every frame.
inline constexpr std::size_t PayloadHeaderSize = 4;
// Size of the response header: response code, command code, 4-byte payload length.
inline constexpr std::size_t ResponseHeaderSize = 6;

// Every member of the three tables by name, in member order. String() looks command
// names up here, and the tables can be listed without repeating them elsewhere.
template <class E>
struct CodeMember {
    std::string_view name;
    E value;
};
extern const std::array<CodeMember<ServerResponseEnum>, 28> serverResponseMembers;
extern const std::array<CodeMember<ServerCommandEnum>, 30> serverCommandMembers;
extern const std::array<CodeMember<DataPacketFlagsEnum>, 5> dataPacketFlagsMembers;

// The name of a command code, or "0x" and lower-case hex without leading zeros for a
// code that is no member of ServerCommand.
std::string String(ServerCommandEnum c);

// Whether a byte is a member of ServerResponse: the framer's test of a believable
// message header.
bool isServerResponse(uint8_t code);

// The labels control responses are counted under: one per response code that the
// interpreters handle, the user responses together, and anything else (DataPacket
// among them: it never reaches the interpreters) as "other". Published label values,
// so they never change; the counters are kept in this order.
struct ControlResponseLabel {
    ServerResponseEnum first, last;  // the codes it counts, first to last
    std::string_view name;
};
inline constexpr std::array<ControlResponseLabel, 12> controlResponseLabels = {{
    {ServerResponse::Succeeded, ServerResponse::Succeeded, "succeeded"},
    {ServerResponse::Failed, ServerResponse::Failed, "failed"},
    {ServerResponse::UpdateSignalIndexCache, ServerResponse::UpdateSignalIndexCache, "update_signal_index_cache"},
    {ServerResponse::UpdateBaseTimes, ServerResponse::UpdateBaseTimes, "update_base_times"},
    {ServerResponse::UpdateCipherKeys, ServerResponse::UpdateCipherKeys, "update_cipher_keys"},
    {ServerResponse::DataStartTime, ServerResponse::DataStartTime, "data_start_time"},
    {ServerResponse::ProcessingComplete, ServerResponse::ProcessingComplete, "processing_complete"},
    {ServerResponse::BufferBlock, ServerResponse::BufferBlock, "buffer_block"},
    {ServerResponse::Notify, ServerResponse::Notify, "notify"},
    {ServerResponse::ConfigurationChanged, ServerResponse::ConfigurationChanged, "configuration_changed"},
    {ServerResponse::UserResponse00, ServerResponse::UserResponse15, "user_response"},
    {ServerResponse::NoOP, ServerResponse::NoOP, "no_op"},
}};
// Every label in counter order, "other" last.
inline constexpr std::array<std::string_view, controlResponseLabels.size() + 1> controlResponseNames = [] {
    std::array<std::string_view, controlResponseLabels.size() + 1> names{};
    for (std::size_t i = 0; i < controlResponseLabels.size(); ++i) names[i] = controlResponseLabels[i].name;
    names.back() = "other";
    return names;
}();
// The index in controlResponseNames of the label a response code is counted under.
std::size_t controlResponseSlot(uint8_t code);

}  // namespace kestrova
