// Measurement timestamps out of DataPacket payloads (compact records or TSSC), and
// conversion of STTP ticks to Unix time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "conn/connection.hpp"
#include "core/reasons.hpp"
#include "diag/events.hpp"
#include "sttp/control.hpp"
#include "sttp/data_packet.hpp"
#include "sttp/ticks.hpp"
#include "tssc/Decoder.hpp"

namespace kestrova {

// One TSSC decoder per cache index; a slot is empty until its first packet and again
// after a reset or a decoding failure. Decoders made for the slots take their points
// from `budget` when one is given. `started`: the slot has seen a sequence start
// (sequence number 0); until then (a monitor that joined between two) its packets
// cannot be decoded and say so (LatencyReason::JoinedMidSequence), and no decoder is
// made for them.
struct DecoderPair {
    std::array<std::unique_ptr<tssc::Decoder>, 2> slots;
    std::array<bool, 2> started{};
    tssc::PointBudget* budget = nullptr;
};

// The note of a TSSC packet of a slot that has never seen a sequence start.
inline constexpr const char* joinedMidSequenceNote =
    "TSSC joined between sequence starts: waiting for the publisher's next sequence start";

// Sees every decoded measurement of a packet, in order (conn/signals.hpp). Called
// directly, not through a virtual function: it runs once per measurement, and its
// common path is inlined into the decoding loops.
class SignalTracker;
using MeasurementSink = SignalTracker;

// Up to maxSamples raw tick values in measurement order, or ok clear, a note and the
// reason it gives.
struct Extraction {
    std::vector<uint64_t> raw;
    std::string note;
    bool ok = false;
    LatencyReason reason = LatencyReason::None;
    // Measurements the packet carried and were decoded (all of them, not only the
    // ones kept in raw); 0 when not understood.
    uint64_t measurements = 0;
    // A TSSC packet that could not be decoded: how (its reason says the same), for
    // whoever counts the failures.
    std::optional<DecodeFailure> failure;
};

// `base` holds the base times of the packet's own connection.
// A sink, when given, is told of every measurement the packet yields.
Extraction decodeTimestamps(std::span<const uint8_t> payload, DecoderPair& decoders, const BaseTimes& base,
                            int maxSamples, MeasurementSink* sink = nullptr);
Extraction decodeCompact(std::span<const uint8_t> payload, const BaseTimes& base, int maxSamples,
                         MeasurementSink* sink = nullptr);
Extraction decodeTSSC(std::span<const uint8_t> payload, DecoderPair& decoders, int maxSamples,
                      MeasurementSink* sink = nullptr);

}  // namespace kestrova
