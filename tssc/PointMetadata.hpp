// Adaptive coding state of one point, with its value and state-flag history.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <utility>

#include "tssc/Errors.hpp"

namespace kestrova::tssc {

// The 32 code words of the stream; each stage of a measurement accepts a
// contiguous range of them.
namespace codeWords {
inline constexpr uint8_t EndOfStream = 0;
inline constexpr uint8_t PointIDXor4 = 1;
inline constexpr uint8_t PointIDXor8 = 2;
inline constexpr uint8_t PointIDXor12 = 3;
inline constexpr uint8_t PointIDXor16 = 4;
inline constexpr uint8_t PointIDXor20 = 5;
inline constexpr uint8_t PointIDXor24 = 6;
inline constexpr uint8_t PointIDXor32 = 7;
inline constexpr uint8_t TimeDelta1Forward = 8;
inline constexpr uint8_t TimeDelta2Forward = 9;
inline constexpr uint8_t TimeDelta3Forward = 10;
inline constexpr uint8_t TimeDelta4Forward = 11;
inline constexpr uint8_t TimeDelta1Reverse = 12;
inline constexpr uint8_t TimeDelta2Reverse = 13;
inline constexpr uint8_t TimeDelta3Reverse = 14;
inline constexpr uint8_t TimeDelta4Reverse = 15;
inline constexpr uint8_t Timestamp2 = 16;
inline constexpr uint8_t TimeXor7Bit = 17;
inline constexpr uint8_t StateFlags2 = 18;
inline constexpr uint8_t StateFlags7Bit32 = 19;
inline constexpr uint8_t Value1 = 20;
inline constexpr uint8_t Value2 = 21;
inline constexpr uint8_t Value3 = 22;
inline constexpr uint8_t ValueZero = 23;
inline constexpr uint8_t ValueXor4 = 24;
inline constexpr uint8_t ValueXor8 = 25;
inline constexpr uint8_t ValueXor12 = 26;
inline constexpr uint8_t ValueXor16 = 27;
inline constexpr uint8_t ValueXor20 = 28;
inline constexpr uint8_t ValueXor24 = 29;
inline constexpr uint8_t ValueXor28 = 30;
inline constexpr uint8_t ValueXor32 = 31;
}  // namespace codeWords

struct Decoder;

// Result of ReadCode: the code and the error of the statistics update, if any.
struct codeResult {
    int32_t code = 0;
    Error err;
};

struct pointMetadata {
    int32_t PrevNextPointID1 = 0;
    uint32_t PrevStateFlags1 = 0;
    uint32_t PrevStateFlags2 = 0;
    uint32_t PrevValue1 = 0;
    uint32_t PrevValue2 = 0;
    uint32_t PrevValue3 = 0;
    std::array<uint8_t, 32> commandStats{};
    int32_t commandsSentSinceLastChange = 0;
    uint8_t mode = 4;
    uint8_t mode21 = 0;
    uint8_t mode31 = 0;
    uint8_t mode301 = 0;
    uint8_t mode41 = codeWords::Value1;
    uint8_t mode401 = codeWords::Value2;
    uint8_t mode4001 = codeWords::Value3;
    int32_t startupMode = 0;
    // Only the text of an adaptation failure depends on whether this is set; the
    // decoder never sets it.
    std::function<void(int32_t, int32_t)> writeBits;
    // The bit source: the decoder that created this metadata. Holding the decoder
    // instead of two stored operations keeps every code read a direct, inlinable call.
    Decoder* bits = nullptr;

    pointMetadata() = default;
    pointMetadata(std::function<void(int32_t, int32_t)> writer, Decoder* source)
        : writeBits(std::move(writer)), bits(source) {}

    int32_t readBit();
    int32_t readBits5();

    // Reads one code in the current mode and counts it. Defined in Decoder.hpp,
    // where the bit readers are complete.
    inline codeResult ReadCode();
    inline Error updatedCodeStatistics(int32_t code);
    Error adaptCommands();
};

// A metadata record with initial values and the given operations.
pointMetadata newPointMetadata(std::function<void(int32_t, int32_t)> writeBits, Decoder* source);

inline Error pointMetadata::updatedCodeStatistics(int32_t code) {
    commandsSentSinceLastChange++;
    commandStats[static_cast<uint32_t>(code) & 31u]++;
    if (startupMode == 0) {
        if (commandsSentSinceLastChange > 5) {
            startupMode = 1;
            return adaptCommands();
        }
    } else if (startupMode == 1) {
        if (commandsSentSinceLastChange > 20) {
            startupMode = 2;
            return adaptCommands();
        }
    } else if (startupMode == 2) {
        if (commandsSentSinceLastChange > 100) return adaptCommands();
    }
    return {};
}

}  // namespace kestrova::tssc
