// Event counts that reporters break down by a bounded label: TSSC decode failures by
// kind. (Control responses are counted by code beside the code table, in sttp/, which
// this folder sits below.)
//
// Each count is one relaxed atomic add where the event is seen, in a block its
// counter owns; nothing here waits, allocates or knows who reads it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

#include "core/reasons.hpp"

namespace kestrova {

// Why a TSSC data packet could not be decoded: the latency reasons that TSSC decoding
// gives, counted by kind. The kind names are those reasons' labels, so a counter and
// the connection's reason label always name a failure alike.
enum class DecodeFailure : uint8_t { OutOfSequence, DecodeError, DecodePanic, UnsupportedVersion, ShortBuffer };
inline constexpr std::array<LatencyReason, 5> decodeFailureReasons = {
    LatencyReason::OutOfSequence, LatencyReason::DecodeError, LatencyReason::DecodePanic,
    LatencyReason::UnsupportedVersion, LatencyReason::ShortBuffer};
constexpr LatencyReason decodeFailureReason(DecodeFailure f) {
    return decodeFailureReasons[static_cast<std::size_t>(f)];
}
inline constexpr std::array<std::string_view, decodeFailureReasons.size()> decodeFailureNames = [] {
    std::array<std::string_view, decodeFailureReasons.size()> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = latencyReasonLabel(decodeFailureReasons[i]);
    return names;
}();
// TSSC decode failures by kind, as the data packet monitor counts them.
struct DecodeFailureCounts {
    std::array<std::atomic<int64_t>, decodeFailureNames.size()> byKind{};
    void count(DecodeFailure f) { byKind[static_cast<std::size_t>(f)].fetch_add(1, std::memory_order_relaxed); }
};

}  // namespace kestrova
