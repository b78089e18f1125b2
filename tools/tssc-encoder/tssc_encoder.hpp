// A TSSC encoder for the simulator, the tests, the fuzz corpus makers and the benchmarks.
//
// It keeps the same adaptive state as a decoder (per-point coding modes and
// statistics, timestamp and delta history, value and state-flag history, point-ID
// prediction) and lays bits and bytes out the way a decoder reads them: a bit byte is
// reserved at the end of the output the moment a bit is needed and the previous bit
// byte is used up, and byte-aligned fields are appended after it. At each stage it
// picks the cheapest code (code bits plus operand bits).
//
// A packet ends either with an empty bit cache (the decoder stops when it has read
// the last byte and holds no bits) or, when bits of the last bit byte are still
// unused, with an EndOfStream code, which the decoder counts like any other code.
#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace kestrova {

class TsscEncoder {
public:
    TsscEncoder();                       // fresh state, like a new decoder
    void reset();                        // new sequence: state back to initial
    void beginPacket();                  // starts a new packet's stream (bit cache cleared)
    void add(int32_t id, int64_t timestamp, uint32_t stateFlags, uint32_t valueBits);
    void add(int32_t id, int64_t timestamp, uint32_t stateFlags, float value);
    std::vector<uint8_t> finishPacket();  // EndOfStream when needed; the packet's stream

    // How often each code word was written since construction or reset().
    const std::array<uint64_t, 32>& codeHistogram() const { return histogram_; }
    // Number of distinct points seen in this sequence.
    std::size_t pointCount() const { return points_.size(); }

private:
    struct coding {
        int32_t nextID = 0;
        uint32_t flags1 = 0, flags2 = 0;
        uint32_t value1 = 0, value2 = 0, value3 = 0;
        std::array<uint8_t, 32> stats{};
        int32_t sinceChange = 0;
        int phase = 0;
        uint8_t mode = 4;
        uint8_t m21 = 0, m31 = 0, m301 = 0;
        uint8_t m41 = 20, m401 = 21, m4001 = 22;
    };

    static int codeBits(const coding& c, int code);
    void writeCode(coding& c, int code);
    void adapt(coding& c);
    void writeBit(int bit);
    void writeBits(uint32_t v, int n);
    void writeByte(uint8_t b);
    void writeLE(uint32_t v, int nbytes);
    void write7Bit32(uint32_t v);
    void write7Bit64(uint64_t v);
    void rememberDelta(int64_t ts);

    coding initial_;
    coding* last_ = &initial_;
    std::unordered_map<int32_t, coding> points_;
    int64_t ts1_ = 0, ts2_ = 0;
    std::array<int64_t, 4> deltas_;
    std::vector<uint8_t> out_;
    std::size_t bitByte_ = 0;
    int bitsFree_ = 0;
    std::array<uint64_t, 32> histogram_{};
};

}  // namespace kestrova
