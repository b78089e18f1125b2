// Event counters that reporters break down by a bounded label: control responses by
// code, TSSC decode failures by kind, and the reassembler's directions.
//
// Like the pipeline counters beside them, each is one relaxed atomic add at the place
// the event happens; nothing here waits, allocates or knows who reads it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

namespace kestrova {

// Control responses the interpreters saw, one slot per known response code, user
// responses together, and everything else in the last slot. The names are the
// reporters' label values, so they never change once published.
inline constexpr std::array<std::string_view, 13> controlResponseNames = {
    "succeeded",         "failed",         "update_signal_index_cache", "update_base_times",
    "update_cipher_keys", "data_start_time", "processing_complete",      "buffer_block",
    "notify",            "configuration_changed", "user_response",      "no_op",
    "other"};
std::size_t controlResponseSlot(uint8_t code);
extern std::array<std::atomic<int64_t>, controlResponseNames.size()> dbgControlByResponse;

// Why a TSSC data packet could not be decoded.
enum class DecodeFailure : uint8_t { OutOfSequence, DecodeError, DecodePanic, UnsupportedVersion, ShortBuffer };
inline constexpr std::array<std::string_view, 5> decodeFailureNames = {
    "out_of_sequence", "decode_error", "decode_panic", "unsupported_version", "short_buffer"};
extern std::array<std::atomic<int64_t>, decodeFailureNames.size()> dbgDecodeFailures;
inline void dbgDecodeFailure(DecodeFailure f) {
    dbgDecodeFailures[static_cast<std::size_t>(f)].fetch_add(1, std::memory_order_relaxed);
}


}  // namespace kestrova
