// Failures of TSSC decoding.
//
// Inconsistent input is reported by value (Error) so the hot path never allocates:
// the text is only built when somebody asks for it. A read past the end of the
// stream is different in kind (the stream was cut short, not corrupt), so it unwinds
// as OutOfRange and the caller can tell the two apart.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kestrova::tssc {

class Error {
public:
    enum class Kind : uint8_t {
        None,
        ExpectingCode,     // a stage found a code below the range it accepts
        InvalidCode,       // a code that the stage cannot decode
        UnsupportedMode,   // a coding mode outside 1..4
        SubscriberCoding,  // adaptation found no cheapest mode (decoder side)
        PublisherCoding,   // the same, with a bit writer attached
        TooManyPoints,     // the points table is full
    };

    constexpr Error() = default;

    static constexpr Error expectingCode(int32_t expected, int64_t position, int64_t lastPosition) {
        return Error(Kind::ExpectingCode, expected, position, lastPosition);
    }
    static constexpr Error invalidCode(int32_t code, int64_t position, int64_t lastPosition) {
        return Error(Kind::InvalidCode, code, position, lastPosition);
    }
    static constexpr Error of(Kind k) { return Error(k, 0, 0, 0); }

    constexpr explicit operator bool() const { return kind_ != Kind::None; }
    constexpr Kind kind() const { return kind_; }
    // The code number the message names (expected or received code).
    constexpr int32_t code() const { return code_; }
    constexpr int64_t position() const { return position_; }
    constexpr int64_t lastPosition() const { return lastPosition_; }

    // The message text; empty when there is no error.
    std::string text() const;

private:
    constexpr Error(Kind k, int32_t c, int64_t p, int64_t l) : kind_(k), code_(c), position_(p), lastPosition_(l) {}

    Kind kind_ = Kind::None;
    int32_t code_ = 0;
    int64_t position_ = 0;
    int64_t lastPosition_ = 0;
};

// Thrown by every byte read at or beyond the end of the current stream.
class OutOfRange : public std::out_of_range {
public:
    OutOfRange(int64_t position, int64_t length);
    int64_t position() const noexcept { return position_; }

private:
    int64_t position_;
};

}  // namespace kestrova::tssc
