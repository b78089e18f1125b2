// Why a data packet gave no latency, as a value that travels from the decoder to the
// connection's figures; the bounded label the reporters show is made from it here,
// at the edge, and nowhere else. The prose note beside it is for people (the latency
// pane); the label is for machines (the metrics), and the two are made together, at
// the place the failure happens, so no reader ever parses the one to get the other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrova {

enum class LatencyReason : uint8_t {
    None,  // the packet gave a latency
    // TSSC decoding; these are also counted by kind (diag/events.hpp).
    OutOfSequence,
    DecodeError,
    DecodePanic,
    UnsupportedVersion,
    ShortBuffer,
    // Compact records, and what the data packet monitor finds.
    WaitingForBaseTimes,
    NoTimestamps,
    UnexpectedLayout,
    NotCompact,
    TooShort,
    Implausible,
    // A TSSC decoder slot that has not seen a sequence start yet: the monitor joined
    // the stream between two.
    JoinedMidSequence,
    // A UDP data channel's encrypted data packet that could not be decrypted: the
    // cipher keys were not seen, or do not decrypt it.
    Encrypted,
    Other,
};

// Label values, by enum value. Published series carry them, so they never change.
inline constexpr std::array<std::string_view, 15> latencyReasonLabels = {
    "none",         "out_of_sequence", "decode_error",      "decode_panic", "unsupported_version",
    "short_buffer", "waiting_for_base_times", "no_timestamps", "unexpected_layout", "not_compact",
    "too_short",    "implausible",     "joined_mid_sequence", "encrypted", "other"};
static_assert(latencyReasonLabels.size() == static_cast<std::size_t>(LatencyReason::Other) + 1,
              "one label per reason");

constexpr std::string_view latencyReasonLabel(LatencyReason r) {
    const auto i = static_cast<std::size_t>(r);
    return i < latencyReasonLabels.size() ? latencyReasonLabels[i] : latencyReasonLabels.back();
}

}  // namespace kestrova
