// One table of frames that decide what the capture takes, read by every reader of
// frames: the kernel program (as root, through a test run), the replay tool's copy of
// its rule, and the user-space decoder. Each reader is checked against the same
// cases, so none of them can drift from the others unnoticed.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace kestrova::test {

// The port the table's frames are captured on.
inline constexpr uint16_t captureTablePort = 7165;

struct CaptureFrameCase {
    const char* name;
    std::vector<uint8_t> frame;
    // Taken by the kernel program watching captureTablePort, and so by the replay
    // tool's rule.
    bool captured;
    // A TCP segment to the user-space decoder, whatever its ports.
    bool decoded;
    // What the decoder reads of the tags, when it decodes the frame.
    uint8_t vlanCount = 0;
    std::array<uint16_t, 2> vlanIds{};
};

const std::vector<CaptureFrameCase>& captureFrameCases();

}  // namespace kestrova::test
